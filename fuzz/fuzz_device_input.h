// The fuzzers' description of a simulated composite device: a stream of
// records, each a tag byte followed by its fields, that sets descriptors
// (lengths and contents unchecked), the way requests of each kind are
// answered, and the machine's settings. Any byte string decodes; records cut
// off by the end of the input are dropped.
//
//   tag % 8  record
//   0        device descriptor: u8 length, bytes
//   1        configuration (appended): u16 length, bytes
//   2        language list (string 0) raw: u8 length, bytes
//   3        string: u8 index, u16 language, u8 length, bytes
//   4        fault: u8 kind, u8 action, u8 status, u16 bytes, u8 flags, u8 type
//            (flags: 1 completed later, 2 persistent, 4 only descriptor type)
//   5        requests without a fault complete later (deferred)
//   6        the parent hub is bus-powered
//   7        registry setting: u8 which (% 4), u32 value
//
// Version 2: an input whose first byte is Version2Marker. The marker is
// skipped, tags are taken % 16, 0 to 7 mean what they mean above, and the
// records that follow also inject kernel faults and script what the target
// does with the running device. An input without the marker means exactly
// what it meant before version 2 existed.
//
//   tag % 16 record
//   8        kernel fault: u8 kind (% 4: pool allocation, device object
//            creation, IRP allocation, attach), u16 n: the nth call of that
//            kind made by the driver's own code from its load on fails (0 is
//            taken as 1)
//   9        step, query then cancel: u8 flags (1 query-remove, else
//            query-stop; 2 at a child, else at the bus device), u8 child
//   10       step, a request of a driver above: u8 major (% 8: create,
//            cleanup, close, read, write, device control, system control,
//            internal device control), u8 target, u16 length (buffer bytes,
//            % 513), u32 value (the control code, or the system-control
//            minor function); an internal request's argument is a zeroed
//            buffer of at least a URB's size, or null for length 0
//   11       step, a Plug and Play query: u8 minor (% 8: query interface,
//            resources, resource requirements, bus information, read config,
//            write config, device state, target relation), u8 target, u16
//            size (interface or buffer bytes, % 257), u16 version (for the
//            target relation: odd, a list from a driver above is there first)
//   12       step, the clients' requests again
//   13       how the device leaves: u8 (% 3: 0 removal, 1 surprise
//            removal, 2 sleep and wake, stop and restart, the clients'
//            requests, then removal); without it the input's length % 3
//            chooses
//   14       step, a request on a pipe: u8 function (% the started ones),
//            u8 what (% 4: bulk or interrupt transfer, reset pipe, abort
//            pipe, port status), u8 pipe, u16 length (% 4097); the
//            function's configuration is selected for it and given up after
//   15       step, requests at once: u8 count (% 8, plus 1) class requests
//            spread over the started functions, all sent before any is
//            waited for; at the clients' time-out the ones still out are
//            cancelled, newest first
//
// Only the device fuzzer acts on kernel faults, steps and the ending. The
// steps run in the input's order after the start and the clients' first
// requests, and before the device leaves. A target byte 0 is the bus
// device, n the (n - 1) % count'th child still in the tree; a child or
// function byte is n % count. The fault record's kind byte (tag 4) chooses
// among the target's kinds and, in version 2, its version-2 kinds after
// them.
//
// Integers are little-endian.
#pragma once

#include "simkernel/sim.h"
#include "simusb/composite_device.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzinput {

using simusb::Bytes;

enum Tag : uint8_t {
    TagDevice = 0,
    TagConfiguration = 1,
    TagLanguages = 2,
    TagString = 3,
    TagFault = 4,
    TagDeferAll = 5,
    TagBusPoweredHub = 6,
    TagSetting = 7,
    // Version 2 only.
    TagKernelFault = 8,
    TagQueryThenCancel = 9,
    TagRequest = 10,
    TagPnpQuery = 11,
    TagExerciseClients = 12,
    TagEnding = 13,
    TagPipeRequest = 14,
    TagRequestsAtOnce = 15,
};

constexpr uint8_t Version2Marker = 0xC2;

// Reads fields from the front of the input; a read past the end fails and
// leaves the reader exhausted.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool Done() const { return position >= size; }
    size_t Remaining() const { return size - position; }
    bool U8(uint8_t* value);
    bool U16(uint16_t* value);
    bool U32(uint32_t* value);
    bool Take(size_t count, Bytes* bytes);

private:
    const uint8_t* data;
    size_t size;
    size_t position = 0;
};

struct FaultPlan {
    simusb::RequestKind kind;
    simusb::Fault fault;
};

struct Setting {
    std::u16string name;
    uint32_t value;
};

struct KernelFaultPlan {
    sim::Fault kind;
    uint64_t n;  // from 1
};

// What the target does with the running device, in the input's order.
enum class StepKind : uint8_t { QueryThenCancel, Request, PnpQuery, ExerciseClients, PipeRequest, RequestsAtOnce };
struct Step {
    StepKind kind;
    uint8_t which;    // flags, major or minor
    uint8_t target;   // child, target or function byte
    uint16_t length;  // already reduced to its range
    uint32_t value;   // control code or system-control minor; interface version; pipe
};

// Majors and minors of the steps, in the order their byte chooses them.
extern const UCHAR kRequestMajors[8];
extern const UCHAR kPnpQueryMinors[8];
constexpr uint16_t kMaximumRequestLength = 512;
constexpr uint16_t kMaximumQueryBytes = 256;
constexpr uint16_t kMaximumPipeRequestLength = 4096;

struct DeviceInput {
    simusb::DescriptorSet descriptors;
    std::vector<FaultPlan> faults;
    bool deferAll = false;
    bool busPoweredHub = false;
    std::vector<Setting> settings;
    // Version 2.
    bool version2 = false;
    std::vector<KernelFaultPlan> kernelFaults;
    std::vector<Step> steps;
    int ending = -1;  // 0 to 2, or -1: chosen by the input's length
};

// Which fault actions a target can take without a waiter that has no limit
// blocking for ever: a request kind whose waiters all have a time-out may be
// left uncompleted, the others get a late answer instead.
struct DecodeRules {
    std::vector<simusb::RequestKind> kinds;          // kind byte % size
    std::vector<simusb::RequestKind> mayNeverComplete;
    std::vector<simusb::RequestKind> version2Kinds;  // after `kinds` in version 2
    size_t maximumFaults = 16;
    size_t maximumKernelFaults = 8;
    size_t maximumSteps = 64;
};

DeviceInput Decode(const uint8_t* data, size_t size, const DecodeRules& rules);

// Applies faults, timing and the hub's power source to a device made from
// input.descriptors.
void Apply(const DeviceInput& input, simusb::CompositeDevice& device);

// Arms input.kernelFaults, counting only the calls of the driver's own code
// (not the device model's, the clients' or the managers'). Before the load.
void ApplyKernelFaults(const DeviceInput& input);

// The machine the fuzzers run on: deterministic, every finding fatal.
void BootMachine();
// Everything the run made must be gone: no finding, no pool, IRP or device
// object left. Stops the process with the reason otherwise; then shuts down.
void CheckCleanAndShutdown();
// Stops the process with `message` so that the fuzzer records the input.
[[noreturn]] void Fail(const std::string& message);

// --- Encoding, for seed inputs -------------------------------------------
void PutU8(Bytes& out, uint8_t value);
void PutU16(Bytes& out, uint16_t value);
void PutU32(Bytes& out, uint32_t value);
void PutDevice(Bytes& out, const Bytes& descriptor);
void PutConfiguration(Bytes& out, const Bytes& configuration);
void PutLanguages(Bytes& out, const Bytes& raw);
void PutString(Bytes& out, uint8_t index, uint16_t language, const Bytes& raw);
void PutFault(Bytes& out, uint8_t kind, uint8_t action, uint8_t status, uint16_t bytes,
              uint8_t flags, uint8_t descriptorType = 0);
// Version 2: the marker first, then any records.
void PutVersion2Marker(Bytes& out);
void PutKernelFault(Bytes& out, uint8_t kind, uint16_t n);
void PutQueryThenCancel(Bytes& out, uint8_t flags, uint8_t child);
void PutRequest(Bytes& out, uint8_t major, uint8_t target, uint16_t length, uint32_t value);
void PutPnpQuery(Bytes& out, uint8_t minor, uint8_t target, uint16_t size, uint16_t version);
void PutExerciseClients(Bytes& out);
void PutEnding(Bytes& out, uint8_t how);
void PutPipeRequest(Bytes& out, uint8_t function, uint8_t what, uint8_t pipe, uint16_t length);
void PutRequestsAtOnce(Bytes& out, uint8_t count);

}  // namespace fuzzinput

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
// Integers are little-endian.
#pragma once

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
};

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

struct DeviceInput {
    simusb::DescriptorSet descriptors;
    std::vector<FaultPlan> faults;
    bool deferAll = false;
    bool busPoweredHub = false;
    std::vector<Setting> settings;
};

// Which fault actions a target can take without a waiter that has no limit
// blocking for ever: a request kind whose waiters all have a time-out may be
// left uncompleted, the others get a late answer instead.
struct DecodeRules {
    std::vector<simusb::RequestKind> kinds;          // kind byte % size
    std::vector<simusb::RequestKind> mayNeverComplete;
    size_t maximumFaults = 16;
};

DeviceInput Decode(const uint8_t* data, size_t size, const DecodeRules& rules);

// Applies faults, timing and the hub's power source to a device made from
// input.descriptors.
void Apply(const DeviceInput& input, simusb::CompositeDevice& device);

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

}  // namespace fuzzinput

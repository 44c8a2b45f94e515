/*
 * Turns a fuzzer's byte string into a simulated USB device and a list of steps, and sets up and
 * closes the simulated machine around a run. Decode walks tagged records through a Reader and
 * fills a DeviceInput, which Apply puts on the device and ApplyKernelFaults on the simulated
 * kernel. Damaged input is not an error: a record cut short is dropped and ends the decoding. The
 * Put functions write the same records for building inputs by hand, so their field order and
 * widths must match the decoder's. BootMachine has to come before a run and CheckCleanAndShutdown
 * after its session is gone.
 */
#include "fuzz_device_input.h"

#include "simkernel/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fuzzinput {

// Running out of bytes moves the position to the end, so that Decode's loop stops instead of
// taking the rest of a cut record for new tags.
bool Reader::U8(uint8_t* value)
{
    if (Remaining() < 1) {
        position = size;
        return false;
    }
    *value = data[position++];
    return true;
}

// Low byte first: 34 12 reads as 0x1234. The output is written only when both bytes are there.
bool Reader::U16(uint16_t* value)
{
    uint8_t low = 0;
    uint8_t high = 0;
    if (!U8(&low) || !U8(&high)) {
        return false;
    }
    *value = uint16_t(low | high << 8);
    return true;
}

bool Reader::U32(uint32_t* value)
{
    uint16_t low = 0;
    uint16_t high = 0;
    if (!U16(&low) || !U16(&high)) {
        return false;
    }
    *value = uint32_t(low) | uint32_t(high) << 16;
    return true;
}

// Copies the next `count` bytes. When fewer remain nothing is copied and the rest of the input is
// given up, so a length byte of 18 with 10 bytes left drops the record.
bool Reader::Take(size_t count, Bytes* bytes)
{
    if (Remaining() < count) {
        position = size;
        return false;
    }
    bytes->assign(data + position, data + position + count);
    position += count;
    return true;
}

namespace {

// Statuses a device or the USB stack below may complete a request with:
// failures, a warning, and successes that carry no data.
struct StatusChoice {
    NTSTATUS status;
    USBD_STATUS usbdStatus;
};
// A fault record's status byte picks an entry by its remainder: with ten entries, 16 picks index
// 6, the buffer overflow. Adding, removing or moving entries changes what existing inputs mean.
// One entry pairs a successful NTSTATUS with a stall, so that the two statuses disagree.
constexpr StatusChoice kStatuses[] = {
    {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID},
    {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
    {STATUS_CANCELLED, USBD_STATUS_CANCELED},
    {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE},
    {STATUS_IO_TIMEOUT, USBD_STATUS_STALL_PID},
    {STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_INSUFFICIENT_RESOURCES},
    {STATUS_BUFFER_OVERFLOW, USBD_STATUS_BUFFER_OVERRUN},
    {STATUS_SUCCESS, USBD_STATUS_SUCCESS},
    {STATUS_SUCCESS, USBD_STATUS_STALL_PID},
    {NTSTATUS(0x40000000), USBD_STATUS_SUCCESS},
};

// A setting record picks a name by its byte modulo 4, so the count here and that divisor must
// change together.
const char16_t* const kSettingNames[] = {u"HighPowerCfg", u"LowPowerCfg", u"ConfigInPnpId",
                                         u"UsbConfiguration"};

bool Contains(const std::vector<simusb::RequestKind>& kinds, simusb::RequestKind kind)
{
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Reads one fault record, seven bytes after the tag. All fields are read whatever the action,
// which keeps the record's size fixed. Returns false when the record is cut short or the rules
// allow no kinds; the latter also keeps the modulo below from dividing by zero.
bool DecodeFault(Reader& reader, const DecodeRules& rules, bool version2, FaultPlan* plan)
{
    uint8_t kind = 0, action = 0, status = 0, flags = 0, type = 0;
    uint16_t bytes = 0;
    if (!reader.U8(&kind) || !reader.U8(&action) || !reader.U8(&status) || !reader.U16(&bytes) ||
        !reader.U8(&flags) || !reader.U8(&type)) {
        return false;
    }
    // The version 2 kinds come after the others and count only in version 2, so older inputs keep
    // their meaning. With six kinds and three version 2 kinds, byte 7 gives kinds[1] in version 1
    // and version2Kinds[1] in version 2.
    const size_t count = rules.kinds.size() + (version2 ? rules.version2Kinds.size() : 0);
    if (count == 0) {
        return false;
    }
    const size_t index = kind % count;
    plan->kind = index < rules.kinds.size() ? rules.kinds[index] : rules.version2Kinds[index - rules.kinds.size()];
    simusb::Fault& fault = plan->fault;
    const StatusChoice& choice = kStatuses[status % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
    switch (action % 4) {
    case 0:
        fault = simusb::Fault::CompleteInline();
        break;
    case 1:
        fault = simusb::Fault::Fail(choice.status, choice.usbdStatus);
        break;
    case 2:
        fault = simusb::Fault::Short(bytes);
        break;
    default:
        // A request that its sender waits for without limit would hang the run if it were never
        // answered, so kinds missing from the rules' list are completed late instead.
        fault = Contains(rules.mayNeverComplete, plan->kind) ? simusb::Fault::NeverComplete()
                                                             : simusb::Fault::CompleteLater();
        break;
    }
    // The flags are independent and add to the fault chosen above, so one fault may be deferred,
    // repeated and limited to a descriptor type at once.
    if (flags & 1) {
        fault = fault.Deferred();
    }
    if (flags & 2) {
        fault = fault.Always();
    }
    // The type byte has a meaning only for descriptor requests; for other kinds the flag is
    // ignored.
    if ((flags & 4) && plan->kind == simusb::RequestKind::Descriptor) {
        fault = fault.OfDescriptorType(type);
    }
    return true;
}

// Reads the body of a record with a tag of 8 or more. False means that it was cut short and
// nothing was added. Numbers that index a fixed table are reduced here, while targets stay raw
// because the choice depends on which devices exist when the step runs.
bool DecodeVersion2(Reader& reader, uint8_t tag, const DecodeRules& rules, DeviceInput& input)
{
    switch (tag) {
    case TagKernelFault: {
        uint8_t kind = 0;
        uint16_t n = 0;
        if (!reader.U8(&kind) || !reader.U16(&n)) {
            return false;
        }
        // A kernel fault past the limit is still read in full, so the next record starts at the
        // right byte. A count of 0 becomes 1, the first call.
        if (input.kernelFaults.size() < rules.maximumKernelFaults) {
            input.kernelFaults.push_back({sim::Fault(kind % 4), n == 0 ? 1u : uint64_t(n)});
        }
        return true;
    }
    case TagQueryThenCancel: {
        Step step{StepKind::QueryThenCancel, 0, 0, 0, 0};
        if (!reader.U8(&step.which) || !reader.U8(&step.target)) {
            return false;
        }
        input.steps.push_back(step);
        return true;
    }
    case TagRequest: {
        Step step{StepKind::Request, 0, 0, 0, 0};
        uint8_t major = 0;
        if (!reader.U8(&major) || !reader.U8(&step.target) || !reader.U16(&step.length) ||
            !reader.U32(&step.value)) {
            return false;
        }
        // An index into kRequestMajors, not the major code itself: 13 becomes 5, device control.
        // The length is taken modulo the maximum plus one, so that the maximum itself can occur.
        step.which = major % 8;
        step.length %= kMaximumRequestLength + 1;
        input.steps.push_back(step);
        return true;
    }
    case TagPnpQuery: {
        Step step{StepKind::PnpQuery, 0, 0, 0, 0};
        uint8_t minor = 0;
        uint16_t version = 0;
        if (!reader.U8(&minor) || !reader.U8(&step.target) || !reader.U16(&step.length) ||
            !reader.U16(&version)) {
            return false;
        }
        step.which = minor % 8;
        step.length %= kMaximumQueryBytes + 1;
        // The device fuzzer uses this for more than the interface version: also as the
        // configuration space to address, and its lowest bit decides whether a relations query
        // arrives with a list already in place.
        step.value = version;
        input.steps.push_back(step);
        return true;
    }
    case TagExerciseClients:
        input.steps.push_back({StepKind::ExerciseClients, 0, 0, 0, 0});
        return true;
    case TagPipeRequest: {
        Step step{StepKind::PipeRequest, 0, 0, 0, 0};
        uint8_t what = 0, pipe = 0;
        if (!reader.U8(&step.target) || !reader.U8(&what) || !reader.U8(&pipe) || !reader.U16(&step.length)) {
            return false;
        }
        // In the device fuzzer 0 is a transfer, 1 a pipe reset, 2 an abort and 3 the port status,
        // which ignores the pipe and the length.
        step.which = what % 4;
        step.value = pipe;
        step.length %= kMaximumPipeRequestLength + 1;
        input.steps.push_back(step);
        return true;
    }
    case TagRequestsAtOnce: {
        Step step{StepKind::RequestsAtOnce, 0, 0, 0, 0};
        uint8_t count = 0;
        if (!reader.U8(&count)) {
            return false;
        }
        // One to eight requests, never none: byte 7 gives 8 and byte 8 gives 1 again.
        step.which = count % 8 + 1;
        input.steps.push_back(step);
        return true;
    }
    case TagEnding: {
        uint8_t how = 0;
        if (!reader.U8(&how)) {
            return false;
        }
        // The last ending record wins. Without one the field stays negative, and the device fuzzer
        // chooses by the input's size.
        input.ending = how % 3;
        return true;
    }
    // A tag with no record of its own uses up just the tag byte.
    default:
        return true;
    }
}

}  // namespace

// Inputs refer to these by position, so reordering either table changes what saved inputs do. Both
// need eight entries to match the decoder's modulo 8.
const UCHAR kRequestMajors[8] = {IRP_MJ_CREATE,         IRP_MJ_CLEANUP,       IRP_MJ_CLOSE,
                                 IRP_MJ_READ,           IRP_MJ_WRITE,         IRP_MJ_DEVICE_CONTROL,
                                 IRP_MJ_SYSTEM_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL};
const UCHAR kPnpQueryMinors[8] = {IRP_MN_QUERY_INTERFACE,       IRP_MN_QUERY_RESOURCES,
                                  IRP_MN_QUERY_RESOURCE_REQUIREMENTS, IRP_MN_QUERY_BUS_INFORMATION,
                                  IRP_MN_READ_CONFIG,           IRP_MN_WRITE_CONFIG,
                                  IRP_MN_QUERY_PNP_DEVICE_STATE, IRP_MN_QUERY_DEVICE_RELATIONS};

// Accepts any bytes, including none. Records may come in any order and be repeated.
DeviceInput Decode(const uint8_t* data, size_t size, const DecodeRules& rules)
{
    DeviceInput input;
    Reader reader(data, size);
    uint8_t first = 0;
    if (size > 0 && data[0] == Version2Marker) {
        input.version2 = true;
        (void)reader.U8(&first);
    }
    size_t configurations = 0;
    while (!reader.Done()) {
        uint8_t tag = 0;
        (void)reader.U8(&tag);
        // Version 1 folds tags into the first eight records, version 2 into sixteen: byte 26 is
        // tag 2 in version 1 and tag 10 in version 2.
        tag = input.version2 ? tag % 16 : tag % 8;
        if (tag >= 8) {
            // A step past the limit is read and dropped.
            if (DecodeVersion2(reader, tag, rules, input) && input.steps.size() > rules.maximumSteps) {
                // A record adds at most one step, so removing the last is enough to return to the
                // limit.
                input.steps.pop_back();
            }
            continue;
        }
        switch (tag) {
        case TagDevice: {
            uint8_t length = 0;
            Bytes bytes;
            if (reader.U8(&length) && reader.Take(length, &bytes)) {
                input.descriptors.SetDeviceDescriptor(bytes);
            }
            break;
        }
        case TagConfiguration: {
            uint16_t length = 0;
            Bytes bytes;
            if (reader.U16(&length) && reader.Take(length, &bytes)) {
                // Configurations are numbered in the order of their records. The index moves on
                // only for a complete record, so a cut one leaves no gap.
                input.descriptors.SetConfiguration(configurations++, bytes);
            }
            break;
        }
        case TagLanguages: {
            uint8_t length = 0;
            Bytes bytes;
            if (reader.U8(&length) && reader.Take(length, &bytes)) {
                input.descriptors.SetLanguageListBytes(bytes);
            }
            break;
        }
        case TagString: {
            uint8_t index = 0, length = 0;
            uint16_t language = 0;
            Bytes bytes;
            if (reader.U8(&index) && reader.U16(&language) && reader.U8(&length) &&
                reader.Take(length, &bytes)) {
                input.descriptors.SetStringBytes(index, language, bytes);
            }
            break;
        }
        case TagFault: {
            FaultPlan plan{};
            // Decoding comes first in the condition so that the record's bytes are consumed even
            // when the fault list is full.
            if (DecodeFault(reader, rules, input.version2, &plan) && input.faults.size() < rules.maximumFaults) {
                input.faults.push_back(plan);
            }
            break;
        }
        case TagDeferAll:
            input.deferAll = true;
            break;
        case TagBusPoweredHub:
            input.busPoweredHub = true;
            break;
        case TagSetting: {
            uint8_t which = 0;
            uint32_t value = 0;
            if (reader.U8(&which) && reader.U32(&value)) {
                input.settings.push_back({kSettingNames[which % 4], value});
            }
            break;
        }
        }
    }
    return input;
}

// Sets up the device side only; kernel faults go through ApplyKernelFaults. The settings are
// stored under the device's PDO, so the device must already have one.
void Apply(const DeviceInput& input, simusb::CompositeDevice& device)
{
    for (const FaultPlan& plan : input.faults) {
        device.SetFault(plan.kind, plan.fault);
    }
    if (input.deferAll) {
        device.SetDefaultTiming(simusb::Timing::Deferred);
    }
    device.SetParentHubBusPowered(input.busPoweredHub);
    for (const Setting& setting : input.settings) {
        sim::SetRegistryDword(device.Pdo(), PLUGPLAY_REGKEY_DEVICE, setting.name, setting.value);
    }
    // Only the driver's behaviour matters here; the record would only grow.
    device.SetRecording(false);
}

// The device fuzzer calls this after BootMachine and before it creates the session, so the
// failures are in place before the session does anything.
void ApplyKernelFaults(const DeviceInput& input)
{
    sim::CountFaultsOnlyInLoadedDrivers(true);
    for (const KernelFaultPlan& plan : input.kernelFaults) {
        sim::FailNth(plan.kind, plan.n);
    }
}

void BootMachine()
{
    sim::Options options;
    options.deterministic = true;
    options.stopAtFirstFinding = true;
    sim::Boot(options);
}

// Does not return, so callers go on without handling the failure. The flush comes first because
// abort need not write out buffered output.
void Fail(const std::string& message)
{
    std::fprintf(stderr, "fuzz: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// The session must be destroyed before this call, or what it still holds counts as left over; the
// device fuzzer closes a block for that. The first check that fails ends the process.
void CheckCleanAndShutdown()
{
    std::vector<sim::Finding> findings = sim::Findings();
    if (!findings.empty()) {
        Fail(sim::FindingText(findings.front()));
    }
    if (sim::OutstandingIrps() != 0) {
        Fail(std::to_string(sim::OutstandingIrps()) + " IRPs outstanding at the end of the run");
    }
    if (sim::OutstandingPoolBytes() != 0) {
        Fail("pool outstanding at the end of the run:\n" + sim::PoolReport());
    }
    // Whatever else is left (device and driver objects, registry handles)
    // is a finding at shutdown, which stops the process.
    sim::Shutdown();
}

void PutU8(Bytes& out, uint8_t value)
{
    out.push_back(value);
}

// Low byte first, as Reader::U16 expects: 0x1234 is written as 34 12.
void PutU16(Bytes& out, uint16_t value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void PutU32(Bytes& out, uint32_t value)
{
    PutU16(out, uint16_t(value));
    PutU16(out, uint16_t(value >> 16));
}

void PutDevice(Bytes& out, const Bytes& descriptor)
{
    PutU8(out, TagDevice);
    PutU8(out, uint8_t(descriptor.size()));
    out.insert(out.end(), descriptor.begin(), descriptor.begin() + std::min<size_t>(descriptor.size(), 255));
}

void PutConfiguration(Bytes& out, const Bytes& configuration)
{
    // The length field has 16 bits, so longer data is cut to keep the field and the bytes in step:
    // 70000 bytes become 65535.
    size_t size = std::min<size_t>(configuration.size(), 0xFFFF);
    PutU8(out, TagConfiguration);
    PutU16(out, uint16_t(size));
    out.insert(out.end(), configuration.begin(), configuration.begin() + size);
}

void PutLanguages(Bytes& out, const Bytes& raw)
{
    PutU8(out, TagLanguages);
    PutU8(out, uint8_t(raw.size()));
    out.insert(out.end(), raw.begin(), raw.end());
}

void PutString(Bytes& out, uint8_t index, uint16_t language, const Bytes& raw)
{
    // Cut to what the one-byte length can express.
    size_t size = std::min<size_t>(raw.size(), 255);
    PutU8(out, TagString);
    PutU8(out, index);
    PutU16(out, language);
    PutU8(out, uint8_t(size));
    out.insert(out.end(), raw.begin(), raw.begin() + size);
}

void PutFault(Bytes& out, uint8_t kind, uint8_t action, uint8_t status, uint16_t bytes,
              uint8_t flags, uint8_t descriptorType)
{
    PutU8(out, TagFault);
    PutU8(out, kind);
    PutU8(out, action);
    PutU8(out, status);
    PutU16(out, bytes);
    PutU8(out, flags);
    PutU8(out, descriptorType);
}

// Must be the first thing written, since Decode looks for the marker only at the first byte.
// Without it the version 2 records below are read as version 1 tags.
void PutVersion2Marker(Bytes& out)
{
    PutU8(out, Version2Marker);
}

void PutKernelFault(Bytes& out, uint8_t kind, uint16_t n)
{
    PutU8(out, TagKernelFault);
    PutU8(out, kind);
    PutU16(out, n);
}

// In `flags`, bit 0 chooses query-remove over query-stop and bit 1 a child over the bus device;
// `child` matters only with bit 1.
void PutQueryThenCancel(Bytes& out, uint8_t flags, uint8_t child)
{
    PutU8(out, TagQueryThenCancel);
    PutU8(out, flags);
    PutU8(out, child);
}

// `major` is a position in kRequestMajors, not an IRP_MJ code. Target 0 is the bus device, higher
// values are children.
void PutRequest(Bytes& out, uint8_t major, uint8_t target, uint16_t length, uint32_t value)
{
    PutU8(out, TagRequest);
    PutU8(out, major);
    PutU8(out, target);
    PutU16(out, length);
    PutU32(out, value);
}

// `minor` is a position in kPnpQueryMinors, so 7 asks for the device relations.
void PutPnpQuery(Bytes& out, uint8_t minor, uint8_t target, uint16_t size, uint16_t version)
{
    PutU8(out, TagPnpQuery);
    PutU8(out, minor);
    PutU8(out, target);
    PutU16(out, size);
    PutU16(out, version);
}

void PutExerciseClients(Bytes& out)
{
    PutU8(out, TagExerciseClients);
}

// In the device fuzzer 0 and 1 are the two kinds of removal, and 2 is sleep and wake, then stop
// and restart, then removal.
void PutEnding(Bytes& out, uint8_t how)
{
    PutU8(out, TagEnding);
    PutU8(out, how);
}

void PutPipeRequest(Bytes& out, uint8_t function, uint8_t what, uint8_t pipe, uint16_t length)
{
    PutU8(out, TagPipeRequest);
    PutU8(out, function);
    PutU8(out, what);
    PutU8(out, pipe);
    PutU16(out, length);
}

// The decoder adds one, so `count` is one less than the number of requests: 0 sends one, 7 sends
// eight.
void PutRequestsAtOnce(Bytes& out, uint8_t count)
{
    PutU8(out, TagRequestsAtOnce);
    PutU8(out, count);
}

}  // namespace fuzzinput

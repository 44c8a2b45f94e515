/*
 * Runs one simulated USB composite device through the driver under test and records what happened
 * in a RunReport. RunOnSimulatedSystem boots the simulated kernel, lets a Run object load the
 * driver, plug the device, start it, carry out the scenario steps and remove it again, then
 * gathers leaked pool, findings and advisories, from which ExitStatusOf derives the exit status.
 * Within a Run the driver, device model, function drivers and PnP node are shared through member
 * pointers that are valid only inside the scopes of Carry, so its helpers depend on being called
 * in that order. Tracing is a kernel hook that feeds a formatter; it is switched off wherever the
 * observer itself sends requests to the children.
 */
#include "run.h"

#include "driver_under_test.h"
#include "tool.h"
#include "trace.h"

#include "simclients/bus_observer.h"
#include "simclients/generic_function_driver.h"
#include "simkernel/pnp.h"
#include "simkernel/power.h"
#include "simkernel/registry.h"
#include "simkernel/sim.h"
#include "simusb/composite_device.h"

#include <memory>
#include <set>

namespace cbsim {
namespace {

// What the device returns on every bulk IN pipe during traffic.
const Bytes InPattern = {0xC5, 0x3A};

// Encodes by code point, so a surrogate pair becomes one four-byte sequence rather than two
// three-byte ones. Empty text gives an empty string.
std::string Utf8FromUtf16(const std::u16string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Each half of a pair carries ten bits above 0x10000. For D83D DE00: 0x3D << 10 is
            // 0xF400, plus 0x200, plus 0x10000, gives U+1F600. The extra increment skips the low
            // half, which would otherwise be read again as a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form, so it becomes the replacement
            // character U+FFFD, written below as EF BF BD.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::vector<std::string> Utf8FromUtf16(const std::vector<std::u16string>& texts)
{
    std::vector<std::string> out;
    for (const std::u16string& text : texts) {
        out.push_back(Utf8FromUtf16(text));
    }
    return out;
}

// Widens char by char without decoding, which is right for ASCII only. Text from the options goes
// through Utf16FromUtf8 instead.
std::u16string Wide(const char* text)
{
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// The part of a child's device ID after the product: "MI_01", else the ID.
std::string ShortChildName(const std::string& deviceId)
{
    // The search includes the ampersand and starts from the end, so the last match counts; adding
    // 1 drops the ampersand from the result.
    const size_t mi = deviceId.rfind("&MI_");
    return mi == std::string::npos ? deviceId : deviceId.substr(mi + 1);
}

// Names the driver's own state machines use for the states the kernel sees.
const char* PnpStateName(sim::pnp::NodeState state)
{
    // Initialized and DriversAdded share one name, because both come before the start. There is no
    // default label; Deleted and values outside the enumeration fall through to "unknown".
    switch (state) {
    case sim::pnp::NodeState::Initialized:
    case sim::pnp::NodeState::DriversAdded: return "Added";
    case sim::pnp::NodeState::Started: return "Started";
    case sim::pnp::NodeState::StopPending: return "StopPending";
    case sim::pnp::NodeState::Stopped: return "Stopped";
    case sim::pnp::NodeState::RemovePending: return "RemovePending";
    case sim::pnp::NodeState::SurpriseRemoved: return "SurpriseRemoved";
    case sim::pnp::NodeState::Removed: return "Removed";
    case sim::pnp::NodeState::Deleted: break;
    }
    return "unknown";
}

// Present: in the bus's last relations answer; Absent: in it, but the bus has
// asked for its relations again since; Missing: no longer in it.
const char* PresenceName(simclients::Reporting reporting)
{
    switch (reporting) {
    case simclients::Reporting::Reported: return "Present";
    case simclients::Reporting::Withdrawn: return "Absent";
    case simclients::Reporting::Dropped: return "Missing";
    }
    return "unknown";
}

// What the kernel knows of one child: its node, and the configuration
// descriptor it answers.
ChildSnapshot SnapshotOf(const simclients::ChildView& child, const simclients::GenericFunctionDriver& functions)
{
    // Asks the child for its configuration descriptor as well as copying node data, so it causes
    // requests of its own. Callers switch the trace hook off first.
    const sim::pnp::NodeInfo& node = child.node;
    ChildSnapshot snapshot;
    snapshot.deviceId = Utf8FromUtf16(node.deviceId);
    snapshot.hardwareIds = Utf8FromUtf16(node.hardwareIds);
    snapshot.compatibleIds = Utf8FromUtf16(node.compatibleIds);
    snapshot.instanceId = Utf8FromUtf16(node.instanceId);
    snapshot.description = Utf8FromUtf16(node.description);
    snapshot.location = Utf8FromUtf16(node.location);
    snapshot.configDescriptor = simclients::ConfigurationDescriptorOf(node.pdo);
    const simusb::ConfigurationLayout layout = simusb::ParseConfiguration(snapshot.configDescriptor);
    std::set<uint8_t> seen;
    for (const simusb::InterfaceLayout& setting : layout.interfaces) {
        // An interface appears in the layout once per alternate setting. The set keeps its number
        // once, in order of first appearance, while settings receives every entry: interface 0
        // plus interface 1 with alternates 0 and 1 gives two numbers and three settings.
        if (seen.insert(setting.number).second) {
            snapshot.interfaceNumbers.push_back(setting.number);
        }
        InterfaceSnapshot interface;
        interface.number = setting.number;
        interface.alternate = setting.alternate;
        interface.interfaceClass = setting.interfaceClass;
        interface.subClass = setting.subClass;
        interface.protocol = setting.protocol;
        for (const simusb::EndpointLayout& endpoint : setting.endpoints) {
            interface.endpoints.push_back(
                {endpoint.address, endpoint.attributes, endpoint.maxPacketSize, endpoint.interval});
        }
        snapshot.settings.push_back(std::move(interface));
    }
    snapshot.pnpState = PnpStateName(node.state);
    snapshot.presence = PresenceName(child.reporting);
    // The capabilities are looked at only when the node has them; without them the child is
    // reported as not unique.
    snapshot.uniqueId = node.hasCapabilities && node.capabilities.UniqueID;
    snapshot.problem = node.problem;
    if (simclients::GenericFunction* function = functions.FunctionOn(node.pdo)) {
        // A start that is still pending has no result yet, so functionStart keeps its initial
        // value. The same holds for a child on which no function driver sits.
        if (function->StartStatus() != STATUS_PENDING) {
            snapshot.functionStart = function->StartStatus();
        }
    }
    return snapshot;
}

// The device node of `pdo`: the live one, else the last one it had.
sim::pnp::Node NodeOf(PDEVICE_OBJECT pdo)
{
    // The live node is preferred. After removal the fallback scans all nodes and does not stop at
    // the first match, because one PDO may have had several nodes and the last in the list is
    // wanted. Null means the PDO never had one.
    if (sim::pnp::Node live = sim::pnp::FindNode(pdo)) {
        return live;
    }
    sim::pnp::Node last = nullptr;
    for (sim::pnp::Node node : sim::pnp::Nodes()) {
        if (sim::pnp::Inspect(node).pdo == pdo) {
            last = node;
        }
    }
    return last;
}

// "<prefix>MI_01", once the PnP manager has the child's device ID.
DeviceName ChildName(const std::string& prefix, PDEVICE_OBJECT child)
{
    sim::pnp::Node node = NodeOf(child);
    if (node == nullptr) {
        return {prefix, nullptr};
    }
    // The name is worked out on demand, since a child can receive IRPs before its device ID has
    // been queried. Until then the function returns nullopt. It captures prefix and node by value,
    // so it does not depend on the locals of this call.
    return {prefix, [prefix, node]() -> std::optional<std::string> {
                const std::u16string deviceId = sim::pnp::Inspect(node).deviceId;
                if (deviceId.empty()) {
                    return std::nullopt;
                }
                return prefix + ShortChildName(Utf8FromUtf16(deviceId));
            }};
}

// Only "child" has an irregular plural here; other nouns take an s. Zero counts as plural: "0
// children", "1 child", "2 bulk transfers".
std::string Count(size_t count, const std::string& noun)
{
    if (count == 1) {
        return "1 " + noun;
    }
    return std::to_string(count) + " " + (noun == "child" ? std::string("children") : noun + "s");
}

// The first failure of a step.
class StepStatus {
public:
    // Later failures do not replace the first one, so a step can go on to its remaining children
    // and still report where the trouble began. STATUS_PENDING passes NT_SUCCESS and is therefore
    // not noted as a failure.
    void Note(NTSTATUS status)
    {
        if (!NT_SUCCESS(status) && NT_SUCCESS(first)) {
            first = status;
        }
    }
    NTSTATUS first = STATUS_SUCCESS;
};

// Runs on the booted machine.
class Run {
public:
    // Keeps references only, so the arguments must outlive the object. The report is filled in
    // place while the run proceeds.
    Run(const simusb::DescriptorSet& descriptors, const Options& options, const TraceSink& trace,
        const RunHooks& hooks, RunReport& report)
        : descriptors(descriptors), options(options), trace(trace), hooks(hooks), report(report)
    {
    }

    // The nested scopes fix the teardown order: the device model goes first, then the function
    // driver, and the driver under test is unloaded last, when neither can call into it any more.
    // If loading fails, the status is stored as the start status and nothing else runs.
    void Carry()
    {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        driver = undertest::LoadDriverUnderTest(undertest::DriverBuild{options.image},
                                                undertest::ServiceKey, &status);
        if (driver == nullptr) {
            report.startStatus = status;
            return;
        }
        report.driverLoaded = true;
        {
            // Registered before the device is plugged in and started, so that a function driver is
            // available as soon as the bus reports its children.
            simclients::GenericFunctionDriver functionDriver;
            functions = &functionDriver;
            functionDriver.RegisterForEveryClass();
            {
                simusb::CompositeDevice model(descriptors);
                device = &model;
                // Must come before Start, which may already read the registry values and the
                // device's identity set there.
                Plug();
                if (Capturing()) {
                    // The hub enumerates the device before any driver loads on it.
                    device->Enumerate(options.pcapAddress);
                }
                if (trace) {
                    formatter = std::make_unique<TraceFormatter>(
                        [this](PDEVICE_OBJECT object) { return NameOf(object); },
                        [this](const std::string& line) { this->trace(line); },
                        options.traceFormat == TraceFormat::Json ? TraceStyle::Json : TraceStyle::Text);
                    // Switched on after plugging and the hub's enumeration, so the trace begins
                    // with the driver's own start.
                    TraceOn();
                    formatter->Mark("start", sim::Now());
                }
                Start();
                RecordStart();
                // A failed start skips the scenario, but the snapshot, the hook and the final
                // removal still take place, so leaks on the failure path are found too.
                if (NT_SUCCESS(report.startStatus)) {
                    Steps();
                }
                // Taken before the final removal, so it shows the state the scenario left behind.
                report.snapshot = Snapshot();
                if (hooks.afterSteps) {
                    hooks.afterSteps(model);
                }
                if (formatter) {
                    formatter->Mark("final removal", sim::Now());
                }
                FinalRemoval();
                if (Capturing()) {
                    // Copied after the removal, to include the requests it causes, and before the
                    // model that owns the records is destroyed.
                    report.traffic = device->Records();
                }
                // The hook must be gone before device and functions become null, because naming
                // the object of an event goes through NameOf, which dereferences both.
                sim::SetTraceHook({});
                if (formatter) {
                    formatter->Flush();
                }
                device = nullptr;
            }
            functions = nullptr;
        }
        undertest::UnloadDriverUnderTest(driver);
    }

private:
    // Does nothing when no trace was asked for, so RecordStart and Snapshot can call it
    // unconditionally to restore the hook they removed.
    void TraceOn()
    {
        if (formatter) {
            sim::SetTraceHook([this](const sim::TraceEvent& event) { formatter->Add(event); });
        }
    }

    bool Capturing() const { return !options.pcapPath.empty(); }

    // Sets up everything the driver can find at its start: the device's identity, the hub's power,
    // registry values and the behaviour of the bulk pipes.
    void Plug()
    {
        device->SetInstanceId(Utf16FromUtf8(options.instanceId.value_or(DefaultInstanceId)));
        device->SetDescription(Utf16FromUtf8(options.description.value_or(DefaultDescription)));
        device->SetLocation(Utf16FromUtf8(options.location.value_or(DefaultLocation)));
        device->SetParentHubBusPowered(options.hub == HubPower::Bus);
        for (size_t k = 0; k < RegistryValueNames.size(); ++k) {
            // An option that was not given writes nothing, so the driver meets a missing value
            // rather than a zero.
            if (options.registry[k]) {
                sim::SetRegistryDword(device->Pdo(), PLUGPLAY_REGKEY_DEVICE,
                                      Wide(RegistryValueNames[k]), *options.registry[k]);
            }
        }
        // Bulk IN pipes answer reads with a pattern; OUT pipes take what they
        // are sent without keeping it, or keep it in the record for a capture.
        for (size_t c = 0; c < descriptors.ConfigurationCount(); ++c) {
            // Goes through every configuration and alternate setting, because the driver has not
            // yet chosen among them.
            for (const simusb::InterfaceLayout& setting :
                 simusb::ParseConfiguration(descriptors.Configuration(c)).interfaces) {
                for (const simusb::EndpointLayout& endpoint : setting.endpoints) {
                    // The low two bits of the attributes give the transfer type, and 2 is bulk. An
                    // interrupt endpoint (3) is left alone.
                    if ((endpoint.attributes & 3) != 2) {
                        continue;
                    }
                    // Bit 7 of the address is the direction: 0x81 is an IN endpoint, 0x02 an OUT
                    // endpoint.
                    if (endpoint.address & 0x80) {
                        device->Source(endpoint.address, InPattern);
                    } else if (!Capturing()) {
                        device->Discard(endpoint.address);
                    }
                }
            }
        }
        // Runs after the defaults, so the hook can replace them, and before the driver sees the
        // device.
        if (hooks.beforeStart) {
            hooks.beforeStart(*device);
        }
    }

    // Adds the device to the PnP manager and lets the pending PnP work finish, so the bus's
    // children have been dealt with before the records are read.
    void Start()
    {
        report.startStatus = device->AddToPnpManager(driver, &node);
        sim::pnp::ProcessPending();
        // Read back after the start instead of copied from the options, so the report shows what
        // the registry holds once the driver has run.
        for (size_t k = 0; k < RegistryValueNames.size(); ++k) {
            report.registry[k] =
                sim::GetRegistryDword(device->Pdo(), PLUGPLAY_REGKEY_DEVICE, Wide(RegistryValueNames[k]));
        }
        for (const simusb::UrbRecord& record : device->Records()) {
            // The hub's own requests are left out, since its enumeration for a capture is not the
            // driver's doing. Each match overwrites the last, so the index of the driver's latest
            // configuration request stays.
            if (record.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE && !record.fromHub &&
                record.descriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
                report.configurationIndex = record.descriptorIndex;
            }
        }
    }

    // What the driver did at the start, from the device's records, the
    // error log and the device tree; with the trace off, as the children
    // are asked for their configuration descriptors.
    void RecordStart()
    {
        sim::SetTraceHook({});
        StartRecord& start = report.start;
        // True while the next configuration descriptor request is expected to be the full read
        // that follows a head.
        bool headRead = false;
        uint16_t headTotal = 0;
        for (const simusb::UrbRecord& record : device->Records()) {
            if (record.fromHub) {
                continue;
            }
            const bool succeeded = record.completed && NT_SUCCESS(record.status);
            // Limits the data to what was both transferred and recorded, so the copy below cannot
            // run past inData.
            const size_t length = std::min<size_t>(record.transferred, record.inData.size());
            const Bytes data(record.inData.begin(), record.inData.begin() + length);
            if (record.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE &&
                record.descriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
                // The driver reads the head, then wTotalLength bytes.
                if (!headRead) {
                    // A head counts only if exactly 9 bytes arrived. wTotalLength is little-endian
                    // in bytes 2 and 3, so 4B 00 means 75. After a failed head the next request is
                    // again taken as a head.
                    headRead = succeeded && data.size() == 9;
                    headTotal = headRead ? uint16_t(data[2] | (data[3] << 8)) : 0;
                    // A new head discards the descriptor found before, so an incomplete retry does
                    // not leave an older answer standing.
                    start.configuration.reset();
                } else {
                    headRead = false;
                    // The full read must repeat the total length announced by the head; otherwise
                    // the two do not belong together and the configuration stays unset.
                    if (succeeded && data.size() >= 9 && uint16_t(data[2] | (data[3] << 8)) == headTotal) {
                        start.configuration = data;
                    }
                }
            } else if (record.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE &&
                       record.descriptorType == USB_STRING_DESCRIPTOR_TYPE && record.descriptorIndex != 0) {
                StringAnswer answer;
                answer.index = record.descriptorIndex;
                answer.succeeded = succeeded;
                std::u16string text;
                // Skips the length and type bytes, then joins little-endian pairs: 06 03 41 00 42
                // 00 gives "AB". An odd last byte is ignored and a null character ends the text.
                // Index 0 is excluded above because it holds the language list, not text.
                for (size_t i = 2; i + 1 < data.size(); i += 2) {
                    const char16_t c = char16_t(data[i] | (data[i + 1] << 8));
                    if (c == 0) {
                        break;
                    }
                    text += c;
                }
                answer.text = Utf8FromUtf16(text);
                start.strings.push_back(std::move(answer));
            } else if (record.function == URB_FUNCTION_SELECT_CONFIGURATION && !record.configurationDescriptorNull &&
                       succeeded) {
                // A request without a descriptor unconfigures the device and is not counted. The
                // latest successful selection wins.
                start.selectedValue = record.configurationValue;
            }
        }
        for (const sim::ErrorLogEntry& written : sim::ErrorLogEntries()) {
            const IO_ERROR_LOG_PACKET packet = written.Packet();
            LoggedEntry entry;
            entry.errorCode = uint32_t(packet.ErrorCode);
            entry.uniqueValue = packet.UniqueErrorValue;
            entry.finalStatus = packet.FinalStatus;
            const std::vector<std::u16string> texts = written.Strings();
            entry.text = texts.empty() ? std::string() : Utf8FromUtf16(texts.front());
            const size_t dumpAt = FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData);
            // The dump is cut into whole little-endian words, bounded by both the bytes really
            // written and DumpDataSize. With a size of 10, two words are kept and two bytes
            // dropped; 78 56 34 12 becomes 0x12345678.
            for (size_t at = dumpAt; at + 4 <= written.bytes.size() && at + 4 <= dumpAt + packet.DumpDataSize;
                 at += 4) {
                entry.dump.push_back(uint32_t(written.bytes[at]) | uint32_t(written.bytes[at + 1]) << 8 |
                                     uint32_t(written.bytes[at + 2]) << 16 | uint32_t(written.bytes[at + 3]) << 24);
            }
            start.errorLog.push_back(std::move(entry));
        }
        // Observed after the loop over the records, so requests made while looking at the children
        // cannot enter the start record.
        const simclients::BusView bus = simclients::ObserveBus(device->Pdo(), driver);
        start.busDeviceId = Utf8FromUtf16(bus.node.deviceId);
        start.busHardwareIds = Utf8FromUtf16(bus.node.hardwareIds);
        start.busCompatibleIds = Utf8FromUtf16(bus.node.compatibleIds);
        start.busUniqueId = bus.node.hasCapabilities && bus.node.capabilities.UniqueID;
        start.busProblem = bus.node.problem;
        if (bus.Exists()) {
            for (const simclients::ChildView& child : bus.children) {
                start.children.push_back(SnapshotOf(child, *functions));
            }
        }
        TraceOn();
    }

    // Carries the steps out in order and records each outcome. A failing step does not end the
    // scenario, except a failed start.
    void Steps()
    {
        for (size_t index = 0; index < options.scenario.size(); ++index) {
            const ScenarioStep step = options.scenario[index];
            if (formatter) {
                // Steps are numbered from 1 in the trace, so index 0 is marked "step 1".
                formatter->Mark("step " + std::to_string(index + 1) + ": " + StepName(step), sim::Now());
            }
            StepOutcome outcome{step, STATUS_SUCCESS, {}, {}};
            switch (step) {
            case ScenarioStep::Configure:
                Configure(outcome);
                break;
            case ScenarioStep::Traffic:
                Traffic(outcome);
                break;
            case ScenarioStep::Stop:
                // The status is that of the call itself; the pending PnP work is then finished, so
                // the next step begins on a settled tree.
                outcome.status = sim::pnp::Stop(node);
                sim::pnp::ProcessPending();
                break;
            case ScenarioStep::Start:
                outcome.status = sim::pnp::Start(node);
                sim::pnp::ProcessPending();
                break;
            case ScenarioStep::SurpriseRemove:
                // The device is pulled out first: the hub then reports it gone.
                device->Unplug();
                outcome.status = sim::pnp::SurpriseRemove(node);
                sim::pnp::ProcessPending();
                break;
            case ScenarioStep::Remove:
                outcome.status = sim::pnp::Remove(node);
                sim::pnp::ProcessPending();
                break;
            case ScenarioStep::Sleep:
                Sleep(outcome);
                break;
            case ScenarioStep::Wake:
                Wake(outcome);
                break;
            }
            // Stored before the check below, so a failed start is in the report and ExitStatusOf
            // can see it.
            report.steps.push_back(outcome);
            // Nothing after a start that failed has a device to work on.
            if (step == ScenarioStep::Start && !NT_SUCCESS(outcome.status)) {
                break;
            }
        }
    }

    // The started function drivers of the children the bus reports, in the
    // order it first reported them.
    std::vector<simclients::GenericFunction*> Functions() const
    {
        // Built anew on each call, because stops, restarts and removals change which children have
        // a started driver. A child without a function driver yields null and is skipped.
        std::vector<simclients::GenericFunction*> found;
        for (const simclients::ChildView& child : simclients::ObserveBus(device->Pdo(), driver).children) {
            simclients::GenericFunction* function = functions->FunctionOn(child.node.pdo);
            if (function != nullptr && function->Started() && !function->Removed()) {
                found.push_back(function);
            }
        }
        return found;
    }

    // Asks every started function driver, even after one has failed; the outcome keeps the first
    // failure.
    void Configure(StepOutcome& outcome)
    {
        StepStatus status;
        size_t selected = 0;
        for (simclients::GenericFunction* function : Functions()) {
            status.Note(function->SelectConfiguration());
            ++selected;
        }
        outcome.status = status.first;
        outcome.detail = Count(selected, "function driver") + " selected the configuration";
        outcome.counts = {{"functionDrivers", selected}};
    }

    // Sends one class request per function and one transfer per selected bulk pipe. Without a
    // selected configuration there are no pipes, so only the class requests go out.
    void Traffic(StepOutcome& outcome)
    {
        StepStatus status;
        size_t classRequests = 0;
        size_t transfers = 0;
        for (simclients::GenericFunction* function : Functions()) {
            const std::vector<simclients::SelectedInterface> interfaces = function->Interfaces();
            const simusb::ConfigurationLayout layout =
                simusb::ParseConfiguration(function->ConfigurationDescriptor());
            // Prefers the first selected interface, then the first in the child's descriptor, then
            // 0. A child whose descriptor starts at interface 1 is thus addressed as 1 even before
            // it has selected its configuration.
            const uint8_t first = !interfaces.empty()        ? interfaces.front().header.InterfaceNumber
                                  : !layout.interfaces.empty() ? layout.interfaces.front().number
                                                               : 0;
            // A class-specific IN request on the function's first interface.
            const simclients::RequestResult request =
                function->ControlRequest(URB_FUNCTION_CLASS_INTERFACE, 0x01, 0, first, true, 8);
            status.Note(request.status);
            ++classRequests;
            for (const simclients::SelectedInterface& interface : interfaces) {
                for (const USBD_PIPE_INFORMATION& pipe : interface.pipes) {
                    if (pipe.PipeType != UsbdPipeTypeBulk) {
                        continue;
                    }
                    // Each transfer is one packet long, with 64 bytes standing in when the pipe
                    // reports a size of zero. IN pipes ask for that many bytes; OUT pipes send
                    // that many bytes of 0x5A.
                    const ULONG packet = pipe.MaximumPacketSize ? pipe.MaximumPacketSize : 64;
                    const simclients::RequestResult transfer =
                        (pipe.EndpointAddress & 0x80)
                            ? function->Transfer(pipe.EndpointAddress, packet)
                            : function->Transfer(pipe.EndpointAddress, 0, Bytes(packet, 0x5A));
                    status.Note(transfer.status);
                    ++transfers;
                }
            }
        }
        outcome.status = status.first;
        outcome.detail = Count(classRequests, "class request") + ", " + Count(transfers, "bulk transfer");
        outcome.counts = {{"classRequests", classRequests}, {"bulkTransfers", transfers}};
    }

    // Every function driver arms wake, then the system goes to S3.
    void Sleep(StepOutcome& outcome)
    {
        StepStatus status;
        size_t armed = 0;
        for (simclients::GenericFunction* function : Functions()) {
            const NTSTATUS requested = function->RequestWaitWake(PowerSystemSleeping3);
            status.Note(requested);
            // A wait-wake normally stays pending until the device wakes, so pending is the good
            // result here. In the other case the request may have ended already, and its final
            // status is noted as well.
            if (requested == STATUS_PENDING && function->WaitWakeArmed()) {
                ++armed;
            } else {
                status.Note(function->WaitWakeStatus());
            }
        }
        // Wake has to be armed before the system leaves S0. Settling afterwards lets deferred
        // power work finish before the device is asked whether it holds the request.
        status.Note(sim::power::SetSystemState(PowerSystemSleeping3));
        Settle();
        outcome.status = status.first;
        outcome.detail = "S3; wait-wake armed on " + Count(armed, "child") + ", " +
                         (device->WaitWakePending()
                              ? "the device holds the bus device's wait-wake"
                              : "the device holds no wait-wake (its configuration does not "
                                "declare remote wakeup)");
        outcome.counts = {{"waitWakeArmed", armed}, {"deviceHoldsWaitWake", device->WaitWakePending() ? 1u : 0u}};
    }

    // The device signals wake when it holds a wait-wake request, then the
    // system returns to S0.
    void Wake(StepOutcome& outcome)
    {
        StepStatus status;
        // Signalled while the system still sleeps. The first Settle lets the wait-wake requests
        // complete before the return to S0, the second finishes the work that return causes.
        const bool signalled = device->SignalWake();
        Settle();
        status.Note(sim::power::SetSystemState(PowerSystemWorking));
        Settle();
        size_t woken = 0;
        for (simclients::GenericFunction* function : Functions()) {
            // Only requests that have ended are judged. If three ended and one of them was
            // cancelled, two children count as woken and the step's status is the cancellation.
            if (!function->WaitWakeArmed() && function->WaitWakeStatus() != STATUS_PENDING) {
                status.Note(function->WaitWakeStatus());
                woken += NT_SUCCESS(function->WaitWakeStatus()) ? 1 : 0;
            }
        }
        outcome.status = status.first;
        outcome.detail = std::string("S0; ") +
                         (signalled ? "the device signalled wake, " : "no wake signal from the device, ") +
                         Count(woken, "child") + " woken";
        outcome.counts = {{"wakeSignalled", signalled ? 1u : 0u}, {"childrenWoken", woken}};
    }

    // Work the drivers handed to deferred routines runs now.
    static void Settle()
    {
        // Repeats until no work is left, since a deferred routine may queue another. PnP work
        // comes last, because those routines can ask for it.
        while (sim::RunDeferred()) {
        }
        sim::pnp::ProcessPending();
    }

    // Taken with the trace off: the configuration descriptors are asked of
    // the children, and those requests are the observer's, not the run's.
    BusSnapshot Snapshot()
    {
        sim::SetTraceHook({});
        BusSnapshot snapshot;
        const simclients::BusView bus = simclients::ObserveBus(device->Pdo(), driver);
        // When the bus no longer exists, for instance after a remove step, the snapshot keeps its
        // initial values and lists no children.
        if (bus.Exists()) {
            snapshot.exists = true;
            snapshot.pnpState = PnpStateName(bus.node.state);
            snapshot.devicePowerState = DevicePowerStateName(ULONG(bus.powerState));
            for (const simclients::ChildView& child : bus.children) {
                snapshot.children.push_back(SnapshotOf(child, *functions));
            }
        }
        // Restores the hook so that the final removal is traced.
        TraceOn();
        return snapshot;
    }

    // Brings the machine back to a state in which the driver can be unloaded, whatever the
    // scenario did.
    void FinalRemoval()
    {
        // A machine left asleep by the scenario wakes before the device goes.
        if (sim::power::SystemState() != PowerSystemWorking) {
            (void)sim::power::SetSystemState(PowerSystemWorking);
            Settle();
        }
        // Node is null if the device never reached the PnP manager, and Deleted if the scenario
        // already removed it; a second removal is skipped in both cases.
        if (node != nullptr && sim::pnp::Inspect(node).state != sim::pnp::NodeState::Deleted) {
            // A failure here shows as a finding or outstanding pool below.
            (void)sim::pnp::Remove(node);
            sim::pnp::ProcessPending();
        }
    }

    // Called for a device object that is receiving an IRP.
    DeviceName NameOf(PDEVICE_OBJECT object) const
    {
        // The device's own objects are compared first, before the driver that owns an object is
        // used to tell the rest apart.
        if (object == device->Pdo()) {
            return {"hub PDO", nullptr};
        }
        if (object == device->ParentHubPdo() || object == device->ParentHubTop()) {
            return {"parent hub", nullptr};
        }
        // Below a device, past any filter between (the verifier's, under
        // enhanced I/O verification): the PDO or the first device of the driver.
        auto below = [this](PDEVICE_OBJECT from) {
            PDEVICE_OBJECT at = sim::AttachedTo(from);
            // Stops at the hub PDO, at an object of the driver under test or at the bottom of the
            // stack. From a function FDO with a filter beneath it, the loop steps over the filter
            // and ends at the child PDO.
            while (at != nullptr && at != device->Pdo() && at->DriverObject != driver && sim::AttachedTo(at) != nullptr) {
                at = sim::AttachedTo(at);
            }
            return at;
        };
        if (object->DriverObject == driver) {
            // The driver owns both the bus FDO and the child PDOs. The FDO is attached above the
            // hub PDO, whereas a child PDO is the bottom of its own stack, so nothing is found
            // below it.
            if (below(object) == device->Pdo()) {
                return {"bus FDO", nullptr};
            }
            return ChildName("child ", object);
        }
        if (object->DriverObject == functions->DriverObject()) {
            PDEVICE_OBJECT child = below(object);
            if (child != nullptr && child->DriverObject == driver) {
                return ChildName("function FDO on ", child);
            }
            return {"function FDO", nullptr};
        }
        return {"device object", nullptr};
    }

    const simusb::DescriptorSet& descriptors;
    const Options& options;
    const TraceSink& trace;
    const RunHooks& hooks;
    RunReport& report;
    // Null until the load has succeeded. Its address also serves to recognise the driver's device
    // objects in NameOf.
    PDRIVER_OBJECT driver = nullptr;
    // Points at a local of Carry, as device does. Neither is owned here, and both are reset when
    // their scopes end.
    simclients::GenericFunctionDriver* functions = nullptr;
    simusb::CompositeDevice* device = nullptr;
    sim::pnp::Node node = nullptr;
    // Null when no trace sink was given, which the marks and TraceOn test for.
    std::unique_ptr<TraceFormatter> formatter;
};

}  // namespace

// The table follows the order of DEVICE_POWER_STATE, where 0 is unspecified and D0 is 1, so 4
// gives "D3". A larger value, including a negative one cast to ULONG, gives "unknown".
const char* DevicePowerStateName(ULONG state)
{
    static const char* const names[] = {"unspecified", "D0", "D1", "D2", "D3"};
    return state < sizeof names / sizeof names[0] ? names[state] : "unknown";
}

// Fills in what is known from the options and descriptors first, so that even a run whose driver
// does not load names its device and image.
RunReport RunOnSimulatedSystem(const simusb::DescriptorSet& descriptors, const Options& options,
                               const TraceSink& trace, const RunHooks& hooks)
{
    RunReport report;
    report.driverImage = options.image;
    report.vendorId = descriptors.VendorId();
    report.productId = descriptors.ProductId();
    const Bytes& deviceDescriptor = descriptors.DeviceDescriptor();
    // The number of configurations is the last byte of the 18-byte device descriptor; a shorter
    // one gives 0 instead of a read past its end.
    report.numConfigurations = deviceDescriptor.size() >= 18 ? deviceDescriptor[17] : 0;
    report.hub = options.hub;
    report.instanceId = options.instanceId.value_or(DefaultInstanceId);
    report.description = options.description.value_or(DefaultDescription);
    report.location = options.location.value_or(DefaultLocation);
    report.descriptors = descriptors;

    sim::Options machine;
    machine.deterministic = true;
    machine.virtualClock = true;
    machine.stress = options.stress;
    sim::Boot(machine);
    // The temporary is destroyed at the end of this statement, after Carry has unloaded the
    // driver. Pool still outstanding on the next line has therefore outlived the whole run.
    Run(descriptors, options, trace, hooks, report).Carry();
    report.outstandingPoolBytes = sim::OutstandingPoolBytes();
    if (report.outstandingPoolBytes != 0) {
        report.poolReport = sim::PoolReport();
    }
    sim::Shutdown();
    // Read after the shutdown, so that anything noticed during it is included.
    for (const sim::Finding& finding : sim::Findings()) {
        report.violations.push_back(finding.rule + ": " + finding.message);
    }
    for (const sim::Advisory& advisory : sim::Advisories()) {
        report.advisories.push_back(advisory.documented + ": " + advisory.message);
    }
    return report;
}

// Findings and leaked pool outrank a failed start: a run with both returns ExitFindings.
int ExitStatusOf(const RunReport& report)
{
    if (!report.violations.empty() || report.outstandingPoolBytes != 0) {
        return ExitFindings;
    }
    bool startFailed = !report.driverLoaded || !NT_SUCCESS(report.startStatus);
    // Restarts in the scenario count like the first start. Failures of other steps, such as
    // traffic or sleep, stay in the report but do not change the exit status.
    for (const StepOutcome& step : report.steps) {
        if (step.step == ScenarioStep::Start && !NT_SUCCESS(step.status)) {
            startFailed = true;
        }
    }
    return startFailed ? ExitStartFailed : ExitSuccess;
}

}  // namespace cbsim

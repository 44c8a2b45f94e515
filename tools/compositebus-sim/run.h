// The run on the simulated system: a machine booted, the driver loaded, the
// device plugged in and started, the scenario's steps carried out, and the
// device removed and the driver unloaded again. What the driver made of the
// device is kept as plain host data for the renderers.
#pragma once

#include "command_line.h"
#include "device_import.h"
#include "descriptor_warnings.h"
#include "explain.h"
#include "windows_view.h"

#include "kernel.h"
#include "simusb/composite_device.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cbsim {

// What the hub PDO reports when the command line does not say.
inline constexpr const char* DefaultInstanceId = "5&1A2B3C4D&0&1";
inline constexpr const char* DefaultDescription = "USB Composite Device";
inline constexpr const char* DefaultLocation = "Port_#0001.Hub_#0002";

// A selected setting of a child's configuration descriptor.
struct EndpointSnapshot {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
};
struct InterfaceSnapshot {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0, subClass = 0, protocol = 0;
    std::vector<EndpointSnapshot> endpoints;
};

// One child of the bus device as the simulated kernel knows it: its device
// node (state, and the identifiers and texts the PnP manager was given), its
// place in the bus's relations, and the configuration descriptor it answers.
struct ChildSnapshot {
    std::string deviceId;
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string instanceId;
    std::string description;
    std::string location;
    Bytes configDescriptor;
    // Distinct interface numbers of configDescriptor, in order of appearance.
    std::vector<uint8_t> interfaceNumbers;
    // Every interface descriptor of configDescriptor, alternate settings too.
    std::vector<InterfaceSnapshot> settings;
    std::string pnpState;   // "Added", "Started", ... as the driver names its states
    // "Present" (in the bus's last relations answer), "Absent" (in it, but
    // the bus has invalidated its relations since), "Missing" (no longer in it)
    std::string presence;
    // The start of the function driver loaded on the child; none when no
    // function driver was started on it.
    std::optional<NTSTATUS> functionStart;
    // Why the child's descriptors may differ from the device's (bytes the
    // input left out); empty when they are the device's own.
    std::string approximate;
    // The capabilities' UniqueID: the instance ID is unique on its own.
    bool uniqueId = false;
    // The node's last failure (STATUS_SUCCESS when none).
    NTSTATUS problem = STATUS_SUCCESS;
};

// The bus device and its children at one moment, as the simulated kernel
// sees them.
struct BusSnapshot {
    bool exists = false;  // false once the scenario removed the device
    std::string pnpState;          // of the device's node
    std::string devicePowerState;  // "D0", ...: what the driver last reported with PoSetPowerState
    std::vector<ChildSnapshot> children;  // the child nodes, in the order of their first report
};

struct StepOutcome {
    ScenarioStep step;
    NTSTATUS status = STATUS_SUCCESS;  // the first failure, or STATUS_SUCCESS
    std::string detail;                // what was done, for the text output
    // What the step counted ("functionDrivers", "classRequests", ...), in order.
    std::vector<std::pair<std::string, uint64_t>> counts;
};

// What the driver did at the start, as the kernel and the device saw it:
// what the explanation starts from.
struct StartRecord {
    std::vector<ChildSnapshot> children;  // the bus's children when the start ended
    // The configuration descriptor as the driver read it whole (the answer
    // to its request for wTotalLength bytes); none when it read none.
    std::optional<Bytes> configuration;
    std::optional<unsigned> selectedValue;  // bConfigurationValue of its selection
    std::vector<StringAnswer> strings;      // the string descriptors it asked for
    std::vector<LoggedEntry> errorLog;      // the entries it wrote
    std::string busDeviceId;                // the hub PDO's device ID
    std::vector<std::string> busHardwareIds, busCompatibleIds;
    bool busUniqueId = false;
    NTSTATUS busProblem = STATUS_SUCCESS;
};

struct RunReport {
    // The driver image run (--image), or empty for the linked driver: the
    // one thing in the outputs that tells the two apart.
    std::string driverImage;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    unsigned numConfigurations = 0;
    HubPower hub = HubPower::Self;
    std::string instanceId, description, location;  // what the hub PDO reported
    // The four values of the hardware key after the start (the driver writes
    // missing ones back), in the order of RegistryValueNames.
    std::array<std::optional<uint32_t>, 4> registry;
    // The configuration index the driver read at the start, if it read one.
    std::optional<unsigned> configurationIndex;
    // DriverEntry's status when the driver failed to load, else the start's.
    NTSTATUS startStatus = STATUS_SUCCESS;
    bool driverLoaded = false;
    BusSnapshot snapshot;  // after the start and the steps, before the final removal
    StartRecord start;
    std::vector<StepOutcome> steps;
    // Every verifier finding to the end of the run, "rule: message".
    std::vector<std::string> violations;
    // The verifier's advisories (documented rules the driver breaks by its
    // design or its target, never findings), "Rule: message", in the order
    // they were first seen. Printed only with --advisories.
    std::vector<std::string> advisories;
    size_t outstandingPoolBytes = 0;  // after the driver was unloaded
    std::string poolReport;           // one line per block left
    // With --pcap: every request the device saw, from the hub's enumeration
    // to the driver's unload.
    std::vector<simusb::UrbRecord> traffic;
    // What the import had to say (the tool fills these in): warnings, and
    // the strings whose texts the input did not hold.
    std::vector<std::string> importWarnings;
    std::vector<uint8_t> unknownStrings;
    std::string unknownReason;
    // The device's descriptors as the run served them.
    simusb::DescriptorSet descriptors;

    // Filled in by the tool after the run: the device as imported, the
    // explanation of the start, the descriptors' mistakes, the INF's view.
    std::optional<ImportedDevice> imported;
    std::optional<Explanation> explanation;
    std::vector<DescriptorWarning> descriptorWarnings;
    std::optional<InfView> inf;
};

// Calls into the run for tests: each runs on the booted machine.
struct RunHooks {
    // After the device is made and before it is added to the PnP manager.
    std::function<void(simusb::CompositeDevice&)> beforeStart;
    // After the steps and the snapshot, before the final removal.
    std::function<void(simusb::CompositeDevice&)> afterSteps;
};

// Receives the trace, one line at a time without its newline.
using TraceSink = std::function<void(const std::string& line)>;

// The whole run, on a deterministic machine (one thread, virtual clock), so
// that two runs of the same input give the same output.
RunReport RunOnSimulatedSystem(const simusb::DescriptorSet& descriptors, const Options& options,
                               const TraceSink& trace = {}, const RunHooks& hooks = {});

// 3 when there is a finding or outstanding pool, else 1 when a start failed,
// else 0.
int ExitStatusOf(const RunReport& report);

// "D0", ... ("unspecified" for PowerDeviceUnspecified).
const char* DevicePowerStateName(ULONG state);

}  // namespace cbsim

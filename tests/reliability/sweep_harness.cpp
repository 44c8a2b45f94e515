/*
 * Plays one end-to-end scenario against the driver on a freshly booted simulated kernel and
 * gathers what happened into an Outcome. RunScenario builds a Machine, lets the caller's injection
 * adjust the device, loads the driver, attaches the device and plays the scenario's steps. It then
 * calls Machine::Finish, even when the load failed, because Finish does the teardown, takes the
 * counts and shuts the kernel down. The steps drop or merely count the statuses they get, since a
 * run with injected failures may see errors at any point. Outcome::Problems then judges the run by
 * what was left behind, and an empty string means it ended clean.
 */
#include "sweep_harness.h"

#include "simkernel/image.h"

#include <cstdlib>
#include <functional>

namespace sweep {
namespace {

constexpr const char16_t* kRegistryPath =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\compositebus";

// The clients' requests give up after this long (virtual time), so that a
// device that never answers makes them cancel instead of waiting for ever.
constexpr ULONG kClientTimeoutMs = 5000;

Bytes Join(const std::vector<Bytes>& pieces)
{
    Bytes joined;
    for (const Bytes& piece : pieces) {
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    return joined;
}

// Interface 0 HID (interrupt IN 0x81), 1 vendor (bulk OUT 0x02, IN 0x82),
// 2 mass storage with alternate setting 1 adding interrupt IN 0x84: one child
// each. Remote wakeup declared.
Bytes ThreeFunctionConfiguration()
{
    // Bytes 2 and 3 of the first piece hold the total length and stay 0 here until the pieces are
    // joined. The 0xA0 in the same piece is the mandatory bit 0x80 plus 0x20 for remote wakeup,
    // which the sleep steps rely on.
    Bytes bytes = Join({
        {9, 2, 0, 0, 3, 1, 0, 0xA0, 50},
        {9, 4, 0, 0, 1, 0x03, 0, 0, 0},
        {7, 5, 0x81, 3, 8, 0, 10},
        {9, 4, 1, 0, 2, 0xFF, 0xFF, 0xFF, 0},
        {7, 5, 0x02, 2, 64, 0, 0},
        {7, 5, 0x82, 2, 64, 0, 0},
        {9, 4, 2, 0, 2, 0x08, 0x06, 0x50, 0},
        {7, 5, 0x83, 2, 64, 0, 0},
        {7, 5, 0x03, 2, 64, 0, 0},
        {9, 4, 2, 1, 3, 0x08, 0x06, 0x50, 0},
        {7, 5, 0x83, 2, 64, 0, 0},
        {7, 5, 0x03, 2, 64, 0, 0},
        {7, 5, 0x84, 3, 16, 0, 4},
    });
    // The length covers all the pieces, low byte first: 9 + 16 + 23 + 23 + 30 = 101, so byte 2
    // becomes 101 and byte 3 becomes 0. Computing it here keeps it right when an endpoint is added
    // above.
    bytes[2] = uint8_t(bytes.size());
    bytes[3] = uint8_t(bytes.size() >> 8);
    return bytes;
}

std::unique_ptr<simusb::CompositeDevice> MakeDevice()
{
    simusb::DescriptorSet descriptors;
    descriptors.SetDeviceDescriptor({18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0xAB, 0x00, 0xCD, 0x00,
                                     0x00, 0x01, 1, 2, 3, 1});
    descriptors.SetConfiguration(0, ThreeFunctionConfiguration());
    descriptors.SetLanguages({simusb::LanguageEnglishUs});
    descriptors.SetString(1, u"Maker");
    descriptors.SetString(2, u"Gadget");
    auto device = std::make_unique<simusb::CompositeDevice>(std::move(descriptors));
    device->SetInstanceId(u"5&2A8B3C4D&0&2");
    device->SetDescription(u"Composite Gadget");
    device->SetLocation(u"Port_#0002.Hub_#0001");
    // The capabilities are read, changed and set back, so that the fields not named here keep the
    // model's values. SystemWake must reach at least the Sleeping3 that SleepAndWake asks for.
    DEVICE_CAPABILITIES capabilities = device->Capabilities();
    capabilities.SystemWake = PowerSystemSleeping3;
    capabilities.DeviceWake = PowerDeviceD2;
    capabilities.WakeFromD2 = TRUE;
    device->SetCapabilities(capabilities);
    // What the host writes to 0x02 comes back on 0x82, and the sources feed the other IN
    // endpoints, so that the reads in Traffic find data. The data for 0x81 is 8 bytes long, the
    // packet size its endpoint declares. 0x84 exists only in alternate setting 1 of interface 2.
    device->Loopback(0x02, 0x82);
    device->Source(0x81, {1, 2, 3, 4, 5, 6, 7, 8});
    device->Source(0x83, Bytes(64, 0x3C));
    device->Source(0x84, {9, 9, 9, 9});
    return device;
}

// Runs deferred work until none is left, then lets the PnP manager handle what is pending. It is
// called after each change of device or system state, so that the next step does not start on
// half-finished work.
void Settle()
{
    while (sim::RunDeferred()) {
    }
    sim::pnp::ProcessPending();
}

// The state of one run: the booted kernel, the device, the client driver, the driver under test
// and the counters. The constructor boots the kernel and only Finish shuts it down, so each
// Machine needs exactly one call of Finish.
class Machine {
public:
    explicit Machine(const sim::Stress& stress)
    {
        // The options must be complete before Boot, which takes them. Deterministic runs let a
        // call number or a seed point at the same place when a scenario is repeated.
        sim::Options options;
        options.stress = stress;
        options.deterministic = true;
        // A lost IRP shows as a hang soon rather than after the default.
        options.hangTimeoutMs = 5000;
        sim::Boot(options);
        device = MakeDevice();
        clients = std::make_unique<simclients::GenericFunctionDriver>();
        clients->requestTimeoutMs = kClientTimeoutMs;
        clients->RegisterForEveryClass();
    }

    // Every use of the node goes through this check. The node is null when the driver did not load
    // or the device was never added, and it is Deleted once a removal has run to its end.
    bool NodeAlive() const
    {
        return node != nullptr && sim::pnp::Inspect(node).state != sim::pnp::NodeState::Deleted;
    }

    // Children that failed to start or are already removed are left out, so a step after a failure
    // or a removal simply has fewer functions to drive, or none. Right after the start, its size
    // is the number of children started: 3 for this device when nothing fails.
    std::vector<simclients::GenericFunction*> LiveFunctions() const
    {
        std::vector<simclients::GenericFunction*> live;
        for (simclients::GenericFunction* function : clients->Functions()) {
            if (function->Started() && !function->Removed()) {
                live.push_back(function);
            }
        }
        return live;
    }

    void Traffic(Outcome& outcome)
    {
        for (simclients::GenericFunction* function : LiveFunctions()) {
            for (const simclients::SelectedInterface& interface : function->Interfaces()) {
                const uint8_t number = interface.header.InterfaceNumber;
                Count(outcome, function->ControlRequest(URB_FUNCTION_CLASS_INTERFACE, 0x0A, 0, number, false).status);
                Count(outcome, function->ControlRequest(URB_FUNCTION_VENDOR_INTERFACE, 0x01, 0, number, true, 8).status);
                for (const USBD_PIPE_INFORMATION& pipe : interface.pipes) {
                    const uint8_t address = pipe.EndpointAddress;
                    // Bit 0x80 of an endpoint address marks IN: 0x82 is read for up to 64 bytes,
                    // while 0x02 is sent 32 bytes. Interface 1 lists 0x02 ahead of 0x82, so the
                    // write comes before the read of the looped-back data.
                    Count(outcome, (address & 0x80) ? function->Transfer(address, 64).status
                                                    : function->Transfer(address, 0, Bytes(32, 0xA5)).status);
                }
                if (!interface.pipes.empty()) {
                    (void)function->ResetPipe(interface.pipes.front().EndpointAddress);
                }
            }
            (void)function->GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 1, simusb::LanguageEnglishUs, 255);
        }
    }

    void Select()
    {
        for (simclients::GenericFunction* function : LiveFunctions()) {
            (void)function->SelectConfiguration();
            for (const simclients::SelectedInterface& interface : function->Interfaces()) {
                // Interface 2 is the only one with an alternate setting. Only the child that owns
                // it makes this request, and its later transfers then include 0x84.
                if (interface.header.InterfaceNumber == 2) {
                    (void)function->SelectInterface(2, 1);
                    (void)function->GetInterface(2);
                }
            }
            (void)function->GetConfiguration();
        }
    }

    enum class Wake { Signal, Fail, None };

    void SleepAndWake(Outcome& outcome, Wake wake)
    {
        std::vector<simclients::GenericFunction*> armed;
        for (simclients::GenericFunction* function : LiveFunctions()) {
            // Only a request that stays pending is armed. One that was refused at once must not be
            // looked at later as a possible wake.
            if (function->RequestWaitWake(PowerSystemSleeping3) == STATUS_PENDING) {
                armed.push_back(function);
            }
        }
        (void)sim::power::SetSystemState(PowerSystemSleeping3);
        Settle();
        // Read while the system sleeps and before the wake is signalled or failed, since either
        // would end the wait-wake held at the device. With several sleeps in a scenario, the last
        // one decides this value.
        outcome.deviceHeldWaitWake = device->WaitWakePending();
        if (wake == Wake::Signal) {
            (void)device->SignalWake();
        } else if (wake == Wake::Fail) {
            (void)device->FailWaitWake(STATUS_UNSUCCESSFUL);
        }
        Settle();
        (void)sim::power::SetSystemState(PowerSystemWorking);
        Settle();
        for (simclients::GenericFunction* function : armed) {
            // A child counts as woken when its wait-wake has ended with success; one still armed,
            // or ended by a failure, does not. The count adds up over the sleeps of a scenario.
            if (!function->WaitWakeArmed() && function->WaitWakeStatus() == STATUS_SUCCESS) {
                outcome.wokenChildren++;
            }
        }
    }

    void Do(Step step, Outcome& outcome)
    {
        switch (step) {
        case Step::Select:
            Select();
            break;
        case Step::Traffic:
            Traffic(outcome);
            break;
        case Step::StopAndRestart:
            // A restart is tried only if the node is started and the stop succeeds. A stop the
            // driver refuses leaves the node as it was, and the scenario goes on with its next
            // step.
            if (NodeAlive() && sim::pnp::Inspect(node).state == sim::pnp::NodeState::Started &&
                NT_SUCCESS(sim::pnp::Stop(node))) {
                Settle();
                (void)sim::pnp::Start(node);
                Settle();
            }
            break;
        case Step::SurpriseRemoval:
            // The device goes first, so that the driver learns of the surprise removal when its
            // requests can no longer reach the hardware.
            device->Unplug();
            if (NodeAlive()) {
                (void)sim::pnp::SurpriseRemove(node);
                Settle();
            }
            break;
        case Step::Removal:
            if (NodeAlive()) {
                (void)sim::pnp::Remove(node);
                Settle();
            }
            break;
        case Step::SleepAndWake:
            SleepAndWake(outcome, Wake::Signal);
            break;
        case Step::SleepAndFailedWake:
            SleepAndWake(outcome, Wake::Fail);
            break;
        case Step::SleepWithoutWake:
            SleepAndWake(outcome, Wake::None);
            break;
        }
    }

    // Removal of what is left, the clients, the device, the unload and the
    // shutdown's leak checks.
    void Finish(Outcome& outcome)
    {
        // Wait-wakes a removal could not reach end with the device.
        if (NodeAlive()) {
            (void)sim::pnp::Remove(node);
            Settle();
        }
        if (NodeAlive()) {
            outcome.leftovers += std::string("the bus device's node is ") +
                                 sim::pnp::StateName(sim::pnp::Inspect(node).state) + " after its removal; ";
        }
        // The bus node is skipped because its own state was reported just above. The loop stops at
        // the first child found, so the message appears once however many are left.
        for (sim::pnp::Node each : sim::pnp::Nodes()) {
            if (sim::pnp::Inspect(each).state != sim::pnp::NodeState::Deleted && each != node) {
                outcome.leftovers += "a child node is still in the tree; ";
                break;
            }
        }
        // Copied before the clients are destroyed, because Problems compares these totals after
        // the Machine is gone.
        outcome.clientIrps = clients->Irps();
        // Settled once for both the clients and the device. If the node survived, it may still
        // refer to them, so neither may be destroyed.
        const bool nodeGone = !NodeAlive();
        if (nodeGone) {
            clients.reset();
        }
        if (driver != nullptr) {
            undertest::UnloadDriverUnderTest(driver);
            driver = nullptr;
        }
        // Taken after the unload, so that the calls of the driver's unload routine count too.
        // Subtracting the start values leaves this run's own calls.
        for (size_t kind = 0; kind < 4; ++kind) {
            outcome.calls[kind] = sim::CallCount(sim::Fault(kind)) - callsBefore[kind];
        }
        // Each record counts whatever status it ended with, and those without a kind (-1) are
        // passed over. The records belong to the device, so this must come before its reset.
        for (const simusb::UrbRecord& record : device->Records()) {
            int kind = KindOf(record);
            if (kind >= 0) {
                outcome.requests[kind]++;
            }
        }
        // The hook holds a pointer to this Machine and must be gone before the Machine is. The two
        // query kinds do not show in the records, so their counts come from the hook.
        sim::SetTraceHook({});
        outcome.requests[size_t(simusb::RequestKind::ParentHubInfo)] = hubInfoQueries;
        outcome.requests[size_t(simusb::RequestKind::NodeInformation)] = nodeQueries;
        outcome.pendedAtDevice = pended;
        if (nodeGone) {
            device.reset();
        }
        if (sim::OutstandingIrps() != 0) {
            outcome.leftovers += std::to_string(sim::OutstandingIrps()) + " IRP(s) outstanding; ";
        }
        // Findings are taken on both sides of the shutdown: first those of the run, then those its
        // leak checks add. The stress and stack figures are read last, so that they cover the
        // teardown as well.
        outcome.findings = sim::TakeFindings();
        if (!nodeGone) {
            // Torn down anyway, so that the next run starts afresh; the run
            // has already failed.
            clients.release();
            device.release();
        }
        sim::Shutdown();
        for (sim::Finding& finding : sim::TakeFindings()) {
            outcome.findings.push_back(std::move(finding));
        }
        outcome.stress = sim::StressActivityCounts();
        outcome.imageStackBytes = sim::DeepestDriverStackUse();
        outcome.imageCallsOffItsStack = sim::KernelCallsFromImageCodeOffTheDriverStack();
    }

    static int KindOf(const simusb::UrbRecord& record)
    {
        using simusb::RequestKind;
        switch (record.function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            return int(RequestKind::Descriptor);
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return int(RequestKind::SelectConfiguration);
        case URB_FUNCTION_SELECT_INTERFACE:
            return int(RequestKind::SelectInterface);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return int(RequestKind::Bulk);
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        case URB_FUNCTION_SYNC_RESET_PIPE:
        case URB_FUNCTION_SYNC_CLEAR_STALL:
            return int(RequestKind::ResetPipe);
        case URB_FUNCTION_ABORT_PIPE:
            return int(RequestKind::AbortPipe);
        default:
            // Any other function that carried a setup packet is a control request, such as the
            // class and vendor requests in Traffic. The rest get -1 and are not counted.
            return record.hasSetupPacket ? int(RequestKind::Control) : -1;
        }
    }

    // Counts the queries that do not travel as URBs.
    void WatchQueries()
    {
        PDEVICE_OBJECT pdo = device->Pdo();
        PDEVICE_OBJECT hub = device->ParentHubTop();
        // Pending returns are counted for every request type sent to the device's PDO, not just
        // URBs. The queries are counted on the way in only, so that the matching return event does
        // not count them twice.
        sim::SetTraceHook([this, pdo, hub](const sim::TraceEvent& event) {
            if (event.kind == sim::TraceKind::DispatchReturn && event.device == pdo &&
                event.status == STATUS_PENDING) {
                pended++;
            }
            if (event.kind != sim::TraceKind::Dispatch) {
                return;
            }
            if (event.device == pdo && event.majorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
                event.ioControlCode == IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO) {
                hubInfoQueries++;
            } else if (event.device == hub && event.majorFunction == IRP_MJ_DEVICE_CONTROL &&
                       event.ioControlCode == IOCTL_USB_GET_NODE_INFORMATION) {
                nodeQueries++;
            }
        });
    }

    static void Count(Outcome& outcome, NTSTATUS status)
    {
        if (NT_SUCCESS(status)) {
            outcome.transfersSucceeded++;
        }
    }

    PDRIVER_OBJECT driver = nullptr;
    std::unique_ptr<simusb::CompositeDevice> device;
    std::unique_ptr<simclients::GenericFunctionDriver> clients;
    sim::pnp::Node node = nullptr;
    uint64_t callsBefore[4] = {};
    size_t hubInfoQueries = 0;
    size_t nodeQueries = 0;
    size_t pended = 0;
};

}  // namespace

const std::vector<Scenario>& Scenarios()
{
    // The names also serve as parts of test names and choose each scenario's sampling phase. They
    // must stay unique and made of letters and digits, and renaming one can shift which calls a
    // sampled sweep picks.
    static const std::vector<Scenario> scenarios = {
        {"Start", {}},
        {"Selections", {Step::Select}},
        {"Traffic", {Step::Traffic}},
        {"StopAndRestart", {Step::StopAndRestart, Step::Traffic}},
        {"SurpriseRemoval", {Step::Traffic, Step::SurpriseRemoval}},
        {"Removal", {Step::Traffic, Step::Removal}},
        {"SleepAndWake", {Step::SleepAndWake, Step::Traffic}},
    };
    return scenarios;
}

std::string Outcome::Problems() const
{
    std::string problems = leftovers;
    for (const sim::Finding& finding : findings) {
        problems += finding.rule + ": " + finding.message + "; ";
    }
    // Reaching the bound exactly is still allowed. A linked driver reports 0 bytes here and so
    // passes.
    if (imageStackBytes > ImageStackBound) {
        problems += "the image's code went " + std::to_string(imageStackBytes) +
                    " bytes deep on its stack, past the bound of " + std::to_string(ImageStackBound) + "; ";
    }
    if (imageCallsOffItsStack != 0) {
        problems += std::to_string(imageCallsOffItsStack) +
                    " call(s) of the image into the kernel came from outside its stack; ";
    }
    // The totals alone would miss errors that cancel out: with 2 IRPs sent, one completed twice
    // and the other never, sent and completed are both 2. The irregular count catches that case.
    if (clientIrps.irregular != 0) {
        problems += std::to_string(clientIrps.irregular) + " client IRP(s) not completed exactly once; ";
    }
    if (clientIrps.completed != clientIrps.sent) {
        problems += "client IRPs: " + std::to_string(clientIrps.sent) + " sent, " +
                    std::to_string(clientIrps.completed) + " completions; ";
    }
    if (clientIrps.waitWakeCompleted != clientIrps.waitWakeSent) {
        problems += "wait-wake IRPs: " + std::to_string(clientIrps.waitWakeSent) + " sent, " +
                    std::to_string(clientIrps.waitWakeCompleted) + " completions; ";
    }
    return problems;
}

Outcome RunScenario(const Scenario& scenario, const Injection& injection, const Observer& observer,
                    const undertest::DriverBuild& build, const sim::Stress& stress)
{
    Outcome outcome;
    Machine machine(stress);
    // Only the driver's own calls count: the device model, the clients and
    // the managers do not fail.
    sim::CountFaultsOnlyInLoadedDrivers(true);
    // The start values are taken after counting is limited to loaded drivers and before the driver
    // loads, so that its entry routine is included in the differences Finish computes.
    for (size_t kind = 0; kind < 4; ++kind) {
        machine.callsBefore[kind] = sim::CallCount(sim::Fault(kind));
    }
    machine.WatchQueries();
    // The injection comes before the load, so that it already applies to the first request the
    // driver makes while starting.
    if (injection) {
        injection(*machine.device);
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    machine.driver = undertest::LoadDriverUnderTest(build, kRegistryPath, &status);
    outcome.loaded = machine.driver != nullptr;
    if (outcome.loaded) {
        outcome.startStatus = machine.device->AddToPnpManager(machine.driver, &machine.node);
        Settle();
        outcome.childrenStarted = machine.LiveFunctions().size();
        // The observer sees the device once after the start and once after each step, so a
        // scenario of two steps calls it three times. It is not called when the load failed.
        if (observer) {
            observer(*machine.device);
        }
        for (Step step : scenario.steps) {
            machine.Do(step, outcome);
            if (observer) {
                observer(*machine.device);
            }
        }
    }
    machine.Finish(outcome);
    return outcome;
}

Sampling SweepSampling(const std::string& scenarioName)
{
    Sampling sampling;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    sampling.stride = 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
    // This condition is nested because a compiler without __has_feature could not parse it on the
    // same line as the defined() test.
    sampling.stride = 5;
#endif
#endif
    // The environment overrides the stride chosen for sanitizer builds. Text that is not a number
    // reads as 0 and, like a negative value, leaves the stride alone, which also keeps the
    // division below from getting a zero from here.
    if (const char* text = std::getenv("COMPOSITEBUS_SWEEP_STRIDE")) {
        const long value = std::strtol(text, nullptr, 10);
        if (value > 0) {
            sampling.stride = uint64_t(value);
        }
    }
    // A phase of its own per scenario, so that the samples of different
    // scenarios do not all fall on the same call numbers.
    sampling.phase = std::hash<std::string>{}(scenarioName) % sampling.stride;
    return sampling;
}

}  // namespace sweep

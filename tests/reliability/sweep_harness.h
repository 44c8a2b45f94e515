// One end-to-end run of the bus driver on a fresh deterministic machine: the
// driver under test loaded (driver_under_test.h), a three-function composite device
// started through the Plug and Play manager with the generic function driver
// on every child, the steps of a scenario, the device's removal, the unload
// and the machine's shutdown. What the run leaves behind is its Outcome; the
// fault sweeps run a scenario once per injection point and judge each one.
#pragma once

#include "driver_under_test.h"
#include "simclients/generic_function_driver.h"
#include "simkernel/pnp.h"
#include "simkernel/power.h"
#include "simkernel/sim.h"
#include "simusb/composite_device.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sweep {

using simusb::Bytes;

enum class Step {
    Select,           // each client selects its configuration again, and an alternate setting
    Traffic,          // class and vendor requests, a bulk or interrupt transfer on every pipe
    StopAndRestart,   // stop, start, and the enumeration that follows
    SurpriseRemoval,  // the device is pulled, then the manager learns of it
    Removal,          // an orderly removal
    SleepAndWake,     // every client arms wait-wake, S3, the device signals wake, S0
    SleepAndFailedWake,  // the same, the device failing the wait-wake instead
    SleepWithoutWake,    // the same, the device never signalling: S0 from the machine
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// The scenarios every sweep runs; each ends with the removal of what is left.
const std::vector<Scenario>& Scenarios();

// What a run left behind.
struct Outcome {
    bool loaded = false;              // DriverEntry succeeded
    NTSTATUS startStatus = STATUS_PENDING;
    size_t childrenStarted = 0;       // clients started after the first start
    size_t transfersSucceeded = 0;    // transfers and class requests that succeeded
    size_t wokenChildren = 0;         // wait-wakes completed with success
    bool deviceHeldWaitWake = false;  // the bus device armed its own wait-wake at S3
    std::vector<sim::Finding> findings;  // the verifier's, shutdown's leak checks included
    std::string leftovers;               // nodes left in the tree, IRPs or objects outstanding
    simclients::GenericFunctionDriver::IrpAccount clientIrps;
    // The driver's own calls of each sim::Fault kind, from the load to the
    // end of the unload.
    uint64_t calls[4] = {};
    uint64_t Calls(sim::Fault fault) const { return calls[size_t(fault)]; }
    // How many requests of each kind reached the device (and, for the
    // node information query, its parent hub).
    size_t requests[size_t(simusb::RequestKind::NodeInformation) + 1] = {};
    size_t Requests(simusb::RequestKind kind) const { return requests[size_t(kind)]; }
    // Requests the device's PDO returned STATUS_PENDING for.
    size_t pendedAtDevice = 0;
    // With the image under test: the deepest its code went on its stack
    // (simkernel/image.h), and its calls into the kernel that did not come
    // from that stack. 0 for the linked driver.
    size_t imageStackBytes = 0;
    uint64_t imageCallsOffItsStack = 0;
    // What the stress modes did in the run.
    sim::StressActivity stress;

    // Empty when the run ended clean: no finding, nothing outstanding, every
    // client IRP completed exactly once, and the image (when under test) all
    // on its own stack and within ImageStackBound of it. Otherwise what went
    // wrong.
    std::string Problems() const;
};

// Called on the machine after the device and the clients exist and before
// the driver is loaded: where a sweep sets its fault.
using Injection = std::function<void(simusb::CompositeDevice&)>;
// Called after each step (and after the initial start, with no step).
using Observer = std::function<void(simusb::CompositeDevice&)>;

// The most of its stack the image may use in any run: well below the 12 KiB
// of an x86 kernel stack, which the kernel's own frames and the drivers
// above and below share with it. The deepest use measured is in the README.
inline constexpr size_t ImageStackBound = 4096;
inline constexpr size_t X86KernelStackBytes = 12 * 1024;

// The run of `build` (by default the one the environment chooses), on a
// machine with Driver Verifier's stress modes `stress` (none by default).
Outcome RunScenario(const Scenario& scenario, const Injection& injection = {}, const Observer& observer = {},
                    const undertest::DriverBuild& build = undertest::DriverBuildFromEnvironment(),
                    const sim::Stress& stress = {});

// The sweep's sampling: every `stride`-th point, starting at `phase`. The
// whole sweep natively, one point in `SanitizedStride` under a sanitizer;
// COMPOSITEBUS_SWEEP_STRIDE in the environment overrides both.
struct Sampling {
    uint64_t stride = 1;
    uint64_t phase = 0;
    bool Takes(uint64_t point) const { return point % stride == phase % stride; }
};
Sampling SweepSampling(const std::string& scenarioName);

}  // namespace sweep

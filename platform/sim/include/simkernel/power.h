// The simulated power manager's system transitions, as tests and the tool see
// them: the machine goes to sleep (S1 to S5) and comes back to S0 across the
// Plug and Play manager's device tree, as the Windows power manager drives
// the drivers of each device stack.
//
// Going down from S0 to Sx the manager first queries every device for Sx
// (IRP_MN_QUERY_POWER), children before their parent; a refused query ends
// the transition: every device queried so far gets IRP_MN_SET_POWER for S0
// (parents first), the state stays S0 and the refusal is returned. Otherwise
// every device gets IRP_MN_SET_POWER for Sx, children before their parent.
// Coming back from Sx to S0 every device gets IRP_MN_SET_POWER for S0, parents
// before their children. Each system IRP goes to the top of the node's stack
// and the manager waits for its completion before the next one; device power
// IRPs are the drivers' own (PoRequestPowerIrp), and the manager does not
// wait for them.
//
// Devices are the nodes that have a function driver added and are not
// removed (DriversAdded, Started, StopPending, Stopped, RemovePending).
// Call at PASSIVE_LEVEL from a simulated thread.
//
// The manager checks the documented rule MarkPowerDown: a system set-power
// IRP to a sleeping state must not complete while a device set-power IRP
// that a driver of the same stack requested while holding it is still
// outstanding (the power policy owner pends the system IRP until its device
// IRP is done, so that the system does not sleep before the device has).
#pragma once

#include "simkernel/pnp.h"

#include <vector>

namespace sim::rule {
inline constexpr const char* MarkPowerDown = "MarkPowerDown";
}  // namespace sim::rule

namespace sim::power {

// One system power IRP the manager sent, after its completion.
struct SystemIrp {
    pnp::Node node;
    PDEVICE_OBJECT target;  // the top of the stack it was sent to
    UCHAR minorFunction;    // IRP_MN_QUERY_POWER or IRP_MN_SET_POWER
    SYSTEM_POWER_STATE state;
    POWER_ACTION action;    // Parameters.Power.ShutdownType as sent
    NTSTATUS status;        // IoStatus.Status at completion
};
std::vector<SystemIrp> SystemIrps();
std::vector<SystemIrp> TakeSystemIrps();

// PowerSystemWorking after Boot.
SYSTEM_POWER_STATE SystemState();

// The transition described above. STATUS_SUCCESS, the status of a refused
// query, or STATUS_INVALID_PARAMETER for a state out of range or a move
// between two sleeping states (the machine wakes to S0 in between).
NTSTATUS SetSystemState(SYSTEM_POWER_STATE state);

}  // namespace sim::power

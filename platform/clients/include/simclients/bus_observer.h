// What the simulated kernel knows of the devices of a bus driver under test,
// for tests and tools: the function device the driver attached above a PDO,
// the device nodes of the children it reported, their Plug and Play state,
// their identifiers, texts and capabilities as the Plug and Play manager was
// answered, the device power state each device last reported with
// PoSetPowerState, and for USB children the descriptors they answer to a
// GET_DESCRIPTOR request of their own.
//
// Nothing here reads the driver's memory: a driver is observed the same way
// whichever compiler built it and however its objects are laid out.
#pragma once

#include "simclients/generic_function_driver.h"

#include "simkernel/pnp.h"

#include <vector>

namespace simclients {

// Where a child stands in its bus's relations, as the Plug and Play manager
// last heard them.
enum class Reporting {
    Reported,   // listed in the bus's last bus relations answer
    Withdrawn,  // listed there, but the bus has invalidated its relations since
    Dropped,    // not listed there; its node is still in the tree
};
const char* ReportingName(Reporting reporting);

struct ChildView {
    sim::pnp::NodeInfo node;
    Reporting reporting = Reporting::Dropped;
};

struct BusView {
    // The driver's device above the PDO; null when there is none (never
    // added, or removed).
    PDEVICE_OBJECT fdo = nullptr;
    // The PDO's device node; node.node is null when the PDO is not one.
    sim::pnp::NodeInfo node;
    // What the driver last reported with PoSetPowerState for its device (D0
    // before any report).
    DEVICE_POWER_STATE powerState = PowerDeviceD0;
    // The child nodes not yet deleted, in the order of their first report.
    std::vector<ChildView> children;

    bool Exists() const { return fdo != nullptr; }
};

// The device of `driver` attached directly above `pdo`, or null.
PDEVICE_OBJECT FunctionDeviceAbove(PDEVICE_OBJECT pdo, PDRIVER_OBJECT driver);

// The bus of `driver` on `pdo` as the kernel sees it now. Sends no request.
BusView ObserveBus(PDEVICE_OBJECT pdo, PDRIVER_OBJECT driver);

// The live child nodes of `bus`'s device node, as ObserveBus lists them.
std::vector<ChildView> ObserveChildren(sim::pnp::Node bus);

// URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE in an IRP of its own sent straight
// to `device` (a child PDO, below its function driver), waited for at
// PASSIVE_LEVEL; after `timeoutMs` it is cancelled and STATUS_IO_TIMEOUT
// returned. The reply is cut to what the request says it transferred.
RequestResult GetDescriptorFrom(PDEVICE_OBJECT device, uint8_t type, uint8_t index,
                                uint16_t languageId, ULONG length, ULONG timeoutMs = 5000);

// The configuration descriptor `child` answers, whole (one request for the
// largest descriptor USB allows); empty when the request fails.
Bytes ConfigurationDescriptorOf(PDEVICE_OBJECT child);

}  // namespace simclients

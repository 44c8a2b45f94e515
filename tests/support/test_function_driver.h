// A small function driver for tests: its AddDevice attaches an FDO above the
// PDO it is given; its FDOs follow the Plug and Play rules of a WDM function
// driver (start and cancels go down first and are finished on the way up,
// the others are passed down after the FDO has agreed, removal detaches and
// deletes the FDO) and record every Plug and Play request they see. A test
// can make them veto a query or fail a start, and can answer the bus
// relations through `onBusRelations` to build a small bus driver.
#pragma once

#include "simkernel/sim.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sim::test {

class TestFunctionDriver {
public:
    struct Received {
        PDEVICE_OBJECT fdo;
        PDEVICE_OBJECT pdo;
        UCHAR minorFunction;
    };

    // A driver object of its own (sim::CreateDriverObject), or, with
    // `loaded`, one made by sim::LoadDriver through an entry point, for tests
    // that unload it (Unload).
    explicit TestFunctionDriver(const char16_t* name = u"TestFunctionDriver", bool loaded = false);
    ~TestFunctionDriver();
    TestFunctionDriver(const TestFunctionDriver&) = delete;
    TestFunctionDriver& operator=(const TestFunctionDriver&) = delete;

    PDRIVER_OBJECT DriverObject() const { return driver; }
    // sim::UnloadDriver for a loaded driver; the object is gone afterwards.
    void Unload();

    // The FDOs that exist now, oldest first, and the PDO each sits on.
    std::vector<PDEVICE_OBJECT> Devices() const;
    PDEVICE_OBJECT PdoOf(PDEVICE_OBJECT fdo) const;
    // The FDO on `pdo`, or null.
    PDEVICE_OBJECT FdoOn(PDEVICE_OBJECT pdo) const;

    // Every later request of that minor code on an FDO on `pdo` (null: on any
    // FDO) fails with `status`: the queries are vetoed without going down,
    // IRP_MN_START_DEVICE fails after the lower drivers succeeded. The latest
    // call for a request wins; STATUS_SUCCESS lifts a failure.
    void FailMinor(UCHAR minor, NTSTATUS status, PDEVICE_OBJECT pdo = nullptr);
    // What AddDevice returns; a failure creates nothing.
    NTSTATUS addDeviceStatus = STATUS_SUCCESS;
    // Leaves DO_DEVICE_INITIALIZING set on new FDOs (a driver fault).
    bool leaveInitializing = false;
    // Its AddDevice sets DO_POWER_PAGABLE whatever the device below has (a
    // fault), instead of taking the flag from it.
    bool forcePowerPagable = false;

    // Answers IRP_MN_QUERY_DEVICE_RELATIONS for BusRelations on the way down:
    // it sets IoStatus (Status and Information) of the IRP, which then goes
    // down to the PDO.
    std::function<void(PDEVICE_OBJECT fdo, PIRP irp)> onBusRelations;
    // Called on the FDO's removal, after the IRP went down and before the
    // FDO is deleted (a bus driver deletes its children here).
    std::function<void(PDEVICE_OBJECT fdo)> onRemove;

    std::vector<Received> ReceivedRequests() const;
    // The minor codes that reached FDOs on `pdo`, in order.
    std::vector<UCHAR> MinorsOn(PDEVICE_OBJECT pdo) const;

private:
    struct Extension;
    static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
    static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp);
    static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT fdo, PIRP irp);
    static NTSTATUS NTAPI DispatchPassDown(PDEVICE_OBJECT fdo, PIRP irp);
    static NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
    static void Install(PDRIVER_OBJECT driver);
    NTSTATUS HandlePnp(PDEVICE_OBJECT fdo, PIRP irp);
    NTSTATUS FailureFor(PDEVICE_OBJECT pdo, UCHAR minor) const;

    PDRIVER_OBJECT driver = nullptr;
    bool loaded = false;
    mutable std::mutex mutex;  // guards the lists below
    std::vector<std::pair<PDEVICE_OBJECT, PDEVICE_OBJECT>> devices;  // fdo, pdo
    std::vector<Received> received;
    struct Failure {
        UCHAR minor;
        NTSTATUS status;
        PDEVICE_OBJECT pdo;
    };
    std::vector<Failure> failures;
};

}  // namespace sim::test

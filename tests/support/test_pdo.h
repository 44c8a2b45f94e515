// A small scriptable PDO for tests: the bottom of a device stack that answers
// the Plug and Play requests as a bus driver answers for its child, from data
// the test sets (identifiers, texts, capabilities), and records what reached
// it. The Plug and Play manager treats it like any other device node.
#pragma once

#include "simkernel/sim.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim::test {

class TestPdo {
public:
    // What reached the PDO: each IRP_MJ_PNP request as it arrived.
    struct Received {
        UCHAR minorFunction;
        ULONG parameter;         // relation, identifier or text type, else 0
        NTSTATUS statusOnArrival;
        KIRQL irql;
    };

    // Creates the device object (of a driver object of its own). Call after Boot.
    explicit TestPdo(const char16_t* name = u"TestPdo");
    // Deletes the device object if Delete has not.
    ~TestPdo();
    TestPdo(const TestPdo&) = delete;
    TestPdo& operator=(const TestPdo&) = delete;

    PDEVICE_OBJECT DeviceObject() const { return device; }
    PDRIVER_OBJECT DriverObject() const { return driver; }
    // Whether the device object has been deleted (by Delete or by a removal
    // while not reported).
    bool Deleted() const;
    // IoDeleteDevice now, as a bus driver does with a child it no longer has.
    void Delete();

    // Answers: an empty identifier or text is not served (the request is
    // completed with the status it arrived with). The buffers handed out come
    // from PagedPool, for the requester to free.
    std::u16string deviceId;
    std::u16string instanceId;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;
    std::u16string location;
    DEVICE_CAPABILITIES capabilities{};  // Size 64 and Version 1 at construction

    // Whether its bus still reports it. A removal of a PDO that is no longer
    // reported deletes it, as bus drivers do.
    bool reported = true;

    // Completes every later request of that minor code with `status`.
    void FailMinor(UCHAR minor, NTSTATUS status);
    // Called first for each Plug and Play IRP; a result means it took the IRP
    // (completed or pended it), returns that result, and the default answer
    // is skipped.
    std::function<std::optional<NTSTATUS>(PIRP irp)> onPnp;

    std::vector<Received> ReceivedRequests() const;
    std::vector<UCHAR> ReceivedMinors() const;
    // The DEVICE_CAPABILITIES as the last capabilities query brought it, before
    // the PDO filled it in.
    DEVICE_CAPABILITIES CapabilitiesOnArrival() const;

private:
    static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS NTAPI DispatchOther(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS HandlePnp(PIRP irp);
    NTSTATUS AnswerStrings(PIRP irp, const std::vector<std::u16string>& strings, bool multi);

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    mutable std::mutex mutex;  // guards the records and failures below
    std::vector<Received> received;
    std::vector<std::pair<UCHAR, NTSTATUS>> failures;
    DEVICE_CAPABILITIES capabilitiesOnArrival{};
};

}  // namespace sim::test

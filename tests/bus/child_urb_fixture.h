// Fixture for the children's URB handling: a composite device of three
// functions, started through the Plug and Play manager, with the generic
// function driver loaded on every child; and an IRP that a test sends to a
// child by hand and watches complete.
//
// The device: interface 0 HID (interrupt IN 0x81); interface 1 vendor (bulk
// OUT 0x02, bulk IN 0x82); interface 2 mass storage with alternate setting 0
// (bulk IN 0x83, bulk OUT 0x03) and alternate setting 1 (the same and
// interrupt IN 0x84). One child per interface.
#pragma once

#include "bus_fixture.h"

#include "simclients/generic_function_driver.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace bustest {

inline constexpr uint8_t kConfigurationValue = 1;

inline Bytes ThreeFunctionBody()
{
    return Join({
        Interface(0, 0, 0x03, 0x00, 0x00, 1),
        Endpoint(0x81, 0x03, 8),
        Interface(1, 0, 0xFF, 0xFF, 0xFF, 2),
        Endpoint(0x02, 0x02),
        Endpoint(0x82, 0x02),
        Interface(2, 0, 0x08, 0x06, 0x50, 2),
        Endpoint(0x83, 0x02),
        Endpoint(0x03, 0x02),
        Interface(2, 1, 0x08, 0x06, 0x50, 3),
        Endpoint(0x83, 0x02),
        Endpoint(0x03, 0x02),
        Endpoint(0x84, 0x03, 16),
    });
}

inline Bytes ThreeFunctionConfiguration()
{
    return Configuration(kConfigurationValue, 3, ThreeFunctionBody());
}

// An IRP_MJ_INTERNAL_DEVICE_CONTROL request sent straight to a child's PDO.
// Its completion is recorded and stopped, so that the IRP stays the test's
// and can be sent again.
class ChildIrp {
public:
    ChildIrp(PDEVICE_OBJECT child, PURB urb, ULONG ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB)
        : child(child), urb(urb), ioControlCode(ioControlCode)
    {
        irp = IoAllocateIrp(child->StackSize, FALSE);
        Prepare();
    }
    ~ChildIrp()
    {
        if (irp != nullptr) {
            EXPECT_TRUE(Completed()) << "an IRP still outstanding at the end of the test";
            IoFreeIrp(irp);
        }
    }
    ChildIrp(const ChildIrp&) = delete;
    ChildIrp& operator=(const ChildIrp&) = delete;

    // IoCallDriver to the child; its result.
    NTSTATUS Send()
    {
        returned = IoCallDriver(child, irp);
        return returned;
    }
    // Makes the IRP ready for another Send (IoReuseIrp).
    void Reuse()
    {
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        Prepare();
    }

    bool Completed() const { return completions.load() > 0; }

    PDEVICE_OBJECT child;
    PURB urb;
    ULONG ioControlCode;
    PIRP irp = nullptr;
    NTSTATUS returned = STATUS_PENDING;
    std::atomic<int> completions{0};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    // Called inside the completion routine, before it stops the completion.
    std::function<void()> onCompletion;

private:
    void Prepare()
    {
        completions = 0;
        status = STATUS_PENDING;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = 0;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
        next->Parameters.Others.Argument1 = urb;
        IoSetCompletionRoutine(irp, Completion, this, TRUE, TRUE, TRUE);
    }
    static NTSTATUS NTAPI Completion(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto self = static_cast<ChildIrp*>(context);
        self->status = irp->IoStatus.Status;
        if (self->onCompletion) {
            self->onCompletion();
        }
        self->completions++;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

// A class request on the default pipe (host to device, no data stage), told
// apart at the device by `request` and `value`.
inline URB ClassRequest(uint8_t request, uint16_t value = 0)
{
    URB urb{};
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb.UrbControlVendorClassRequest;
    r.Hdr.Length = sizeof(r);
    r.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    r.Request = request;
    r.Value = value;
    return urb;
}

class ChildUrbTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        clients = std::make_unique<simclients::GenericFunctionDriver>();
        clients->RegisterForEveryClass();
    }

    void TearDown() override
    {
        sim::SetTraceHook({});
        // The children's removal goes through the clients, so they go after.
        RemoveDevice();
        clients.reset();
        BusTest::TearDown();
    }

    // Plugs the three-function device and starts it with its children.
    // The device claims three configurations, so that a child's claim of one
    // shows.
    void PlugAndStart(const Bytes& deviceDescriptor = DeviceDescriptor(3))
    {
        Plug(deviceDescriptor, {ThreeFunctionConfiguration()});
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_EQ(ChildPdos().size(), 3u);
        for (PDEVICE_OBJECT child : ChildPdos()) {
            simclients::GenericFunction* function = clients->FunctionOn(child);
            ASSERT_NE(function, nullptr);
            ASSERT_EQ(function->StartStatus(), STATUS_SUCCESS);
        }
    }

    // The child whose function begins with interface `number`: the first
    // interface of the configuration descriptor it answers.
    PDEVICE_OBJECT ChildOf(uint8_t number) const
    {
        for (PDEVICE_OBJECT child : ChildPdos()) {
            simclients::RequestResult head =
                simclients::GetDescriptorFrom(child, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 18);
            if (head.data.size() == 18 && head.data[10] == USB_INTERFACE_DESCRIPTOR_TYPE &&
                head.data[11] == number) {
                return child;
            }
        }
        ADD_FAILURE() << "no child for interface " << int(number);
        return nullptr;
    }

    simclients::GenericFunction* ClientOf(uint8_t number) const
    {
        PDEVICE_OBJECT child = ChildOf(number);
        return child == nullptr ? nullptr : clients->FunctionOn(child);
    }

    // The configuration value the child of `number` reports as selected
    // (GET_CONFIGURATION, answered by the child); 0xEE when it does not answer.
    uint8_t ReportedConfiguration(uint8_t number) const
    {
        simclients::GenericFunction* client = ClientOf(number);
        if (client == nullptr) {
            return 0xEE;
        }
        simclients::RequestResult answer = client->GetConfiguration();
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        return answer.data.size() == 1 ? answer.data[0] : 0xEE;
    }

    // The configuration descriptor the child of `number` must have: the
    // three-function configuration's header with its own length and one
    // interface, then the bytes of that interface's settings and endpoints.
    static Bytes ExpectedChildConfiguration(uint8_t number)
    {
        const Bytes body = ThreeFunctionBody();
        size_t begin = body.size();
        size_t end = body.size();
        for (size_t offset = 0; offset + 3 < body.size(); offset += body[offset]) {
            if (body[offset + 1] != USB_INTERFACE_DESCRIPTOR_TYPE || body[offset + 3] != 0) {
                continue;
            }
            if (body[offset + 2] == number) {
                begin = offset;
            } else if (begin != body.size() && end == body.size()) {
                end = offset;
            }
        }
        return ChildConfiguration(ThreeFunctionConfiguration(), 1,
                                  Bytes(body.begin() + std::ptrdiff_t(begin), body.begin() + std::ptrdiff_t(end)));
    }

    // URBs of `function` that reached the device so far.
    size_t RecordsOf(USHORT function) const
    {
        size_t count = 0;
        for (const simusb::UrbRecord& record : device->Records()) {
            if (record.function == function) {
                count++;
            }
        }
        return count;
    }

    // Another child's request that holds the pass-through flag: a pipe reset
    // of interface 0's client, which holds the flag while it is passed down,
    // kept inside the device's IoCallDriver on a thread of its own until
    // Release. Nothing else reaches the device meanwhile unless it goes
    // around the flag.
    class FlagHolder {
    public:
        FlagHolder(simusb::CompositeDevice& device, simclients::GenericFunction& client) : device(device)
        {
            device.SetFault(simusb::RequestKind::ResetPipe, simusb::Fault::BlockTheCaller());
            holder = std::make_unique<sim::Thread>([this, &client] { status = client.ResetPipe(0x81); });
            while (device.BlockedRequests() == 0) {
                std::this_thread::yield();
            }
        }
        ~FlagHolder() { Release(); }
        FlagHolder(const FlagHolder&) = delete;
        FlagHolder& operator=(const FlagHolder&) = delete;

        // The reset is carried out; once its call has returned the flag is
        // free again and whatever waited for it has been sent.
        void Release()
        {
            if (holder != nullptr) {
                device.ReleaseBlocked();
                holder->Join();
                holder.reset();
                EXPECT_EQ(status, STATUS_SUCCESS);
            }
        }

    private:
        simusb::CompositeDevice& device;
        std::unique_ptr<sim::Thread> holder;
        NTSTATUS status = STATUS_PENDING;
    };
    std::unique_ptr<FlagHolder> HoldFlag()
    {
        simclients::GenericFunction* client = ClientOf(0);
        if (client == nullptr) {
            ADD_FAILURE() << "no client to hold the flag";
            return nullptr;
        }
        return std::make_unique<FlagHolder>(*device, *client);
    }

    // Every internal device-control request that reaches the device's PDO
    // from now on, with the URB it carries.
    struct Arrival {
        PIRP irp;
        const URB* urb;
        ULONG ioControlCode;
    };
    void WatchDevice()
    {
        PDEVICE_OBJECT pdo = device->Pdo();
        sim::SetTraceHook([this, pdo](const sim::TraceEvent& event) {
            if (event.kind == sim::TraceKind::Dispatch && event.device == pdo &&
                event.majorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
                std::lock_guard<std::mutex> guard(arrivalsMutex);
                arrivals.push_back(Arrival{event.irp, event.urb, event.ioControlCode});
            }
        });
    }
    std::vector<Arrival> TakeArrivals()
    {
        std::lock_guard<std::mutex> guard(arrivalsMutex);
        std::vector<Arrival> taken;
        taken.swap(arrivals);
        return taken;
    }

    std::unique_ptr<simclients::GenericFunctionDriver> clients;
    std::mutex arrivalsMutex;
    std::vector<Arrival> arrivals;
};

}  // namespace bustest

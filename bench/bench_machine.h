// The simulated machine the benchmark programs measure on: booted, with
// the driver loaded (linked, or a driver image in the 32-bit build), the
// generic function driver on every class and a composite device started
// below it; the devices; and an IRP sent again and again. Nothing here
// needs Google Benchmark, so that a plain program can use it too.
#pragma once

#include "driver_under_test.h"
#include "simclients/generic_function_driver.h"
#include "simkernel/pnp.h"
#include "simkernel/sim.h"
#include "simusb/composite_device.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport {


using simusb::Bytes;

inline Bytes DeviceDescriptor()
{
    return {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0xAB, 0x00, 0xCD, 0x00, 0x00, 0x01, 0, 0, 0, 1};
}

// Sizes of the configuration the growth is measured over: up to the most
// interfaces of the 23-byte shape below that fit in 4096 bytes.
inline constexpr int kInterfaceCounts[] = {1, 8, 32, 64, 128, 177};

// A configuration of `interfaces` vendor interfaces (class 0xFF, subclass
// 0x00), each with a bulk IN and a bulk OUT endpoint: 23 bytes an interface,
// so one function and one child each.
inline Bytes VendorInterfaces(int interfaces)
{
    Bytes body;
    for (int i = 0; i < interfaces; ++i) {
        const uint8_t number = uint8_t(i);
        body.insert(body.end(), {9, 4, number, 0, 2, 0xFF, 0x00, 0x00, 0});
        body.insert(body.end(), {7, 5, uint8_t(0x81 + i % 15), 2, 0x00, 0x02, 0});
        body.insert(body.end(), {7, 5, uint8_t(0x01 + i % 15), 2, 0x00, 0x02, 0});
    }
    const size_t total = 9 + body.size();
    Bytes configuration = {9, 2, uint8_t(total), uint8_t(total >> 8), uint8_t(interfaces), 1, 0, 0x80, 250};
    configuration.resize(total);
    std::copy(body.begin(), body.end(), configuration.begin() + 9);
    return configuration;
}

inline simusb::DescriptorSet Descriptors(const Bytes& configuration)
{
    simusb::DescriptorSet descriptors;
    descriptors.SetDeviceDescriptor(DeviceDescriptor());
    descriptors.SetConfiguration(0, configuration);
    descriptors.SetLanguages({simusb::LanguageEnglishUs});
    return descriptors;
}

// One booted machine: the driver loaded, the generic function driver on
// every class, and a device made from `descriptors` (Plug adds it to the
// Plug and Play manager and lets the children start).
class BusMachine {
public:
    // The linked driver, or with `imagePath` that driver image.
    bool Boot(const simusb::DescriptorSet& descriptors, const std::string& imagePath = {})
    {
        sim::Boot();
        booted = true;
        std::string error;
        driver = undertest::LoadDriverUnderTest(undertest::DriverBuild{imagePath}, undertest::ServiceKey, nullptr,
                                                &error);
        if (driver == nullptr) {
            std::fprintf(stderr, "the driver did not load: %s\n", error.c_str());
            return false;
        }
        clients = std::make_unique<simclients::GenericFunctionDriver>();
        clients->RegisterForEveryClass();
        device = std::make_unique<simusb::CompositeDevice>(descriptors);
        device->SetInstanceId(u"5&1&0&1");
        device->SetDescription(u"Bench gadget");
        return true;
    }

    // The bus device's start and the enumeration that follows it: every
    // child reported, started, and its function driver's selection done.
    bool Plug()
    {
        if (device->AddToPnpManager(driver, &node) != STATUS_SUCCESS) {
            return false;
        }
        sim::pnp::ProcessPending();
        return true;
    }

    // The child PDOs in the bus's order, with the function driver on each.
    std::vector<PDEVICE_OBJECT> Children() const
    {
        std::vector<PDEVICE_OBJECT> pdos;
        if (node == nullptr) {
            return pdos;
        }
        for (sim::pnp::Node each : sim::pnp::Inspect(node).children) {
            pdos.push_back(sim::pnp::Inspect(each).pdo);
        }
        return pdos;
    }

    // How many children have a started function driver.
    size_t StartedFunctions() const
    {
        size_t started = 0;
        for (PDEVICE_OBJECT child : Children()) {
            simclients::GenericFunction* function = clients->FunctionOn(child);
            started += function != nullptr && function->StartStatus() == STATUS_SUCCESS;
        }
        return started;
    }

    // Removal, unload and the end of the machine; findings are printed.
    // Returns whether the verifier stayed clean.
    bool Shutdown()
    {
        if (!booted) {
            return true;
        }
        if (node != nullptr) {
            (void)sim::pnp::Remove(node);
            sim::pnp::ProcessPending();
            node = nullptr;
        }
        clients.reset();
        device.reset();
        if (driver != nullptr) {
            undertest::UnloadDriverUnderTest(driver);
            driver = nullptr;
        }
        const std::vector<sim::Finding> findings = sim::Findings();
        for (const sim::Finding& finding : findings) {
            std::fprintf(stderr, "verifier: %s\n", sim::FindingText(finding).c_str());
        }
        sim::Shutdown();
        booted = false;
        return findings.empty();
    }

    PDRIVER_OBJECT driver = nullptr;
    std::unique_ptr<simusb::CompositeDevice> device;
    std::unique_ptr<simclients::GenericFunctionDriver> clients;
    sim::pnp::Node node = nullptr;

private:
    bool booted = false;
};

// An IRP_MJ_INTERNAL_DEVICE_CONTROL request with a URB, sent again and again
// to one device object; its completion is stopped so that it can be reused.
class ReusedUrbIrp {
public:
    ReusedUrbIrp(PDEVICE_OBJECT target, PURB urb) : target(target), urb(urb)
    {
        irp = IoAllocateIrp(target->StackSize, FALSE);
    }
    ~ReusedUrbIrp() { IoFreeIrp(irp); }
    ReusedUrbIrp(const ReusedUrbIrp&) = delete;
    ReusedUrbIrp& operator=(const ReusedUrbIrp&) = delete;

    // Sends the request and returns once it has completed (waiting without a
    // kernel wait, so that any host thread may send: the dispatcher's
    // deadlock check knows only its own threads and the one that booted, so
    // a wait of the booting thread that another benchmark thread ends would
    // be reported as a deadlock and cut short); its IoStatus.Status.
    NTSTATUS SendAndWait()
    {
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        completed.store(false, std::memory_order_relaxed);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb;
        IoSetCompletionRoutine(irp, Completion, this, TRUE, TRUE, TRUE);
        (void)IoCallDriver(target, irp);
        while (!completed.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
        return irp->IoStatus.Status;
    }

private:
    static NTSTATUS NTAPI Completion(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        static_cast<ReusedUrbIrp*>(context)->completed.store(true, std::memory_order_release);
        return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is sent again
    }

    PDEVICE_OBJECT target;
    PURB urb;
    PIRP irp = nullptr;
    std::atomic<bool> completed{false};
};

}  // namespace benchsupport

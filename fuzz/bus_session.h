// The driver loaded through its entry point, the generic function driver on
// every child, and one simulated composite device plugged into the Plug and
// Play manager: what the bus-level fuzz targets run on. Host code.
#pragma once

#include "fuzz_device_input.h"

#include "framework/driver_entry.h"
#include "simclients/generic_function_driver.h"
#include "simkernel/pnp.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace fuzzinput {

class BusSession {
public:
    // A load that fails stops the run, unless `mayFailToLoad` (kernel faults
    // are armed): then nothing is plugged in and the session only ends.
    explicit BusSession(bool mayFailToLoad = false)
    {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        driver = sim::LoadDriver(DriverEntry,
                                 u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\compositebus",
                                 &status);
        if (driver == nullptr && !mayFailToLoad) {
            Fail("DriverEntry failed: " + std::to_string(status));
        }
        clients = std::make_unique<simclients::GenericFunctionDriver>();
        // The selections are made here, with URBs whose every record is
        // read only within its own length (see SelectConfiguration).
        clients->selectAtStart = false;
        clients->RegisterForEveryClass();
    }

    // Removal through the manager (if the node is still there), the clients,
    // the device, then the unload with its leak checks.
    ~BusSession()
    {
        Remove(false);
        clients.reset();
        device.reset();
        if (driver != nullptr) {
            sim::UnloadDriver(driver);
        }
    }

    BusSession(const BusSession&) = delete;
    BusSession& operator=(const BusSession&) = delete;

    void Plug(const DeviceInput& input)
    {
        device = std::make_unique<simusb::CompositeDevice>(input.descriptors);
        device->SetInstanceId(u"5&2A8B3C4D&0&2");
        device->SetDescription(u"Composite Gadget");
        device->SetLocation(u"Port_#0002.Hub_#0001");
        Apply(input, *device);
    }

    // AddDevice, start, discovery and the children's enumeration; the
    // clients select their configuration at their start.
    NTSTATUS Start()
    {
        if (driver == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        NTSTATUS status = device->AddToPnpManager(driver, &node);
        sim::pnp::ProcessPending();
        return status;
    }

    bool NodeAlive() const
    {
        return node != nullptr && sim::pnp::Inspect(node).state != sim::pnp::NodeState::Deleted;
    }

    // Removal (or surprise removal) of the bus device's node and its
    // children. A node the manager added must be gone afterwards.
    void Remove(bool surprise)
    {
        if (!NodeAlive()) {
            return;
        }
        (void)(surprise ? sim::pnp::SurpriseRemove(node) : sim::pnp::Remove(node));
        sim::pnp::ProcessPending();
        if (NodeAlive()) {
            Fail(std::string("the device node is still there after its removal, state ") +
                 sim::pnp::StateName(sim::pnp::Inspect(node).state));
        }
    }

    // Stop and start again, with the enumeration that follows.
    void StopAndRestart()
    {
        if (!NodeAlive() || sim::pnp::Inspect(node).state != sim::pnp::NodeState::Started) {
            return;
        }
        if (NT_SUCCESS(sim::pnp::Stop(node))) {
            sim::pnp::ProcessPending();
            (void)sim::pnp::Start(node);
            sim::pnp::ProcessPending();
        }
    }

    // Time-out of the clients' requests that reach the device: a device that
    // never answers makes the client cancel them.
    static constexpr ULONG ClientTimeoutMs = 5000;

    // The first interface descriptors with alternate setting 0, one per
    // number, of a configuration as the child handed it out.
    static std::vector<PUSB_INTERFACE_DESCRIPTOR> FirstAlternates(Bytes& configuration)
    {
        std::vector<PUSB_INTERFACE_DESCRIPTOR> found;
        bool seen[256] = {};
        size_t offset = 0;
        while (offset + 2 <= configuration.size()) {
            size_t length = configuration[offset];
            if (length < 2 || offset + length > configuration.size()) {
                break;
            }
            if (configuration[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE &&
                length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
                auto interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(&configuration[offset]);
                if (interface->bAlternateSetting == 0 && !seen[interface->bInterfaceNumber]) {
                    seen[interface->bInterfaceNumber] = true;
                    found.push_back(interface);
                }
            }
            offset += length;
        }
        return found;
    }

    // SELECT_CONFIGURATION of the child's own descriptor, every interface at
    // alternate setting 0, as a function driver builds it. Afterwards the
    // records the child filled in must lie inside the URB. `pipes`, when
    // given, receives the pipes of every interface selected.
    static NTSTATUS SelectConfiguration(simclients::GenericFunction* function,
                                        std::vector<USBD_PIPE_INFORMATION>* pipes = nullptr)
    {
        Bytes configuration = function->ConfigurationDescriptor();
        if (configuration.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
            return STATUS_DEVICE_DATA_ERROR;
        }
        std::vector<PUSB_INTERFACE_DESCRIPTOR> found = FirstAlternates(configuration);
        std::vector<USBD_INTERFACE_LIST_ENTRY> list(found.size() + 1);
        for (size_t index = 0; index < found.size(); ++index) {
            list[index].InterfaceDescriptor = found[index];
        }
        PURB urb = USBD_CreateConfigurationRequestEx(
            reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data()), list.data());
        if (urb == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NTSTATUS status = function->Submit(urb, ClientTimeoutMs);
        if (status == STATUS_SUCCESS) {
            const size_t header = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
            const UCHAR* end = reinterpret_cast<const UCHAR*>(urb) + urb->UrbHeader.Length;
            for (size_t index = 0; index < found.size(); ++index) {
                PUSBD_INTERFACE_INFORMATION record = list[index].Interface;
                const UCHAR* start = reinterpret_cast<const UCHAR*>(record);
                if (start + header > end ||
                    size_t(end - start - header) / sizeof(USBD_PIPE_INFORMATION) < record->NumberOfPipes) {
                    ExFreePool(urb);
                    Fail("a selected configuration reports more pipes than its URB holds");
                }
                if (pipes != nullptr) {
                    pipes->insert(pipes->end(), record->Pipes, record->Pipes + record->NumberOfPipes);
                }
            }
        }
        ExFreePool(urb);
        return status;
    }

    // SELECT_INTERFACE of one alternate setting with `pipes` pipe records.
    static NTSTATUS SelectInterface(simclients::GenericFunction* function, UCHAR number,
                                    UCHAR alternate, ULONG pipes)
    {
        const size_t header = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
        const size_t size = offsetof(struct _URB_SELECT_INTERFACE, Interface) + header +
                            pipes * sizeof(USBD_PIPE_INFORMATION);
        std::vector<UCHAR> memory(size);
        auto urb = reinterpret_cast<PURB>(memory.data());
        urb->UrbHeader.Length = USHORT(size);
        urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
        PUSBD_INTERFACE_INFORMATION record = &urb->UrbSelectInterface.Interface;
        record->Length = USHORT(header + pipes * sizeof(USBD_PIPE_INFORMATION));
        record->InterfaceNumber = number;
        record->AlternateSetting = alternate;
        record->NumberOfPipes = pipes;
        NTSTATUS status = function->Submit(urb, ClientTimeoutMs);
        if (status == STATUS_SUCCESS && record->NumberOfPipes > pipes) {
            Fail("a selected interface reports more pipes than its URB holds");
        }
        return status;
    }

    PDRIVER_OBJECT driver = nullptr;
    std::unique_ptr<simclients::GenericFunctionDriver> clients;
    std::unique_ptr<simusb::CompositeDevice> device;
    sim::pnp::Node node = nullptr;
};

}  // namespace fuzzinput

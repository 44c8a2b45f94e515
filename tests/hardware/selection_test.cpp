// SELECT_CONFIGURATION and SELECT_INTERFACE at the simulated device: the
// interface list checked against the configuration, handles given out and
// taken back, pipe information from the endpoint descriptors.
#include "hardware_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

using hwtest::Bytes;
using hwtest::HardwareTest;
using hwtest::InterfaceChoice;

// Sends select-configuration and select-interface requests to a simulated USB device and checks
// both the answer written into the URB and the state the device keeps. The tests share one small
// configuration whose interfaces are numbered 0, 2 and 3. A configuration request has to succeed
// first, because it yields the configuration handle that interface requests carry and the pipe
// handles that reads use. Refused requests are checked for leaving the device as it was, and
// handles that were taken back are used again to see that they are turned down.
class Selection : public HardwareTest {
protected:
    const Bytes configuration = hwtest::SmallConfiguration();
    // Each entry gives the interface number, the alternate setting and how many pipes the record
    // has room for; a fourth value, as in {2, 1, 2, 8192} further down, sets the transfer size
    // asked for. Interface 2 has no endpoints in setting 0, so this list opens three pipes: one on
    // interface 0 and two on interface 3.
    const std::vector<InterfaceChoice> everyInterface = {{0, 0, 1}, {2, 0, 0}, {3, 0, 2}};

    // Takes the buffer by reference because the device writes handles and pipe details back into
    // it, and the tests read them after the call.
    NTSTATUS Configure(hwtest::UrbBuffer& urb)
    {
        return hwtest::Submit(device->Pdo(), urb.get());
    }

    // Tries one small read to find out whether a pipe handle still works. The byte is supplied on
    // endpoint 0x83 whatever handle is passed, so success can be expected just for that endpoint's
    // current handle.
    NTSTATUS ReadOn(USBD_PIPE_HANDLE pipe, USBD_STATUS* usbdStatus = nullptr)
    {
        Bytes buffer(8);
        URB urb;
        hwtest::BuildBulk(&urb, pipe, buffer.data(), ULONG(buffer.size()), true);
        // Supplied before the read is sent, since a read that finds no data is held instead of
        // completing.
        device->SupplyInData(0x83, {1});
        NTSTATUS status = hwtest::Submit(device->Pdo(), &urb);
        if (usbdStatus) {
            *usbdStatus = urb.UrbHeader.Status;
        }
        return status;
    }
};

TEST_F(Selection, ConfiguresInterfacesWithNumbersThatAreNotContiguous)
{
    hwtest::UrbBuffer urb = hwtest::SelectConfiguration(configuration, everyInterface);
    // Index 2 is the position in the list, which is interface 3, not interface number 2. One pipe
    // asks for a different size so that the checks below can tell the pipes apart.
    hwtest::InterfaceRecord(urb.get(), 2)->Pipes[1].MaximumTransferSize = 65536;
    ASSERT_EQ(STATUS_SUCCESS, Configure(urb));
    EXPECT_EQ(USBD_STATUS_SUCCESS, urb.get()->UrbHeader.Status);
    EXPECT_EQ(1, device->ConfigurationValue());
    EXPECT_NE(nullptr, urb.get()->UrbSelectConfiguration.ConfigurationHandle);
    EXPECT_EQ(device->ConfigurationHandle(), urb.get()->UrbSelectConfiguration.ConfigurationHandle);

    PUSBD_INTERFACE_INFORMATION first = hwtest::InterfaceRecord(urb.get(), 0);
    PUSBD_INTERFACE_INFORMATION second = hwtest::InterfaceRecord(urb.get(), 1);
    PUSBD_INTERFACE_INFORMATION third = hwtest::InterfaceRecord(urb.get(), 2);
    EXPECT_EQ(0xFF, first->Class);
    EXPECT_EQ(1u, first->NumberOfPipes);
    EXPECT_EQ(0u, second->NumberOfPipes);
    EXPECT_EQ(0x0A, third->Class);
    // Stops the test here if the count is wrong, because the code below reads Pipes[0] and
    // Pipes[1] of this record.
    ASSERT_EQ(2u, third->NumberOfPipes);

    const USBD_PIPE_INFORMATION& interrupt = first->Pipes[0];
    EXPECT_EQ(0x81, interrupt.EndpointAddress);
    EXPECT_EQ(8, interrupt.MaximumPacketSize);
    EXPECT_EQ(10, interrupt.Interval);
    EXPECT_EQ(UsbdPipeTypeInterrupt, interrupt.PipeType);
    EXPECT_EQ(0x83, third->Pipes[0].EndpointAddress);
    EXPECT_EQ(64, third->Pipes[0].MaximumPacketSize);
    EXPECT_EQ(UsbdPipeTypeBulk, third->Pipes[0].PipeType);

    // A set drops duplicates, so a size of six proves that the three interface handles and three
    // pipe handles all differ. Interface 2 gets a handle too, though it has no pipes.
    std::set<PVOID> handles = {first->InterfaceHandle, second->InterfaceHandle,
                               third->InterfaceHandle, interrupt.PipeHandle,
                               third->Pipes[0].PipeHandle, third->Pipes[1].PipeHandle};
    EXPECT_EQ(6u, handles.size());
    EXPECT_EQ(0u, handles.count(nullptr));

    // The size asked for each pipe is kept as given.
    EXPECT_EQ(4096u, third->Pipes[0].MaximumTransferSize);
    EXPECT_EQ(65536u, third->Pipes[1].MaximumTransferSize);
    // The record lists sizes in interface order, then pipe order: 4096 for 0x81, 4096 for 0x83 and
    // 65536 for 0x04. Interface 2 adds nothing.
    EXPECT_EQ((std::vector<ULONG>{4096, 4096, 65536}), device->Records().back().maximumTransferSizes);
    EXPECT_EQ(0, *device->AlternateSetting(2));
}

TEST_F(Selection, RejectsInterfaceListsThatDoNotFitTheConfiguration)
{
    struct Case {
        const char* name;
        std::vector<InterfaceChoice> choices;
        // Runs on the finished URB, for faults that a list of choices can't express; it is null
        // where the choices themselves are wrong.
        std::function<void(URB*)> damage;
        bool otherConfigurationValue = false;
    };
    // Each case breaks one rule and keeps the rest valid. The list with a repeated interface still
    // has three records, so its count is right, and {3, 0, 1} leaves room for one pipe where the
    // interface has two.
    const Case cases[] = {
        {"unknown interface", {{0, 0, 1}, {1, 0, 0}, {3, 0, 2}}, nullptr},
        {"unknown alternate setting", {{0, 0, 1}, {2, 5, 0}, {3, 0, 2}}, nullptr},
        {"interface twice", {{0, 0, 1}, {0, 0, 1}, {3, 0, 2}}, nullptr},
        {"record too small for the pipes", {{0, 0, 1}, {2, 0, 0}, {3, 0, 1}}, nullptr},
        {"header Length too small for the records", everyInterface,
         [](URB* urb) { urb->UrbHeader.Length -= 4; }},
        {"fewer records than bNumInterfaces", {{0, 0, 1}, {2, 0, 0}}, nullptr},
        {"unknown configuration value", everyInterface, nullptr, true},
    };
    Bytes otherValue = configuration;
    // Byte 5 of a configuration descriptor is bConfigurationValue. The device's own value is 1, so
    // 7 names a configuration it doesn't have, while the interfaces in the copy still match the
    // list.
    otherValue[5] = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hwtest::UrbBuffer urb = hwtest::SelectConfiguration(configuration, c.choices);
        if (c.damage) {
            c.damage(urb.get());
        }
        if (c.otherConfigurationValue) {
            urb.get()->UrbSelectConfiguration.ConfigurationDescriptor =
                reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(otherValue.data());
        }
        EXPECT_EQ(STATUS_INVALID_PARAMETER, Configure(urb));
        EXPECT_EQ(USBD_STATUS_INVALID_PARAMETER, urb.get()->UrbHeader.Status);
        // Zero means unconfigured. As no case may leave a value or a pipe behind, the cases can
        // share one device.
        EXPECT_EQ(0, device->ConfigurationValue());
        EXPECT_TRUE(device->Pipes().empty());
    }
}

TEST_F(Selection, SelectsAnAlternateSettingWithNewPipesAndTakesTheOldOnesBack)
{
    hwtest::UrbBuffer configure = hwtest::SelectConfiguration(configuration, everyInterface);
    ASSERT_EQ(STATUS_SUCCESS, Configure(configure));
    const USBD_CONFIGURATION_HANDLE handle = device->ConfigurationHandle();
    // Saved now so that it can be compared with the handle given out for the new setting.
    const PVOID oldInterface = hwtest::InterfaceRecord(configure.get(), 1)->InterfaceHandle;

    hwtest::UrbBuffer select = hwtest::SelectInterface(handle, {2, 1, 2, 8192});
    ASSERT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), select.get()));
    USBD_INTERFACE_INFORMATION& info = select.get()->UrbSelectInterface.Interface;
    EXPECT_EQ(2u, info.NumberOfPipes);
    EXPECT_NE(oldInterface, info.InterfaceHandle);
    EXPECT_EQ(0x82, info.Pipes[0].EndpointAddress);
    EXPECT_EQ(512, info.Pipes[0].MaximumPacketSize);
    EXPECT_EQ(0x02, info.Pipes[1].EndpointAddress);
    EXPECT_EQ(1, *device->AlternateSetting(2));
    const USBD_PIPE_HANDLE bulkIn = info.Pipes[0].PipeHandle;
    EXPECT_EQ(bulkIn, hwtest::PipeFor(*device, 0x82));
    // Index 1 falls on a pipe of interface 2, the one interface that asked for 8192; the others
    // were configured with 4096.
    EXPECT_EQ(8192u, device->Pipes()[1].maximumTransferSize);

    // Back to the setting without endpoints: its pipes are gone.
    hwtest::UrbBuffer back = hwtest::SelectInterface(handle, {2, 0, 0});
    ASSERT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), back.get()));
    EXPECT_EQ(0u, back.get()->UrbSelectInterface.Interface.NumberOfPipes);
    EXPECT_EQ(nullptr, hwtest::PipeFor(*device, 0x82));
    Bytes buffer(4);
    URB read;
    // Uses the handle saved before the switch. No data is supplied, so the read has to be refused
    // for its handle and not held.
    hwtest::BuildBulk(&read, bulkIn, buffer.data(), 4, true);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, hwtest::Submit(device->Pdo(), &read));
    EXPECT_EQ(USBD_STATUS_INVALID_PIPE_HANDLE, read.UrbHeader.Status);
    // The other interfaces keep their pipes.
    EXPECT_EQ(STATUS_SUCCESS, ReadOn(hwtest::PipeFor(*device, 0x83)));
}

TEST_F(Selection, RejectsInterfaceSelectionsThatDoNotFit)
{
    hwtest::UrbBuffer configure = hwtest::SelectConfiguration(configuration, everyInterface);
    ASSERT_EQ(STATUS_SUCCESS, Configure(configure));
    const USBD_CONFIGURATION_HANDLE handle = device->ConfigurationHandle();
    struct Case {
        const char* name;
        USBD_CONFIGURATION_HANDLE handle;
        InterfaceChoice choice;
        USBD_STATUS usbdStatus;
    };
    // All four cases end in the same NTSTATUS, so the USBD status tells them apart: a wrong
    // configuration handle is reported as an invalid handle, a choice that doesn't fit as an
    // invalid parameter.
    const Case cases[] = {
        {"configuration handle not given out", reinterpret_cast<PVOID>(0x1234), {2, 1, 2},
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"alternate setting the interface lacks", handle, {2, 2, 2}, USBD_STATUS_INVALID_PARAMETER},
        {"interface the configuration lacks", handle, {1, 0, 0}, USBD_STATUS_INVALID_PARAMETER},
        {"record too small for the pipes", handle, {2, 1, 1}, USBD_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hwtest::UrbBuffer select = hwtest::SelectInterface(c.handle, c.choice);
        EXPECT_EQ(STATUS_INVALID_PARAMETER, hwtest::Submit(device->Pdo(), select.get()));
        EXPECT_EQ(c.usbdStatus, select.get()->UrbHeader.Status);
        // Interface 2 must still be in setting 0 after each refusal, which also gives the next
        // case the same starting point.
        EXPECT_EQ(0, *device->AlternateSetting(2));
    }
}

TEST_F(Selection, UnconfiguresWithoutADescriptorAndRejectsEveryHandleAfterwards)
{
    hwtest::UrbBuffer configure = hwtest::SelectConfiguration(configuration, everyInterface);
    ASSERT_EQ(STATUS_SUCCESS, Configure(configure));
    const USBD_CONFIGURATION_HANDLE handle = device->ConfigurationHandle();
    const USBD_PIPE_HANDLE bulkIn = hwtest::PipeFor(*device, 0x83);
    // Shows that the handle works before the device is unconfigured, so the later failure can be
    // put down to that step.
    ASSERT_EQ(STATUS_SUCCESS, ReadOn(bulkIn));

    // The descriptor pointer is left unset, and a null descriptor is what turns this request into
    // unconfiguring. The buffer covers the bare structure with no room for more interface records.
    hwtest::UrbBuffer unconfigure(sizeof(_URB_SELECT_CONFIGURATION));
    unconfigure.get()->UrbHeader.Length = sizeof(_URB_SELECT_CONFIGURATION);
    unconfigure.get()->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    ASSERT_EQ(STATUS_SUCCESS, Configure(unconfigure));
    EXPECT_EQ(0, device->ConfigurationValue());
    EXPECT_TRUE(device->Pipes().empty());
    EXPECT_TRUE(device->Records().back().configurationDescriptorNull);

    // Zero is USBD_STATUS_SUCCESS, so the check below passes only if ReadOn stores the real
    // status.
    USBD_STATUS usbdStatus = 0;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, ReadOn(bulkIn, &usbdStatus));
    EXPECT_EQ(USBD_STATUS_INVALID_PIPE_HANDLE, usbdStatus);
    hwtest::UrbBuffer select = hwtest::SelectInterface(handle, {2, 1, 2});
    EXPECT_EQ(STATUS_INVALID_PARAMETER, hwtest::Submit(device->Pdo(), select.get()));
    EXPECT_EQ(USBD_STATUS_INVALID_PIPE_HANDLE, select.get()->UrbHeader.Status);

    // A new configuration gives out new handles; the old ones stay invalid.
    hwtest::UrbBuffer again = hwtest::SelectConfiguration(configuration, everyInterface);
    ASSERT_EQ(STATUS_SUCCESS, Configure(again));
    EXPECT_NE(handle, device->ConfigurationHandle());
    // Were the old value handed out again, this read would reach a pipe of the new configuration.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, ReadOn(bulkIn));
    EXPECT_EQ(STATUS_SUCCESS, ReadOn(hwtest::PipeFor(*device, 0x83)));
}

TEST_F(Selection, AcceptsTheRequestThatTheUsbdLibraryBuilds)
{
    // A writable copy, because the library takes non-const pointers. The list entries point into
    // it, so it must outlive the request.
    Bytes descriptor = configuration;
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data());
    simusb::ConfigurationLayout layout = simusb::ParseConfiguration(descriptor);
    // Three entries for the interfaces and a zeroed one whose null descriptor ends the list for
    // the library.
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    int n = 0;
    for (const simusb::InterfaceLayout& setting : layout.interfaces) {
        // Interface 2 also has a setting 1; adding it would fill the fourth entry and leave the
        // list without its end.
        if (setting.alternate == 0) {
            list[n++].InterfaceDescriptor =
                reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(descriptor.data() + setting.offset);
        }
    }
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(nullptr, urb);
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), urb));
    // The library pointed each entry's Interface at its record inside the URB, so these results
    // must be read before the URB is freed.
    EXPECT_EQ(2u, list[2].Interface->NumberOfPipes);
    EXPECT_EQ(list[2].Interface->Pipes[1].PipeHandle, hwtest::PipeFor(*device, 0x04));
    ExFreePool(urb);
}

}  // namespace

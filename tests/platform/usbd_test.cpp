// USBD_CreateConfigurationRequestEx: the select-configuration request's
// layout, checked against offsets worked out by hand for each build.
#include "kernel_test.h"

#include <cstring>

namespace {

// A configuration of three interfaces: number 0 with no endpoints, number 1
// with two, number 3 (alternate setting 1) with three.
const uint8_t kConfiguration[] = {
    9, 2, 9 + 9 + 9 + 7 + 7 + 9 + 7 + 7 + 7, 0, 3, 1, 0, 0x80, 50,
    9, 4, 0, 0, 0, 0xFF, 0, 0, 0,
    9, 4, 1, 0, 2, 0x0A, 0, 0, 0,
    7, 5, 0x81, 2, 64, 0, 0,
    7, 5, 0x02, 2, 64, 0, 0,
    9, 4, 3, 1, 3, 0xFF, 1, 2, 0,
    7, 5, 0x83, 3, 8, 0, 10,
    7, 5, 0x84, 2, 64, 0, 0,
    7, 5, 0x05, 2, 64, 0, 0,
};

// The sizes a request for the three interfaces must have, in the order of the fixture's list:
// entry i of both arrays belongs to list[i].
struct Layout {
    size_t total;
    size_t offsets[3];   // of each interface record from the start of the URB
    USHORT lengths[3];
};

// 32-bit: URB header to Interface 24 bytes, interface record 16 + 20 per pipe.
// 64-bit: 40 bytes, interface record 24 + 24 per pipe.
#if defined(__i386__)
const Layout kExpected = {24 + 16 + 56 + 76, {24, 40, 96}, {16, 56, 76}};
#else
// Each offset is the previous one plus the previous length: 40, 40 + 24 = 64, 64 + 72 = 136, and
// 136 + 96 gives the total of 232. The lengths are 24 + 24 * pipes for 0, 2 and 3 pipes, so an
// interface without endpoints has no pipe entry at all.
const Layout kExpected = {40 + 24 + 72 + 96, {40, 64, 136}, {24, 72, 96}};
#endif

// Gives each test a writable copy of the descriptors and a list that names its three interfaces in
// descriptor order. The test that changes the order or shortens the list builds its own.
class UsbdTest : public sim::test::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        std::memcpy(configuration, kConfiguration, sizeof kConfiguration);
        // The offsets are sums of the descriptor lengths before each interface: 9 for the
        // configuration, 9 + 9 = 18, and 18 + 9 + 7 + 7 = 41. They must follow any change to
        // kConfiguration.
        list[0].InterfaceDescriptor = Interface(9);
        list[1].InterfaceDescriptor = Interface(18);
        list[2].InterfaceDescriptor = Interface(41);
    }

    PUSB_CONFIGURATION_DESCRIPTOR Configuration()
    {
        return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration);
    }
    PUSB_INTERFACE_DESCRIPTOR Interface(size_t offset)
    {
        return reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(configuration + offset);
    }

    alignas(8) uint8_t configuration[sizeof kConfiguration];
    // One entry more than there are interfaces: the entry with a null InterfaceDescriptor ends the
    // list.
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
};

TEST_F(UsbdTest, RequestHasTheDocumentedLayout)
{
    PURB urb = USBD_CreateConfigurationRequestEx(Configuration(), list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbSelectConfiguration.Hdr.Length, kExpected.total);
    EXPECT_EQ(urb->UrbSelectConfiguration.Hdr.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.Hdr.Status, 0);
    // The request keeps the caller's pointer and no copy, so the descriptor has to outlive the
    // URB.
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, Configuration());
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);

    // Expected values by list position, not by interface number: the third entry is interface 3 in
    // alternate setting 1.
    const UCHAR numbers[3] = {0, 1, 3};
    const UCHAR alternates[3] = {0, 0, 1};
    const ULONG pipes[3] = {0, 2, 3};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        PUSBD_INTERFACE_INFORMATION information = list[i].Interface;
        // The list entry must point into the URB itself. This is an ASSERT because the checks
        // below read through the pointer.
        ASSERT_EQ(reinterpret_cast<uint8_t*>(information),
                  reinterpret_cast<uint8_t*>(urb) + kExpected.offsets[i]);
        EXPECT_EQ(information->Length, kExpected.lengths[i]);
        EXPECT_EQ(information->InterfaceNumber, numbers[i]);
        EXPECT_EQ(information->AlternateSetting, alternates[i]);
        EXPECT_EQ(information->NumberOfPipes, pipes[i]);
        // The descriptors carry classes 0xFF and 0x0A and real endpoint addresses, yet the request
        // holds zeros: these fields are answers that selecting the configuration fills in, as are
        // the handles.
        EXPECT_EQ(information->Class, 0);
        EXPECT_EQ(information->InterfaceHandle, nullptr);
        for (ULONG p = 0; p < pipes[i]; ++p) {
            const USBD_PIPE_INFORMATION& pipe = information->Pipes[p];
            EXPECT_EQ(pipe.MaximumTransferSize, ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
            EXPECT_EQ(pipe.PipeHandle, nullptr);
            EXPECT_EQ(pipe.EndpointAddress, 0);
            EXPECT_EQ(pipe.PipeFlags, 0u);
        }
    }
    // The terminating entry is left as it was.
    EXPECT_EQ(list[3].Interface, nullptr);

    // A single outstanding block of the full size shows that header and records share one
    // allocation, which the caller frees with one call.
    std::vector<sim::PoolBlock> blocks = sim::OutstandingPool();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].address, urb);
    EXPECT_EQ(blocks[0].size, kExpected.total);
    EXPECT_EQ(blocks[0].type, NonPagedPool);
    EXPECT_EQ(sim::TagName(blocks[0].tag), "USBD");
    ExFreePoolWithTag(urb, 0);
}

TEST_F(UsbdTest, RecordsFollowEachOtherWhateverTheOrder)
{
    // The interface with pipes first: the empty record then starts right
    // after the last pipe of the one before it.
    USBD_INTERFACE_LIST_ENTRY reordered[3] = {};
    reordered[0].InterfaceDescriptor = Interface(41);
    reordered[1].InterfaceDescriptor = Interface(9);
    PURB urb = USBD_CreateConfigurationRequestEx(Configuration(), reordered);
    ASSERT_NE(urb, nullptr);
    // offsets[0] is the size of the header, so for 64 bits the total is 40 + 96 + 24 = 160.
    // Interface 1 is not in this list and takes no room: the list decides what the request
    // contains, not the descriptor.
    EXPECT_EQ(urb->UrbSelectConfiguration.Hdr.Length,
              kExpected.offsets[0] + kExpected.lengths[2] + kExpected.lengths[0]);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(reordered[1].Interface),
              reinterpret_cast<uint8_t*>(reordered[0].Interface) + kExpected.lengths[2]);
    EXPECT_EQ(reordered[1].Interface->NumberOfPipes, 0u);
    ExFreePoolWithTag(urb, 0);
}

// With a terminator as its first entry the list yields a valid request of 40 bytes, or 24 in a
// 32-bit build, and not a null pointer.
TEST_F(UsbdTest, EmptyListGivesTheHeaderAlone)
{
    USBD_INTERFACE_LIST_ENTRY empty[1] = {};
    PURB urb = USBD_CreateConfigurationRequestEx(Configuration(), empty);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbSelectConfiguration.Hdr.Length, kExpected.offsets[0]);
    ExFreePoolWithTag(urb, 0);
}

TEST_F(UsbdTest, NoMemoryGivesNullAndLeavesTheListAlone)
{
    // Makes the first pool allocation from here on fail, which is the one the request needs.
    sim::FailNth(sim::Fault::PoolAllocation, 1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(Configuration(), list), nullptr);
    // The entries must not point into a request that was never made.
    EXPECT_EQ(list[0].Interface, nullptr);
    EXPECT_EQ(list[1].Interface, nullptr);
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u);
}

}  // namespace

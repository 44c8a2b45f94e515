// Inputs the fuzzers found that broke the driver, each kept as a test, here
// on the driver's own classes (linked only: they read the interface table's
// entries); malformed_device_children_test.cpp takes the same inputs through
// the kernel.
#include "../usb/usb_fixture.h"

#include "usb/config_descriptor_buffer.h"
#include "usb/interface_table.h"

#include <vector>

namespace usbtest {
namespace {

class MalformedDeviceLinked : public UsbLinkTest {
protected:
    void TearDown() override
    {
        table.Clear();
        configuration.Release();
        UsbLinkTest::TearDown();
    }

    void Use(const Bytes& bytes)
    {
        Serve(DeviceDescriptor(), {bytes});
        configuration.deviceLink = link.get();
        table.deviceLink = link.get();
        ASSERT_EQ(configuration.Fetch(0, 2500), STATUS_SUCCESS);
        ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 2500), STATUS_SUCCESS);
    }

    std::vector<std::pair<UCHAR, UCHAR>> Entries()
    {
        std::vector<std::pair<UCHAR, UCHAR>> found;
        for (InterfaceEntry* e = table.entries.Next(nullptr); e != nullptr; e = table.entries.Next(e)) {
            found.push_back({e->info.InterfaceNumber, e->info.AlternateSetting});
        }
        return found;
    }

    ConfigDescriptorBuffer configuration;
    InterfaceTable table;
};

// A device may number an interface 0xFF, the value that means "any" to the
// table's public search: selecting, copying and reading that interface must
// still concern that interface alone.
TEST_F(MalformedDeviceLinked, InterfaceNumbered0xFFIsNotAWildcard)
{
    Use(Configuration(1, {
                             {0, 0, 0x03, 0, 0, {{0x81, 3, 8}}},
                             {0xFF, 0, 0xFF, 0, 0, {{0x82, 2}}},
                             {0xFF, 1, 0xFF, 0, 0, {{0x83, 2}, {0x03, 2}}},
                         }));
    ASSERT_EQ(Entries(), (std::vector<std::pair<UCHAR, UCHAR>>{{0, 0}, {0xFF, 0}}));

    ASSERT_EQ(table.SelectInterface(configuration, 0xFF, 1, 4096, 2500), STATUS_SUCCESS);
    EXPECT_EQ(Entries(), (std::vector<std::pair<UCHAR, UCHAR>>{{0, 0}, {0xFF, 1}}));

    UCHAR alternate = 0;
    ASSERT_TRUE(table.CurrentAlternateSetting(0xFF, &alternate));
    EXPECT_EQ(alternate, 1);

    std::vector<uint8_t> room(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + 4 * sizeof(USBD_PIPE_INFORMATION));
    auto record = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(room.data());
    ASSERT_EQ(table.CopyEntry(0xFF, record, ULONG(room.size())), STATUS_SUCCESS);
    EXPECT_EQ(record->InterfaceNumber, 0xFF);
    EXPECT_EQ(record->NumberOfPipes, 2u);
}

}  // namespace
}  // namespace usbtest

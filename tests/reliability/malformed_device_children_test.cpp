// Inputs the fuzzers found that broke the driver, each kept as a test of
// what a function driver meets through a child.
#include "../bus/child_urb_fixture.h"

namespace bustest {
namespace {

class MalformedDevice : public ChildUrbTest {};

// A device may number an interface 0xFF, the value that means "any" to the
// driver's own searches: its child's client selects it, reads it back and
// gets its pipes, and no other interface changes.
TEST_F(MalformedDevice, InterfaceNumbered0xFFIsNotAWildcard)
{
    Plug(DeviceDescriptor(),
         {Configuration(1, 2,
                        Join({Interface(0, 0, 0x03, 0, 0, 1), Endpoint(0x81, 3, 8),
                              Interface(0xFF, 0, 0xFF, 0, 0, 1), Endpoint(0x82, 2),
                              Interface(0xFF, 1, 0xFF, 0, 0, 2), Endpoint(0x83, 2), Endpoint(0x03, 2)}))});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(ChildPdos().size(), 2u);
    simclients::GenericFunction* numbered = ClientOf(0xFF);
    simclients::GenericFunction* other = ClientOf(0);
    ASSERT_NE(numbered, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(numbered->StartStatus(), STATUS_SUCCESS);

    USBD_STATUS usbdStatus = USBD_STATUS_PENDING;
    ASSERT_EQ(numbered->SelectInterface(0xFF, 1, 4096, 2, &usbdStatus), STATUS_SUCCESS);
    EXPECT_EQ(usbdStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(device->AlternateSetting(0xFF), 1);
    EXPECT_EQ(device->AlternateSetting(0), 0);

    simclients::RequestResult alternate = numbered->GetInterface(0xFF);
    EXPECT_EQ(alternate.status, STATUS_SUCCESS);
    EXPECT_EQ(alternate.data, Bytes{1});
    alternate = other->GetInterface(0);
    EXPECT_EQ(alternate.status, STATUS_SUCCESS);
    EXPECT_EQ(alternate.data, Bytes{0});

    std::vector<simclients::SelectedInterface> interfaces = numbered->Interfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].header.InterfaceNumber, 0xFF);
    EXPECT_EQ(interfaces[0].header.AlternateSetting, 1);
    EXPECT_EQ(interfaces[0].header.NumberOfPipes, 2u);
    ASSERT_EQ(interfaces[0].pipes.size(), 2u);
    EXPECT_EQ(interfaces[0].pipes[0].EndpointAddress, 0x83);
    EXPECT_EQ(interfaces[0].pipes[1].EndpointAddress, 0x03);
}

}  // namespace
}  // namespace bustest

// A client's URB that claims fewer bytes than its function's layout, sent
// through a child to the device: whether the child's filter refuses it or
// passes it on, the USB stack below reads only its header and refuses it, so
// that nothing past the client's buffer is read (found by the URB filter
// fuzzer: class, interface-descriptor and transfer URBs cut short were read
// past their end by the device below).
#include "../bus/child_urb_fixture.h"

#include <algorithm>
#include <memory>

namespace bustest {
namespace {

struct ShortUrbCase {
    const char* name;
    USHORT function;
    size_t layout;  // the function's own request structure
};

class ShortUrbTest : public ChildUrbTest, public ::testing::WithParamInterface<ShortUrbCase> {};

TEST_P(ShortUrbTest, IsRefusedWithoutReadingPastItsLength)
{
    const ShortUrbCase& c = GetParam();
    PlugAndStart();
    // The header and a little more, short of the layout: exactly that much
    // memory, so that a read beyond it is a sanitizer report.
    // (In the 32-bit layout a pipe request is only 8 bytes past its header.)
    const size_t between = std::min(sizeof(struct _URB_HEADER) + 8, c.layout - 1);
    for (size_t length : {sizeof(struct _URB_HEADER), between, c.layout - 1}) {
        SCOPED_TRACE(length);
        std::unique_ptr<uint8_t[]> memory(new uint8_t[length]());
        auto urb = reinterpret_cast<PURB>(memory.get());
        urb->UrbHeader.Length = USHORT(length);
        urb->UrbHeader.Function = c.function;
        const size_t before = RecordsOf(c.function);
        ChildIrp irp(ChildOf(1), urb);
        irp.Send();
        while (sim::RunDeferred()) {
        }
        ASSERT_EQ(irp.completions.load(), 1);
        EXPECT_EQ(irp.status.load(), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
        // Nothing was carried out at the device.
        for (const simusb::UrbRecord& record : device->Records()) {
            if (record.function == c.function && record.headerLength == length) {
                EXPECT_EQ(record.status, STATUS_INVALID_PARAMETER);
            }
        }
        EXPECT_LE(RecordsOf(c.function), before + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Functions, ShortUrbTest,
    ::testing::Values(
        ShortUrbCase{"ClassInterface", URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)},
        ShortUrbCase{"VendorDevice", URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)},
        ShortUrbCase{"GetStatus", URB_FUNCTION_GET_STATUS_FROM_DEVICE, sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST)},
        ShortUrbCase{"SetFeature", URB_FUNCTION_SET_FEATURE_TO_INTERFACE, sizeof(struct _URB_CONTROL_FEATURE_REQUEST)},
        ShortUrbCase{"InterfaceDescriptor", URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE,
                     sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)},
        ShortUrbCase{"ControlTransfer", URB_FUNCTION_CONTROL_TRANSFER, sizeof(struct _URB_CONTROL_TRANSFER)},
        ShortUrbCase{"BulkTransfer", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
                     sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)},
        ShortUrbCase{"ResetPipe", URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, sizeof(struct _URB_PIPE_REQUEST)},
        ShortUrbCase{"AbortPipe", URB_FUNCTION_ABORT_PIPE, sizeof(struct _URB_PIPE_REQUEST)}),
    [](const ::testing::TestParamInfo<ShortUrbCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bustest

// Device properties of PDOs and the record of relation invalidations.
#include "kernel_test.h"
#include "simkernel/registry.h"

#include <cstring>
#include <vector>

namespace {

// Two bare device objects without a device tree. `pdo` counts as a PDO once a test has set a
// property on it; `fdo` never gets one and so stands for a device that is not a PDO.
class PropertiesTest : public sim::test::KernelTest {
protected:
    DEVICE_OBJECT pdo{};
    DEVICE_OBJECT fdo{};
};

TEST_F(PropertiesTest, ReturnsWhatWasSetOrSaysWhy)
{
    sim::SetDevicePropertyString(&pdo, DevicePropertyDeviceDescription, u"Composite device");
    // "Composite device" has 16 characters and the terminator makes 17, so 34 bytes are needed.
    // The same number is reported on success and when the buffer is too small.
    const ULONG needed = 17 * sizeof(WCHAR);
    struct Case {
        const char* label;
        PDEVICE_OBJECT device;
        DEVICE_REGISTRY_PROPERTY property;
        ULONG bufferLength;
        NTSTATUS status;
        ULONG resultLength;  // 0xFFFF: left alone
    } cases[] = {
        {"fits", &pdo, DevicePropertyDeviceDescription, 256, STATUS_SUCCESS, needed},
        {"fits exactly", &pdo, DevicePropertyDeviceDescription, needed, STATUS_SUCCESS, needed},
        {"one byte short", &pdo, DevicePropertyDeviceDescription, needed - 1,
         STATUS_BUFFER_TOO_SMALL, needed},
        {"no buffer", &pdo, DevicePropertyDeviceDescription, 0, STATUS_BUFFER_TOO_SMALL, needed},
        {"never set", &pdo, DevicePropertyLocationInformation, 256, STATUS_OBJECT_NAME_NOT_FOUND,
         0xFFFF},
        // Out of the list but inside the enumeration's range (31), so the load is defined.
        {"not a property", &pdo, DEVICE_REGISTRY_PROPERTY(31), 256, STATUS_INVALID_PARAMETER_2,
         0xFFFF},
        {"not a PDO", &fdo, DevicePropertyDeviceDescription, 256, STATUS_INVALID_DEVICE_REQUEST,
         0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        uint8_t buffer[256];
        // A pattern that the stored text does not begin with, so a failed read that touched the
        // buffer shows in its first byte.
        std::memset(buffer, 0xEE, sizeof buffer);
        ULONG resultLength = 0xFFFF;
        EXPECT_EQ(IoGetDeviceProperty(c.device, c.property, c.bufferLength,
                                      c.bufferLength ? buffer : nullptr, &resultLength),
                  c.status);
        EXPECT_EQ(resultLength, c.resultLength);
        if (c.status == STATUS_SUCCESS) {
            // Built up to the first zero, so this also proves that the terminator was stored;
            // without it the 0xEE filler would follow the text.
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer)),
                      u"Composite device");
        } else {
            EXPECT_EQ(buffer[0], 0xEE) << "a failed read must not write the buffer";
        }
    }
}

// The error after clearing is that the name is not found, not that the request is invalid: the
// device still counts as a PDO even when its one property is gone.
TEST_F(PropertiesTest, ClearedPropertyIsGone)
{
    const ULONG address = 3;
    sim::SetDeviceProperty(&pdo, DevicePropertyAddress, &address, sizeof address);
    sim::ClearDeviceProperty(&pdo, DevicePropertyAddress);
    ULONG value = 0, length = 0;
    EXPECT_EQ(IoGetDeviceProperty(&pdo, DevicePropertyAddress, sizeof value, &value, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PropertiesTest, MultiStringPropertyEndsWithTwoZeros)
{
    sim::SetDevicePropertyMultiString(&pdo, DevicePropertyHardwareID, {u"USB\\VID_1", u"USB"});
    WCHAR buffer[32];
    ULONG length = 0;
    EXPECT_EQ(IoGetDeviceProperty(&pdo, DevicePropertyHardwareID, sizeof buffer, buffer, &length),
              STATUS_SUCCESS);
    // Nine characters and a zero, three and a zero, then the zero that ends the list: 15
    // characters, 30 bytes.
    EXPECT_EQ(length, (9 + 1 + 3 + 1 + 1) * sizeof(WCHAR));
    // Both strings get an explicit length, because a constructor that looks for a terminator would
    // stop after the first ID.
    EXPECT_EQ(std::u16string(buffer, length / sizeof(WCHAR)), std::u16string(u"USB\\VID_1\0USB\0\0", 15));
}

TEST_F(PropertiesTest, InvalidationsAreRecordedInOrderAndReachTheHook)
{
    std::vector<std::pair<PDEVICE_OBJECT, DEVICE_RELATION_TYPE>> seen;
    size_t recordedWhenCalled = 0;
    sim::SetInvalidationHook([&](PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type) {
        seen.emplace_back(device, type);
        // Read inside the hook: on the second call the record must already hold both entries, so a
        // hook may look up the invalidation it is being told about.
        recordedWhenCalled = sim::RelationInvalidations().size();
    });
    IoInvalidateDeviceRelations(&pdo, BusRelations);
    IoInvalidateDeviceRelations(&fdo, RemovalRelations);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, &fdo);
    EXPECT_EQ(seen[1].second, RemovalRelations);
    EXPECT_EQ(recordedWhenCalled, 2u) << "the record is kept before the hook runs";

    // The hook captures locals by reference, so it has to be removed before the test ends. Without
    // a hook an invalidation is still recorded, which is why three records follow while `seen`
    // stays at two.
    sim::SetInvalidationHook(nullptr);
    IoInvalidateDeviceRelations(&pdo, BusRelations);
    EXPECT_EQ(seen.size(), 2u);

    // Taking returns the records and empties the list, as the last check confirms.
    std::vector<sim::RelationInvalidation> records = sim::TakeRelationInvalidations();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].device, &pdo);
    EXPECT_EQ(records[0].type, BusRelations);
    EXPECT_EQ(records[1].device, &fdo);
    EXPECT_EQ(records[1].type, RemovalRelations);
    EXPECT_EQ(records[2].device, &pdo);
    EXPECT_TRUE(sim::RelationInvalidations().empty());
}

TEST_F(PropertiesTest, InvalidationIsAllowedAtDispatchLevel)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoInvalidateDeviceRelations(&pdo, BusRelations);
    // IRQL goes back down before the checks, so that they and TearDown run at the level the test
    // began with.
    KeLowerIrql(old);
    EXPECT_EQ(sim::RelationInvalidations().size(), 1u);
    ExpectNoFindings();
}

}  // namespace

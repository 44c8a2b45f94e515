// The built-in sample: a consistent device with the functions the grouping
// rules treat differently.
#include "tool.h"
#include "tool_test_support.h"

#include <gmock/gmock.h>

#include <sstream>

namespace cbsim::test {
namespace {

// Parses the sample's raw descriptor bytes, then checks them at three levels: the header fields,
// the interface table in descriptor order, and exact byte runs that the parsed layout does not
// show. The strings come last, through a second descriptor set built from the whole sample rather
// than its sysfs bytes alone.
TEST(SampleDevice, IsAConsistentPhoneWithEveryKindOfFunction)
{
    const ImportedDevice sample = SampleDevice();
    std::string error;
    std::optional<simusb::DescriptorSet> set = simusb::DescriptorSet::FromSysfs(sample.sysfs, &error);
    ASSERT_TRUE(set) << error;
    EXPECT_EQ(set->VendorId(), 0x04E8);
    EXPECT_EQ(set->ProductId(), 0x6860);
    ASSERT_EQ(set->ConfigurationCount(), 1u);
    const Bytes& configuration = set->Configuration(0);
    // Bytes 2 and 3 hold the total length, low byte first: 0x2C, 0x01 would mean 0x012C, or 300.
    // The shift binds tighter than the OR, so only the high byte moves.
    EXPECT_EQ(size_t(configuration[2] | configuration[3] << 8), configuration.size());

    struct Expected {
        uint8_t number, alternate, cls, sub, protocol;
        size_t endpoints;
    };
    const Expected expected[] = {
        {0, 0, 0xE0, 0x01, 0x03, 1}, {1, 0, 0x0A, 0, 0, 2},       // RNDIS
        {2, 0, 0x02, 0x02, 0x01, 1}, {3, 0, 0x0A, 0, 0, 2},       // ACM modem
        {4, 0, 0x02, 0x0B, 0x00, 0}, {5, 0, 0x0A, 0, 0, 0},       // OBEX, data idle
        {5, 1, 0x0A, 0, 0, 2},                                    //   and active
        {6, 0, 0x02, 0x02, 0xFF, 1}, {7, 0, 0x0A, 0, 0, 2},       // vendor-protocol port
        {8, 0, 0xFF, 0x01, 0x00, 2},                              // vendor interface
        {9, 0, 0x08, 0x06, 0x50, 2},                              // mass storage
    };
    const simusb::ConfigurationLayout layout = simusb::ParseConfiguration(configuration);
    EXPECT_FALSE(layout.truncated);
    EXPECT_EQ(layout.declaredInterfaces, 10);
    // There are eleven entries for ten interfaces, because interface 5 has two alternate settings.
    // This must stop the test on a mismatch, since the loop indexes both lists by the same count.
    ASSERT_EQ(layout.interfaces.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const simusb::InterfaceLayout& got = layout.interfaces[i];
        EXPECT_EQ(got.number, expected[i].number);
        EXPECT_EQ(got.alternate, expected[i].alternate);
        EXPECT_EQ(got.interfaceClass, expected[i].cls);
        EXPECT_EQ(got.subClass, expected[i].sub);
        EXPECT_EQ(got.protocol, expected[i].protocol);
        EXPECT_EQ(got.endpoints.size(), expected[i].endpoints);
    }

    // The association covers the RNDIS pair and comes before interface 0;
    // each communications interface names its data partner in its union.
    const Bytes association = {8, 11, 0, 2, 0xE0, 0x01, 0x03, 5, 9, 4, 0};
    // The final 9, 4, 0 are the length, type and number that open interface 0's descriptor, so one
    // search also proves that it follows directly.
    EXPECT_TRUE(ContainsBytes(configuration, association));
    for (uint8_t control : {0, 2, 4, 6}) {
        // The cast makes the trace print a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(int(control));
        EXPECT_TRUE(ContainsBytes(configuration, Bytes{5, 0x24, 0x06, control, uint8_t(control + 1)}));
    }
    EXPECT_TRUE(ContainsBytes(configuration, Bytes{4, 0x24, 0x02, 0x02}));  // ACM capabilities

    // Strings for the device and most interfaces, in US English.
    std::optional<simusb::DescriptorSet> withStrings = ToDescriptorSet(sample, &error);
    ASSERT_TRUE(withStrings) << error;
    EXPECT_EQ(withStrings->FirstLanguage(), simusb::LanguageEnglishUs);
    size_t named = 0;
    for (const simusb::InterfaceLayout& setting : layout.interfaces) {
        // Offset 8 is the last byte of the nine-byte interface descriptor, its string index; zero
        // means it has no string.
        const uint8_t index = configuration[setting.offset + 8];
        if (index != 0) {
            EXPECT_TRUE(withStrings->StringText(index)) << "string " << int(index);
            ++named;
        }
    }
    // Settings are counted, not interfaces: 11 / 2 is 5, so at least six must have a string.
    EXPECT_GT(named, layout.interfaces.size() / 2);
    EXPECT_EQ(withStrings->StringText(1), u"SAMSUNG");
}

TEST(SampleDevice, IsWhatTheProgramShowsWithoutADevice)
{
    std::ostringstream out, err;
    // With no arguments the tool must fall back to the sample and succeed without writing to the
    // error stream.
    EXPECT_EQ(RunTool({}, out, err), 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_THAT(out.str(), ::testing::StartsWith("Device 04e8:6860 from built-in sample\n"));
    EXPECT_THAT(out.str(), ::testing::HasSubstr("  association: interfaces 0-1, class e0/01/03"));
    EXPECT_THAT(out.str(), ::testing::HasSubstr("  interface 9 alternate 0: class 08/06/50, 2 endpoints  \"Mass Storage\""));
}

}  // namespace
}  // namespace cbsim::test

// Loading descriptor data from the sysfs layout and walking configurations.
#include "hardware_test.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using hwtest::Bytes;
using simusb::DescriptorSet;

// Turns byte vectors into descriptor objects along two paths that treat bad data differently.
// DescriptorSet::FromSysfs takes a device descriptor followed by its configurations and refuses
// the whole input at a fault, with a message that names the byte offset. ParseConfiguration takes
// a single configuration, keeps the interfaces it found before the fault and sets truncated. The
// rejection cases all damage a fresh copy of the same good data, so their offsets hold only as
// long as the layout of SmallSysfs stays as it is.
TEST(DescriptorSet, LoadsDeviceAndEveryConfigurationOfTheSysfsLayout)
{
    Bytes second = hwtest::SmallConfiguration();
    // Both copies would otherwise carry value 1, and a lookup by value could not tell them apart.
    second[5] = 2;  // bConfigurationValue
    // The count declared here must match the number of configurations appended below, or loading
    // is refused.
    Bytes data = hwtest::SmallDeviceDescriptor(2);
    Bytes first = hwtest::SmallConfiguration();
    data.insert(data.end(), first.begin(), first.end());
    data.insert(data.end(), second.begin(), second.end());

    std::string error;
    std::optional<DescriptorSet> set = DescriptorSet::FromSysfs(data, &error);
    ASSERT_TRUE(set) << error;
    EXPECT_EQ(hwtest::SmallDeviceDescriptor(2), set->DeviceDescriptor());
    ASSERT_EQ(2u, set->ConfigurationCount());
    EXPECT_EQ(first, set->Configuration(0));
    EXPECT_EQ(second, set->Configuration(1));
    // Compares addresses: the lookup by value must point at the stored configuration itself. Index
    // 1 and value 2 name the same one.
    EXPECT_EQ(&set->Configuration(1), set->ConfigurationByValue(2));
    EXPECT_EQ(nullptr, set->ConfigurationByValue(3));
    EXPECT_EQ(0x1234, set->VendorId());
    EXPECT_EQ(0x5678, set->ProductId());
}

// One way to spoil the good data. The name becomes the suffix of the test name, so it must be
// unique and made of letters and digits.
struct BadData {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* message;  // part of the error, naming the byte offset
};

class SysfsRejects : public ::testing::TestWithParam<BadData> {};

// The edits hit fields at fixed places: d[20] is the low byte of wTotalLength (18 + 2), and d[79]
// is the endpoint count of interface 3 (75 + 4). With a total length of 40 the configuration ends
// at 18 + 40 = 58, but the interface at 52 needs 9 bytes and reaches 61, hence the error at byte
// 52.
TEST_P(SysfsRejects, WithTheOffsetOfTheFault)
{
    Bytes data = hwtest::SmallSysfs();
    GetParam().damage(data);
    std::string error;
    EXPECT_FALSE(DescriptorSet::FromSysfs(data, &error));
    EXPECT_NE(std::string::npos, error.find(GetParam().message)) << error;
}

// Offsets in the small device: configuration at 18; interface 0 at 27, its
// endpoint at 36; interface 2 at 43 and 52, endpoints at 61 and 68;
// interface 3 at 75, a class descriptor at 84, endpoints at 89 and 96; the
// end at 103 (wTotalLength 85).
INSTANTIATE_TEST_SUITE_P(
    Cases, SysfsRejects,
    ::testing::Values(
        BadData{"ShortDevice", [](Bytes& d) { d.resize(10); }, "byte 0: the data holds 10 bytes"},
        BadData{"DeviceLength", [](Bytes& d) { d[0] = 9; }, "byte 0: device descriptor bLength is 9"},
        BadData{"DeviceType", [](Bytes& d) { d[1] = 2; }, "byte 1: descriptor type is 0x2"},
        BadData{"TruncatedHeader", [](Bytes& d) { d.resize(18 + 5); },
                "byte 18: configuration 0 header truncated: 5 of 9 bytes"},
        BadData{"TotalLengthPastEnd", [](Bytes& d) { d.pop_back(); },
                "byte 20: configuration 0 wTotalLength 85 runs past the end of the data (84 bytes remain)"},
        BadData{"TotalLengthShort", [](Bytes& d) { d[20] = 40; d[21] = 0; },
                "byte 52: descriptor of type 0x4 and bLength 9 runs past the end of configuration 0 at byte 58"},
        BadData{"ZeroLengthInside", [](Bytes& d) { d[84] = 0; },
                "byte 84: descriptor of type 0x24 in configuration 0 has bLength 0"},
        BadData{"ShortInterface", [](Bytes& d) { d[27] = 7; d.erase(d.begin() + 34, d.begin() + 36);
                                                  // Two bytes were erased, so wTotalLength drops from
                                                  // 85 to 83; otherwise the total length would be
                                                  // reported before the short interface.
                                                  d[20] -= 2; },
                "byte 27: interface descriptor in configuration 0 has bLength 7"},
        BadData{"EndpointCount", [](Bytes& d) { d[79] = 3; },
                "byte 75: interface 3 alternate setting 0 of configuration 0 declares 3 endpoints, 2 follow"},
        BadData{"InterfaceCount", [](Bytes& d) { d[22] = 4; },
                "byte 22: configuration 0 declares 4 interfaces (bNumInterfaces), 3 are present"},
        BadData{"ConfigurationCount", [](Bytes& d) { d[17] = 2; },
                "byte 17: device descriptor declares 2 configurations (bNumConfigurations), the data holds 1"},
        BadData{"TrailingBytes", [](Bytes& d) { d.push_back(9); d.push_back(4); },
                "byte 103: configuration 1 header truncated: 2 of 9 bytes"}),
    [](const ::testing::TestParamInfo<BadData>& info) { return info.param.name; });

TEST(DescriptorSet, ReadsAFileInTheSysfsLayoutAndNamesTheFileInErrors)
{
    sim::test::ScratchFolder folder;
    const std::string path = folder.Write("descriptors", hwtest::SmallSysfs());
    std::string error;
    EXPECT_TRUE(DescriptorSet::FromSysfsFile(path, &error)) << error;
    // The failed open must leave the path in the message, which is why the search text begins with
    // the end of the file name.
    EXPECT_FALSE(DescriptorSet::FromSysfsFile(path + ".missing", &error));
    EXPECT_NE(std::string::npos, error.find(".missing: cannot be opened")) << error;
}

TEST(ParseConfiguration, FindsInterfacesAndTheirEndpoints)
{
    simusb::ConfigurationLayout layout = simusb::ParseConfiguration(hwtest::SmallConfiguration());
    EXPECT_FALSE(layout.truncated);
    EXPECT_EQ(1, layout.value);
    // Three interfaces give four entries, because interface 2 has two alternate settings and each
    // is an entry of its own.
    ASSERT_EQ(4u, layout.interfaces.size());
    const simusb::InterfaceLayout* alternate = layout.Find(2, 1);
    ASSERT_NE(nullptr, alternate);
    ASSERT_EQ(2u, alternate->endpoints.size());
    EXPECT_EQ(0x82, alternate->endpoints[0].address);
    EXPECT_EQ(512, alternate->endpoints[0].maxPacketSize);
    EXPECT_EQ(0u, layout.Find(2, 0)->endpoints.size());
    // The class-specific descriptor between interface 3 and its endpoints is stepped over.
    EXPECT_EQ(2u, layout.Find(3, 0)->endpoints.size());
    // Find goes by interface number and not by position; the small configuration has numbers 0, 2
    // and 3.
    EXPECT_EQ(nullptr, layout.Find(1, 0));
}

// Malformed data ends the walk inside the bytes held (AddressSanitizer
// catches a read past them).
TEST(ParseConfiguration, StopsAtMalformedDescriptorsWithoutReadingPastTheData)
{
    struct Case {
        const char* name;
        Bytes bytes;
        size_t interfaces;
    };
    // A bLength of 0 would never move the walk forward, and 1 does not cover the length and type
    // bytes. In the third case the interface at bytes 9 to 17 is complete and counted, then byte
    // 18 claims 200 bytes where two are left. The last case breaks off inside the configuration
    // header itself.
    const Case cases[] = {
        {"bLength 0", {9, 2, 20, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"bLength 1", {9, 2, 20, 0, 1, 1, 0, 0x80, 50, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"past the end", {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0, 0, 0, 0, 200, 4}, 1},
        {"one byte left", {9, 2, 10, 0, 1, 1, 0, 0x80, 50, 9}, 0},
        {"header only", {9, 2, 9, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the bytes of the case, so that any overrun leaves the heap block.
        auto bytes = std::make_unique<Bytes>(c.bytes);
        simusb::ConfigurationLayout layout = simusb::ParseConfiguration(*bytes);
        EXPECT_EQ(c.interfaces, layout.interfaces.size());
        EXPECT_TRUE(layout.truncated);
    }
}

}  // namespace

// A capture the tool wrote, read back with --device, is the same device: the
// same children, identifiers and descriptors as the input it was made from,
// for every fixture.
#include "json_value.h"
#include "tool_fixtures.h"

#include <gmock/gmock.h>

namespace cbsim::test {
namespace {

// What the driver made of the device, without the marks of the input.
std::vector<std::string> ChildrenOf(const Json& json)
{
    // Each child becomes one string of `key=value; ` parts, so a mismatch prints as readable text.
    // An array `ids` holding A and B gives `ids=A,B,; `. The parts follow the order of the JSON
    // members, so a changed order counts as a difference.
    std::vector<std::string> children;
    for (const Json& child : json["children"].items) {
        std::string text;
        for (const auto& [key, value] : child.members) {
            if (key == "approximate" || key == "approximation") {
                continue;
            }
            text += key + "=";
            if (value.kind == Json::Kind::Array) {
                for (const Json& item : value.items) {
                    text += (item.kind == Json::Kind::Number ? std::to_string(int(item.number)) : item.text) + ",";
                }
            } else {
                text += value.text;
            }
            text += "; ";
        }
        children.push_back(text);
    }
    return children;
}

// Output that does not parse is reported here, and an empty value is returned so that the caller's
// comparisons still run.
Json JsonOf(const ToolRun& run)
{
    std::string error;
    std::optional<Json> json = JsonReader::Parse(run.out, &error);
    EXPECT_TRUE(json) << error << "\n" << run.out;
    return json ? *json : Json{};
}

TEST(CaptureRoundTrip, EveryFixtureReadBackFromItsCaptureIsTheSameDevice)
{
    ScratchFolder folder;
    for (const ToolInput& input : EveryFixture(folder)) {
        SCOPED_TRACE(input.name);
        // The same path serves each fixture in turn. The status is asserted below before the file
        // is read, because a failed run could leave the previous fixture's capture in place.
        const std::string capture = folder.path + "/capture.pcap";
        std::vector<std::string> written = input.arguments;
        written.insert(written.end(), {"--pcap", capture, "--scenario", FullScenario()});
        const ToolRun run = RunToolOn(written);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.out, ::testing::HasSubstr(" in " + capture + "\n"));

        // The reference is a second run on the input itself, without a capture or a scenario.
        std::vector<std::string> original = input.arguments;
        original.insert(original.end(), {"--format", "json"});
        const Json before = JsonOf(RunToolOn(original));
        const ToolRun readBack = RunToolOn({"--device", capture, "--format", "json"});
        ASSERT_EQ(readBack.status, 0) << readBack.err;
        const Json after = JsonOf(readBack);
        EXPECT_EQ(after["device"]["idVendor"].text, before["device"]["idVendor"].text);
        EXPECT_EQ(after["device"]["idProduct"].text, before["device"]["idProduct"].text);
        EXPECT_EQ(after["device"]["numConfigurations"].number, before["device"]["numConfigurations"].number);
        EXPECT_EQ(after["configurationIndex"].number, before["configurationIndex"].number);
        EXPECT_EQ(after["startStatus"].text, before["startStatus"].text);
        EXPECT_EQ(ChildrenOf(after), ChildrenOf(before));

        // The descriptors whole, and the strings the capture holds.
        ImportOptions options;
        options.approximate = true;
        // Relies on the fixture's path being the second argument, after its option. No arguments
        // at all stand for the built-in sample device.
        const std::string path = input.arguments.empty() ? std::string() : input.arguments[1];
        const ImportedDevice source = path.empty() ? SampleDevice() : *ImportDevice(path, options).device;
        const ImportResult captured = ImportDevice(capture, {});
        ASSERT_TRUE(captured.device) << captured.error;
        EXPECT_EQ(captured.device->sysfs, source.sysfs);
        EXPECT_EQ(captured.device->languageList, source.languageList);
        // Checked in one direction only: a capture holds just the strings that something asked
        // for, so it may have fewer than the source but none that differs.
        for (const auto& [index, text] : captured.device->strings) {
            auto found = source.strings.find(index);
            ASSERT_NE(found, source.strings.end()) << "string " << int(index);
            EXPECT_EQ(text, found->second) << "string " << int(index);
        }
        // Bytes 14 to 16 of the device descriptor are the indexes of the manufacturer, product and
        // serial number strings. These must be in the capture, unless the index is 0, which means
        // no string, or the source has no text for it either.
        const Bytes& d = source.sysfs;
        for (uint8_t index : {d[14], d[15], d[16]}) {
            if (index != 0 && source.strings.count(index)) {
                EXPECT_EQ(captured.device->strings.count(index), 1u) << "string " << int(index);
            }
        }
    }
}

}  // namespace
}  // namespace cbsim::test

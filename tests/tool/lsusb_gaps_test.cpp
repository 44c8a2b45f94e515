// What lsusb text leaves out: strings it could not read without root, bytes
// it did not print (run anyway with --approximate), texts given with
// --strings; and a device picked by its bus and device numbers.
#include "json_value.h"
#include "tool_fixtures.h"

#include <gmock/gmock.h>

namespace cbsim::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks how lsusb dumps with gaps are imported and reported. Fixture texts are used as they are,
// joined, or edited with Replaced, then imported in process to check the resulting device or the
// error. Where the tool's own output matters, it is run on a file and its standard output is read
// as text or through JsonOf. Replaced changes only the first occurrence and fails the test when
// there is none, so a changed fixture cannot quietly leave a case testing the unedited text.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // EXPECT_NE does not leave the function, and replace would throw std::out_of_range for npos,
    // so the text is returned unchanged.
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Parses standard output only, so warnings on standard error do not disturb it. After a failed
// parse the caller gets a null value: lookups by key still work and the checks on them fail, but a
// lookup by position throws.
Json JsonOf(const ToolRun& run)
{
    std::string error;
    std::optional<Json> json = JsonReader::Parse(run.out, &error);
    EXPECT_TRUE(json) << error << "\n" << run.out;
    return json ? *json : Json{};
}

TEST(LsusbWithoutRoot, StringsPrintedWithoutTextAreUnknownNotStalled)
{
    // A newer lsusb without root: it says it could not open the device and
    // prints the device's strings (from sysfs) but not the interfaces'.
    std::string phone = ReadFixture("phone-android-rndis-acm-iad-1004-62c4.txt");
    // The first newline ends the first line, so the message becomes the second line of the dump.
    phone = Replaced(phone, "\n", "\nCouldn't open device, some information will be missing\n");
    // Blanking these two leaves their indices printed with nothing after them, while other strings
    // keep their text.
    phone = Replaced(phone, "RNDIS Communications Control", "");
    phone = Replaced(phone, "CDC Serial", "");
    struct Case {
        const char* what;
        std::string text;
        std::vector<uint8_t> unknown;
        std::vector<uint8_t> stalled;
        const char* said;
    };
    // The same gap means different things. With no text at all, or with the message that the
    // device could not be opened, the missing strings are unknown. With neither sign, a single
    // missing text, here string 15, counts as stalled and gives no warning.
    const std::vector<Case> cases = {
        {"every index without text", ReadFixture("board-msc-hid-acm-iad-0d28-0204.txt"),
         {1, 2, 3, 4, 5, 6, 7}, {}, "lsusb printed no string's text"},
        {"lsusb could not open the device", phone, {5, 10}, {}, "lsusb said \"Couldn't open device\""},
        {"one string missing, the device opened", ReadFixture("phone-wmc-obex-ecm-0fce-d089.txt"), {}, {15}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImportResult result = ImportLsusbText(c.text, "dump.txt", {});
        ASSERT_TRUE(result.device) << result.error;
        EXPECT_EQ(result.device->unknownStrings, c.unknown);
        EXPECT_EQ(result.device->stalledStrings, c.stalled);
        const std::vector<std::string> warnings = WarningsOf(*result.device);
        if (c.unknown.empty()) {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        // One warning covers all the unknown indices of a device. ASSERT, because warnings[0] is
        // read next.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_THAT(warnings[0], HasSubstr("unknown (not read by lsusb)"));
        EXPECT_THAT(warnings[0], HasSubstr(c.said));
        EXPECT_THAT(warnings[0], HasSubstr("needs root. Run sudo lsusb -v for the texts"));
        // The simulated device has no text for them.
        std::string error;
        std::optional<simusb::DescriptorSet> set = ToDescriptorSet(*result.device, &error);
        ASSERT_TRUE(set) << error;
        for (uint8_t index : c.unknown) {
            // The cast makes a failure print a number; a uint8_t would be printed as a character.
            EXPECT_FALSE(set->StringText(index)) << int(index);
        }
    }
}

TEST(LsusbWithoutRoot, TheOutputsNameTheUnknownStringsAndTheWarningGoesToStandardError)
{
    const std::string board = FixturePath("board-msc-hid-acm-iad-0d28-0204.txt");
    const ToolRun text = RunToolOn({"--device", board});
    EXPECT_EQ(text.status, 0);
    EXPECT_THAT(text.out, HasSubstr("  manufacturer  [string 1 unknown (not read by lsusb)]\n"));
    EXPECT_THAT(text.out, HasSubstr("  unknown (not read by lsusb), stalled by the simulated device: 1 2 3 4 5 6 7\n"));
    // Unknown strings must not also be shown with the marker for stalled ones.
    EXPECT_THAT(text.out, ::testing::Not(HasSubstr("stalls]")));
    EXPECT_THAT(text.err, StartsWith("compositebus-sim: warning: " + board + ": strings 1, 2, 3, 4, 5, 6, 7 "
                                     "are unknown (not read by lsusb)"));
    const Json json = JsonOf(RunToolOn({"--device", board, "--format", "json"}));
    // unknownStrings is an object keyed by string index, so "4" is a name; warnings below is an
    // array and takes a position.
    EXPECT_EQ(json["import"]["unknownStrings"]["4"].text, "unknown (not read by lsusb)");
    ASSERT_EQ(json["import"]["warnings"].items.size(), 1u);
    EXPECT_THAT(json["import"]["warnings"][0].text, HasSubstr("sudo lsusb -v"));
    // An input without unknowns has no such part.
    const Json plain = JsonOf(RunToolOn({"--device", FixturePath("phone-android-rndis-acm-iad-1004-62c4.txt"),
                                         "--format", "json"}));
    // Needs Has: operator[] would give null for an absent member and for one written as null
    // alike.
    EXPECT_FALSE(plain.Has("import"));
}

TEST(LsusbStrings, AStringsFileFillsAndOverridesTextsByIndex)
{
    ScratchFolder folder;
    const std::string strings = folder.Write("strings.txt", "1: ARM\n4: CMSIS-DAP serial\n");
    const std::string board = FixturePath("board-msc-hid-acm-iad-0d28-0204.txt");
    ImportOptions options;
    options.stringsPath = strings;
    ImportResult result = ImportDevice(board, options);
    ASSERT_TRUE(result.device) << result.error;
    // Compares the whole map, so no text beyond the two from the file may appear.
    EXPECT_EQ(result.device->strings, (std::map<uint8_t, std::string>{{1, "ARM"}, {4, "CMSIS-DAP serial"}}));
    // Of the unknown indices 1 to 7, the file supplies 1 and 4, and the rest stay unknown.
    EXPECT_EQ(result.device->unknownStrings, (std::vector<uint8_t>{2, 3, 5, 6, 7}));

    // The child of interfaces 1 and 2 is described by string 4 now.
    const Json json = JsonOf(RunToolOn({"--device", board, "--strings", strings, "--format", "json"}));
    EXPECT_EQ(json["children"][0]["deviceId"].text, "USB\\VID_0D28&PID_0204&MI_01");
    EXPECT_EQ(json["children"][0]["description"].text, "CMSIS-DAP serial");

    // Over texts lsusb printed.
    options.stringsPath = folder.Write("lg.txt", "{\"1\": \"LG\", \"9\": \"Serial data\"}");
    result = ImportDevice(FixturePath("phone-android-rndis-acm-iad-1004-62c4.txt"), options);
    ASSERT_TRUE(result.device) << result.error;
    EXPECT_EQ(result.device->strings.at(1), "LG");
    EXPECT_EQ(result.device->strings.at(9), "Serial data");
    // Index 3 is not in the file, so the text from the dump stays.
    EXPECT_EQ(result.device->strings.at(3), "LMG710VM2761e5e4");
}

TEST(LsusbApproximate, ADumpThatLeftBytesOutRunsWithTheChildrenItMayGetWrongMarked)
{
    const std::string board = ReadFixture("board-msc-hid-acm-iad-0d28-0204.txt");
    // The HID descriptor of interface 3 printed without its country code: 1
    // of its 9 bytes is missing, and it belongs to interface 3.
    const std::string shortHid = Replaced(board, "          bCountryCode            0 Not supported\n", "");
    // A descriptor lsusb could not decode, after interface 3: of unknown size,
    // in interface 3.
    const std::string undecoded =
        Replaced(board, "    Interface Association:\n", "      Frobnicator Thing:\n        frob    1\n    Interface Association:\n");
    struct Case {
        const char* what;
        std::string text;
        std::vector<uint8_t> interfaces;  // that may differ; empty: all
        std::string detail;
        std::vector<std::string> approximateChildren;  // by device ID's end
    };
    // The cases differ in how far the gap can be placed. In the first, 1068 - 1063 = 5 bytes are
    // missing somewhere, so no interface is named and both expected children are marked. In the
    // other two the gap lies in interface 3, so only its child is. There the rebuilt size still
    // equals wTotalLength: a zero fills the missing byte in one, and the undecoded descriptor adds
    // no bytes in the other.
    const std::vector<Case> cases = {
        {"bytes missing, their place unknown", ReadFixture("webcam-uvc-uac-2iad-0458-7067.txt"), {},
         "wTotalLength 1068, 1063 bytes rebuilt: 5 bytes missing, their place unknown", {"MI_00", "MI_02"}},
        {"a descriptor printed short", shortHid, {3},
         "wTotalLength 130, 130 bytes rebuilt; line 67 (HID Device Descriptor 1 of 9 bytes not printed), 1 "
         "zero put in, interface 3",
         {"MI_03"}},
        {"a descriptor lsusb could not decode", undecoded, {3},
         "wTotalLength 130, 130 bytes rebuilt; line 97 (\"Frobnicator Thing\", which this importer cannot "
         "rebuild), interface 3",
         {"MI_03"}},
    };
    ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without the last argument the same text must be refused, with an error that points to
        // the option.
        ImportResult refused = ImportLsusbText(c.text, "dump.txt", {});
        ASSERT_FALSE(refused.device);
        EXPECT_THAT(refused.error, HasSubstr("Or run with --approximate"));

        ImportResult result = ImportLsusbText(c.text, "dump.txt", {}, true);
        ASSERT_TRUE(result.device) << result.error;
        ASSERT_EQ(result.device->approximations.size(), 1u);
        const ImportedDevice::Approximation& approximation = result.device->approximations[0];
        EXPECT_EQ(approximation.configuration, 0u);
        EXPECT_EQ(approximation.interfaces, c.interfaces);
        EXPECT_EQ(approximation.detail, c.detail);
        // wTotalLength is what was rebuilt, and the bytes pass the sysfs checks.
        std::string error;
        std::optional<simusb::DescriptorSet> set = ToDescriptorSet(*result.device, &error);
        ASSERT_TRUE(set) << error;
        const Bytes& configuration = set->Configuration(0);
        // wTotalLength is little-endian at offsets 2 and 3. For 1063 bytes these are 0x27 and
        // 0x04, and 0x27 | 0x04 << 8 is 1063 again; the shift binds tighter than the or.
        EXPECT_EQ(size_t(configuration[2] | configuration[3] << 8), configuration.size());

        // Each case overwrites the same file, so the run has to happen within the same pass of the
        // loop.
        const std::string path = folder.Write("dump.txt", c.text);
        const ToolRun run = RunToolOn({"--device", path, "--approximate", "--format", "json"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.err, HasSubstr("compositebus-sim: warning: " + path + ": configuration 0 "
                                       "(bConfigurationValue 1) is approximate"));
        std::vector<std::string> marked;
        // Kept in a named variable because the loop below walks a reference into it; a temporary
        // could be gone before the first pass.
        const Json json = JsonOf(run);
        for (const Json& child : json["children"].items) {
            // A child without the member reads as null and goes to the else branch, which checks
            // that no reason is given either.
            if (child["approximate"].kind == Json::Kind::Bool && child["approximate"].boolean) {
                const std::string id = child["deviceId"].text;
                // Keeps what follows the last ampersand: an ID ending in "&MI_03" gives "MI_03".
                // Without an ampersand, npos + 1 wraps to 0 and the whole ID is kept.
                marked.push_back(id.substr(id.rfind('&') + 1));
                EXPECT_EQ(child["approximation"].text, "configuration 0: " + c.detail);
            } else {
                EXPECT_FALSE(child.Has("approximation"));
            }
        }
        // Compares the full list in output order, so a child marked without cause fails as much as
        // one left unmarked.
        EXPECT_EQ(marked, c.approximateChildren);
    }
    const ToolRun text = RunToolOn({"--device", FixturePath("webcam-uvc-uac-2iad-0458-7067.txt"), "--approximate"});
    EXPECT_THAT(text.out, HasSubstr("    approximate:    the input left bytes out (configuration 0: wTotalLength "
                                    "1068, 1063 bytes rebuilt: 5 bytes missing, their place unknown)\n"));
    // The text output shows the rebuilt length, 1063, and not the 1068 the dump stated.
    EXPECT_THAT(text.out, HasSubstr("Configuration 0: bConfigurationValue 1, wTotalLength 1063,"));
}

TEST(LsusbPick, ADeviceIsPickedByItsBusAndDeviceNumbers)
{
    // Four dumps joined into one text, as when lsusb lists several devices. The last two share bus
    // 1 and device 6, which makes the ambiguous pick below possible.
    const std::string two = ReadFixture("usb-dac-hid-uac2-gap-0644-8038.txt") +
                            ReadFixture("phone-android-rndis-acm-iad-1004-62c4.txt") +
                            ReadFixture("board-msc-hid-acm-iad-0d28-0204.txt") +
                            ReadFixture("phone-wmc-obex-ecm-0fce-d089.txt");
    struct Case {
        const char* pick;
        const char* alone;  // null: refused
        const char* message;
    };
    // Numbers are compared by value, so "2:3" works without leading zeros. A pick must match
    // exactly one device: two matches are refused like none, and the error for none lists the
    // devices, starting with the first in the text.
    const Case cases[] = {
        {"003:032", "phone-android-rndis-acm-iad-1004-62c4.txt", ""},
        {"2:3", "usb-dac-hid-uac2-gap-0644-8038.txt", ""},
        {"001:006", nullptr, "all.txt: --pick 001:006 matches 2 devices by its Bus and Device numbers"},
        {"9:9", nullptr, "all.txt: --pick 9:9 matches no device by its Bus and Device numbers; the text describes:\n  1  0644:8038"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pick);
        ImportResult result = ImportLsusbText(two, "all.txt", DevicePick{c.pick});
        if (c.alone) {
            ASSERT_TRUE(result.device) << result.error;
            // Picking from the joined text must give the same sysfs data as importing that fixture
            // alone, so nothing from its neighbours may leak in.
            EXPECT_EQ(result.device->sysfs, ImportFixture(c.alone).sysfs);
        } else {
            EXPECT_FALSE(result.device);
            // Only the start is compared, because the list of devices goes on after the first
            // entry.
            EXPECT_THAT(result.error, StartsWith(c.message));
        }
    }
}

}  // namespace
}  // namespace cbsim::test

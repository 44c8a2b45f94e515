// The lsusb -v importer against real dumps: what it rebuilds, byte for byte
// where lsusb printed enough, and what it refuses.
#include "tool_test_support.h"

#include <gmock/gmock.h>

namespace cbsim::test {
namespace {

using ::testing::HasSubstr;

// Two settings are equal only when number and alternate both match. The fixture test compares
// whole vectors of them with ==, so a missing alternate, an extra one or a changed order fails it.
struct Setting {
    uint8_t number;
    uint8_t alternate;
    bool operator==(const Setting& other) const
    {
        return number == other.number && alternate == other.alternate;
    }
};

// One configuration as the importer must rebuild it. The value is held against byte 5 of the
// configuration descriptor. totalLength covers the 9-byte configuration descriptor and everything
// that follows it, and is checked against both the rebuilt size and the length field inside the
// descriptor.
struct ExpectedConfiguration {
    uint8_t value;
    size_t totalLength;
    std::vector<Setting> settings;  // in descriptor order
};

// One dump and what must come out of it. The strings map goes from string index to UTF-8 text, and
// stalled lists indexes that must have no string descriptor. An index in neither of them is simply
// not checked.
struct FixtureCase {
    const char* file;
    uint16_t vendor;
    uint16_t product;
    std::vector<ExpectedConfiguration> configurations;
    std::map<uint8_t, std::string> strings;  // a selection
    std::vector<uint8_t> stalled;            // a selection
};

// Flattens a raw configuration into one entry per interface descriptor, alternates included, in
// the order the parser yields them. An interface with settings 0, 1 and 2, such as interface 9 of
// the WMC phone, therefore gives three entries.
std::vector<Setting> Settings(const Bytes& configuration)
{
    std::vector<Setting> settings;
    for (const simusb::InterfaceLayout& setting : simusb::ParseConfiguration(configuration).interfaces) {
        settings.push_back({setting.number, setting.alternate});
    }
    return settings;
}

const std::vector<FixtureCase>& FixtureCases()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. Lengths are decimal or hex as convenient: the three configurations of the
    // Ethernet adapter are 0x39, 0x68 and 0x62, that is 57, 104 and 98 bytes.
    static const std::vector<FixtureCase> cases = {
        {"phone-wmc-obex-ecm-0fce-d089.txt", 0x0fce, 0xd089,
         {{3, 335,
           {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {6, 1}, {7, 0}, {8, 0},
            {9, 0}, {9, 1}, {9, 2}}}},
         {{1, "Sony Ericsson"}, {2, "Sony Ericsson W580"}, {3, "0112710009279580"},
          {8, "WMC Device"}, {19, "028037040300"}, {22, "Ethernet Data Interface, Wrappers Mode"}},
         {15}},
        {"lte-modem-vendor-ifaces-msc-12d1-1506.txt", 0x12d1, 0x1506,
         {{1, 193, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}}},
         {},
         {2, 3, 4}},
        {"phone-android-rndis-acm-iad-1004-62c4.txt", 0x1004, 0x62c4,
         {{1, 187, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}}},
         {{1, "LGE"}, {3, "LMG710VM2761e5e4"}, {4, "rndis_acm_diag_adb"}, {7, "RNDIS"},
          {10, "CDC Serial"}, {12, "ADB Interface"}},
         {}},
        {"usb-dac-hid-uac2-gap-0644-8038.txt", 0x0644, 0x8038,
         {{1, 220, {{0, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}}}},
         {},
         {1, 2, 4, 12}},
        {"ethernet-3cfg-vendor-ncm-ecm-20f4-e02b.txt", 0x20f4, 0xe02b,
         {{1, 0x39, {{0, 0}}}, {2, 0x68, {{0, 0}, {1, 0}, {1, 1}}}, {3, 0x62, {{0, 0}, {1, 0}, {1, 1}}}},
         {},
         {1, 2, 3, 4, 5, 6}},
        {"board-msc-hid-acm-iad-0d28-0204.txt", 0x0d28, 0x0204,
         {{1, 130, {{0, 0}, {3, 0}, {1, 0}, {2, 0}}}},
         {},
         {1, 2, 3, 4}},
    };
    return cases;
}

TEST(LsusbImport, RebuildsEveryFixtureWhoseDumpAddsUp)
{
    for (const FixtureCase& fixture : FixtureCases()) {
        // Names the dump in each failure below, since all fixtures go through the same checks. An
        // ASSERT that fails ends the whole test, so the fixtures after it are then not tried.
        SCOPED_TRACE(fixture.file);
        const ImportedDevice device = ImportFixture(fixture.file);
        std::string error;
        std::optional<simusb::DescriptorSet> set = ToDescriptorSet(device, &error);
        // Must be fatal, because the lines below dereference the optional.
        ASSERT_TRUE(set) << error;
        EXPECT_EQ(set->VendorId(), fixture.vendor);
        EXPECT_EQ(set->ProductId(), fixture.product);
        // Fatal as well: the loop uses one index for both the expected and the rebuilt
        // configurations, so their counts have to agree first.
        ASSERT_EQ(set->ConfigurationCount(), fixture.configurations.size());

        // Starts at the size of the device descriptor. Each configuration then adds its full
        // length, so the WMC phone must come to 18 + 335 = 353 bytes and the Ethernet adapter to
        // 18 + 57 + 104 + 98 = 277.
        size_t expectedSize = 18;
        for (size_t c = 0; c < fixture.configurations.size(); ++c) {
            const ExpectedConfiguration& expected = fixture.configurations[c];
            const Bytes& configuration = set->Configuration(c);
            EXPECT_EQ(configuration[5], expected.value);
            EXPECT_EQ(configuration.size(), expected.totalLength);
            // wTotalLength is little-endian in bytes 2 and 3, and the shift binds tighter than the
            // or. For the phone's 335 (0x014F) the bytes are 0x4F and 0x01.
            EXPECT_EQ(size_t(configuration[2] | configuration[3] << 8), expected.totalLength);
            EXPECT_TRUE(Settings(configuration) == expected.settings) << "configuration " << c;
            expectedSize += expected.totalLength;
        }
        // Compares the whole image with the sum of its parts, which catches stray or lost bytes
        // that the checks of single configurations would not show.
        EXPECT_EQ(device.sysfs.size(), expectedSize);

        // Holds for every fixture, also for those whose strings list is empty here. The lookups of
        // stalled strings below ask for this same language.
        EXPECT_EQ(set->FirstLanguage(), simusb::LanguageEnglishUs);
        for (const auto& [index, text] : fixture.strings) {
            // StringText gives UTF-16, so the UTF-8 text of the table is converted before the
            // comparison.
            EXPECT_EQ(set->StringText(index), Utf16FromUtf8(text)) << "string " << int(index);
        }
        for (uint8_t index : fixture.stalled) {
            // 3 is the string descriptor type. A null result means the set holds no descriptor for
            // that index, which is how a string that lsusb could not read has to end up.
            EXPECT_EQ(set->Find(3, index, simusb::LanguageEnglishUs), nullptr)
                << "string " << int(index) << " answers";
        }
    }
}

// Descriptors lsusb decodes, rebuilt to the byte.
struct ByteCase {
    const char* file;
    const char* what;
    // A run of bytes that must appear unbroken in the rebuilt image. A run that spans several
    // descriptors also pins their order and shows that nothing was put between them.
    Bytes bytes;
};

TEST(LsusbImport, RebuildsClassSpecificDescriptorsByteExactly)
{
    // Multi-byte fields are little-endian: 0xEA, 0x05 in the CDC Ethernet case is 1514, and 0x00,
    // 0x04 in the SuperSpeed endpoint is 1024. Lengths count the whole descriptor, so the WHCM
    // union is 13: three leading bytes, the controlling interface 0 and the nine interfaces 1 to
    // 9. The power byte 64 in units of 8 mA stands for 512 mA.
    const std::vector<ByteCase> cases = {
        {"phone-wmc-obex-ecm-0fce-d089.txt", "WHCM union naming interfaces 1-9",
         {13, 0x24, 0x06, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"phone-wmc-obex-ecm-0fce-d089.txt", "WHCM functional descriptor", {5, 0x24, 0x11, 0x00, 0x01}},
        {"phone-wmc-obex-ecm-0fce-d089.txt", "union before call management and ACM",
         {5, 0x24, 0x06, 1, 2, 5, 0x24, 0x01, 0x03, 2, 4, 0x24, 0x02, 0x07}},
        {"phone-wmc-obex-ecm-0fce-d089.txt", "CDC Ethernet",
         {13, 0x24, 0x0F, 19, 0, 0, 0, 0, 0xEA, 0x05, 0x40, 0x80, 1}},
        {"phone-wmc-obex-ecm-0fce-d089.txt", "device management",
         {7, 0x24, 0x14, 0x00, 0x01, 0x00, 0x08}},
        {"usb-dac-hid-uac2-gap-0644-8038.txt", "HID descriptor",
         {9, 0x21, 0x00, 0x01, 0, 1, 0x22, 26, 0}},
        {"usb-dac-hid-uac2-gap-0644-8038.txt", "audio control header with its junk byte",
         {9, 0x24, 0x01, 0x00, 0x02, 0x0A, 0x36, 0, 0}},
        {"usb-dac-hid-uac2-gap-0644-8038.txt", "descriptor printed as an invalid subtype",
         {8, 0x24, 0x0A, 0x0C, 0x07, 0x07, 0x00, 0x00}},
        {"usb-dac-hid-uac2-gap-0644-8038.txt", "format type cut to its bLength of 6, then the endpoint",
         {6, 0x24, 0x02, 1, 2, 16, 7, 5, 0x03, 5, 0x68, 0, 1}},
        {"ethernet-3cfg-vendor-ncm-ecm-20f4-e02b.txt", "SuperSpeed endpoint and its companion",
         {7, 5, 0x81, 2, 0x00, 0x04, 0, 6, 0x30, 3, 0, 0, 0}},
        {"ethernet-3cfg-vendor-ncm-ecm-20f4-e02b.txt", "NCM functional descriptor", {6, 0x24, 0x1A, 0x00, 0x01, 0x2B}},
        {"ethernet-3cfg-vendor-ncm-ecm-20f4-e02b.txt", "configuration in 8 mA units of SuperSpeed",
         {9, 2, 0x39, 0, 1, 1, 0, 0xA0, 64}},
        {"lte-modem-vendor-ifaces-msc-12d1-1506.txt", "an UNRECOGNIZED hex dump",
         {0x0d, 0x24, 0x0f, 0x01, 0, 0, 0, 0, 0x08, 0x06, 0x01, 0, 0}},
        {"board-msc-hid-acm-iad-0d28-0204.txt", "interface association after interface 3",
         {8, 11, 1, 2, 2, 2, 1, 4, 9, 4, 1, 0}},
    };
    for (const ByteCase& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.what);
        const ImportedDevice device = ImportFixture(c.file);
        // Only the presence of the run is checked, not its offset. The sizes are covered by the
        // fixture test above.
        EXPECT_TRUE(ContainsBytes(device.sysfs, c.bytes));
    }
}

TEST(LsusbImport, RebuildsEveryPrintedByteOfTheWebcamOnceItsMissingBytesAreOwnedUp)
{
    // lsusb left out the 5-byte class-specific interrupt endpoint of the video
    // control interface; with wTotalLength lowered by those 5 bytes the rest
    // rebuilds, video and audio descriptors included.
    std::string text = ReadFixture("webcam-uvc-uac-2iad-0458-7067.txt");
    // The spaces are part of the search text and must match the column layout of the dump exactly.
    const std::string declared = "wTotalLength         1068";
    // Guards the next line: with a position of npos, std::string::replace would throw instead of
    // giving a readable test failure.
    ASSERT_NE(text.find(declared), std::string::npos);
    text.replace(text.find(declared), declared.size(), "wTotalLength         1063");
    // No pick is given, which is enough for a text that describes a single device.
    ImportResult result = ImportLsusbText(text, "webcam.txt", {});
    ASSERT_TRUE(result.device) << result.error;
    const Bytes& bytes = result.device->sysfs;
    // The device descriptor plus the lowered length of the only configuration, 1081 bytes in all.
    EXPECT_EQ(bytes.size(), 18u + 1063u);

    // The rows cover descriptors with variable tails. The extension unit is 26 bytes because its
    // GUID takes 16. The audio format is 20: 8 fixed bytes and four frequencies of 3 bytes, where
    // 0x40, 0x1F, 0 reads 8000 and 0x80, 0xBB, 0 reads 48000. The clock bytes 0xC0, 0xE1, 0xE4,
    // 0x00 read 15000000. Rows that run on into an endpoint show where the cut descriptor ends.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"video control header with its clock",
         {13, 0x24, 0x01, 0x00, 0x01, 103, 0, 0xC0, 0xE1, 0xE4, 0x00, 1, 1}},
        {"extension unit with its GUID in printed order",
         {26, 0x24, 0x06, 4, 0x70, 0x33, 0xF0, 0x28, 0x11, 0x63, 0x2E, 0x4A, 0xBA, 0x2C, 0x68, 0x90,
          0xEB, 0x33, 0x40, 0x16, 8, 1, 3, 1, 0x3F, 0}},
        {"camera terminal with 3 control bytes",
         {18, 0x24, 0x02, 1, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x20, 0x00, 0x02}},
        {"processing unit cut to bLength 11",
         {11, 0x24, 0x05, 3, 1, 0, 0, 2, 0x7F, 0x17, 0, 7, 5, 0x83}},
        {"streaming input header",
         {15, 0x24, 0x01, 2, 0xBF, 0x02, 129, 0, 2, 0, 0, 0, 1, 27, 27}},
        {"audio control header", {9, 0x24, 0x01, 0x00, 0x01, 41, 0, 1, 3}},
        {"feature unit printed one control byte a line",
         {11, 0x24, 0x06, 2, 1, 2, 0x01, 0x00, 0x02, 0x00, 0}},
        {"format type with four 3-byte frequencies",
         {20, 0x24, 0x02, 1, 1, 2, 16, 4, 0x40, 0x1F, 0, 0x80, 0x3E, 0, 0xC0, 0x5D, 0, 0x80, 0xBB, 0}},
        {"audio endpoint with bRefresh and bSynchAddress, then its class endpoint",
         {9, 5, 0x84, 5, 0x90, 0x01, 4, 0, 0, 7, 0x25, 0x01, 0x01, 0, 0, 0}},
    };
    for (const auto& [what, expected] : cases) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(ContainsBytes(bytes, expected));
    }
}

TEST(LsusbImport, RefusesDumpsWhereLsusbLeftBytesOut)
{
    // The configuration and figures members are separate pieces of one message, so each is looked
    // for on its own and a failure shows which piece changed.
    struct RefusedCase {
        const char* file;
        const char* configuration;
        const char* figures;
    };
    // The missing count is declared minus printed: 1068 - 1063 = 5 and 340 - 319 = 21. The webcam
    // text is used as it stands here, without the lowered length of the test above.
    const RefusedCase cases[] = {
        {"webcam-uvc-uac-2iad-0458-7067.txt", "configuration 1 (bConfigurationValue 1)",
         "wTotalLength is 1068 but the descriptors lsusb printed add up to 1063 bytes (5 bytes missing)"},
        {"audio-interface-vendor-iad-midi-dfu-0763-2081.txt", "configuration 1 (bConfigurationValue 1)",
         "wTotalLength is 340 but the descriptors lsusb printed add up to 319 bytes (21 bytes missing)"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.file);
        ImportResult result = ImportLsusbText(ReadFixture(c.file), c.file, {});
        ASSERT_FALSE(result.device);
        EXPECT_THAT(result.error, HasSubstr(std::string(c.file) + ":17: " + c.configuration));
        EXPECT_THAT(result.error, HasSubstr(c.figures));
        // The refusal must also tell the user where the complete bytes can be read instead.
        EXPECT_THAT(result.error, HasSubstr("/sys/bus/usb/devices/<bus>-<port>/descriptors"));
    }
}

TEST(LsusbImport, NamesTheConfigurationThatDoesNotAddUpAmongSeveral)
{
    // Configuration 2 of the adapter claims 3 bytes more than it holds.
    std::string text = ReadFixture("ethernet-3cfg-vendor-ncm-ecm-20f4-e02b.txt");
    // This dump prints the length in hex, while the error reports it in decimal: 0x68 is 104 and
    // the raised 0x6b is 107.
    const std::string declared = "wTotalLength       0x0068";
    ASSERT_NE(text.find(declared), std::string::npos);
    text.replace(text.find(declared), declared.size(), "wTotalLength       0x006b");
    ImportResult result = ImportLsusbText(text, "adapter.txt", {});
    ASSERT_FALSE(result.device);
    EXPECT_THAT(result.error, HasSubstr("configuration 2 (bConfigurationValue 2): wTotalLength is "
                                        "107 but the descriptors lsusb printed add up to 104 bytes "
                                        "(3 bytes missing)"));

    // And one that holds more than it claims.
    text = ReadFixture("board-msc-hid-acm-iad-0d28-0204.txt");
    // 25 is the length of the searched text, so the old value is replaced exactly. The declared
    // 128 is now 2 below the 130 bytes that the descriptors add up to.
    text.replace(text.find("wTotalLength          130"), 25, "wTotalLength          128");
    result = ImportLsusbText(text, "board.txt", {});
    ASSERT_FALSE(result.device);
    EXPECT_THAT(result.error, HasSubstr("130 bytes (2 bytes too many)"));
}

TEST(LsusbImport, DescriptorLsusbCannotDecodeIsNamedAmongTheMissing)
{
    std::string text = ReadFixture("board-msc-hid-acm-iad-0d28-0204.txt");
    // The heading with its indentation and line break marks a place between two descriptors inside
    // the configuration.
    const std::string anchor = "    Interface Association:\n";
    ASSERT_NE(text.find(anchor), std::string::npos);
    // The made-up block has a heading and one field but no bLength, and wTotalLength stays as it
    // was. The import still has to fail and to name the block by its heading.
    text.insert(text.find(anchor), "      Frobnicator Thing:\n        frob    1\n");
    ImportResult result = ImportLsusbText(text, "board.txt", {});
    ASSERT_FALSE(result.device);
    EXPECT_THAT(result.error, HasSubstr("not rebuilt: line 97 (\"Frobnicator Thing\""));
}

// A whole `lsusb -v` run as people paste it: several devices, the sections
// that do not describe a configuration, and the permission messages.
std::string WholeOutput()
{
    return "Bus 002 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n"
           "Couldn't open device, some information will be missing\n" +
           ReadFixture("phone-wmc-obex-ecm-0fce-d089.txt") +
           "Device Qualifier (for other device speed):\n"
           "  bLength                10\n"
           "  bDescriptorType         6\n"
           "  bcdUSB               2.00\n"
           "Device Status:     0x0000\n"
           "  (Bus Powered)\n"
           "\n" +
           ReadFixture("usb-dac-hid-uac2-gap-0644-8038.txt") +
           "can't get debug descriptor: Resource temporarily unavailable\n"
           "Binary Object Store Descriptor:\n"
           "  bLength                 5\n"
           "  bDescriptorType        15\n"
           "  wTotalLength       0x0016\n"
           "  bNumDeviceCaps          2\n"
           "  USB 2.0 Extension Device Capability:\n"
           "    bLength                 7\n"
           "    bmAttributes   0x0000f41e\n"
           "Hub Descriptor:\n"
           "  bLength               9\n"
           "  bDescriptorType      41\n"
           " Hub Port Status:\n"
           "   Port 1: 0000.0100 power\n" +
           ReadFixture("phone-android-rndis-acm-iad-1004-62c4.txt") +
           "Device Status:     0x0000\n"
           "  (Bus Powered)\n";
}

TEST(LsusbImport, PicksOneDeviceOfAWholeListingByNumberOrId)
{
    const std::string text = WholeOutput();
    struct PickCase {
        const char* pick;
        const char* alone;  // the same device in a file of its own
    };
    // A pick is an ordinal in the listing, a VID:PID pair or a BUS:DEVICE pair. The hex digits of
    // an ID match in either case, as 1004:62C4 shows.
    const PickCase cases[] = {
        {"1", "phone-wmc-obex-ecm-0fce-d089.txt"},
        {"2", "usb-dac-hid-uac2-gap-0644-8038.txt"},
        {"3", "phone-android-rndis-acm-iad-1004-62c4.txt"},
        {"0644:8038", "usb-dac-hid-uac2-gap-0644-8038.txt"},
        {"1004:62C4", "phone-android-rndis-acm-iad-1004-62c4.txt"},
        // BUS:DEVICE as lsusb prints and takes them (lsusb -s 002:003), with
        // or without the leading zeros.
        {"002:003", "usb-dac-hid-uac2-gap-0644-8038.txt"},
        {"3:32", "phone-android-rndis-acm-iad-1004-62c4.txt"},
    };
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.pick);
        ImportResult picked = ImportLsusbText(text, "all.txt", DevicePick{c.pick});
        ASSERT_TRUE(picked.device) << picked.error;
        const ImportedDevice alone = ImportFixture(c.alone);
        // Equality with the import of the single file shows that neither the neighbouring devices
        // nor the sections between them leak into the picked one.
        EXPECT_EQ(picked.device->sysfs, alone.sysfs);
        EXPECT_EQ(picked.device->strings, alone.strings);
        EXPECT_THAT(picked.device->source, HasSubstr("all.txt, device "));
    }
}

TEST(LsusbImport, RefusesAListingWithoutAPickThatMatchesOneDevice)
{
    const std::string text = WholeOutput();
    const std::string list =
        "\n  1  0fce:d089  Sony Ericsson Mobile Communications AB  (line 3)"
        "\n  2  0644:8038  TEAC Corp.  (line 366)"
        "\n  3  1004:62c4  LG Electronics, Inc.  (line 626)";
    struct Case {
        const char* pick;
        std::string message;
    };
    const Case cases[] = {
        {"", "all.txt: the text describes 3 devices; choose one with --pick N or --pick VID:PID:" + list},
        {"4", "all.txt: --pick 4 matches no device; the text describes 3 devices:" + list},
        {"dead:beef", "all.txt: --pick dead:beef matches no device; the text describes:" + list},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pick);
        ImportResult result = ImportLsusbText(text, "all.txt", DevicePick{c.pick});
        EXPECT_FALSE(result.device);
        // The message is compared whole, so the wording, the list and its spacing are all pinned.
        EXPECT_EQ(result.error, c.message);
    }

    // The same device twice: its ID now fits two entries, so only the ordinal can tell them apart.
    const std::string twice = ReadFixture("board-msc-hid-acm-iad-0d28-0204.txt") +
                              ReadFixture("board-msc-hid-acm-iad-0d28-0204.txt");
    ImportResult ambiguous = ImportLsusbText(twice, "twice.txt", DevicePick{"0d28:0204"});
    EXPECT_FALSE(ambiguous.device);
    EXPECT_THAT(ambiguous.error, HasSubstr("--pick 0d28:0204 matches 2 devices; choose one with --pick N"));
    ImportResult second = ImportLsusbText(twice, "twice.txt", DevicePick{"2"});
    EXPECT_TRUE(second.device) << second.error;
}

TEST(LsusbImport, AcceptsAPasteWithoutItsBusLineAndWithQuoteIndentation)
{
    const std::string original = ReadFixture("board-msc-hid-acm-iad-0d28-0204.txt");
    std::string quoted;
    // Starts behind the first line break, which drops the Bus line. The import then has to take
    // its IDs from the device descriptor.
    size_t start = original.find('\n') + 1;  // without the Bus line
    while (start < original.size()) {
        const size_t end = original.find('\n', start);
        // Adds four spaces and a CRLF ending to each line. For a last line without a line break,
        // end is npos, the count becomes huge and substr stops at the end of the text.
        quoted += "    " + original.substr(start, end - start) + "\r\n";
        // Without the npos case, end + 1 would wrap to 0 and the loop would start over without
        // end.
        start = end == std::string::npos ? original.size() : end + 1;
    }
    ImportResult result = ImportLsusbText(quoted, "quoted.txt", {});
    ASSERT_TRUE(result.device) << result.error;
    // Compared with the import of the untouched file, so the added indentation and carriage
    // returns must leave no trace in the bytes.
    EXPECT_EQ(result.device->sysfs, ImportFixture("board-msc-hid-acm-iad-0d28-0204.txt").sysfs);
}

TEST(LsusbImport, ReportsBadTextWithItsLine)
{
    const std::string board = ReadFixture("board-msc-hid-acm-iad-0d28-0204.txt");
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    // Makes a copy of the dump with the first occurrence of the text changed. The text must occur
    // in the fixture with its exact spacing, because replace throws when find gives npos.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = board;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const Case cases[] = {
        {"no device at all", "hello\nthis is not lsusb\n",
         "x.txt: no device in this text: there is no \"Device Descriptor:\" line (expected the "
         "output of lsusb -v)"},
        {"the short list of plain lsusb", "Bus 001 Device 002: ID 0d28:0204 NXP LPC1768\n",
         "x.txt: no device in this text: there is no \"Device Descriptor:\" line (this looks like "
         "the short list of plain lsusb; use the output of lsusb -v)"},
        {"a value that is no number", replaced("bNumEndpoints           2", "bNumEndpoints        two"),
         "x.txt:32: bNumEndpoints: cannot read the value \"two\""},
        {"a value too wide for its field", replaced("bInterval               0", "bInterval             300"),
         "x.txt:46: bInterval: 300 does not fit in 1 byte"},
        {"cut after the device descriptor", board.substr(0, board.find("  Configuration Descriptor:")),
         "x.txt:2: the device has no configuration descriptor in the text"},
        {"fewer configurations than declared", replaced("bNumConfigurations      1", "bNumConfigurations      2"),
         "x.txt:2: bNumConfigurations is 2 but lsusb printed 1 configuration descriptors"},
        {"a device descriptor missing a field", replaced("  bMaxPacketSize0        64\n", ""),
         "x.txt:2: the device descriptor lsusb printed is not 18 bytes of type 1"},
        {"a configuration descriptor without bLength",
         replaced("  Configuration Descriptor:\n    bLength                 9\n", "  Configuration Descriptor:\n"),
         "x.txt:17: the configuration descriptor is not printed whole"},
        {"bad junk bytes", replaced("         Report Descriptors: \n", "        junk at descriptor end: zz\n"),
         "x.txt:75: cannot read the bytes of \"junk at descriptor end: zz\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImportResult result = ImportLsusbText(c.text, "x.txt", {});
        EXPECT_FALSE(result.device);
        EXPECT_EQ(result.error, c.message);
    }
}

TEST(LsusbImport, InconsistentRebuiltBytesAreReportedAtTheirLine)
{
    // bNumEndpoints 3 where two endpoint descriptors follow: the text adds up
    // but the configuration does not hold together.
    std::string text = ReadFixture("board-msc-hid-acm-iad-0d28-0204.txt");
    // bNumEndpoints is a count and not a length, so changing it leaves the sum of the descriptors
    // equal to wTotalLength. The error must therefore come from the check of the rebuilt bytes,
    // not from the length check.
    text.replace(text.find("bNumEndpoints           2"), 25, "bNumEndpoints           3");
    ImportResult result = ImportLsusbText(text, "board.txt", {});
    ASSERT_FALSE(result.device);
    EXPECT_THAT(result.error, HasSubstr("board.txt:"));
    EXPECT_THAT(result.error, HasSubstr("the descriptors rebuilt from the text are inconsistent (byte "));
}

}  // namespace
}  // namespace cbsim::test

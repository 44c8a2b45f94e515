// Device files as the program reads them: the format told from the content,
// the sysfs layout with its strings file, and bad input of every kind giving
// a message with the file and the line or byte offset, and exit status 2.
#include "tool.h"
#include "tool_test_support.h"

#include <gmock/gmock.h>

#include <sstream>

namespace cbsim::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The round trip goes through the binary form: the lsusb text is imported, its sysfs bytes are
// written out, then read back with an empty strings path. Equal bytes show that the content was
// recognised as the binary layout and that nothing was lost on the way.
TEST(DeviceFile, SysfsLayoutOfAnImportedDumpReadsBackTheSameDevice)
{
    ScratchFolder folder;
    const ImportedDevice fromText = ImportFixture("ethernet-3cfg-vendor-ncm-ecm-20f4-e02b.txt");
    const std::string binary = folder.Write("descriptors", fromText.sysfs);
    ImportResult result = ImportDeviceFile(binary, {}, "");
    ASSERT_TRUE(result.device) << result.error;
    EXPECT_EQ(result.device->sysfs, fromText.sysfs);

    // Without a strings file the device has no language list: string 0 and
    // every other string stall.
    std::string error;
    std::optional<simusb::DescriptorSet> set = ToDescriptorSet(*result.device, &error);
    ASSERT_TRUE(set) << error;
    // With three configurations the reader has to step from the end of one to the header of the
    // next, which a device with a single configuration would not exercise.
    EXPECT_EQ(set->ConfigurationCount(), 3u);
    // Type 3 is the string descriptor: index 0 with language 0 asks for the language list, index 2
    // with a language for an ordinary text. A null result stands for the stall.
    EXPECT_EQ(set->Find(3, 0, 0), nullptr);
    EXPECT_EQ(set->Find(3, 2, simusb::LanguageEnglishUs), nullptr);
}

TEST(DeviceFile, StringsFileInEitherFormatGivesTheSysfsDeviceItsStrings)
{
    ScratchFolder folder;
    const std::string binary =
        folder.Write("descriptors", ImportFixture("board-msc-hid-acm-iad-0d28-0204.txt").sysfs);
    // These few lines hold several rules of the line format: lines beginning with # and blank
    // lines are skipped, a line may end in CR LF, and an index may be hexadecimal. One space after
    // the colon belongs to the separator, so the two spaces before DAPLink leave one in the text,
    // which the JSON file has to spell out.
    const std::string lines = folder.Write("strings.txt",
                                           "# strings of the board\n"
                                           "1: ARM\n"
                                           "\n"
                                           "2:  DAPLink CMSIS-DAP\r\n"
                                           "0x03: 9900000037024e4500\n"
                                           "4: \n");
    const std::string json = folder.Write(
        "strings.json",
        "{\n  \"1\": \"ARM\",\n  \"2\": \" DAPLink CMSIS-DAP\",\n  \"3\": \"9900000037024e4500\",\n"
        "  \"4\": \"\"\n}\n");
    for (const std::string& strings : {lines, json}) {
        SCOPED_TRACE(strings);
        ImportResult result = ImportDeviceFile(binary, {}, strings);
        ASSERT_TRUE(result.device) << result.error;
        std::string error;
        std::optional<simusb::DescriptorSet> set = ToDescriptorSet(*result.device, &error);
        ASSERT_TRUE(set) << error;
        // Neither file names a language, yet a string is looked up by index and language. The
        // texts are served as US English, and the lookups below depend on that.
        EXPECT_EQ(set->FirstLanguage(), simusb::LanguageEnglishUs);
        EXPECT_EQ(set->StringText(1), u"ARM");
        EXPECT_EQ(set->StringText(2), u" DAPLink CMSIS-DAP");
        EXPECT_EQ(set->StringText(3), u"9900000037024e4500");
        // Index 4 is given with an empty text and index 5 is not given at all, and the two must
        // stay apart: the first yields a descriptor that is only its header (length 2, type 3),
        // the second yields null.
        const Bytes* empty = set->Find(3, 4, simusb::LanguageEnglishUs);
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(*empty, (Bytes{2, 3}));
        EXPECT_EQ(set->Find(3, 5, simusb::LanguageEnglishUs), nullptr);
    }
}

TEST(DeviceFile, JsonStringsDecodeEscapesIntoUtf16)
{
    std::string error;
    // The raw literal hands the backslashes to the parser untouched. The two surrogate escapes
    // have to be joined into one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, where 0x3D
    // and 0x200 are what is left of the halves after taking off 0xD800 and 0xDC00.
    auto strings = ParseStringsText(R"({"1": "Caf\u00e9 \"Bar\"\\", "2": "\ud83d\ude00 \/"})", "s.json", &error);
    ASSERT_TRUE(strings) << error;
    EXPECT_EQ(Utf16FromUtf8(strings->at(1)), u"Caf\u00e9 \"Bar\"\\");
    EXPECT_EQ(Utf16FromUtf8(strings->at(2)), u"\U0001F600 /");
}

TEST(DeviceFile, BadStringsFilesAreRefusedWithTheirLine)
{
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"1: a\n2 b\n", "s:2: expected \"index: text\""},
        {"1: a\n0: b\n", "s:2: \"0\" is not a string index from 1 to 255"},
        {"256: b\n", "s:1: \"256\" is not a string index from 1 to 255"},
        {"x1: b\n", "s:1: \"x1\" is not a string index from 1 to 255"},
        {"3: a\n3: b\n", "s:2: string 3 is given twice"},
        {"{\"1\": \"a\",\n \"1\": \"b\"}", "s:2: string 1 is given twice"},
        {"{\"1\": \"a\"\n \"2\": \"b\"}", "s:2: JSON: expected '}'"},
        {"{\"1\": \"a", "s:1: JSON: unterminated string"},
        {"{\"1\": 5}", "s:1: JSON: expected '\"'"},
        {"{\"1\": \"a\"} x", "s:1: JSON: text after the closing brace"},
        {"{\"1\": \"\\ud800\"}", "s:1: JSON: unpaired surrogate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(ParseStringsText(c.text, "s", &error));
        EXPECT_EQ(error, c.message);
    }
    // The bLength of a string descriptor is one byte and the header takes two, so (255 - 2) / 2
    // leaves room for 126 UTF-16 units. 126 characters make 254 bytes and pass; 127 would need 256
    // and are refused.
    std::string error;
    EXPECT_FALSE(ParseStringsText("1: " + std::string(127, 'x') + "\n", "s", &error));
    EXPECT_EQ(error, "s:1: the text of string 1 is longer than the 126 characters a string "
                     "descriptor holds");
    EXPECT_TRUE(ParseStringsText("1: " + std::string(126, 'x') + "\n", "s", &error)) << error;
}

// The program run as users run it: exit status and the first line of the
// message.
struct ProgramRun {
    int status;
    std::string out;
    std::string err;
};

// Calls RunTool inside the test process with string streams in place of the standard ones, so that
// status, output and messages can be checked separately.
ProgramRun RunProgram(const std::vector<std::string>& arguments)
{
    std::ostringstream out, err;
    const int status = RunTool(arguments, out, err);
    return {status, out.str(), err.str()};
}

Bytes SysfsOf(const char* fixture)
{
    return ImportFixture(fixture).sysfs;
}

TEST(DeviceFile, BadInputOfEveryKindGivesItsMessageAndStatus2)
{
    ScratchFolder folder;
    // The starting point is 148 bytes: 18 of device descriptor, then one configuration of 130.
    // Each variant below changes its own copy in one place, so its message can be traced to that
    // one change.
    const Bytes board = SysfsOf("board-msc-hid-acm-iad-0d28-0204.txt");
    Bytes longer = board;
    // Byte 18 + 2 is the low byte of wTotalLength. Both 130 + 4 = 134 and 130 - 3 = 127 fit in it,
    // so the high byte needs no change.
    longer[18 + 2] += 4;  // wTotalLength past the end of the data
    Bytes shorter = board;
    // The configuration now ends at byte 18 + 127 = 145, while its last endpoint descriptor
    // occupies bytes 141 to 147.
    shorter[18 + 2] -= 3;  // ends inside the last endpoint descriptor
    Bytes trailing = board;
    // Two bytes at offset 148 are taken for the start of another configuration header, which is
    // why the message speaks of configuration 1.
    trailing.insert(trailing.end(), {9, 2});
    Bytes badDevice = board;
    badDevice[17] = 2;  // claims two configurations
    // A descriptor of bLength 0 or 1 would never advance a walk.
    Bytes zeroLength = board;
    // Byte 27 is the bLength of the first descriptor after the 9-byte configuration header.
    zeroLength[18 + 9] = 0;
    Bytes oneLength = board;
    oneLength[18 + 9] = 1;
    const std::string boardText = ReadFixture("board-msc-hid-acm-iad-0d28-0204.txt");
    std::string badNumber = boardText;
    // The 25 characters replaced are the field name, its padding and the value 130. If the fixture
    // were laid out differently, find would return npos and replace would throw, so this case
    // cannot pass on unchanged text.
    badNumber.replace(badNumber.find("wTotalLength          130"), 25, "wTotalLength          0xzz");

    struct Case {
        const char* what;
        std::string file;  // written into the folder; empty name: a path given as is
        std::vector<std::string> extra;
        // Compared as the beginning of what is printed, so an entry may stop before a device list
        // or advice that follows.
        std::string message;
    };
    const std::string p = folder.path + "/";
    // Write gives back the path, and the whole table with its files is built before the first run.
    // Cuts are counted from the start of the file: 23 bytes hold the 18 of the device descriptor
    // and 5 of the 9 header bytes, hence "5 of 9". The missing file and the directory go in as
    // bare paths.
    const std::vector<Case> cases = {
        {"empty file", folder.Write("empty", std::string()), {}, p + "empty: the file is empty"},
        {"truncated device descriptor", folder.Write("short", Bytes(board.begin(), board.begin() + 10)), {},
         p + "short: byte 0: the data holds 10 bytes; a device descriptor needs 18"},
        {"truncated configuration header", folder.Write("cut", Bytes(board.begin(), board.begin() + 23)), {},
         p + "cut: byte 18: configuration 0 header truncated: 5 of 9 bytes"},
        {"configuration longer than the data", folder.Write("longer", longer), {},
         p + "longer: byte 20: configuration 0 wTotalLength 134 runs past the end of the data (130 bytes remain)"},
        {"configuration ending inside a descriptor", folder.Write("shorter", shorter), {},
         p + "shorter: byte 141: descriptor of type 0x5 and bLength 7 runs past the end of configuration 0 at byte 145 (wTotalLength 127)"},
        {"stray bytes after the configuration", folder.Write("trailing", trailing), {},
         p + "trailing: byte 148: configuration 1 header truncated: 2 of 9 bytes"},
        {"configuration count that does not match", folder.Write("count", badDevice), {},
         p + "count: byte 17: device descriptor declares 2 configurations"},
        {"descriptor of bLength 0", folder.Write("zero", zeroLength), {},
         p + "zero: byte 27: descriptor of type 0x4 in configuration 0 has bLength 0 (at least 2)"},
        {"descriptor of bLength 1", folder.Write("one", oneLength), {},
         p + "one: byte 27: descriptor of type 0x4 in configuration 0 has bLength 1 (at least 2)"},
        {"lsusb text cut off", folder.Write("cut.txt", boardText.substr(0, 2500)), {},
         p + "cut.txt:17: configuration 1 (bConfigurationValue 1): wTotalLength is 130 but the descriptors "
             "lsusb printed add up to 47 bytes"},
        {"lsusb text with a value that is no number", folder.Write("nan.txt", badNumber), {},
         p + "nan.txt:20: wTotalLength: cannot read the value \"0xzz\""},
        {"binary garbage", folder.Write("garbage.bin", Bytes{0xFF, 0x00, 0x13, 0x37, 0x00}), {},
         p + "garbage.bin: byte 0: neither the sysfs descriptors layout"},
        {"garbage text", folder.Write("garbage.txt", "hello world\nnothing to see\n"), {},
         p + "garbage.txt: no device in this text"},
        {"missing file", p + "absent", {}, p + "absent: cannot be read: No such file or directory"},
        {"a directory", folder.path, {}, folder.path + ": is a directory, not a file"},
        {"lsusb text of several devices without --pick",
         folder.Write("two.txt", ReadFixture("board-msc-hid-acm-iad-0d28-0204.txt") +
                                     ReadFixture("usb-dac-hid-uac2-gap-0644-8038.txt")),
         {}, p + "two.txt: the text describes 2 devices; choose one with --pick N or --pick VID:PID:\n"
                 "  1  0d28:0204  NXP LPC1768  (line 1)\n  2  0644:8038  TEAC Corp.  (line 170)"},
        {"--pick that matches nothing",
         folder.Write("one.txt", ReadFixture("board-msc-hid-acm-iad-0d28-0204.txt")), {"--pick", "2"},
         p + "one.txt: --pick 2 matches no device; the text describes 1 device:"},
        {"--pick on a sysfs file", folder.Write("board.bin", board), {"--pick", "1"},
         p + "board.bin: --pick applies to lsusb text"},
        {"--strings with lsusb text, the strings file missing",
         folder.Write("board2.txt", ReadFixture("board-msc-hid-acm-iad-0d28-0204.txt")),
         {"--strings", p + "board.strings"}, p + "board.strings: cannot be read: No such file or directory"},
        {"unreadable strings file", folder.Write("board3.bin", board), {"--strings", p + "none.txt"},
         p + "none.txt: cannot be read: No such file or directory"},
        {"a dump lsusb left bytes out of",
         folder.Write("webcam.txt", ReadFixture("webcam-uvc-uac-2iad-0458-7067.txt")), {},
         p + "webcam.txt:17: configuration 1 (bConfigurationValue 1): wTotalLength is 1068"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments = {"--device", c.file};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        const ProgramRun run = RunProgram(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_THAT(run.err, StartsWith("compositebus-sim: " + c.message));
        // Nothing may reach standard output when the input is refused, or a reader of that output
        // could take a partial listing for a result.
        EXPECT_EQ(run.out, "");
    }
}

TEST(DeviceFile, FilesAboveTheSizeLimitAreRefusedUnread)
{
    ScratchFolder folder;
    const std::string path = folder.Write("huge.txt", std::string());
    // A sparse file: the size is checked before anything is read.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(MaximumInputSize) + 1), 0);
    const ProgramRun run = RunProgram({"--device", path});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "compositebus-sim: " + path + ": the file holds 16777217 bytes; device "
                       "files above 16777216 bytes (16 MiB) are refused\n");

    // At the limit the file is read (and, being all zeros, refused as no device).
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(MaximumInputSize)), 0);
    const ProgramRun atLimit = RunProgram({"--device", path});
    EXPECT_EQ(atLimit.status, 2);
    // A complaint about the content, not the size, shows that the limit itself is still allowed.
    EXPECT_THAT(atLimit.err, HasSubstr("byte 0: neither the sysfs descriptors layout"));
}

TEST(DeviceFile, ProgramShowsAnImportedDeviceAndExitsZero)
{
    ScratchFolder folder;
    const std::string path = folder.Write("w580.txt", ReadFixture("phone-wmc-obex-ecm-0fce-d089.txt"));
    const ProgramRun run = RunProgram({"--device", path});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, StartsWith("Device 0fce:d089 from " + path + "\n"));
    // The configuration's index and its bConfigurationValue are separate numbers: here index 0
    // carries value 3.
    EXPECT_THAT(run.out, HasSubstr("Configuration 0: bConfigurationValue 3, wTotalLength 335, 10 interfaces"));
    EXPECT_THAT(run.out, HasSubstr("  interface 9 alternate 2: class 0a/00/ff, 2 endpoints  "
                                   "\"Ethernet Data Interface, Wrappers Mode\"\n"
                                   "    endpoint 0x08 bulk OUT, max packet 64 bytes, interval 0\n"));
    // An interface may name a string the device does not serve. That is shown in place of the text
    // and does not make the run fail.
    EXPECT_THAT(run.out, HasSubstr("  interface 6 alternate 0: class 0a/00/00, 0 endpoints  [string 15 stalls]\n"));
    EXPECT_THAT(run.out, HasSubstr("  19  \"028037040300\"\n"));
}

}  // namespace
}  // namespace cbsim::test

// The inputs besides lsusb text: descriptor bytes as hex dumps and C arrays,
// UTF-16 text, standard input, and the outputs of other tools, which are
// refused with what to run instead.
#include "tool.h"
#include "tool_test_support.h"

#include <gmock/gmock.h>

#include <sstream>

namespace cbsim::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one run of the tool leaves behind. The status stays -1 until RunTool returns one.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Calls RunTool inside the test process with string streams in place of the standard ones, so no
// program is started. The input matters to tests that pass "-" as the device.
ProgramRun Tool(const std::vector<std::string>& arguments, const std::string& input = "")
{
    std::istringstream in(input);
    std::ostringstream out, err;
    ProgramRun run;
    run.status = RunTool(arguments, in, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

// Imports a file without going through the command line, for tests that compare the parsed device
// and not the printed report. A failed import is recorded with its error and gives an empty
// device, so the caller's own checks still run.
ImportedDevice Imported(const std::string& path, const ImportOptions& options = {})
{
    ImportResult result = ImportDevice(path, options);
    EXPECT_TRUE(result.device) << result.error;
    return result.device ? *result.device : ImportedDevice{};
}

// Widens each char to two bytes by adding a zero byte, after the mark of the chosen byte order.
// This is right for ASCII text only: the bytes of a multi-byte UTF-8 character would each become a
// character of their own.
std::string Utf16(const std::string& text, bool bigEndian, bool crlf)
{
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : text) {
        if (c == '\n' && crlf) {
            // The length is given because the literal holds a NUL; without it the big-endian
            // "\0\r" would be an empty string. The carriage return goes in before the line feed
            // that the next statement writes.
            out += bigEndian ? std::string("\0\r", 2) : std::string("\r\0", 2);
        }
        // The letter A (0x41) becomes 00 41 in big-endian order and 41 00 in little-endian order.
        out += bigEndian ? std::string(1, '\0') + c : std::string(1, c) + '\0';
    }
    return out;
}

// Keyed by string descriptor index. Index 0 has no entry, since in USB it holds the list of
// languages, which the device keeps apart in languageList.
const std::map<uint8_t, std::string> GadgetStrings = {
    {1, "pid.codes Test"}, {2, "Gadget Serial"}, {3, "0001"},
    {4, "CDC Serial"},     {5, "CDC ACM Control"}, {6, "Debug Port"}};

TEST(InputFormats, DescriptorBytesInEveryLayoutGiveTheSameDevice)
{
    const Bytes expected = ReadBytes(FixtureIn("bytes", "gadget.descriptors"));
    // 18 bytes of device descriptor and 98 of configuration. The check is fatal because nearly all
    // cases below compare against these bytes.
    ASSERT_EQ(expected.size(), 116u);
    ScratchFolder folder;
    const std::string xxd = ReadFixture("../bytes/gadget.xxd");
    // hexdump -C prints "*" for lines that repeat the one before: a device
    // with a vendor descriptor of zeros.
    Bytes repeated = {18, 1, 0, 2, 0, 0, 0, 64, 0x09, 0x12, 0xDE, 0xC0, 0, 1, 0, 0, 0, 1,
                      9, 2, 68, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0, 50, 0x41};
    // The configuration is 68 bytes: 9 for itself, 9 for the interface and 50 for the vendor
    // descriptor, of which only the length and type are written above. The resize fills in its
    // other 48 bytes with zeros, for 86 in all, which is the closing offset 0x56 of the dump.
    repeated.resize(18 + 68, 0);
    struct Case {
        const char* what;
        std::string path;
        Bytes bytes;
    };
    // In the commas case the first 18 bytes are typed by hand, eight with commas and ten without,
    // and substr(36) skips the same 18 bytes, at two digits each, in the plain hex fixture. In the
    // repeated case "*" stands for the line at 0x40, which can be restored because the next line
    // gives its offset, 0x50.
    const std::vector<Case> cases = {
        {"xxd", FixtureIn("bytes", "gadget.xxd"), expected},
        {"hexdump -C", FixtureIn("bytes", "gadget.hexdump"), expected},
        {"od -An -tx1 -v", FixtureIn("bytes", "gadget.od"), expected},
        {"od -tx1 -v, octal offsets", FixtureIn("bytes", "gadget.od-offsets"), expected},
        {"xxd -p", FixtureIn("bytes", "gadget.hex"), expected},
        {"xxd -i", FixtureIn("bytes", "gadget_xxd_i.h"), expected},
        {"plain hex with 0x and commas",
         folder.Write("commas.txt", "0x12, 0x01, 0x00, 0x02, 0xef, 0x02, 0x01, 0x40,\n" +
                                        std::string("0x09 0x12 0xde 0xc0 00 01 01 02 03 01\n") +
                                        ReadFixture("../bytes/gadget.hex").substr(36)),
         expected},
        {"xxd saved by Windows as UTF-16 with CRLF", folder.Write("utf16.xxd", Utf16(xxd, false, true)),
         expected},
        {"hexdump -C with repeated lines",
         folder.Write("repeated.hexdump",
                      "00000000  12 01 00 02 00 00 00 40  09 12 de c0 00 01 00 00  |.......@........|\n"
                      "00000010  00 01 09 02 44 00 01 01  00 80 32 09 04 00 00 00  |....D.....2.....|\n"
                      "00000020  ff 00 00 00 32 41 00 00  00 00 00 00 00 00 00 00  |....2A..........|\n"
                      "00000030  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
                      "*\n"
                      "00000050  00 00 00 00 00 00                                 |......|\n"
                      "00000056\n"),
         repeated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Options stay at their defaults and the layout is not named anywhere, so the importer has
        // to recognize it from the file.
        ImportResult result = ImportDevice(c.path, {});
        ASSERT_TRUE(result.device) << result.error;
        EXPECT_EQ(result.device->sysfs, c.bytes);
        // Bytes alone carry no strings: the device has no language list.
        EXPECT_FALSE(result.device->languageList);
    }
}

TEST(InputFormats, CArraysOfAFirmwareSourceGiveTheDeviceAndItsStringsInIndexOrder)
{
    // The source holds separate arrays; the importer has to join the device and configuration
    // arrays into the bytes that the sysfs file would have and number the string arrays from 1 in
    // their order.
    const ImportedDevice device = Imported(FixtureIn("bytes", "gadget_descriptors.c"));
    EXPECT_EQ(device.sysfs, ReadBytes(FixtureIn("bytes", "gadget.descriptors")));
    // Unlike the bare dumps above, the C source brings string descriptors, so this device does
    // have a language list.
    EXPECT_TRUE(device.languageList);
    EXPECT_EQ(device.strings, GadgetStrings);
    // The HID report array is no descriptor of these types; the arrays of
    // strings and of 16-bit values are not byte arrays at all.
    EXPECT_THAT(device.notes, ::testing::Contains(HasSubstr("line 11: unused_report is no device, "
                                                            "configuration or string descriptor")));
    // The same file once more through the command line, to see that the strings reach the report
    // at the places that refer to them.
    const ProgramRun run = Tool({"--device", FixtureIn("bytes", "gadget_descriptors.c")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("  interface 2 alternate 0: class ff/00/00, 2 endpoints  \"Debug Port\"\n"));
    // The child of the association is described by its first interface's string.
    EXPECT_THAT(run.out, HasSubstr("    description:    \"CDC ACM Control\"\n"));
}

TEST(InputFormats, TextWithAByteOrderMarkReadsAsThePlainText)
{
    const std::string text = ReadFixture("phone-android-rndis-acm-iad-1004-62c4.txt");
    // The reference: the same text imported from the unmarked fixture. The cases differ from it
    // only in encoding and line ends.
    const ImportedDevice plain = ImportFixture("phone-android-rndis-acm-iad-1004-62c4.txt");
    ScratchFolder folder;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"UTF-16 little-endian with CRLF, as PowerShell writes", Utf16(text, false, true)},
        {"UTF-16 big-endian", Utf16(text, true, false)},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + text},
    };
    for (const auto& [what, content] : cases) {
        SCOPED_TRACE(what);
        const ImportedDevice device = Imported(folder.Write("dump.txt", content));
        EXPECT_EQ(device.sysfs, plain.sysfs);
        // Strings are compared as well as bytes, because a carriage return or half of a UTF-16
        // unit left in a line could end up in a name without changing a descriptor.
        EXPECT_EQ(device.strings, plain.strings);
    }
}

TEST(InputFormats, ADashReadsStandardInput)
{
    // With "-" there is no file name to go by, so text and raw bytes are told apart by content,
    // and the report names "standard input" where a path would stand.
    const ProgramRun text = Tool({"--device", "-"}, ReadFixture("phone-android-rndis-acm-iad-1004-62c4.txt"));
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, StartsWith("Device 1004:62c4 from standard input\n"));
    const Bytes binary = ReadBytes(FixtureIn("bytes", "gadget.descriptors"));
    // Built from iterators, so the zero bytes of the descriptors stay in the string; building it
    // from a char pointer would stop at the first one.
    const ProgramRun sysfs = Tool({"--device", "-"}, std::string(binary.begin(), binary.end()));
    EXPECT_EQ(sysfs.status, 0) << sysfs.err;
    EXPECT_THAT(sysfs.out, StartsWith("Device 1209:c0de from standard input\n"));
    const ProgramRun empty = Tool({"--device", "-"}, "");
    EXPECT_EQ(empty.status, 2);
    // The whole message is compared, so nothing else may be printed for empty input.
    EXPECT_EQ(empty.err, "compositebus-sim: standard input: the file is empty\n");
}

// The outputs of usb-devices and the debugfs file, as those tools print them.
const char* UsbDevicesOutput =
    "\n"
    "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480 MxCh=12\n"
    "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=01 MxPS=64 #Cfgs=  1\n"
    "P:  Vendor=1d6b ProdID=0002 Rev=06.01\n"
    "C:  #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=0mA\n"
    "I:  If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n"
    "\n"
    "T:  Bus=01 Lev=01 Prnt=01 Port=03 Cnt=01 Dev#=  4 Spd=480 MxCh= 0\n"
    "D:  Ver= 2.00 Cls=ef(misc ) Sub=02 Prot=01 MxPS=64 #Cfgs=  1\n"
    "P:  Vendor=1209 ProdID=c0de Rev=01.00\n"
    "S:  Manufacturer=pid.codes Test\n"
    "C:  #Ifs= 3 Cfg#= 1 Atr=80 MxPwr=100mA\n"
    "I:  If#= 0 Alt= 0 #EPs= 1 Cls=02(commc) Sub=02 Prot=01 Driver=cdc_acm\n"
    "E:  Ad=81(I) Atr=03(Int.) MxPS=  16 Ivl=32ms\n";

TEST(InputFormats, OtherToolsOutputsAreNamedWithWhatToRunInstead)
{
    std::string debugfs = UsbDevicesOutput;
    // A replacement of length 0 inserts: the bandwidth line goes in before the root hub's P: line,
    // as the debugfs file has it and usb-devices does not.
    debugfs.replace(debugfs.find("P:  Vendor=1d6b"), 0, "B:  Alloc=  0/800 us ( 0%), #Int=  0, #Iso=  0\n");
    // Overwrites the four characters "C:  " with "C:* ", the mark of the active configuration.
    // Searching for "#Ifs= 3" picks the gadget's line and not the root hub's, which has one
    // interface.
    debugfs.replace(debugfs.find("C:  #Ifs= 3"), 4, "C:* ");
    const std::string tree =
        "/:  Bus 02.Port 1: Dev 1, Class=root_hub, Driver=xhci_hcd/4p, 10000M\n"
        "/:  Bus 01.Port 1: Dev 1, Class=root_hub, Driver=xhci_hcd/12p, 480M\n"
        "    |__ Port 4: Dev 4, If 0, Class=Communications, Driver=cdc_acm, 480M\n"
        "    |__ Port 4: Dev 4, If 1, Class=CDC Data, Driver=cdc_acm, 480M\n"
        "    |__ Port 4: Dev 4, If 2, Class=Vendor Specific Class, Driver=, 480M\n";
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string> parts;  // in the message, in order
    };
    // The suggested command comes from the listing itself: Bus=01 and Dev#=  4 become 001:004,
    // padded to three digits as lsusb prints them. The tree shows no vendor or product ID, so its
    // command stands without one. The last two literals of the tree case have no comma between
    // them and form one part, so the command must come right before "and pass that file".
    const std::vector<Case> cases = {
        {"usb-devices", UsbDevicesOutput,
         {"x.txt: this is the output of usb-devices", "class-specific descriptors",
          "\n  1209:c0de (bus 1, device 4): lsusb -v -s 001:004 > device.txt\n",
          "/sys/bus/usb/devices/<bus>-<port>"}},
        {"debugfs devices", debugfs,
         {"x.txt: this is the debugfs file /sys/kernel/debug/usb/devices", "lsusb -v -s 001:004"}},
        {"lsusb -t", tree,
         {"x.txt: this is the tree of lsusb -t", "holds no descriptors", "\n  lsusb -v -s 001:004 > device.txt\n"
          "and pass that file with --device."}},
    };
    ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.Write("x.txt", c.content);
        const ProgramRun run = Tool({"--device", path});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        size_t at = 0;
        for (const std::string& part : c.parts) {
            const size_t found = run.err.find(part, at);
            EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in " << run.err;
            // The next search starts where this part begins, which keeps the order but lets parts
            // overlap. After a missing part the position stays, so the parts that follow are still
            // checked.
            at = found == std::string::npos ? at : found;
        }
        // The root hub is not offered.
        EXPECT_THAT(run.err, ::testing::Not(HasSubstr("1d6b")));
    }
}

TEST(InputFormats, BadDescriptorBytesAreRefusedWithTheirLine)
{
    // The replacements below stay within a line of this source, so the line numbers in the
    // messages are those of the fixture. If lines are added to the fixture or removed, the
    // expected numbers must follow.
    const std::string source = ReadFixture("../bytes/gadget_descriptors.c");
    const std::string xxd = ReadFixture("../bytes/gadget.xxd");
    // Changes a copy, so each case starts from the intact fixture. A fragment that is no longer
    // there is reported by name; otherwise the case would run on unchanged text and fail for a
    // reason hard to see.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // Returns the text without the count lines that start at line first, counted from 1.
    // lines(xxd, 2, 1) drops the line for offset 16, so the line for offset 32 moves up to second
    // place.
    auto lines = [](const std::string& text, size_t first, size_t count) {
        std::istringstream stream(text);
        std::string line, out;
        for (size_t n = 1; std::getline(stream, line); ++n) {
            // getline removes the line end, so each kept line gets it back.
            if (n < first || n >= first + count) {
                out += line + "\n";
            }
        }
        return out;
    };
    // The name is part of the expected message, and a name of its own for each case keeps the
    // files apart in the shared folder.
    struct Case {
        const char* what;
        std::string name;
        std::string content;
        std::string message;  // after "compositebus-sim: FOLDER/"
    };
    // Some refused values would have been right: 90 + 8 is the true length 98, and 002 is 2 in
    // octal too, but expressions are not evaluated and octal is not read. In n.hex, 0301 becomes
    // 0302, which changes byte 17, the configuration count, on the second line of 16 bytes. In
    // star.od there are no offsets, so nothing tells how many lines "*" replaces, unlike in the
    // hexdump -C case above.
    const std::vector<Case> cases = {
        {"a macro in an initializer", "m.c",
         replaced(source, "0x01,       /* bDescriptorType: device */", "USB_DESC_TYPE_DEVICE,"),
         "m.c:19: \"USB_DESC_TYPE_DEVICE\" in the initializer of device_descriptor is a macro or an "
         "expression; only hexadecimal and decimal literals are read"},
        {"an expression", "e.c", replaced(source, "9, 2, 98, 0,", "9, 2, 90 + 8, 0,"),
         "e.c:33: \"+\" in the initializer of configuration_descriptor is part of an expression"},
        {"an octal literal", "o.c", replaced(source, "0x02,       /* bDeviceSubClass */", "002,"),
         "o.c:22: 002 in the initializer of device_descriptor: an octal literal; write it in "
         "hexadecimal or decimal"},
        {"a value wider than a byte", "w.c", replaced(source, "64,         /* bMaxPacketSize0 */", "0x140,"),
         "w.c:24: 0x140 in the initializer of device_descriptor: does not fit in a byte"},
        {"a character literal", "c.c", replaced(source, "{10, 3, 0x30, 0,", "{10, 3, '0', 0,"),
         "c.c:57: '0' in the initializer of string_serial is a character or string literal"},
        {"an array of arrays", "n.c", "const uint8_t d[2][2] = {{1, 2}, {3, 4}};\n",
         "n.c:1: the initializer of d holds braces within braces"},
        {"a comment never closed", "u.c", "const uint8_t d[] = {18, 1};\n/* left open\n",
         "u.c:2: the comment opened here is never closed"},
        {"no device descriptor", "h.c", "static const uint8_t report[] = {0x05, 0x01, 0x09, 0x06};\n",
         "h.c: no device descriptor (18 bytes starting 12 01) in these C arrays"},
        {"a configuration longer than its array", "t.c", replaced(source, "9, 2, 98, 0,", "9, 2, 106, 0,"),
         "t.c:33: configuration descriptor 0 (bConfigurationValue 1) has wTotalLength 106 but "
         "configuration_descriptor holds 98 bytes from there"},
        {"two device descriptors", "d.c",
         source + "const uint8_t other[] = {18, 1, 0, 2, 0, 0, 0, 64, 1, 2, 3, 4, 0, 1, 0, 0, 0, 1};\n",
         "d.c:77: a second device descriptor (the first is at line 18)"},
        {"a device descriptor that declares two configurations", "n.hex",
         replaced(xxd, "0301 0902", "0302 0902"), "n.hex:2: byte 17: device descriptor declares 2 configurations"},
        {"words of hexdump without -C", "words.txt",
         "0000000 0112 0200 02ef 4001 1209 c0de 0100 0201\n0000020 0103 0209 0062 0103 8000 0832 000b 0202\n",
         "words.txt:1: 16-bit words, as hexdump prints without -C and od -x"},
        {"od without -v", "star.od", " 12 01 00 02 ef 02 01 40 09 12 de c0 00 01 01 02\n*\n",
         "star.od:2: \"*\" stands for repeated lines that od -An left out"},
        {"an xxd dump with a line missing", "gap.xxd", lines(xxd, 2, 1),
         "gap.xxd:2: the line starts at offset 32 where 16 was expected"},
        {"text in the middle of a dump", "text.xxd", replaced(xxd, "00000030: ", "hello there "),
         "text.xxd:4: not a line of xxd output"},
        {"a dump of a configuration alone", "cfg.hex", "09 02 09 00 00 01 00 80 32\n",
         "cfg.hex:1: the dump does not start with a device descriptor (12 01, the first bytes of the "
         "sysfs descriptors file) but with 09 02"},
    };
    ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.Write(c.name, c.content);
        const ProgramRun run = Tool({"--device", path});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        // Matching from the start shows that the refusal is the first thing printed. The end stays
        // open, as a message may go on with advice.
        EXPECT_THAT(run.err, StartsWith("compositebus-sim: " + folder.path + "/" + c.message));
    }
    // The dump itself is valid here; the option is what gets refused, since a dump holds one
    // device and leaves nothing to pick from.
    const ProgramRun picked = Tool({"--device", FixtureIn("bytes", "gadget.xxd"), "--pick", "1"});
    EXPECT_EQ(picked.status, 2);
    EXPECT_THAT(picked.err, HasSubstr("gadget.xxd: --pick applies to lsusb text and captures"));
}

TEST(InputFormats, TextOfNoKnownFormatNamesTheFormatsRead)
{
    ScratchFolder folder;
    // Plain prose fits none of the readers, so the message has to cover both the lsusb text and
    // the byte formats, which the two checks below look for separately.
    const ProgramRun run = Tool({"--device", folder.Write("notes.txt", "my device has three ports\n")});
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("notes.txt: no device in this text"));
    EXPECT_THAT(run.err, HasSubstr("nor is it a hex dump or C arrays of descriptor bytes (--help lists "
                                   "the formats read)"));
}

}  // namespace
}  // namespace cbsim::test

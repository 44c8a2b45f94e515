// A sysfs device folder: its descriptors, the texts of its attribute files
// mapped to their string indexes, and the folders that are not one device.
#include "tool_fixtures.h"

#include <gmock/gmock.h>

namespace cbsim::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks one folder at two levels, first through ImportDevice and then through the whole tool, and
// last with a strings file added. WriteGadgetSysfsFolder gives interface 1 no interface file, so
// index 4, which only the association names, is the one index left without a text.
TEST(SysfsFolder, TakesTheDescriptorsAndEachTextAtItsIndex)
{
    ScratchFolder folder;
    const std::string device = WriteGadgetSysfsFolder(folder);
    ImportResult result = ImportDevice(device, {});
    ASSERT_TRUE(result.device) << result.error;
    EXPECT_EQ(result.device->sysfs, ReadBytes(FixtureIn("bytes", "gadget.descriptors")));
    EXPECT_EQ(result.device->source, device);
    EXPECT_TRUE(result.device->languageList);
    // manufacturer, product, serial, and the interfaces 0 and 2 (interface
    // 1 names no string); the association's string is not in sysfs.
    EXPECT_EQ(result.device->strings, (std::map<uint8_t, std::string>{
                                          {1, "pid.codes Test"}, {2, "Gadget Serial"}, {3, "0001"},
                                          {5, "CDC ACM Control"}, {6, "Debug Port"}}));
    EXPECT_EQ(result.device->unknownStrings, std::vector<uint8_t>{4});
    EXPECT_EQ(result.device->unknownReason, "not in the sysfs folder");

    // The missing string does not fail the run: the status stays 0, the text output marks string 4
    // as unknown where it is used, and the explanation goes to stderr.
    const ToolRun run = RunToolOn({"--device", device});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, StartsWith("Device 1209:c0de from " + device + "\n"));
    EXPECT_THAT(run.out, HasSubstr("  association: interfaces 0-1, class 02/02/01  [string 4 unknown (not in the "
                                   "sysfs folder)]\n"));
    EXPECT_THAT(run.err, HasSubstr("sysfs shows only the strings of the device, the active configuration and "
                                   "the current interface settings"));

    // --strings fills what the folder lacks.
    ImportOptions options;
    // Index 4 was the only unknown one, so this single line must empty unknownStrings on the
    // second import.
    options.stringsPath = folder.Write("strings.txt", "4: CDC Serial\n");
    result = ImportDevice(device, options);
    ASSERT_TRUE(result.device) << result.error;
    EXPECT_EQ(result.device->strings.at(4), "CDC Serial");
    EXPECT_TRUE(result.device->unknownStrings.empty());
}

// Edits the gadget's descriptor bytes in memory and writes a folder around them by hand, so that
// only the two texts under test have files.
TEST(SysfsFolder, TheActiveConfigurationsTextAndAnAlternateSettingsTextGoToTheirIndexes)
{
    // A device whose interface 1 is in its alternate setting 1, which names
    // string 7, and whose configuration names string 8.
    Bytes sysfs = ReadBytes(FixtureIn("bytes", "gadget.descriptors"));
    // The configuration descriptor follows the 18-byte device descriptor, and its byte 6 is the
    // configuration's string index.
    sysfs[18 + 6] = 8;
    const Bytes alternate = {9, 4, 1, 1, 0, 0x0A, 0, 0, 7};
    // The sum skips the device descriptor, the configuration's head and all descriptors through
    // interface 1's setting 0 with its two endpoints: 18 + 75 = 93. The new setting so lands
    // before interface 2, whose 9 + 7 + 7 = 23 bytes complete the old total of 98.
    sysfs.insert(sysfs.begin() + 18 + 9 + 8 + 9 + 5 + 5 + 4 + 5 + 7 + 9 + 7 + 7, alternate.begin(), alternate.end());
    // The total length must grow by the 9 bytes inserted. 107 fits in the low byte, so the high
    // byte can stay as it is.
    sysfs[18 + 2] = uint8_t(98 + 9);
    ScratchFolder folder;
    const std::string device = folder.Folder("3-1.4");
    folder.Write("3-1.4/descriptors", sysfs);
    folder.Write("3-1.4/bConfigurationValue", "1\n");
    folder.Write("3-1.4/configuration", "Serial and debug\n");
    folder.Folder("3-1.4/3-1.4:1.1");
    // The number is padded with a space, as the kernel prints it, so reading it must allow for
    // leading blanks.
    folder.Write("3-1.4/3-1.4:1.1/bAlternateSetting", " 1\n");
    folder.Write("3-1.4/3-1.4:1.1/interface", "Data, streaming\n");
    // An interface folder of a setting the descriptors do not have.
    folder.Folder("3-1.4/3-1.4:1.9");
    folder.Write("3-1.4/3-1.4:1.9/interface", "Ghost\n");
    ImportResult result = ImportDevice(device, {});
    ASSERT_TRUE(result.device) << result.error;
    EXPECT_EQ(result.device->strings,
              (std::map<uint8_t, std::string>{{7, "Data, streaming"}, {8, "Serial and debug"}}));
    // Strings 1 to 3 have no manufacturer, product or serial file here, 4 belongs to the
    // association, and interfaces 0 and 2, which name 5 and 6, have no folder.
    EXPECT_EQ(result.device->unknownStrings, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_THAT(result.device->notes, ::testing::Contains(HasSubstr("3-1.4:1.9: no such interface")));
}

// Each wrong path must end with status 2, nothing on stdout and a message that fits the kind of
// folder.
TEST(SysfsFolder, AFolderThatIsNoDeviceSaysWhatToPassInstead)
{
    ScratchFolder folder;
    const std::string devices = folder.Folder("devices");
    WriteGadgetSysfsFolder(folder, "devices/1-2");
    folder.Folder("devices/usb1");
    const std::string interface = devices + "/1-2/1-2:1.0";
    const std::string empty = folder.Folder("empty");
    const std::string broken = folder.Folder("broken");
    // A device descriptor's first 4 bytes: the length byte promises 18, so the import must fail on
    // the size.
    folder.Write("broken/descriptors", Bytes{18, 1, 0, 2});
    struct Case {
        const char* what;
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"the folder of all devices", devices,
         devices + ": is a directory, not a file, but a folder of several USB devices (1-2, usb1): pass one of "
                   "them, such as " + devices + "/1-2"},
        {"an interface's folder", interface,
         interface + ": is a directory, not a file, but the folder of one interface of a device (it holds "
                     "bInterfaceNumber): pass the device's folder, 1-2, instead"},
        {"a folder without descriptors", empty,
         empty + ": is a directory, not a file, and no USB device's sysfs folder: it holds no descriptors file"},
        {"bad descriptors", broken,
         broken + "/descriptors: byte 0: the data holds 4 bytes; a device descriptor needs 18"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun run = RunToolOn({"--device", c.path});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, StartsWith("compositebus-sim: " + c.message));
    }
    // The folder itself is a good device, so the refusal comes from --pick alone.
    const ToolRun picked = RunToolOn({"--device", devices + "/1-2", "--pick", "1"});
    EXPECT_EQ(picked.status, 2);
    EXPECT_THAT(picked.err, HasSubstr("--pick applies to lsusb text and captures; this folder is one device"));
}

}  // namespace
}  // namespace cbsim::test

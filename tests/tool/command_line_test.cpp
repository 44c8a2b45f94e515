// The command line of compositebus-sim, and the scenario check that runs
// before anything else.
#include "command_line.h"
#include "tool.h"
#include "tool_test_support.h"

#include "../image/test_image.h"
#include "simkernel/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace cbsim::test {
namespace {

using ::testing::HasSubstr;

// Options are given both as two arguments and as one joined by an equals sign, and both forms must
// parse alike. Several --reg options in one command line fill separate slots of the registry
// array.
TEST(CommandLine, ParsesEveryOption)
{
    const CommandLine parsed = ParseCommandLine(
        {"--device", "dev.txt", "--pick=0fce:d089", "--hub", "bus", "--reg", "HighPowerCfg=1",
         "--reg=lowpowercfg=0x10", "--reg", "ConfigInPnpId=1", "--reg", "UsbConfiguration=4294967295",
         "--reg", "HighPowerCfg=2", "--instance-id", "5&1a2b3c&0&2", "--description", "My phone",
         "--location", "Port_#0002.Hub_#0001", "--format", "json", "--trace", "--scenario",
         "configure,traffic,stop,start,sleep,wake,surprise-remove"});
    // This must hold before the options are looked at, since a failed parse would make the checks
    // below report misleading differences. An empty error string is how the parser reports
    // success.
    ASSERT_EQ(parsed.error, "");
    const Options& o = parsed.options;
    EXPECT_EQ(o.devicePath, "dev.txt");
    EXPECT_EQ(o.pick, "0fce:d089");
    EXPECT_EQ(o.hub, HubPower::Bus);
    EXPECT_EQ(o.registry[0], 2u);  // the last of a repeated name wins
    // The slots follow the order HighPowerCfg, LowPowerCfg, ConfigInPnpId, UsbConfiguration. This
    // one was given as lowpowercfg, so names match without regard to case, and 0x10 is read as
    // hex, giving 16.
    EXPECT_EQ(o.registry[1], 0x10u);
    EXPECT_EQ(o.registry[2], 1u);
    // 4294967295 is the largest 32-bit value and must be accepted; the refusal test further down
    // covers the next number up, 0x100000000.
    EXPECT_EQ(o.registry[3], 0xFFFFFFFFu);
    EXPECT_EQ(o.instanceId, "5&1a2b3c&0&2");
    EXPECT_EQ(o.description, "My phone");
    EXPECT_EQ(o.location, "Port_#0002.Hub_#0001");
    EXPECT_EQ(o.format, OutputFormat::Json);
    EXPECT_TRUE(o.trace);
    // The list must keep the order given on the command line, because the steps depend on what
    // came before them.
    EXPECT_EQ(o.scenario, (std::vector<ScenarioStep>{ScenarioStep::Configure, ScenarioStep::Traffic,
                                                     ScenarioStep::Stop, ScenarioStep::Start,
                                                     ScenarioStep::Sleep, ScenarioStep::Wake,
                                                     ScenarioStep::SurpriseRemove}));
}

TEST(CommandLine, StressModesAndTheirSeed)
{
    // The seed goes with a stress mode here, since --stress-seed alone is refused. Turning the
    // parsed modes back into names checks that both were recorded and nothing else was.
    const CommandLine parsed = ParseCommandLine({"--verifier-stress", "deadlock,enhanced", "--stress-seed=42"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(sim::StressModeNames(parsed.options.stress), "deadlock,enhanced");
    EXPECT_EQ(parsed.options.stress.seed, 42u);
    // Without the option no stress mode is on.
    EXPECT_FALSE(ParseCommandLine({}).options.stress.Any());
}

TEST(CommandLine, DefaultsWithoutOptions)
{
    const CommandLine parsed = ParseCommandLine({});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.devicePath, "");
    EXPECT_EQ(parsed.options.hub, HubPower::Self);
    EXPECT_EQ(parsed.options.format, OutputFormat::Text);
    EXPECT_FALSE(parsed.options.trace);
    EXPECT_TRUE(parsed.options.scenario.empty());
    // A value that no --reg named must test as false, so the caller can see that nothing was set.
    for (const auto& value : parsed.options.registry) {
        EXPECT_FALSE(value);
    }
    // The three are joined so that any one of them being set fails the check.
    EXPECT_FALSE(parsed.options.instanceId || parsed.options.description || parsed.options.location);
}

TEST(CommandLine, RefusesBadOptionsWithAMessage)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    // Each message is matched as a prefix, so a case may leave out a long tail such as the list of
    // valid steps. The cases sit at the edges: 0x100000000 is one more than 32 bits hold, 0x has
    // no digits, and 12ab starts as a number but does not end as one. In "configure,,stop" the
    // empty item counts as step 2, because steps are numbered from 1.
    const Case cases[] = {
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"device.txt"}, "unexpected argument \"device.txt\" (a device file is given with --device)"},
        {{"--device"}, "--device needs a value"},
        {{"--device="}, "--device needs a file name"},
        {{"--trace=yes"}, "--trace takes no value"},
        {{"--hub", "battery"}, "--hub battery: expected self or bus"},
        {{"--format", "xml"}, "--format xml: expected text, json or dot"},
        {{"--reg", "HighPowerCfg"}, "--reg HighPowerCfg: expected NAME=VALUE"},
        {{"--reg", "Colour=1"},
         "--reg Colour=1: \"Colour\" is not one of the driver's values (HighPowerCfg, LowPowerCfg, "
         "ConfigInPnpId, UsbConfiguration)"},
        {{"--reg", "LowPowerCfg=0x100000000"},
         "--reg LowPowerCfg=0x100000000: the value must be a 32-bit number, decimal or 0x hex"},
        {{"--reg", "LowPowerCfg=-1"}, "--reg LowPowerCfg=-1: the value must be a 32-bit number, decimal or 0x hex"},
        {{"--reg", "LowPowerCfg=0x"}, "--reg LowPowerCfg=0x: the value must be a 32-bit number, decimal or 0x hex"},
        {{"--reg", "LowPowerCfg=12ab"}, "--reg LowPowerCfg=12ab: the value must be a 32-bit number, decimal or 0x hex"},
        {{"--device", "d", "--pick", "0"}, "--pick 0: expected a device number from 1"},
        {{"--device", "d", "--pick", "0fce-d089"}, "--pick 0fce-d089: expected a device number from 1"},
        {{"--pick", "1"}, "--pick goes with --device"},
        {{"--strings", "s.txt"}, "--strings goes with --device"},
        {{"--instance-id", "a\\b"}, "--instance-id \"a\\b\": an instance ID is not empty"},
        {{"--instance-id", ""}, "--instance-id \"\": an instance ID is not empty"},
        {{"--scenario", "configure,,stop"},
         "--scenario: step 2 \"\" is not a step; the steps are configure, traffic, stop, start, "
         "surprise-remove, remove, sleep, wake"},
        {{"--scenario", "Stop"}, "--scenario: step 1 \"Stop\" is not a step"},
        {{"--trace-format", "xml"}, "--trace-format xml: expected text or json"},
        {{"--inf="}, "--inf needs a file name"},
        {{"--windows-version", "7"}, "--windows-version 7: expected MAJOR.MINOR"},
        {{"--windows-version", "6.0"}, "--windows-version 6.0: the driver runs on Windows 6.1 (Windows 7) and later"},
        {{"--version=1"}, "--version takes no value"},
        {{"--verifier-stress", "pending,slow"}, "--verifier-stress pending,slow: unknown stress mode \"slow\""},
        {{"--verifier-stress"}, "--verifier-stress needs a value"},
        {{"--verifier-stress", "lowres", "--stress-seed", "12x"}, "--stress-seed 12x: expected a decimal number"},
        {{"--verifier-stress", "lowres", "--stress-seed", "-3"}, "--stress-seed -3: expected a decimal number"},
        {{"--stress-seed", "3"}, "--stress-seed goes with --verifier-stress"},
    };
    for (const Case& c : cases) {
        // The arguments are joined only to label a failure with the command line that caused it.
        std::string joined;
        for (const std::string& each : c.arguments) {
            joined += " " + each;
        }
        SCOPED_TRACE(joined);
        EXPECT_THAT(ParseCommandLine(c.arguments).error, ::testing::StartsWith(c.message));
    }
}

// The checker follows the device through the list as running, stopped, asleep or gone. From
// stopped, only start or one of the two removals may follow; from asleep, only wake; from gone,
// nothing.
TEST(CommandLine, ScenarioStepsThatMakeNoSenseWhereTheyStandAreRefused)
{
    struct Case {
        const char* list;
        const char* message;  // empty: accepted
    };
    // In "stop,start,start" the first start uses up the stop, so the second, step 3, has no stop
    // before it. In the same way "sleep,wake,wake" fails at step 3. Removal is accepted from
    // stopped but not from asleep, so "stop,remove" passes and "sleep,remove" fails at step 2.
    const Case cases[] = {
        {"configure,traffic", ""},
        {"stop,start,configure,traffic", ""},
        {"sleep,wake,sleep,wake,remove", ""},
        {"stop,remove", ""},
        {"stop,surprise-remove", ""},
        {"traffic,surprise-remove", ""},
        {"wake", "--scenario: step 1 \"wake\": wake without a preceding sleep"},
        {"sleep,wake,wake", "--scenario: step 3 \"wake\": wake without a preceding sleep"},
        {"start", "--scenario: step 1 \"start\": start without a preceding stop"},
        {"stop,start,start", "--scenario: step 3 \"start\": start without a preceding stop"},
        {"remove,configure", "--scenario: step 2 \"configure\": nothing can follow \"remove\", the device is gone"},
        {"surprise-remove,remove",
         "--scenario: step 2 \"remove\": nothing can follow \"surprise-remove\", the device is gone"},
        {"remove,start", "--scenario: step 2 \"start\": nothing can follow \"remove\", the device is gone"},
        {"stop,traffic", "--scenario: step 2 \"traffic\": the device is stopped; \"start\" must come first"},
        {"stop,stop", "--scenario: step 2 \"stop\": the device is stopped; \"start\" must come first"},
        {"stop,sleep", "--scenario: step 2 \"sleep\": the device is stopped; \"start\" must come first"},
        {"sleep,configure", "--scenario: step 2 \"configure\": the device is asleep; \"wake\" must come first"},
        {"sleep,sleep", "--scenario: step 2 \"sleep\": the device is asleep; \"wake\" must come first"},
        {"sleep,remove", "--scenario: step 2 \"remove\": the device is asleep; \"wake\" must come first"},
        {"sleep,stop", "--scenario: step 2 \"stop\": the device is asleep; \"wake\" must come first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const CommandLine parsed = ParseCommandLine({"--scenario", c.list});
        // The whole message is compared here, not just its start, so a step number or state that
        // is wrong anywhere in it fails.
        EXPECT_EQ(parsed.error, c.message);
        // An accepted list must also leave steps behind; an empty error alone would not show that
        // the list was stored.
        if (*c.message == '\0') {
            EXPECT_FALSE(parsed.options.scenario.empty());
        }
    }
}

TEST(CommandLine, ProgramExitsWith2BeforeRunningAnythingOnABadCommandLine)
{
    std::ostringstream out, err;
    // Both steps are valid names, so it is their order that is refused. Nothing may reach standard
    // output, which keeps a script from taking an error for a report, and the message carries the
    // program name and a pointer to --help.
    EXPECT_EQ(RunTool({"--scenario", "sleep,remove"}, out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "compositebus-sim: --scenario: step 2 \"remove\": the device is asleep; "
                         "\"wake\" must come first\nTry compositebus-sim --help.\n");
}

TEST(CommandLine, HelpDocumentsTheStringsFormatsAndExitsZero)
{
    std::ostringstream out, err;
    // The test creates no such device file. Exit 0 with nothing on the error stream shows that
    // --help is answered without opening it, even when it comes after other options.
    EXPECT_EQ(RunTool({"--device", "never-read.txt", "--help"}, out, err), 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_THAT(out.str(), HasSubstr("index: text"));
    EXPECT_THAT(out.str(), HasSubstr("{\"1\": \"Manufacturer\", \"2\": \"Product\"}"));
    // Searching for each name separately leaves the layout and wording of the help free to change.
    for (const char* option : {"--device", "--strings", "--pick", "--hub", "--reg", "--instance-id",
                               "--description", "--location", "--format", "--trace", "--scenario",
                               "--image", "--advisories"}) {
        EXPECT_THAT(out.str(), HasSubstr(option));
    }
}

// --image runs a driver image, which only the 32-bit build can load: the
// 64-bit build refuses the option itself, saying where it works.
TEST(CommandLine, ImageIsTakenByThe32BitBuildOnly)
{
    const CommandLine parsed = ParseCommandLine({"--image", "build/windows/windows/compositebus.sys"});
    // The build is asked at run time, so the same test covers both: one branch expects the path to
    // be stored as given, the other expects the option itself to be refused.
    if (sim::CanLoadDriverImages()) {
        ASSERT_EQ(parsed.error, "");
        EXPECT_EQ(parsed.options.image, "build/windows/windows/compositebus.sys");
        EXPECT_EQ(ParseCommandLine({"--image="}).error, "--image needs a file name");
        EXPECT_EQ(ParseCommandLine({"--image"}).error, "--image needs a value");
    } else {
        EXPECT_EQ(parsed.error, "--image needs the 32-bit build of compositebus-sim (cmake --preset m32): "
                                "only there can the simulated kernel run a driver image");
    }
    // An empty path means that no image was asked for, and this must hold in both builds.
    EXPECT_EQ(ParseCommandLine({}).options.image, "") << "the linked driver by default";
}

// An image the loader would refuse is bad input: exit 2 with the loader's
// message, before the device is read or anything runs.
TEST(CommandLine, AnImageTheLoaderRefusesExits2BeforeAnythingRuns)
{
    if (!sim::CanLoadDriverImages()) {
        // Here the option would be refused while parsing, so the loader's messages could not be
        // reached.
        GTEST_SKIP() << "--image is refused by this build (see ImageIsTakenByThe32BitBuildOnly)";
    }
    ScratchFolder folder;
    imagetest::Options needy;
    // The image is otherwise the test builder's default. This one added import is what makes the
    // loader refuse it.
    needy.modules[0].routines.push_back("NoSuchRoutine");
    // Paths and messages are built at run time because the scratch folder's path is part of both.
    // The second message stops after the colon, so the loader's reason for refusing a text file is
    // not fixed here.
    const struct {
        const char* what;
        std::string path;
        std::string message;
    } cases[] = {
        {"no such file", folder.path + "/missing.sys",
         folder.path + "/missing.sys: cannot be read: No such file or directory"},
        {"not an image", folder.Write("text.sys", std::string("not a driver image")),
         folder.path + "/text.sys: "},
        {"an import the kernel lacks", folder.Write("needy.sys", imagetest::BuildImage(needy)),
         folder.path + "/needy.sys imports what the simulated kernel does not provide: ntoskrnl.exe!NoSuchRoutine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ostringstream out, err;
        EXPECT_EQ(RunTool({"--image", c.path, "--device", folder.path + "/never-read.txt"}, out, err), 2);
        EXPECT_EQ(out.str(), "");
        EXPECT_THAT(err.str(), ::testing::StartsWith("compositebus-sim: " + c.message));
        // The device file does not exist either. If it were opened first, its name would turn up
        // in the error, so its absence shows that the image is checked before the device.
        EXPECT_THAT(err.str(), Not(HasSubstr("never-read")));
    }
}

}  // namespace
}  // namespace cbsim::test

namespace cbsim::test {
namespace {

TEST(CommandLine, CaptureAndApproximateOptions)
{
    // The capture's bus and address are given in decimal and in hex: 0x7f is 127, the highest
    // address a USB device can have. The picked device is stored as the text given, leading zeros
    // included.
    const CommandLine parsed = ParseCommandLine({"--device", "d.txt", "--approximate", "--pcap", "out.pcap",
                                                 "--pcap-bus=3", "--pcap-address", "0x7f", "--pick", "001:005"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_TRUE(parsed.options.approximate);
    EXPECT_EQ(parsed.options.pcapPath, "out.pcap");
    EXPECT_EQ(parsed.options.pcapBus, 3);
    EXPECT_EQ(parsed.options.pcapAddress, 127);
    EXPECT_EQ(parsed.options.pick, "001:005");
    // With --pcap alone, bus and address both fall back to 1, and approximation stays off unless
    // asked for.
    const CommandLine defaults = ParseCommandLine({"--pcap", "out.pcap"});
    ASSERT_EQ(defaults.error, "");
    EXPECT_FALSE(defaults.options.approximate);
    EXPECT_EQ(defaults.options.pcapBus, 1);
    EXPECT_EQ(defaults.options.pcapAddress, 1);

    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    // The range cases lie just outside the limits: bus 0 is below 1, and address 128 is above 127.
    // A lone dash is refused as a capture path because the report already uses standard output.
    // The last two cases show that a bus and device pair takes exactly one colon and that 1234 is
    // too long for a bus number.
    const Case cases[] = {
        {{"--pcap"}, "--pcap needs a value"},
        {{"--pcap="}, "--pcap needs a file name"},
        {{"--pcap", "-"}, "--pcap -: standard output carries the report"},
        {{"--pcap", "x", "--pcap-bus", "0"}, "--pcap-bus 0: expected a number from 1 to 65535"},
        {{"--pcap", "x", "--pcap-address", "128"}, "--pcap-address 128: expected a number from 1 to 127"},
        {{"--pcap", "x", "--pcap-address", "one"}, "--pcap-address one: expected a number from 1 to 127"},
        {{"--pcap-address", "5"}, "--pcap-bus and --pcap-address go with --pcap"},
        {{"--approximate=yes"}, "--approximate takes no value"},
        {{"--device", "d", "--pick", "1:2:3"}, "--pick 1:2:3: expected a device number from 1"},
        {{"--device", "d", "--pick", "1234:5"}, "--pick 1234:5: expected a device number from 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT(ParseCommandLine(c.arguments).error, ::testing::StartsWith(c.message));
    }
}

TEST(CommandLine, HelpNamesEveryInputAndTheCaptureOptions)
{
    std::ostringstream out, err;
    EXPECT_EQ(RunTool({"--help"}, out, err), 0);
    // Each input format and capture option is looked for by the words a user would search for, so
    // dropping one from the help fails under its own name.
    for (const char* text : {"sysfs device folder", "pcapng", "USBPcap", "usbmon", "xxd", "hexdump -C",
                             "od -An -tx1", "C or C++ array initializers", "UTF-16", "usb-devices",
                             "lsusb -t", "FILE - for standard input", "--approximate", "--pcap FILE",
                             "--pcap-bus", "--pcap-address", "BUS:DEVICE"}) {
        EXPECT_THAT(out.str(), HasSubstr(text));
    }
}

TEST(CommandLine, ACaptureThatCannotBeWrittenStopsTheRunWith2)
{
    std::ostringstream out, err;
    // The folder is missing, so the file cannot be created. Empty standard output shows that the
    // run stopped before any report was printed. Unlike a bad option, this error is not followed
    // by the hint to try --help.
    EXPECT_EQ(RunTool({"--pcap", "/nonexistent-folder/x.pcap"}, out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "compositebus-sim: /nonexistent-folder/x.pcap: cannot be written: No such file or "
                         "directory\n");
}

}  // namespace
}  // namespace cbsim::test

namespace cbsim::test {
namespace {

TEST(CommandLine, VersionTraceFormatAndWindowsVersion)
{
    // The version is split at the dot into two numbers. Compared as text, 10.0 would sort before
    // the minimum of 6.1, so it has to be handled as numbers to be accepted.
    const CommandLine json = ParseCommandLine({"--trace-format", "json", "--windows-version", "10.0", "--inf", "a.inf"});
    ASSERT_EQ(json.error, "");
    // Choosing a trace format turns tracing on by itself; --trace is not given here.
    EXPECT_TRUE(json.options.trace);
    EXPECT_EQ(json.options.traceFormat, TraceFormat::Json);
    EXPECT_EQ(json.options.windowsMajor, 10u);
    EXPECT_EQ(json.options.windowsMinor, 0u);
    EXPECT_EQ(json.options.infPath, "a.inf");

    std::ostringstream out, err;
    EXPECT_EQ(RunTool({"--version"}, out, err), ExitSuccess);
    // The expression must match the whole output, so the version line has to stand alone. Its
    // digits are left open, and a new release does not break the test.
    EXPECT_THAT(out.str(), ::testing::MatchesRegex("compositebus-sim [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    EXPECT_EQ(err.str(), "");
    EXPECT_THAT(HelpText(), ::testing::HasSubstr("--trace-format text|json"));
    EXPECT_THAT(HelpText(), ::testing::HasSubstr("--inf FILE"));
    EXPECT_THAT(HelpText(), ::testing::HasSubstr("--version"));
}

}  // namespace
}  // namespace cbsim::test

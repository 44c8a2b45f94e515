// The run on the simulated system: what the driver makes of the sample and of
// every real device that imports, the options that reach the driver, the
// scenario steps, the exit statuses and the three output formats.
#include "json_value.h"
#include "render.h"
#include "run.h"
#include "tool.h"
#include "tool_test_support.h"
#include "trace.h"

#include "simkernel/sim.h"
#include "simusb/composite_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

namespace cbsim::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Result of one run of the program inside the test process. The status starts at -1, which no test
// here expects, so a value that was never set stands out.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Calls the tool's entry function directly with string streams in place of the standard ones, so a
// test can look at output, errors and status separately.
ProgramRun Program(const std::vector<std::string>& arguments)
{
    std::ostringstream out, err;
    ProgramRun run;
    run.status = RunTool(WithImageUnderTest(arguments), out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

struct JsonRun {
    int status = -1;
    Json json;
    std::string err;
};

// The program with --format json; the output must be one valid JSON value.
JsonRun ProgramJson(std::vector<std::string> arguments)
{
    arguments.push_back("--format");
    arguments.push_back("json");
    const ProgramRun run = Program(arguments);
    JsonRun result;
    result.status = run.status;
    result.err = run.err;
    std::string error;
    std::optional<Json> json = JsonReader::Parse(run.out, &error);
    // An EXPECT and not an ASSERT, since a fatal assertion can only be used in a function that
    // returns void. After a failed parse the caller gets a default Json together with the real
    // status and error text.
    EXPECT_TRUE(json) << error << "\n" << run.out;
    if (json) {
        result.json = std::move(*json);
    }
    return result;
}

// Turns pairs of hex digits into bytes, so "04E8" gives 0x04, 0xE8. An odd length is reported as a
// failure and the last single digit is dropped; a pair that does not start with a hex digit makes
// stoul throw.
Bytes FromHex(const std::string& text)
{
    EXPECT_EQ(text.size() % 2, 0u);
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string Hex2(unsigned value)
{
    char text[8];
    // The width of 2 is a minimum that pads with a zero, so 10 gives "0A". Callers pass one
    // descriptor byte, which never needs more than two digits.
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// Converts an import that is expected to be good. If it is not, the failure is recorded and an
// empty set is returned, so the caller carries on.
simusb::DescriptorSet DescriptorsOf(const ImportedDevice& device)
{
    std::string error;
    std::optional<simusb::DescriptorSet> set = ToDescriptorSet(device, &error);
    EXPECT_TRUE(set) << error;
    return set ? *set : simusb::DescriptorSet();
}

// Goes through the real command line parser, so tests that call the simulated run directly use the
// same options and defaults as the program.
Options OptionsOf(const std::vector<std::string>& arguments)
{
    CommandLine parsed = ParseCommandLine(WithImageUnderTest(arguments));
    EXPECT_EQ(parsed.error, "");
    return parsed.options;
}

// The contract's fields, in its order; other fields may follow.
const std::vector<std::string> TopFields = {"device", "hub", "registry", "configurationIndex",
                                            "startStatus", "children", "steps", "verifier", "pool"};
// Every child object must begin with these fields. Others such as functionStart are read by name
// and their place is not fixed.
const std::vector<std::string> ChildFields = {"deviceId", "hardwareIds", "compatibleIds", "instanceId",
                                              "description", "location", "interfaces",
                                              "configDescriptor", "pnpState", "presence"};

// Compares only the leading keys, so new fields can be added at the end of an object without
// touching the tests, but not in front of or between the listed ones.
void ExpectFieldsInOrder(const Json& object, const std::vector<std::string>& fields)
{
    const std::vector<std::string> keys = object.Keys();
    // Keeps begin() + fields.size() inside the vector. Being fatal, it leaves only this helper,
    // and the calling test goes on.
    ASSERT_GE(keys.size(), fields.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + fields.size()), fields);
}

// ---------------------------------------------------------------------------

struct DeviceCase {
    const char* name;
    const char* fixture;  // null: the built-in sample
    const char* vendor;
    const char* product;
    // Each child in the bus device's order: the device ID's last part and the
    // interface numbers of its configuration descriptor.
    std::vector<std::pair<std::string, std::vector<int>>> children;
};

TEST(Run, EveryDeviceIsDividedIntoChildrenInTheDriversOrder)
{
    // The MI_ part is the number of a child's first interface, so the pair of interfaces 6 and 7
    // is MI_06. The order of the rows' children is part of the check: in the sample MI_06 and
    // MI_02 come before MI_00. Interface 8 of the sample belongs to no child, which is the
    // withheld vendor interface.
    const std::vector<DeviceCase> cases = {
        {"sample: the vendor-protocol port and the AT port first, the vendor interface withheld",
         nullptr, "04E8", "6860",
         {{"MI_06", {6, 7}}, {"MI_02", {2, 3}}, {"MI_00", {0, 1}}, {"MI_04", {4, 5}}, {"MI_09", {9}}}},
        {"association after a higher interface comes first", "board-msc-hid-acm-iad-0d28-0204.txt",
         "0D28", "0204", {{"MI_01", {1, 2}}, {"MI_00", {0}}, {"MI_03", {3}}}},
        {"first of three configurations, one vendor interface",
         "ethernet-3cfg-vendor-ncm-ecm-20f4-e02b.txt", "20F4", "E02B", {{"MI_00", {0}}}},
        {"vendor interfaces of other protocols are not withheld",
         "lte-modem-vendor-ifaces-msc-12d1-1506.txt", "12D1", "1506",
         {{"MI_00", {0}}, {"MI_01", {1}}, {"MI_02", {2}}, {"MI_03", {3}}, {"MI_04", {4}},
          {"MI_05", {5}}, {"MI_06", {6}}}},
        {"two associations, then single interfaces", "phone-android-rndis-acm-iad-1004-62c4.txt",
         "1004", "62C4", {{"MI_00", {0, 1}}, {"MI_02", {2, 3}}, {"MI_04", {4}}, {"MI_05", {5}}}},
        {"CDC pairs without associations, single management and networking interfaces",
         "phone-wmc-obex-ecm-0fce-d089.txt", "0FCE", "D089",
         {{"MI_00", {0}}, {"MI_01", {1, 2}}, {"MI_03", {3, 4}}, {"MI_05", {5, 6}}, {"MI_07", {7}},
          {"MI_08", {8}}, {"MI_09", {9}}}},
        {"gap in the interface numbers, the association first", "usb-dac-hid-uac2-gap-0644-8038.txt",
         "0644", "8038", {{"MI_02", {2, 3}}, {"MI_00", {0}}}},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A null fixture means the built-in sample. The program then gets no --device option, and
        // the same sample supplies the bytes to compare with.
        const ImportedDevice imported = c.fixture ? ImportFixture(c.fixture) : SampleDevice();
        // Index 0 is the configuration that runs when the registry values are all zero, as they
        // are in this test.
        const Bytes parent = DescriptorsOf(imported).Configuration(0);
        std::vector<std::string> arguments;
        if (c.fixture) {
            arguments = {"--device", FixturePath(c.fixture)};
        }
        const JsonRun run = ProgramJson(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        const Json& json = run.json;
        ExpectFieldsInOrder(json, TopFields);
        EXPECT_EQ(json["device"]["idVendor"].text, c.vendor);
        EXPECT_EQ(json["device"]["idProduct"].text, c.product);
        EXPECT_EQ(json["hub"].text, "self");
        EXPECT_EQ(json["configurationIndex"].number, 0);
        EXPECT_EQ(json["startStatus"].text, "STATUS_SUCCESS");
        EXPECT_EQ(json["verifier"]["violations"].kind, Json::Kind::Array);
        EXPECT_TRUE(json["verifier"]["violations"].items.empty());
        EXPECT_EQ(json["pool"]["outstandingBytes"].number, 0);
        // Needs no registry option on the command line: the values read back here are the ones
        // present after the start.
        for (const char* name : RegistryValueNames) {
            // Missing values were written back with the default.
            EXPECT_EQ(json["registry"][name].kind, Json::Kind::Number) << name;
            EXPECT_EQ(json["registry"][name].number, 0) << name;
        }

        const Json& children = json["children"];
        // Fatal, because the loop below reads both lists by the same index.
        ASSERT_EQ(children.items.size(), c.children.size());
        for (size_t i = 0; i < c.children.size(); ++i) {
            SCOPED_TRACE("child " + std::to_string(i + 1));
            const Json& child = children[i];
            ExpectFieldsInOrder(child, ChildFields);
            // For the first child of the sample this gives USB\VID_04E8&PID_6860&MI_06. The same
            // text must also be the only hardware ID.
            const std::string deviceId =
                std::string("USB\\VID_") + c.vendor + "&PID_" + c.product + "&" + c.children[i].first;
            EXPECT_EQ(child["deviceId"].text, deviceId);
            EXPECT_EQ(child["hardwareIds"].Strings(), std::vector<std::string>{deviceId});
            std::vector<int> interfaces;
            for (const Json& number : child["interfaces"].items) {
                interfaces.push_back(static_cast<int>(number.number));
            }
            EXPECT_EQ(interfaces, c.children[i].second);

            // The bus configuration's header with the child's length and
            // count, then the function's own bytes as they stand in it.
            const Bytes configuration = FromHex(child["configDescriptor"].text);
            // 18 is the configuration descriptor plus one interface descriptor, 9 bytes each. The
            // checks below read as far as byte 9 + 7 and rely on it.
            ASSERT_GE(configuration.size(), 18u);
            // The length field must have been rewritten for the child. Leaving the parent's value
            // would describe bytes that the child does not hold.
            EXPECT_EQ(configuration[2] | configuration[3] << 8, int(configuration.size()));
            // Counts interfaces and not settings: a child with interface 5 in two alternates still
            // counts that interface once.
            EXPECT_EQ(configuration[4], c.children[i].second.size());
            // Bytes 5 to 8 are the configuration value, its string index, the attributes and the
            // power. They must be the same as in the parent's configuration.
            EXPECT_TRUE(std::equal(parent.begin() + 5, parent.begin() + 9, configuration.begin() + 5));
            EXPECT_EQ(configuration[9 + 1], 4) << "the body starts with the first interface";
            // Interfaces keep the numbers they have on the device and are not renumbered from 0
            // for the child.
            EXPECT_EQ(configuration[9 + 2], c.children[i].second.front());
            // The part after the header must occur as one unbroken run in the parent, so nothing
            // inside the function may be dropped, changed or reordered.
            EXPECT_TRUE(ContainsBytes(parent, Bytes(configuration.begin() + 9, configuration.end())));

            const std::vector<std::string> compatible = child["compatibleIds"].Strings();
            const std::string cls = "USB\\CLASS_" + Hex2(configuration[9 + 5]);
            const std::string sub = cls + "&SUBCLASS_" + Hex2(configuration[9 + 6]);
            EXPECT_EQ(compatible,
                      (std::vector<std::string>{sub + "&PROT_" + Hex2(configuration[9 + 7]), sub, cls}));
            EXPECT_EQ(child["instanceId"].text, DefaultInstanceId);
            EXPECT_FALSE(child["description"].text.empty());
            EXPECT_EQ(child["pnpState"].text, "Started");
            EXPECT_EQ(child["presence"].text, "Present");
            EXPECT_EQ(child["functionStart"].text, "STATUS_SUCCESS");
        }
    }
}

TEST(Run, TheDumpsLsusbLeftBytesOutOfAreRefusedBeforeAnythingRuns)
{
    for (const char* fixture : {"webcam-uvc-uac-2iad-0458-7067.txt",
                                "audio-interface-vendor-iad-midi-dfu-0763-2081.txt"}) {
        SCOPED_TRACE(fixture);
        const ProgramRun run = Program({"--device", FixturePath(fixture), "--format", "json"});
        // Status 2 marks input that was refused, as opposed to 1 for a start that failed and 3 for
        // findings.
        EXPECT_EQ(run.status, 2);
        // Nothing ran: standard output holds the error object alone.
        std::string error;
        const std::optional<Json> json = JsonReader::Parse(run.out, &error);
        ASSERT_TRUE(json) << error << run.out;
        // The key list is compared whole, so no part of a run report may appear beside the error.
        EXPECT_EQ(json->Keys(), (std::vector<std::string>{"schemaVersion", "error"}));
        EXPECT_EQ((*json)["error"]["exitStatus"].number, 2);
        EXPECT_THAT((*json)["error"]["message"].text, HasSubstr("bytes missing"));
        // The same reason must reach standard error too, for users who do not read the JSON.
        EXPECT_THAT(run.err, HasSubstr("bytes missing"));
        EXPECT_THAT(run.err, HasSubstr("sysfs descriptors file"));
    }
}

TEST(Run, HubPowerAndRegistryValuesChooseTheConfiguration)
{
    struct Case {
        const char* what;
        std::vector<std::string> options;
        // Zero-based position of the configuration, not its bConfigurationValue. In this device
        // index 1 has the value 2.
        unsigned index;
        std::vector<std::string> deviceIds;
        // In the order of RegistryValueNames: HighPowerCfg, LowPowerCfg, ConfigInPnpId,
        // UsbConfiguration.
        std::vector<double> registry;  // as read back after the start
    };
    const std::string id = "USB\\VID_20F4&PID_E02B&";
    // The hub's power decides which of the two index values is used; the other is kept but has no
    // effect. With HighPowerCfg=7 the run uses index 2, the last of three, yet the registry still
    // reads 7. UsbConfiguration only supplies the CF_ part of the ID: 0x1A reads back as 26 while
    // index 0 stays selected.
    const std::vector<Case> cases = {
        {"defaults: the first configuration", {}, 0, {id + "MI_00"}, {0, 0, 0, 0}},
        {"self-powered hub: HighPowerCfg", {"--reg", "HighPowerCfg=1", "--reg", "LowPowerCfg=2"}, 1,
         {id + "MI_00", id + "MI_01"}, {1, 2, 0, 0}},
        {"bus-powered hub: LowPowerCfg",
         {"--hub", "bus", "--reg", "HighPowerCfg=1", "--reg", "LowPowerCfg=2"}, 2,
         {id + "MI_00", id + "MI_01"}, {1, 2, 0, 0}},
        {"an index past the last is the last", {"--reg", "HighPowerCfg=7"}, 2,
         {id + "MI_00", id + "MI_01"}, {7, 0, 0, 0}},
        {"configuration in the device IDs", {"--reg", "ConfigInPnpId=1", "--reg", "UsbConfiguration=0x1A"},
         0, {id + "CF_1A&MI_00"}, {0, 0, 1, 26}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments = {"--device",
                                              FixturePath("ethernet-3cfg-vendor-ncm-ecm-20f4-e02b.txt")};
        // Appended after --device, so every case runs on the same adapter and differs only in its
        // options.
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const JsonRun run = ProgramJson(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.json["configurationIndex"].number, c.index);
        std::vector<std::string> ids;
        for (const Json& child : run.json["children"].items) {
            ids.push_back(child["deviceId"].text);
        }
        EXPECT_EQ(ids, c.deviceIds);
        for (size_t k = 0; k < RegistryValueNames.size(); ++k) {
            EXPECT_EQ(run.json["registry"][RegistryValueNames[k]].number, c.registry[k])
                << RegistryValueNames[k];
        }
    }
}

TEST(Run, ThePdosIdentityReachesTheChildrenAndIsEscapedInJson)
{
    // The adapter has no strings, so the children take the PDO's texts.
    const std::string description = "Adapter \"2.5G\" \\ tab\there";
    const JsonRun run = ProgramJson({"--device", FixturePath("ethernet-3cfg-vendor-ncm-ecm-20f4-e02b.txt"),
                                     "--reg", "HighPowerCfg=1", "--instance-id", "7&ABC&0&3",
                                     "--description", description, "--location", "Port_#0004.Hub_#0001"});
    EXPECT_EQ(run.status, 0) << run.err;
    // HighPowerCfg=1 picks the configuration with two interfaces, so the test sees that both
    // children get the same identity and not just the first.
    ASSERT_EQ(run.json["children"].items.size(), 2u);
    for (const Json& child : run.json["children"].items) {
        EXPECT_EQ(child["instanceId"].text, "7&ABC&0&3");
        EXPECT_EQ(child["description"].text, description);
        EXPECT_EQ(child["location"].text, "Port_#0004.Hub_#0001");
    }
}

// Pins the texts used when no identity option is given. The default configuration of this adapter
// has one child, and the device has no strings that could replace them.
TEST(Run, DefaultIdentityOfThePdo)
{
    const JsonRun run = ProgramJson({"--device", FixturePath("ethernet-3cfg-vendor-ncm-ecm-20f4-e02b.txt")});
    ASSERT_EQ(run.json["children"].items.size(), 1u);
    EXPECT_EQ(run.json["children"][0]["instanceId"].text, "5&1A2B3C4D&0&1");
    EXPECT_EQ(run.json["children"][0]["description"].text, "USB Composite Device");
    EXPECT_EQ(run.json["children"][0]["location"].text, "Port_#0001.Hub_#0002");
}

// ---------------------------------------------------------------------------
// Scenario steps, each with what the device saw.

struct DeviceView {
    size_t selectInterface = 0;
    size_t classRequests = 0;
    size_t bulkIn = 0, bulkOut = 0;
    size_t bulkInBytes = 0;
    uint8_t configurationValue = 0xFF;
    bool waitWakePending = false;
    std::vector<UCHAR> pnpRequests;
};

// Counts how often one PnP minor code reached the device.
size_t CountOf(const std::vector<UCHAR>& requests, UCHAR minor)
{
    return std::count(requests.begin(), requests.end(), minor);
}

struct StepCase {
    const char* scenario;
    std::vector<std::string> statuses;  // one per step
    const char* busState;               // null: the bus device is gone
    std::vector<std::string> childStates;  // "pnpState/presence" of each child
};

TEST(Run, EveryScenarioStepEndsWhereItShould)
{
    const std::vector<std::string> started(5, "Started/Present");
    // A stopped bus device still exists but its children are absent, while a removed one is gone
    // together with its child list. Sleep leaves the PnP state at Started, because power is
    // tracked apart from it.
    const std::vector<StepCase> cases = {
        {"configure", {"STATUS_SUCCESS"}, "Started", started},
        {"traffic", {"STATUS_SUCCESS"}, "Started", started},
        {"stop", {"STATUS_SUCCESS"}, "Stopped", std::vector<std::string>(5, "Stopped/Absent")},
        {"stop,start", {"STATUS_SUCCESS", "STATUS_SUCCESS"}, "Started", started},
        {"remove", {"STATUS_SUCCESS"}, nullptr, {}},
        {"surprise-remove", {"STATUS_SUCCESS"}, nullptr, {}},
        {"sleep", {"STATUS_SUCCESS"}, "Started", started},
        {"sleep,wake", {"STATUS_SUCCESS", "STATUS_SUCCESS"}, "Started", started},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.scenario);
        const JsonRun run = ProgramJson({"--scenario", c.scenario});
        EXPECT_EQ(run.status, 0) << run.err;
        const Json& steps = run.json["steps"];
        // One entry per step, in scenario order. The check is fatal because the loop reads both
        // lists by index.
        ASSERT_EQ(steps.items.size(), c.statuses.size());
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            // The step's name has to be the first key of its object.
            EXPECT_EQ(steps[i].Keys()[0], "step");
            EXPECT_EQ(steps[i]["status"].text, c.statuses[i]);
        }
        if (c.busState) {
            EXPECT_EQ(run.json["busDevice"]["pnpState"].text, c.busState);
        } else {
            // After a removal the field is still present but null, so readers of the JSON need not
            // test for a missing key.
            EXPECT_EQ(run.json["busDevice"].kind, Json::Kind::Null);
        }
        std::vector<std::string> states;
        for (const Json& child : run.json["children"].items) {
            states.push_back(child["pnpState"].text + "/" + child["presence"].text);
        }
        EXPECT_EQ(states, c.childStates);
        EXPECT_TRUE(run.json["verifier"]["violations"].items.empty());
        // Must be zero for each scenario, also for those that leave the bus device in place at the
        // end of the steps.
        EXPECT_EQ(run.json["pool"]["outstandingBytes"].number, 0);
    }
}

// Runs the sample with `scenario`, returning what the device saw by the
// end of the steps.
DeviceView SampleDeviceView(const std::string& scenario, RunReport* report = nullptr,
                            const char* fixture = nullptr)
{
    DeviceView view;
    RunHooks hooks;
    // Writes into the local view by reference, which works because the hook runs inside the call
    // below, while the view is still alive.
    hooks.afterSteps = [&view](simusb::CompositeDevice& device) {
        for (const simusb::UrbRecord& record : device.Records()) {
            // Adds the result of the comparison, 1 or 0, so each matching record counts once.
            // Unlike the bulk counters, these two do not ask whether the request succeeded.
            view.selectInterface += record.function == URB_FUNCTION_SELECT_INTERFACE;
            view.classRequests += record.function == URB_FUNCTION_CLASS_INTERFACE;
            // Only transfers that finished with success count, so a read still pending or
            // cancelled does not pass for moved data.
            if (record.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && record.completed &&
                record.status == STATUS_SUCCESS) {
                // Bit 7 of an endpoint address gives the direction: 0x85 is an IN endpoint, 0x05
                // would be OUT.
                if (record.endpointAddress & 0x80) {
                    ++view.bulkIn;
                    view.bulkInBytes += record.transferred;
                } else {
                    ++view.bulkOut;
                }
            }
        }
        view.configurationValue = device.ConfigurationValue();
        view.waitWakePending = device.WaitWakePending();
        view.pnpRequests = device.PnpRequests();
    };
    std::vector<std::string> arguments;
    if (!scenario.empty()) {
        arguments = {"--scenario", scenario};
    }
    const ImportedDevice device = fixture ? ImportFixture(fixture) : SampleDevice();
    // Calls the simulated run without the program around it, because the hooks and the full report
    // are not reachable from the command line.
    RunReport result = RunOnSimulatedSystem(DescriptorsOf(device), OptionsOf(arguments), {}, hooks);
    // The streamed text is only evaluated when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(result.violations.empty()) << result.violations.front();
    if (report) {
        *report = std::move(result);
    }
    return view;
}

TEST(Run, ConfigureSelectsEveryChildsInterfacesAgain)
{
    // The start itself already selects interfaces. A run without steps gives that base, and the
    // difference is what the configure step alone adds.
    const DeviceView before = SampleDeviceView("");
    const DeviceView after = SampleDeviceView("configure");
    // The five children hold nine interfaces; each selection of a child is
    // one interface selection per interface on the device.
    EXPECT_EQ(after.selectInterface - before.selectInterface, 9u);
    EXPECT_EQ(after.configurationValue, 1);
}

TEST(Run, TrafficSendsAClassRequestPerChildAndMovesDataOnEveryBulkPipe)
{
    RunReport report;
    const DeviceView view = SampleDeviceView("traffic", &report);
    // One request for each of the five children, including the one without a bulk pair.
    EXPECT_EQ(view.classRequests, 5u);
    // Four children have a bulk pair; the OBEX data interface idles in its
    // setting without endpoints.
    EXPECT_EQ(view.bulkIn, 4u);
    EXPECT_EQ(view.bulkOut, 4u);
    // Each of the four reads must return its full 512 bytes.
    EXPECT_EQ(view.bulkInBytes, 4u * 512u);
    ASSERT_EQ(report.steps.size(), 1u);
    // The step's own summary has to agree with what the device counted: 4 reads and 4 writes make
    // 8 transfers.
    EXPECT_EQ(report.steps[0].detail, "5 class requests, 8 bulk transfers");
}

TEST(Run, StopUnconfiguresTheDeviceAndStartConfiguresItAgain)
{
    // A value of 0 means the device is back in its unconfigured state, so the stop must have
    // reached the device and not only the driver.
    EXPECT_EQ(SampleDeviceView("stop").configurationValue, 0);
    const DeviceView restarted = SampleDeviceView("stop,start,traffic");
    EXPECT_EQ(restarted.configurationValue, 1);
    EXPECT_EQ(restarted.bulkIn, 4u) << "the children made by the second start carry traffic";
}

// An orderly removal sends the remove request alone. A surprise removal sends the surprise request
// and later still one remove request, so both counts are 1 in that case.
TEST(Run, RemovalAndSurpriseRemovalReachTheDevicesStack)
{
    const DeviceView removed = SampleDeviceView("remove");
    EXPECT_EQ(CountOf(removed.pnpRequests, IRP_MN_REMOVE_DEVICE), 1u);
    EXPECT_EQ(CountOf(removed.pnpRequests, IRP_MN_SURPRISE_REMOVAL), 0u);
    const DeviceView pulled = SampleDeviceView("surprise-remove");
    EXPECT_EQ(CountOf(pulled.pnpRequests, IRP_MN_SURPRISE_REMOVAL), 1u);
    EXPECT_EQ(CountOf(pulled.pnpRequests, IRP_MN_REMOVE_DEVICE), 1u);
}

TEST(Run, SleepArmsWakeOnTheDeviceAndWakeCompletesTheChildrensWaitWake)
{
    RunReport report;
    // The view is taken at the end of the steps, while the system is still asleep, which is why
    // the wait-wake is seen pending.
    const DeviceView asleep = SampleDeviceView("sleep", &report);
    EXPECT_TRUE(asleep.waitWakePending);
    EXPECT_EQ(report.snapshot.devicePowerState, "D2");
    ASSERT_EQ(report.steps.size(), 1u);
    EXPECT_THAT(report.steps[0].detail, HasSubstr("wait-wake armed on 5 children"));

    // Reuses the report object: the second run replaces the first one's content, so the checks on
    // the sleep run have to stand above this line.
    const DeviceView woken = SampleDeviceView("sleep,wake", &report);
    EXPECT_FALSE(woken.waitWakePending);
    EXPECT_EQ(report.snapshot.devicePowerState, "D0");
    ASSERT_EQ(report.steps.size(), 2u);
    EXPECT_EQ(report.steps[1].status, STATUS_SUCCESS);
    // All five waits armed before the sleep must be completed by the one signal from the device.
    EXPECT_EQ(report.steps[1].detail, "S0; the device signalled wake, 5 children woken");
}

TEST(Run, ADeviceWithoutRemoteWakeupSleepsWithoutHoldingWaitWake)
{
    RunReport report;
    // Takes the board dump in place of the sample. Both steps must succeed, because a device that
    // cannot wake the system is no error.
    const DeviceView view = SampleDeviceView("sleep,wake", &report, "board-msc-hid-acm-iad-0d28-0204.txt");
    EXPECT_FALSE(view.waitWakePending);
    ASSERT_EQ(report.steps.size(), 2u);
    EXPECT_EQ(report.steps[0].status, STATUS_SUCCESS);
    EXPECT_THAT(report.steps[0].detail, HasSubstr("holds no wait-wake"));
    // The system returns to S0 by itself, and with no wait-wake held there is no child to wake.
    EXPECT_EQ(report.steps[1].detail, "S0; no wake signal from the device, 0 children woken");
}

// ---------------------------------------------------------------------------
// Exit statuses.

// A one-interface device whose configuration has `padding` bytes of class
// descriptors after the interface, or no interface at all when `interfaces`
// is 0.
Bytes SysfsDevice(size_t padding, bool withInterface)
{
    // A device descriptor with vendor 0x00AB, product 0x00CD and, in its last byte, one
    // configuration.
    Bytes bytes = {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0xAB, 0x00, 0xCD, 0x00, 0x00, 0x01, 0, 0, 0, 1};
    Bytes body;
    if (withInterface) {
        body = {9, 4, 0, 0, 0, 0xFF, 0x00, 0x00, 0};
    }
    // A descriptor's length is a single byte, so the filler is cut into pieces of at most 255. A
    // padding of 4200 gives sixteen pieces of 255 and one of 120.
    while (padding > 0) {
        const size_t size = std::min<size_t>(padding, 255);
        Bytes descriptor(size, 0);
        descriptor[0] = static_cast<uint8_t>(size);
        descriptor[1] = 0x24;
        body.insert(body.end(), descriptor.begin(), descriptor.end());
        padding -= size;
    }
    // Counts the configuration descriptor itself. With an interface and 4200 bytes of filler it is
    // 9 + 9 + 4200 = 4218, or 0x107A, stored as 0x7A, 0x10. The field has two bytes, so the total
    // must stay below 65536.
    const size_t total = 9 + body.size();
    Bytes configuration = {9, 2, uint8_t(total), uint8_t(total >> 8), uint8_t(withInterface ? 1 : 0),
                           1, 0, 0x80, 50};
    configuration.insert(configuration.end(), body.begin(), body.end());
    bytes.insert(bytes.end(), configuration.begin(), configuration.end());
    return bytes;
}

TEST(Run, AStartThatFailsNamesItsStatusAndExitsOne)
{
    struct Case {
        const char* what;
        Bytes device;
        const char* status;
    };
    // The first configuration is well formed but its 4218 bytes are over the limit named in the
    // case. The second has a consistent length of 9 and an interface count of 0, so it can be read
    // but not selected.
    const std::vector<Case> cases = {
        {"a configuration above 4096 bytes", SysfsDevice(4200, true), "STATUS_UNSUCCESSFUL"},
        {"a configuration without interfaces cannot be selected", SysfsDevice(0, false),
         "STATUS_INVALID_PARAMETER"},
    };
    ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases write the same file name, so the second replaces the first.
        const std::string path = folder.Write("device.bin", c.device);
        const JsonRun run = ProgramJson({"--device", path, "--scenario", "configure"});
        EXPECT_EQ(run.status, 1);
        // Compared whole, so nothing else may be written to standard error when a start fails.
        EXPECT_EQ(run.err, std::string("compositebus-sim: the driver's start failed: ") + c.status + "\n");
        EXPECT_EQ(run.json["startStatus"].text, c.status);
        EXPECT_TRUE(run.json["children"].items.empty());
        EXPECT_TRUE(run.json["steps"].items.empty()) << "no step runs without a started device";
        EXPECT_TRUE(run.json["verifier"]["violations"].items.empty());

        // Runs again in the default text format, which must show the same status and end with the
        // same exit code.
        const ProgramRun text = Program({"--device", path});
        EXPECT_EQ(text.status, 1);
        EXPECT_THAT(text.out, HasSubstr(std::string("  start: ") + c.status));
    }
}

TEST(Run, ADeviceFailingTheSelectionFailsTheStart)
{
    RunHooks hooks;
    // The fault has to be in place before the start, since that is when the driver selects the
    // configuration.
    hooks.beforeStart = [](simusb::CompositeDevice& device) {
        device.SetFault(simusb::RequestKind::SelectConfiguration,
                        simusb::Fault::Fail(STATUS_DEVICE_DATA_ERROR, USBD_STATUS_STALL_PID));
    };
    const RunReport report = RunOnSimulatedSystem(DescriptorsOf(SampleDevice()), OptionsOf({}), {}, hooks);
    // Only failure is asked for and not a certain code, which leaves the driver free in how it
    // translates the device's error.
    EXPECT_FALSE(NT_SUCCESS(report.startStatus));
    // After a failed start no bus device may be left in the snapshot, and cleaning up must not
    // cause findings of its own.
    EXPECT_FALSE(report.snapshot.exists);
    EXPECT_TRUE(report.violations.empty());
    EXPECT_EQ(ExitStatusOf(report), ExitStartFailed);
}

TEST(Run, AFindingOrOutstandingPoolExitsThreeAndWinsOverAFailedStart)
{
    struct Case {
        const char* what;
        bool failStart;
        bool report;
        bool leak;
        int status;
    };
    // Each row switches one condition on, and the last combines two to show which exit status
    // wins: findings over a failed start.
    const std::vector<Case> cases = {
        {"clean run", false, false, false, ExitSuccess},
        {"failed start", true, false, false, ExitStartFailed},
        {"a finding", false, true, false, ExitFindings},
        {"outstanding pool", false, false, true, ExitFindings},
        {"a finding and a failed start", true, true, false, ExitFindings},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunHooks hooks;
        hooks.beforeStart = [&c](simusb::CompositeDevice& device) {
            if (c.failStart) {
                // Always keeps the fault active for every descriptor request, so a repeated
                // request cannot get through.
                device.SetFault(simusb::RequestKind::Descriptor,
                                simusb::Fault::Fail(STATUS_UNSUCCESSFUL).Always());
            }
        };
        // Declared outside the hook so that the pointer can still be checked after the run.
        void* leaked = nullptr;
        hooks.afterSteps = [&](simusb::CompositeDevice& device) {
            // This hook also runs when the start has failed. The last row depends on it, as its
            // finding is raised here.
            if (c.report) {
                sim::Report(sim::rule::BadParameter, device.Pdo(), "raised by the test");
            }
            if (c.leak) {
                // Allocated and deliberately not freed, so exactly these 100 bytes must be
                // outstanding at the end.
                leaked = ExAllocatePoolWithTag(NonPagedPool, 100, sim::MakeTag("Tst1"));
            }
        };
        const RunReport report = RunOnSimulatedSystem(DescriptorsOf(SampleDevice()), OptionsOf({}), {}, hooks);
        EXPECT_EQ(ExitStatusOf(report), c.status);
        // Neither a finding nor a leak may change the start status; only the injected fault does.
        EXPECT_EQ(NT_SUCCESS(report.startStatus), !c.failStart);
        if (c.report) {
            ASSERT_FALSE(report.violations.empty());
            EXPECT_THAT(report.violations.front(), HasSubstr("bad-parameter: "));
            EXPECT_THAT(report.violations.front(), HasSubstr("raised by the test"));
        }
        std::ostringstream text;
        RenderText(report, text);
        // A leak shows up in three places: in the byte count, in the pool report with its tag, and
        // as a finding of its own. The finding is what leads to the exit status for findings.
        if (c.leak) {
            EXPECT_NE(leaked, nullptr);
            EXPECT_EQ(report.outstandingPoolBytes, 100u);
            EXPECT_THAT(report.poolReport, HasSubstr("100 bytes, tag Tst1"));
            ASSERT_FALSE(report.violations.empty());
            EXPECT_THAT(report.violations.front(), StartsWith("pool-outstanding-at-unload: "));
            EXPECT_THAT(text.str(), HasSubstr("Pool: 100 bytes outstanding after unload\n"));
        } else {
            EXPECT_EQ(report.outstandingPoolBytes, 0u);
            // The count is exact, so a single raised finding must not bring others with it.
            EXPECT_THAT(text.str(), HasSubstr(c.report ? "Verifier: 1 finding\n  bad-parameter: "
                                                       : "Verifier: no findings\n"));
        }
    }
}

// ---------------------------------------------------------------------------
// Output formats and the trace.

TEST(Run, TextShowsTheTreeTheStepsAndTheChecks)
{
    const ProgramRun run = Program({"--scenario", "configure,traffic"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, StartsWith("Device 04e8:6860 from built-in sample\n"));
    // One long literal across several lines, so it fixes the order of the lines and their
    // indentation as well as the texts. The child numbers count from 1.
    EXPECT_THAT(run.out, HasSubstr("  start: STATUS_SUCCESS, configuration index 0\n"
                                   "Bus device: Started, D0, 5 children\n"
                                   "  child 1  USB\\VID_04E8&PID_6860&MI_06  (Started, Present)\n"
                                   "    hardware IDs:   USB\\VID_04E8&PID_6860&MI_06\n"
                                   "    compatible IDs: USB\\CLASS_02&SUBCLASS_02&PROT_FF\n"
                                   "                    USB\\CLASS_02&SUBCLASS_02\n"
                                   "                    USB\\CLASS_02\n"
                                   "    instance ID:    5&1A2B3C4D&0&1\n"
                                   "    description:    \"Samsung Serial Port\"\n"));
    // Each alternate setting has its own line. Interface 5 has no endpoints in setting 0 and two
    // in setting 1, and only the latter is followed by endpoint lines.
    EXPECT_THAT(run.out, HasSubstr("    configuration descriptor: 65 bytes, interfaces 4, 5\n"
                                   "      interface 4 alternate 0: class 02/0b/00, 0 endpoints\n"
                                   "      interface 5 alternate 0: class 0a/00/00, 0 endpoints\n"
                                   "      interface 5 alternate 1: class 0a/00/00, 2 endpoints\n"
                                   "        endpoint 0x85 bulk IN, max packet 512 bytes\n"));
    // The steps, the verifier and the pool must follow each other directly and in this order.
    EXPECT_THAT(run.out, HasSubstr("Steps:\n"
                                   "  configure       STATUS_SUCCESS  (5 function drivers selected the configuration)\n"
                                   "  traffic         STATUS_SUCCESS  (5 class requests, 8 bulk transfers)\n"
                                   "Verifier: no findings\n"
                                   "Pool: 0 bytes outstanding after unload\n"));
}

TEST(Run, DotIsAGraphOfTheSameTreeWithEscapedLabels)
{
    const ProgramRun run = Program({"--format", "dot"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, StartsWith("digraph compositebus {\n"));
    EXPECT_THAT(run.out, ::testing::EndsWith("}\n"));
    // One edge from the bus to each of the sample's five children; the check below the loop makes
    // sure there is no sixth.
    for (int child = 1; child <= 5; ++child) {
        EXPECT_THAT(run.out, HasSubstr("  bus -> child" + std::to_string(child) + ";\n"));
    }
    EXPECT_THAT(run.out, Not(HasSubstr("child6")));
    // A backslash of the device ID is written twice in the label, while the \n at the end is the
    // graph language's own line break and stays single.
    EXPECT_THAT(run.out, HasSubstr("child1 [label=\"USB\\\\VID_04E8&PID_6860&MI_06\\n"));
    // Every label's quotes pair up: an odd count of unescaped quotes on a
    // line would end a label early.
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        size_t quotes = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            // Skips the character behind a backslash, so an escaped quote is not counted and a
            // doubled backslash does not hide the quote after it. The line "a\"b" counts two
            // quotes, the outer ones.
            if (line[i] == '\\') {
                ++i;
            } else if (line[i] == '"') {
                ++quotes;
            }
        }
        EXPECT_EQ(quotes % 2, 0u) << line;
    }
}

// The trace without its time column and IRP numbers (trace_test.cpp holds
// those), for the requests and their nesting.
std::string WithoutTimesAndNumbers(const std::string& trace)
{
    // The line break before the time is captured and put back as $1, otherwise the lines would run
    // together. The two spaces after ms go too, so what remains at the start of a line is the
    // indentation that shows the depth.
    static const std::regex time("(^|\n) *[0-9]+\\.[0-9]{4} ms  ");
    // Needs digits after the word, so names such as IRP_MN_START_DEVICE are left alone. The match
    // includes the spaces on both sides and is replaced by one.
    static const std::regex number(" IRP [0-9]+ ");
    return std::regex_replace(std::regex_replace(trace, time, "$1"), number, " ");
}

TEST(Run, TraceShowsEveryRequestAtEveryDeviceIndentedByDepth)
{
    // The trace goes to standard error and the report to standard output, so both can be asked for
    // in the same run.
    const ProgramRun run = Program({"--trace", "--scenario", "traffic", "--format", "json"});
    EXPECT_EQ(run.status, 0);
    std::string error;
    EXPECT_TRUE(JsonReader::Parse(run.out, &error)) << "the trace stays out of the JSON: " << error;
    const std::string trace = WithoutTimesAndNumbers(run.err);
    // Two more spaces of indentation mark a request passed down one device. An arrow -> is a
    // request going in, <- its return, and <= its completion.
    EXPECT_THAT(trace, HasSubstr("\n  -> bus FDO: IRP_MN_START_DEVICE\n    -> hub PDO: IRP_MN_START_DEVICE\n"));
    EXPECT_THAT(trace, HasSubstr("    -> hub PDO: URB_FUNCTION_SELECT_CONFIGURATION configuration 1\n"
                                 "      <= hub PDO: URB_FUNCTION_SELECT_CONFIGURATION configuration 1 "
                                 "completed STATUS_SUCCESS, USBD_STATUS_SUCCESS\n"));
    // A bulk read of the traffic step, sent by the function driver from its
    // FDO: the child passes it to the device, the completion comes back up
    // with what the device returned.
    EXPECT_THAT(trace, HasSubstr("  -> child MI_09: URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER IN length 512\n"
                                 "    -> hub PDO: URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER IN length 512\n"
                                 "      <= hub PDO: URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER IN length 512 "
                                 "transferred 512 data C5 3A C5 3A C5 3A C5 3A C5 3A C5 3A C5 3A C5 3A ... "
                                 "completed STATUS_SUCCESS, USBD_STATUS_SUCCESS\n"));
    EXPECT_THAT(trace, HasSubstr("  -> function FDO on MI_09: IRP_MN_START_DEVICE\n    -> child MI_09: IRP_MN_START_DEVICE\n"));
    // The index 0x0002 is the child's first interface, and the setup bytes repeat the same
    // request: type A1, request 01, value 0000, index 0002, length 0008.
    EXPECT_THAT(trace, HasSubstr("-> child MI_02: URB_FUNCTION_CLASS_INTERFACE IN request 0x01 value 0x0000 "
                                 "index 0x0002 length 8 setup A1 01 0000 0002 0008\n"));
    EXPECT_THAT(trace, HasSubstr("<- child MI_00: IRP_MN_REMOVE_DEVICE returned STATUS_SUCCESS\n"));
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        // Holds every line to one of two shapes: an indented arrow with a device name, a colon and
        // a text, or a line that starts with == and has no arrow. It is fatal, so a broken format
        // reports its first bad line and not all of them.
        ASSERT_THAT(line, ::testing::MatchesRegex("(( )+(->|<-|<=) [a-zA-Z0-9_ ]+: [^ ].*|== [a-z0-9: -]+)")) << line;
    }
}

// The advisories reach standard error only when asked for, and change
// neither the output nor the exit status.
TEST(Run, AdvisoriesAreListedOnlyWithTheirOption)
{
    const ProgramRun plain = Program({"--scenario", "sleep,wake"});
    const ProgramRun advised = Program({"--advisories", "--scenario", "sleep,wake"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(advised.status, 0);
    // The advisories must not touch the report, so the two outputs are compared whole.
    EXPECT_EQ(advised.out, plain.out);
    EXPECT_THAT(plain.err, Not(HasSubstr("advisory")));
    // (PagedCodeAtPowerTrans is checked too; the driver's set-power paths
    // run no PAGED_CODE.)
    for (const char* rule : {"StartDeviceWait", "StartDeviceWait3", "UnSafeAllocatePool", "SafeStrings"}) {
        EXPECT_THAT(advised.err, HasSubstr(std::string("compositebus-sim: advisory ") + rule + ": "))
            << rule;
    }
}

TEST(Run, TwoRunsOfTheSameInputGiveTheSameOutput)
{
    // Goes through every step except surprise-remove, which cannot follow a remove.
    const std::vector<std::string> arguments = {"--trace", "--scenario", "configure,traffic,stop,start,sleep,wake,remove"};
    const ProgramRun first = Program(arguments);
    const ProgramRun second = Program(arguments);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, second.out);
    // The trace is compared uncut, with its times and IRP numbers. Both must therefore come from
    // the simulation, as a real clock or a count carried over between runs would make the second
    // run differ.
    EXPECT_EQ(first.err, second.err);
}

TEST(Trace, UrbFieldsAreReadOnlyInsideTheUrbsLength)
{
    // The header is the first part of every member of this union, so the function code and length
    // can be set through UrbHeader while the transfer fields stay as written.
    URB urb{};
    urb.UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    urb.UrbBulkOrInterruptTransfer.TransferBufferLength = 64;
    urb.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    struct Case {
        USHORT length;
        std::string text;
    };
    // The length in the header says how much of the URB may be read. At full length the direction
    // and size are shown, with only the header the function name alone, and with 4 bytes, less
    // than a header, nothing but that length.
    const std::vector<Case> cases = {
        {sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER IN length 64"},
        {sizeof(struct _URB_HEADER), "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER"},
        {4, "URB with a header of 4 bytes"},
    };
    for (const Case& c : cases) {
        // Only the claimed length changes between cases. The transfer fields still hold their
        // values, so a text that shows them for a short URB means they were read past its end.
        urb.UrbHeader.Length = c.length;
        EXPECT_EQ(DescribeUrb(urb), c.text) << c.length;
    }
    // A code without a name is given as hex instead of an empty or wrong name.
    EXPECT_EQ(UrbFunctionName(0x7777), "URB_FUNCTION 0x7777");
    EXPECT_EQ(UsbdStatusName(USBD_STATUS_STALL_PID), "USBD_STATUS_STALL_PID");
}

TEST(Render, JsonStringsEscapeQuotesBackslashesAndControlCharacters)
{
    EXPECT_EQ(JsonString("a\"b\\c\nd\x01\x7f" "\xC3\xA9"), "\"a\\\"b\\\\c\\nd\\u0001\\u007F\xC3\xA9\"");
}

// The stress modes run the sample through every step clean; the random ones
// repeat their run for a seed. Low resources may make the start fail (exit 1),
// never leave a finding (exit 3).
TEST(Run, UnderEachStressModeTheDriverStaysCleanAndASeedRepeatsTheRun)
{
    const std::vector<std::string> steps = {"--scenario", "configure,traffic,stop,start,sleep,wake,remove"};
    // The run without stress is the reference for the modes in which nothing may fail.
    const ProgramRun plain = Program(steps);
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const char* mode : {"deadlock", "pending", "fuzz", "enhanced", "lowres", "all"}) {
        SCOPED_TRACE(mode);
        // Only these two modes may make an allocation fail, so only they may end with exit status
        // 1 and a report that differs from the plain one.
        const bool failing = std::string(mode) == "lowres" || std::string(mode) == "all";
        for (const char* seed : {"1", "2", "3"}) {
            std::vector<std::string> arguments = steps;
            arguments.insert(arguments.end(), {"--verifier-stress", mode, "--stress-seed", seed});
            const ProgramRun run = Program(arguments);
            EXPECT_TRUE(run.status == 0 || (failing && run.status == 1)) << seed << " exit " << run.status << run.err;
            // Asked of every mode, also when the start failed: the way out of a failed start has
            // to be as clean as a full run.
            EXPECT_THAT(run.out, HasSubstr("Verifier: no findings")) << seed;
            if (!failing) {
                // Nothing fails, so the report is the one without stress.
                EXPECT_EQ(run.out, plain.out) << seed;
            }
            // The same mode and seed once more. It is compared with the run just made and not with
            // the plain one, which makes the check valid for the failing modes too.
            const ProgramRun again = Program(arguments);
            EXPECT_EQ(again.out, run.out) << seed;
        }
    }
}

}  // namespace
}  // namespace cbsim::test

// The trace's marks, identities and parameters: where the start, each step
// and the final removal begin; each IRP by the number of its trip, the same
// on every line of that trip and in every run; the virtual time; the ID
// type, the power state, the setup packet and the data; and the JSON form.
#include "json_value.h"
#include "run.h"
#include "tool_fixtures.h"

#include "simusb/composite_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace cbsim::test {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(Trace, MarksTheStartEachStepAndTheFinalRemovalInOrder)
{
    const ToolRun run = RunToolOn({"--trace", "--scenario", "traffic,stop,start"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> marks;
    for (const std::string& line : Lines(run.err)) {
        const size_t at = line.find("  == ");
        if (at != std::string::npos) {
            marks.push_back(line.substr(at + 5));
        }
    }
    EXPECT_EQ(marks, (std::vector<std::string>{"start", "step 1: traffic", "step 2: stop", "step 3: start",
                                               "final removal"}));
}

TEST(Trace, NamesEachIrpByOneNumberAlongItsTripInTheOrderTheyAppear)
{
    const ToolRun run = RunToolOn({"--trace", "--scenario", "traffic"});
    ASSERT_EQ(run.status, 0) << run.err;
    static const std::regex line("^ *[0-9]+\\.[0-9]{4} ms  +(->|<-|<=) ([^:]+): IRP ([0-9]+) ([A-Z_]+).*");
    std::map<unsigned, std::set<std::string>> requests;  // per number, the requests named
    std::map<unsigned, std::vector<std::string>> arrows;
    unsigned highest = 0;
    for (const std::string& text : Lines(run.err)) {
        std::smatch parts;
        if (!std::regex_match(text, parts, line)) {
            continue;
        }
        const unsigned number = unsigned(std::stoul(parts[3].str()));
        // Numbers are handed out in order: a new one is the next.
        if (number > highest) {
            EXPECT_EQ(number, highest + 1) << text;
            highest = number;
        }
        std::string request = parts[4].str();
        if (request.rfind("IOCTL_INTERNAL_USB_SUBMIT_URB", 0) == 0) {
            request = "URB";  // what the dispatch return says of a URB
        } else if (request.rfind("URB_FUNCTION", 0) == 0) {
            request = "URB";
        }
        requests[number].insert(request);
        arrows[number].push_back(parts[1].str());
    }
    ASSERT_GT(highest, 100u);
    for (const auto& [number, names] : requests) {
        // One trip, one request: an IRP's number never names another.
        EXPECT_EQ(names.size(), 1u) << "IRP " << number;
        // Every trip that was sent was answered, and answered where it went.
        const std::vector<std::string>& seen = arrows[number];
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "->"), std::count(seen.begin(), seen.end(), "<-"))
            << "IRP " << number;
        EXPECT_GE(std::count(seen.begin(), seen.end(), "<="), 1) << "IRP " << number;
    }
    // The numbers are the same from run to run: no address is in the trace.
    EXPECT_EQ(RunToolOn({"--trace", "--scenario", "traffic"}).err, run.err);
    EXPECT_FALSE(std::regex_search(run.err, std::regex("0x[0-9a-f]{8,}")));
}

TEST(Trace, ShowsTheParametersThatMatter)
{
    const ToolRun run = RunToolOn({"--trace", "--scenario", "traffic,sleep,wake"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string& trace = run.err;
    // The driver asks the stack below for the instance ID.
    EXPECT_TRUE(std::regex_search(trace, std::regex("-> hub PDO: IRP [0-9]+ IRP_MN_QUERY_ID idType BusQueryInstanceID\n")));
    EXPECT_TRUE(std::regex_search(trace, std::regex("-> bus FDO: IRP [0-9]+ IRP_MN_QUERY_DEVICE_RELATIONS relation BusRelations\n")));
    EXPECT_TRUE(std::regex_search(trace, std::regex("-> child MI_06: IRP [0-9]+ IRP_MN_SET_POWER state S3\n")));
    EXPECT_TRUE(std::regex_search(trace, std::regex("-> bus FDO: IRP [0-9]+ IRP_MN_SET_POWER state D[0-3]\n")));
    EXPECT_TRUE(std::regex_search(trace, std::regex("-> child MI_06: IRP [0-9]+ IRP_MN_WAIT_WAKE wakeFrom S[0-4]\n")));
    // The configuration descriptor's head: its setup packet on the way
    // down, its first bytes on the way up.
    std::smatch request;
    ASSERT_TRUE(std::regex_search(trace, request,
                                  std::regex("-> hub PDO: IRP ([0-9]+) URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE type 0x02 "
                                             "index 0 length 9 setup 80 06 0200 0000 0009\n")));
    EXPECT_THAT(trace, HasSubstr("<= hub PDO: IRP " + request[1].str() +
                                 " URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE type 0x02 index 0 length 9 transferred 9 "
                                 "data 09 02 25 01 0A 01 04 A0 FA completed STATUS_SUCCESS, USBD_STATUS_SUCCESS\n"));
}

TEST(Trace, ShowsTheVirtualTimeOfARequestThatTimedOut)
{
    // The device never answers the configuration's string: the driver
    // waits its 2500 ms, then cancels the request.
    RunHooks hooks;
    hooks.beforeStart = [](simusb::CompositeDevice& device) {
        device.SetFault(simusb::RequestKind::Descriptor, simusb::Fault::NeverComplete().OfDescriptorType(3));
    };
    std::vector<std::string> lines;
    const RunReport report = RunOnSimulatedSystem(*ToDescriptorSet(SampleDevice(), nullptr), Options{},
                                                  [&](const std::string& line) { lines.push_back(line); }, hooks);
    ASSERT_TRUE(NT_SUCCESS(report.startStatus));
    bool cancelled = false;
    for (const std::string& line : lines) {
        if (line.find("completed STATUS_CANCELLED") != std::string::npos) {
            EXPECT_THAT(line, ::testing::StartsWith("     2500.0000 ms  ")) << line;
            cancelled = true;
            break;
        }
    }
    EXPECT_TRUE(cancelled);
}

TEST(Trace, JsonGivesOneObjectPerEventWithTheSameContent)
{
    const ToolRun text = RunToolOn({"--trace", "--scenario", "traffic,sleep,wake"});
    const ToolRun json = RunToolOn({"--trace-format", "json", "--scenario", "traffic,sleep,wake"});
    ASSERT_EQ(json.status, 0) << json.err;
    const std::vector<std::string> textLines = Lines(text.err);
    const std::vector<std::string> jsonLines = Lines(json.err);
    ASSERT_EQ(jsonLines.size(), textLines.size());
    std::set<std::string> events;
    for (size_t i = 0; i < jsonLines.size(); ++i) {
        std::string error;
        const std::optional<Json> event = JsonReader::Parse(jsonLines[i], &error);
        ASSERT_TRUE(event) << error << "\n" << jsonLines[i];
        const std::string kind = (*event)["event"].text;
        events.insert(kind);
        EXPECT_EQ((*event)["time"].kind, Json::Kind::Number);
        if (kind == "phase") {
            EXPECT_THAT(textLines[i], HasSubstr("== " + (*event)["phase"].text));
            continue;
        }
        // The text line says the same: device, IRP number, request.
        EXPECT_THAT(textLines[i], HasSubstr((*event)["device"].text + ": IRP " +
                                            std::to_string(int((*event)["irp"].number)) + " "))
            << jsonLines[i];
        EXPECT_THAT(textLines[i], HasSubstr((*event)["request"].text));
        for (const auto& [key, value] : (*event)["parameters"].members) {
            if (key != "usbdStatus") {
                EXPECT_THAT(textLines[i], HasSubstr(value.text)) << key;
            }
        }
    }
    EXPECT_EQ(events, (std::set<std::string>{"completion", "dispatch", "phase", "return"}));
    EXPECT_THAT(json.err, HasSubstr("\"parameters\": {\"idType\": \"BusQueryInstanceID\"}"));
}

}  // namespace
}  // namespace cbsim::test

// The explanation of what the driver made, held against what it made: on
// every fixture, on a table of crafted devices (each reason an interface gets
// no child, each warning), and on a few hundred generated devices. A
// disagreement between the driver and the explanation's rules fails the test.
#include "crafted_device.h"
#include "json_value.h"
#include "render.h"
#include "tool_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

namespace cbsim::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every interface of the configuration the driver divided is in exactly one
// child or listed once without one, the explanation's children are the
// driver's with the interfaces their descriptors hold, and the rules agree
// with everything the driver did.
void ExpectExplainsEverything(const RunReport& report)
{
    // A failed ASSERT returns from this helper only, and the calling test goes on. A caller that
    // must stop has to ask HasFailure itself, as the loop over generated devices does.
    ASSERT_TRUE(report.explanation);
    const Explanation& e = *report.explanation;
    EXPECT_THAT(e.disagreements, IsEmpty());
    // The loop below indexes both lists with the same i, so a difference in size has to end the
    // check here.
    ASSERT_EQ(e.children.size(), report.start.children.size());
    for (size_t i = 0; i < e.children.size(); ++i) {
        EXPECT_EQ(e.children[i].deviceId, report.start.children[i].deviceId);
        EXPECT_TRUE(e.children[i].predicted) << e.children[i].deviceId;
        EXPECT_EQ(e.children[i].function.interfaces, report.start.children[i].interfaceNumbers)
            << e.children[i].deviceId;
        // Positions count from 1 in the order of the driver's children, so the first child must
        // say 1.
        EXPECT_EQ(e.children[i].order.position, i + 1);
        EXPECT_FALSE(e.children[i].order.key.empty());
        EXPECT_FALSE(e.children[i].descriptionSource.empty());
    }
    // Two tallies per interface number: placed counts its appearances in a child or in the list
    // without one, repeats counts the entries for a second description of the same number. Kept in
    // one map, a properly reported repeat would look like an interface placed twice.
    std::map<unsigned, int> placed;
    std::map<unsigned, int> repeats;
    for (const ChildExplanation& child : e.children) {
        for (uint8_t number : child.function.interfaces) {
            placed[number]++;
        }
    }
    for (const ModelNoChild& entry : e.withoutChild) {
        (entry.reason == NoChildReason::RepeatedInterfaceNumber ? repeats : placed)[entry.number]++;
    }
    Bytes configuration;
    // The configuration the driver recorded is preferred. When the start failed before there was
    // one, the bytes come from the device at the index the explanation expected, so the interfaces
    // of a failed start are held to the same count.
    if (report.start.configuration) {
        configuration = *report.start.configuration;
    } else if (e.choice.expectedIndex < report.descriptors.ConfigurationCount()) {
        configuration = report.descriptors.Configuration(e.choice.expectedIndex);
    }
    // Only alternate setting 0 introduces an interface; other settings belong to one already there
    // and would inflate the count.
    std::map<unsigned, int> described;
    for (const auto& [number, offset] : DivideConfiguration(configuration).interfacesAtZero) {
        described[number]++;
    }
    // Of several descriptions of a number, one is placed and the rest are repeats. If interface 1
    // appears twice at setting 0, count is 2, so placed must be 1 and repeats 2 - 1 = 1. A number
    // missing from a map reads as 0, which makes a forgotten interface fail here.
    for (const auto& [number, count] : described) {
        EXPECT_EQ(placed[number], 1) << "interface " << number;
        EXPECT_EQ(repeats[number], count - 1) << "interface " << number;
    }
    // The opposite direction: the first loop finds interfaces left out, this one finds numbers the
    // explanation names although the configuration does not hold them.
    for (const auto& [number, count] : placed) {
        EXPECT_EQ(described.count(number), 1u) << "interface " << number << " is not in the configuration";
    }
}

// Shortens each child to the tail of its device ID and its rule, as in "MI_06:communicationsPair",
// keeping the bus's order. The tail runs from the last "MI_" to the end of the ID; an ID without
// "MI_" would make substr throw.
std::vector<std::string> ChildRules(const Explanation& e)
{
    std::vector<std::string> rules;
    for (const ChildExplanation& child : e.children) {
        const size_t mi = child.deviceId.rfind("MI_");
        rules.push_back(child.deviceId.substr(mi) + ":" + FunctionRuleKey(child.function.rule));
    }
    return rules;
}

// Gives one "number:reason" text per entry, such as "8:withheldVendorInterface", in the order of
// the list. The number is decimal without padding, unlike the two digits after "MI_".
std::vector<std::string> NoChildReasons(const Explanation& e)
{
    std::vector<std::string> reasons;
    for (const ModelNoChild& entry : e.withoutChild) {
        reasons.push_back(std::to_string(entry.number) + ":" + NoChildReasonKey(entry.reason));
    }
    return reasons;
}

// Keeps the order and any duplicates, so a comparison with an expected list also catches a warning
// given twice.
std::vector<std::string> WarningKeys(const RunReport& report)
{
    std::vector<std::string> keys;
    for (const DescriptorWarning& warning : report.descriptorWarnings) {
        keys.push_back(warning.key);
    }
    return keys;
}

// This goes through the program and its JSON instead of the report in memory, so the writer of the
// output is tested along with the explanation.
TEST(Explanation, HoldsForEveryFixtureAndEveryScenario)
{
    const ScratchFolder folder;
    for (const ToolInput& input : EveryFixture(folder)) {
        // Each input runs twice, first without a scenario, then with the full one. The empty text
        // marks the first run and must not be passed on as an argument, which the test of its
        // first character below ensures.
        for (const char* scenario : {"", FullScenario()}) {
            SCOPED_TRACE(input.name + " " + scenario);
            std::vector<std::string> arguments = input.arguments;
            if (*scenario) {
                arguments.insert(arguments.end(), {"--scenario", scenario});
            }
            arguments.insert(arguments.end(), {"--format", "json"});
            const ToolRun run = RunToolOn(arguments);
            ASSERT_EQ(run.status, 0) << run.err;
            std::string error;
            const std::optional<Json> json = JsonReader::Parse(run.out, &error);
            ASSERT_TRUE(json) << error;
            const Json& explanation = (*json)["explanation"];
            EXPECT_TRUE(explanation["agreesWithDriver"].boolean);
            EXPECT_THAT(explanation["disagreements"].Strings(), IsEmpty());
            // Every child the run ends with is explained, and every child of
            // the start is one of them.
            for (const Json& child : (*json)["children"].items) {
                EXPECT_EQ(child["explanation"].kind, Json::Kind::Object) << child["deviceId"].text;
                // Comparing the counts catches an explanation attached to the wrong child as well
                // as one that lost an interface.
                EXPECT_EQ(child["explanation"]["interfaces"].items.size(), child["interfaces"].items.size());
            }
        }
    }
}

TEST(Explanation, TheSampleNamesTheRuleOfEveryChildAndTheWithheldInterface)
{
    const RunReport report = ExplainedRun(*ToDescriptorSet(SampleDevice(), nullptr));
    ExpectExplainsEverything(report);
    const Explanation& e = *report.explanation;
    // The list is in the bus's order, not that of interface numbers. Child MI_06 comes first
    // because its key is vendorProtocolSerial, MI_02 second as atCommandSerial, and the others
    // keep the order they were created in. MI_04 is a communicationsPair too but has the key
    // creationOrder, so the rule that formed a child does not settle its place.
    EXPECT_THAT(ChildRules(e), ElementsAreArray({"MI_06:communicationsPair", "MI_02:communicationsPair",
                                                 "MI_00:association", "MI_04:communicationsPair",
                                                 "MI_09:singleInterface"}));
    EXPECT_THAT(NoChildReasons(e), ElementsAreArray({"8:withheldVendorInterface"}));
    std::vector<std::string> order;
    for (const ChildExplanation& child : e.children) {
        order.push_back(child.order.key);
    }
    EXPECT_THAT(order, ElementsAreArray({"vendorProtocolSerial", "atCommandSerial", "creationOrder", "creationOrder",
                                         "creationOrder"}));
    // The first child is MI_06, whose text comes from string 11 of the device, not from a fallback
    // property.
    EXPECT_EQ(e.children[0].descriptionSource, "interfaceString");
    EXPECT_EQ(e.children[0].stringIndex, 11);
    EXPECT_EQ(e.choice.valueName, "HighPowerCfg");
    // The choice works with an index from 0, while the device is told a bConfigurationValue: index
    // 0 here selects value 1.
    EXPECT_EQ(e.choice.index, 0u);
    EXPECT_EQ(e.choice.selectedValue, 1u);
    EXPECT_FALSE(e.choice.clamped);
}

// One crafted device and everything expected of it. The three lists are compared in full and in
// order, so an empty list is a claim as well: no children, no interface left over or no warning.
struct CraftedCase {
    const char* name;
    std::vector<Bytes> configurations;
    // Left empty, the run uses the defaults; only the cases about a long description and a
    // registry index set something.
    Options options;
    std::vector<std::string> children;      // "MI_00:association", in the bus's order
    std::vector<std::string> withoutChild;  // "2:withheldVendorInterface", in descriptor order
    std::vector<std::string> warnings;      // keys, in the order found
};

Options WithDescription(const std::string& description)
{
    Options options;
    options.description = description;
    return options;
}

// Fills one slot of the registry values, with value choosing the slot and number being what the
// driver finds there. The clamping case puts 5 in slot 0.
Options WithRegistry(size_t value, uint32_t number)
{
    Options options;
    options.registry[value] = number;
    return options;
}

// Makes a configuration header one byte longer than usual while the rest stays consistent. The
// extra byte goes in behind the 9 regular ones, and wTotalLength is taken from the size after
// that: 9 + 9 = 18 bytes with one interface become 19. Left at 18, the total would bring a second
// warning into a case that expects only configurationLength.
Bytes WithHeaderLength10(Bytes configuration)
{
    configuration.insert(configuration.begin() + 9, 0);
    configuration[0] = 10;
    configuration[2] = uint8_t(configuration.size());
    configuration[3] = uint8_t(configuration.size() >> 8);
    return configuration;
}

// A configuration above the 4096 bytes the driver accepts.
Bytes Oversized()
{
    // The size comes to 9 + 9 + 20 * 250 + 9 = 5027 bytes. It still fits the 16 bits of
    // wTotalLength, so the configuration is consistent in itself and only its size stands in the
    // way.
    CraftedConfiguration c;
    c.Interface(0, 0x03, 0x00, 0x00);
    for (int i = 0; i < 20; ++i) {
        c.ClassSpecific(250);
    }
    // This interface lies at offset 5018, beyond the first 4096 bytes. The case still expects it
    // to be listed with startFailed, so the explanation has to look at the device's whole
    // configuration.
    c.Interface(1, 0x08, 0x06, 0x50);
    return c.Finish();
}

// Other tests pick cases by position: front() must stay the association of count 0, back() the
// clamped registry index. New cases belong between them.
std::vector<CraftedCase> CraftedCases()
{
    // Take the overlap as an example of reading a case. The first association takes interfaces 0
    // and 1. The second names 1 and 2, but 1 is gone, so it finds 2 without a first interface and
    // yields no child. That leaves MI_00 as the only child, 2 in the list without one, and two
    // warnings, one for the overlap and one for the association's place.
    return {
        {"an association of count 0 ends discovery before any function",
         {CraftedConfiguration().Association(0, 0).Interface(0, 0x0E, 0x01, 0x00).Interface(1, 0x0E, 0x02, 0x00)
              .Interface(2, 0x01, 0x01, 0x00).Interface(3, 0x01, 0x02, 0x00).Finish()},
         {},
         {},
         {"0:leftAfterDiscoveryEnded", "1:leftAfterDiscoveryEnded", "2:leftAfterDiscoveryEnded",
          "3:leftAfterDiscoveryEnded"},
         {"associationCountZero"}},
        {"an association that begins with an absent interface ends discovery",
         {CraftedConfiguration().Interface(0, 0x03, 0x00, 0x00).Association(4, 2).Interface(1, 0x0E, 0x01, 0x00)
              .Interface(2, 0x0E, 0x02, 0x00).Finish()},
         {},
         {},
         {"0:leftAfterDiscoveryEnded", "1:leftAfterDiscoveryEnded", "2:leftAfterDiscoveryEnded"},
         {"associationNamesAbsentInterface"}},
        {"an association that begins with the withheld interface takes the next and ends discovery",
         {CraftedConfiguration().Association(0, 2).Interface(0, 0xFF, 0x01, 0x00).Interface(1, 0xFF, 0x02, 0x00)
              .Interface(2, 0x08, 0x06, 0x50).Finish()},
         {},
         {},
         {"0:withheldVendorInterface", "1:associationWithoutFirstInterface", "2:leftAfterDiscoveryEnded"},
         {"associationNamesWithheldInterface"}},
        {"only the first vendor interface is withheld",
         {CraftedConfiguration().Interface(0, 0xFF, 0x01, 0x00).Interface(1, 0xFF, 0x01, 0x00)
              .Interface(2, 0x03, 0x00, 0x00).Finish()},
         {},
         {"MI_01:singleInterface", "MI_02:singleInterface"},
         {"0:withheldVendorInterface"},
         {}},
        {"an association that overlaps an earlier one yields no first interface",
         {CraftedConfiguration().Association(0, 2).Interface(0, 0x0E, 0x01, 0x00).Interface(1, 0x0E, 0x02, 0x00)
              .Association(1, 2).Interface(2, 0x01, 0x01, 0x00).Finish()},
         {},
         {"MI_00:association"},
         {"2:associationWithoutFirstInterface"},
         {"associationsOverlap", "associationOutOfOrder"}},
        {"an association away from its first interface still takes its interfaces first",
         {CraftedConfiguration().Interface(0, 0x03, 0x00, 0x00).Association(2, 2).Interface(1, 0x08, 0x06, 0x50)
              .Interface(2, 0x0E, 0x01, 0x00).Interface(3, 0x0E, 0x02, 0x00).Finish()},
         {},
         {"MI_02:association", "MI_00:singleInterface", "MI_01:singleInterface"},
         {},
         {"associationOutOfOrder"}},
        {"an ECM interface and its data interface without an association become two children",
         {CraftedConfiguration().Interface(0, 0x02, 0x06, 0x00).ClassSpecific().Interface(1, 0x0A, 0x00, 0x00, 0)
              .Interface(1, 0x0A, 0x00, 0x00, 1, 0, 2).Finish()},
         {},
         {"MI_00:singleInterface", "MI_01:singleInterface"},
         {},
         {"communicationsWithoutAssociation"}},
        {"serial ports alternate vendor protocol first, then AT commands",
         {CraftedConfiguration().Interface(0, 0x02, 0x02, 0x01).Interface(1, 0x0A, 0x00, 0x00)
              .Interface(2, 0xFF, 0x00, 0x00).Interface(3, 0x02, 0x02, 0xFF).Interface(4, 0x0A, 0x00, 0x00)
              .Interface(5, 0x02, 0x02, 0x01).Interface(6, 0x0A, 0x00, 0x00).Finish()},
         {},
         {"MI_03:communicationsPair", "MI_00:communicationsPair", "MI_02:singleInterface",
          "MI_05:communicationsPair"},
         {},
         {}},
        {"OBEX and subclass 88 pair like ACM",
         {CraftedConfiguration().Interface(0, 0x02, 0x0B, 0x00).Interface(1, 0x0A, 0x00, 0x00)
              .Interface(2, 0x02, 0x88, 0x00).Interface(3, 0x0A, 0x00, 0x00).Finish()},
         {},
         {"MI_00:communicationsPair", "MI_02:communicationsPair"},
         {},
         {}},
        {"an audio control interface takes the streaming interfaces after it",
         {CraftedConfiguration().Interface(0, 0x01, 0x01, 0x00).Interface(1, 0x01, 0x02, 0x00)
              .Interface(2, 0x01, 0x02, 0x00).Interface(3, 0x03, 0x00, 0x00).Finish()},
         {},
         {"MI_00:audioRun", "MI_03:singleInterface"},
         {},
         {}},
        {"a repeated interface number is ignored",
         {CraftedConfiguration().Interface(0, 0x03, 0x00, 0x00).Interface(1, 0x08, 0x06, 0x50)
              .Interface(1, 0xFF, 0x00, 0x00).Finish()},
         {},
         {"MI_00:singleInterface", "MI_01:singleInterface"},
         {"1:repeatedInterfaceNumber"},
         {"repeatedInterfaceNumber"}},
        {"alternate settings stay with their interface",
         {CraftedConfiguration().Interface(0, 0x0E, 0x02, 0x00).Interface(0, 0x0E, 0x02, 0x00, 1, 0, 1)
              .Interface(1, 0x03, 0x00, 0x00, 0, 0, 1).Finish()},
         {},
         {"MI_00:singleInterface", "MI_01:singleInterface"},
         {},
         {}},
        {"a wTotalLength beyond the bytes",
         {CraftedConfiguration().Interface(0, 0x03, 0x00, 0x00).Interface(1, 0x08, 0x06, 0x50).Finish(60)},
         {},
         {"MI_00:singleInterface", "MI_01:singleInterface"},
         {},
         {"totalLengthMismatch"}},
        {"a bNumInterfaces above the interfaces held fails the selection, and the start",
         {CraftedConfiguration().Interface(0, 0x03, 0x00, 0x00).Interface(1, 0x08, 0x06, 0x50).Finish(-1, 5)},
         {},
         {},
         {"0:startFailed", "1:startFailed"},
         {"numInterfacesMismatch"}},
        {"a configuration bLength of 10",
         {WithHeaderLength10(CraftedConfiguration().Interface(0, 0x03, 0x00, 0x00).Finish())},
         {},
         {"MI_00:singleInterface"},
         {},
         {"configurationLength"}},
        {"a device description longer than the driver reads",
         {CraftedConfiguration().Interface(0, 0x03, 0x00, 0x00).Finish()},
         WithDescription(std::string(130, 'D')),
         {"MI_00:singleInterface"},
         {},
         {"textTooLong"}},
        {"a configuration above 4096 bytes fails the start",
         {Oversized()},
         {},
         {},
         {"0:startFailed", "1:startFailed"},
         {}},
        {"a registry index beyond the last configuration is clamped",
         {CraftedConfiguration(1).Interface(0, 0x03, 0x00, 0x00).Finish(),
          CraftedConfiguration(2).Interface(0, 0x08, 0x06, 0x50).Interface(1, 0x03, 0x00, 0x00).Finish()},
         WithRegistry(0, 5),
         {"MI_00:singleInterface", "MI_01:singleInterface"},
         {},
         {}},
    };
}

TEST(Explanation, NamesTheRuleOrReasonOfEveryInterfaceOfEveryCraftedDevice)
{
    for (const CraftedCase& c : CraftedCases()) {
        SCOPED_TRACE(c.name);
        const RunReport report = ExplainedRun(CraftedDevice(c.configurations), c.options);
        // The general check runs beside the exact lists: it counts every interface, so a case
        // whose expected lists forgot one would still fail.
        ExpectExplainsEverything(report);
        EXPECT_THAT(ChildRules(*report.explanation), ElementsAreArray(c.children));
        EXPECT_THAT(NoChildReasons(*report.explanation), ElementsAreArray(c.withoutChild));
        EXPECT_THAT(WarningKeys(report), ElementsAreArray(c.warnings));
    }
}

TEST(Explanation, SaysWhereTheTextsComeFrom)
{
    // Three interfaces of the same class that differ only in iInterface: 4 has a text, 0 means
    // there is none, 7 names a string the device lacks. Any difference in the sources therefore
    // comes from the string index.
    simusb::DescriptorSet device = CraftedDevice(
        {CraftedConfiguration().Interface(0, 0x03, 0x00, 0x00, 0, 4).Interface(1, 0x03, 0x00, 0x00, 0, 0)
             .Interface(2, 0x03, 0x00, 0x00, 0, 7).Finish()});
    device.SetString(4, u"Keyboard");
    // String 7 is not there: the device stalls it.
    const RunReport report = ExplainedRun(device);
    ExpectExplainsEverything(report);
    const Explanation& e = *report.explanation;
    ASSERT_EQ(e.children.size(), 3u);
    EXPECT_EQ(e.children[0].descriptionSource, "interfaceString");
    EXPECT_EQ(e.children[0].stringIndex, 4);
    EXPECT_EQ(e.children[1].descriptionSource, "deviceDescriptionProperty");
    EXPECT_EQ(e.children[1].locationSource, "locationProperty");
    // Interfaces 1 and 2 fall back to the same property, so the note is the only place that tells
    // a device without a string from one whose string could not be read.
    EXPECT_THAT(e.children[1].textNote, HasSubstr("iInterface 0"));
    EXPECT_EQ(e.children[2].descriptionSource, "deviceDescriptionProperty");
    EXPECT_THAT(e.children[2].textNote, HasSubstr("failed string 7"));
}

TEST(Explanation, TellsTheClampedConfigurationChoice)
{
    // Taken from the table by position: two configurations with values 1 and 2, and registry index
    // 5.
    const CraftedCase clamp = CraftedCases().back();
    const RunReport report = ExplainedRun(CraftedDevice(clamp.configurations), clamp.options);
    const ConfigurationChoice& choice = report.explanation->choice;
    EXPECT_TRUE(choice.clamped);
    // The value stays 5 as the registry gave it, while the index becomes 1, the last of two
    // configurations, whose bConfigurationValue is 2. Keeping both lets the explanation tell what
    // was asked for and what was done.
    EXPECT_EQ(choice.value, 5u);
    EXPECT_EQ(choice.expectedIndex, 1u);
    EXPECT_EQ(choice.index, 1u);
    EXPECT_EQ(choice.selectedValue, 2u);
    // On a bus-powered hub LowPowerCfg counts.
    Options bus = clamp.options;
    // The registry still holds the 5, but in the slot that is not consulted for this hub. The
    // choice falls back to index 0 and nothing is clamped, which shows that the slot read follows
    // the hub's power.
    bus.hub = HubPower::Bus;
    const RunReport other = ExplainedRun(CraftedDevice(clamp.configurations), bus);
    EXPECT_EQ(other.explanation->choice.valueName, "LowPowerCfg");
    EXPECT_EQ(other.explanation->choice.index, 0u);
    EXPECT_FALSE(other.explanation->choice.clamped);
    EXPECT_THAT(other.explanation->disagreements, IsEmpty());
}

// The check is not one that cannot fail: a record of the start that does
// not match what the rules give is a disagreement.
TEST(Explanation, ReportsEveryWayTheDriverCouldPartFromTheRules)
{
    // The driver runs once for the first four alterations. Each one changes a copy of the finished
    // report and calls Explain again, so the rules stay the same and only the record of the driver
    // moves.
    RunReport report = ExplainedRun(*ToDescriptorSet(SampleDevice(), nullptr));
    // Without this starting point a disagreement found below could have been there before the
    // alteration.
    ASSERT_THAT(report.explanation->disagreements, IsEmpty());

    RunReport swapped = report;
    // Both children remain intact and complete; only their places change, so nothing but a
    // comparison of the order can notice.
    std::swap(swapped.start.children[0], swapped.start.children[1]);
    EXPECT_THAT(Explain(swapped).disagreements, ::testing::Contains(HasSubstr("order")));

    RunReport changed = report;
    // Flipping one bit of the last byte keeps the length and all earlier bytes, so a check of the
    // size or the header alone would miss it.
    changed.start.children[2].configDescriptor.back() ^= 1;
    EXPECT_THAT(Explain(changed).disagreements, ::testing::Contains(HasSubstr("configuration descriptor")));

    RunReport renamed = report;
    renamed.start.children[0].description = "something else";
    EXPECT_THAT(Explain(renamed).disagreements, ::testing::Contains(HasSubstr("description")));

    RunReport logged = report;
    // The sample describes no interface twice, so an entry about a repeat is one the rules cannot
    // account for.
    logged.start.errorLog.push_back({0xA0070002u, 1, int32_t(STATUS_DEVICE_DATA_ERROR),
                                     "Interface 3 described twice; repeat ignored.", {}});
    EXPECT_THAT(Explain(logged).disagreements, ::testing::Contains(HasSubstr("repeated")));

    // The reverse of the entry above: here the rules call for an entry in the error log, and the
    // log is emptied. The device is again the first of the table.
    const CraftedCase countZero = CraftedCases().front();
    RunReport silent = ExplainedRun(CraftedDevice(countZero.configurations));
    ASSERT_THAT(silent.explanation->disagreements, IsEmpty());
    silent.start.errorLog.clear();
    EXPECT_THAT(Explain(silent).disagreements, ::testing::Contains(HasSubstr("logged no entry")));
}

// Configurations drawn at random from the pieces real devices are made of,
// mistakes included: every one explained without a disagreement.
class RandomConfiguration {
public:
    // The same seed replays the same sequence of draws. Each Pick uses up one, so adding, removing
    // or moving a call changes every device that follows.
    explicit RandomConfiguration(uint32_t seed) : random(seed) {}

    // Builds one configuration from left to right: perhaps an association, then the interface,
    // then perhaps a class-specific descriptor and an alternate setting. The largest possible one
    // has 9 + 8 * (8 + 9 + 14 + 8 + 9 + 14) = 505 bytes, far below the 4096 the driver accepts.
    Bytes Next()
    {
        // Class, subclass and protocol of each candidate. The rules look at these triples, so the
        // table needs members for each kind of grouping; dropping the audio or communications rows
        // would leave a rule unreached and fail the final comparison.
        static const uint8_t Classes[][3] = {
            {0x01, 0x01, 0x00}, {0x01, 0x02, 0x00}, {0x02, 0x02, 0x01}, {0x02, 0x02, 0xFF}, {0x02, 0x06, 0x00},
            {0x02, 0x0B, 0x00}, {0x02, 0x88, 0x00}, {0x02, 0x0D, 0x00}, {0x0A, 0x00, 0x00}, {0xFF, 0x01, 0x00},
            {0xFF, 0x00, 0x00}, {0x03, 0x00, 0x00}, {0x08, 0x06, 0x50}, {0x0E, 0x01, 0x00}, {0x0E, 0x02, 0x00},
            {0xE0, 0x01, 0x03}};
        CraftedConfiguration c(uint8_t(1 + Pick(3)), Pick(2) ? 0xA0 : 0x80);
        const unsigned interfaces = 1 + Pick(8);
        for (unsigned number = 0; number < interfaces; ++number) {
            const unsigned chance = Pick(100);
            if (chance < 18) {
                // An association: usually right, sometimes of count 0, of an
                // absent interface or reaching past the end.
                const unsigned kind = Pick(10);
                // Interface numbers stay below 8, so number + 20 cannot exist. Kind 1 takes any
                // number of the range, perhaps one already grouped or one still to come. The other
                // kinds name the interface about to be written.
                const uint8_t first = kind == 0 ? uint8_t(number + 20) : kind == 1 ? uint8_t(Pick(interfaces)) : uint8_t(number);
                // Counts run from 1 to 3 unless kind 2 makes it 0. With 8 interfaces, a count of 3
                // at number 7 names 7, 8 and 9, of which at most the first exists.
                const uint8_t count = kind == 2 ? 0 : uint8_t(1 + Pick(3));
                c.Association(first, count);
            }
            const uint8_t* triple = Classes[Pick(sizeof Classes / sizeof Classes[0])];
            // Now and then a number is described twice at alternate setting 0.
            const uint8_t shown = Pick(25) == 0 && number > 0 ? uint8_t(number - 1) : uint8_t(number);
            // A third of the interfaces have no string; the others draw an index from 1 to 4,
            // which covers texts that are present, empty and missing.
            c.Interface(shown, triple[0], triple[1], triple[2], 0, uint8_t(Pick(3) == 0 ? 0 : 1 + Pick(4)),
                        uint8_t(Pick(3)));
            if (Pick(4) == 0) {
                // Lengths run from 3 to 8. ClassSpecific writes its first two bytes
                // unconditionally, so a length below 2 must not be drawn.
                c.ClassSpecific(uint8_t(3 + Pick(6)));
            }
            if (Pick(5) == 0) {
                // The alternate setting repeats the shown number and the class triple, so it stays
                // with its interface and must not be counted as a repeat.
                c.Interface(shown, triple[0], triple[1], triple[2], 1, 0, uint8_t(1 + Pick(2)));
            }
        }
        // Finish computes both totals itself. The mistakes stay within associations and interface
        // numbers, and the start is expected to succeed for each device.
        return c.Finish();
    }

    // Gives a number from 0 to n - 1; n must not be 0, since it is the divisor.
    unsigned Pick(unsigned n) { return unsigned(random() % n); }

private:
    std::mt19937 random;
};

TEST(Explanation, HoldsForAFewHundredGeneratedDevices)
{
    RandomConfiguration generator(20260101);
    // Sets keep the keys sorted and without duplicates, which is why the expected lists at the end
    // are in alphabetical order.
    std::set<std::string> rules, reasons;
    for (int i = 0; i < 300; ++i) {
        const Bytes configuration = generator.Next();
        simusb::DescriptorSet device = CraftedDevice({configuration});
        // Strings 1 and 2 are there, 3 is empty, 4 stalls.
        device.SetString(1, u"One");
        device.SetString(2, u"Two");
        device.SetString(3, u"");
        const RunReport report = ExplainedRun(device);
        std::ostringstream bytes;
        for (uint8_t byte : configuration) {
            // Without the cast a uint8_t would be printed as a character. The dump goes into the
            // trace, so a failing device can be rebuilt from the message alone.
            bytes << std::hex << unsigned(byte) << " ";
        }
        SCOPED_TRACE("device " + std::to_string(i) + ": " + bytes.str());
        // A failed start would give every interface the same reason and leave the dividing rules
        // untested, so it ends the test at once.
        ASSERT_TRUE(NT_SUCCESS(report.startStatus)) << sim::StatusName(report.startStatus);
        ExpectExplainsEverything(report);
        // The helper's own ASSERT does not stop this loop. Leaving at the first failing device
        // keeps the report to one dump instead of up to 300.
        if (HasFailure()) {
            break;
        }
        for (const ChildExplanation& child : report.explanation->children) {
            rules.insert(FunctionRuleKey(child.function.rule));
        }
        for (const ModelNoChild& entry : report.explanation->withoutChild) {
            reasons.insert(NoChildReasonKey(entry.reason));
        }
    }
    // The devices reach every rule and every reason the driver itself gives.
    EXPECT_THAT(rules, ElementsAreArray({"association", "audioRun", "communicationsPair", "singleInterface"}));
    // The reason startFailed is missing because each start was asserted to succeed. Should a
    // change to the generator or its seed lose one of these keys, the random devices no longer
    // cover that path.
    EXPECT_THAT(reasons, ElementsAreArray({"associationWithoutFirstInterface", "leftAfterDiscoveryEnded",
                                           "repeatedInterfaceNumber", "withheldVendorInterface"}));
}

TEST(Explanation, TheTextOutputExplainsAnAssociationThatEndedDiscovery)
{
    const ScratchFolder folder;
    // With no configurations given, this is just an 18-byte device descriptor whose last byte,
    // bNumConfigurations, is 0. It has to become 1 before a configuration is appended, or the
    // count would not match the data and the file would be refused.
    Bytes sysfs = CraftedDevice({}).DeviceDescriptor();
    sysfs[17] = 1;
    const Bytes configuration = CraftedCases().front().configurations.front();
    sysfs.insert(sysfs.end(), configuration.begin(), configuration.end());
    const std::string path = folder.Write("camera.descriptors", sysfs);
    const ToolRun run = RunToolOn({"--device", path});
    // A device that ends up without children is still a successful run; only input that cannot be
    // read gives another status.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("association: no interface (bInterfaceCount 0, first 0)"));
    EXPECT_THAT(run.out, HasSubstr("Bus device: Started, D0, 0 children"));
    EXPECT_THAT(run.out, HasSubstr("Descriptor warnings:\n  configuration 0, offset 9: the interface association "
                                   "names no interface (bInterfaceCount 0)"));
    // The offsets follow from the layout: the association comes right after the header, at 9, and
    // interface 3 at 9 + 8 + 3 * 9 = 44.
    EXPECT_THAT(run.out, HasSubstr("interface 3 (class 01/02/00, offset 44): still undivided when the interface "
                                   "association at offset 9, which names no interface (bInterfaceCount 0), ended "
                                   "discovery (error log)"));
    // The closing statement covers a bus device with no children too: ending discovery early is
    // what the rules predict, so the explanation still agrees with the driver.
    EXPECT_THAT(run.out, HasSubstr("the explanation holds for every child"));
}

}  // namespace
}  // namespace cbsim::test

// --inf: the model line each child binds to, as Windows ranks them, from
// INF files in UTF-8, ANSI or UTF-16 with a byte-order mark; the decorations
// for 32-bit x86 Windows by version; bad INF input refused with file and line.
#include "inf.h"
#include "json_value.h"
#include "tool_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cbsim::test {
namespace {

using ::testing::HasSubstr;

// This runs before main, as the string is a namespace-scope object, so FixtureIn has to work
// without anything a test sets up.
const std::string Gadget = FixtureIn("bytes", "gadget.descriptors");

// Runs the tool on the gadget with JSON output and parses what it prints. The caller's options
// follow the fixed ones. Output that does not parse gives a default Json, after the failure has
// been recorded.
Json InfJson(const std::vector<std::string>& extra)
{
    std::vector<std::string> arguments = {"--device", Gadget, "--format", "json"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const ToolRun run = RunToolOn(arguments);
    // EXPECT and not ASSERT, because the fatal macros return without a value, which a function
    // that returns Json does not allow. The tool's error text becomes part of the failure message.
    EXPECT_EQ(run.status, 0) << run.err;
    std::string error;
    std::optional<Json> json = JsonReader::Parse(run.out, &error);
    EXPECT_TRUE(json) << error;
    return json ? *json : Json{};
}

// "line 17 rank 0000", or "none".
std::string MatchOf(const Json& match)
{
    // The flag decides and not the rank, since 0 is both the rank of a perfect match and the rank
    // MatchModels leaves when nothing matches.
    if (!match["matched"].boolean) {
        return "none";
    }
    // The cast keeps the number whole: to_string on a floating-point 17 would give "17.000000".
    return "line " + std::to_string(int(match["line"].number)) + " rank " + match["rankHex"].text;
}

TEST(Inf, PicksTheBestRankedModelLinePerChild)
{
    // The last three strings are expected results in the form MatchOf writes, for the composite
    // device itself and for its first and second child.
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string composite, serial, debug;
    };
    const std::string gadget = FixtureIn("inf", "gadget.inf");
    const std::string twoVendors = FixtureIn("inf", "two-vendors.inf");
    // The first row passes no --windows-version, so it also pins the default, which picks the same
    // lines as 6.3. Rank 3001 is a compatible ID of the device equal to a compatible ID of the
    // line: 0x3000, plus 0x100 times the line's ID index (0), plus the device's ID index (1).
    const Case cases[] = {
        // The serial port's hardware ID exactly; the debug port by a
        // compatible ID only; the composite device by its second hardware ID.
        {"Windows 6.1", {"--inf", gadget}, "line 29 rank 0001", "line 17 rank 0000", "line 18 rank 3001"},
        // NTx86.10.0 wins over NTx86.6.1 and NTx86; it has no line for the debug port.
        {"Windows 10.0", {"--inf", gadget, "--windows-version", "10.0"}, "line 29 rank 0001", "line 21 rank 0000",
         "none"},
        // Between 6.1 and 10.0: still NTx86.6.1.
        {"Windows 6.3", {"--inf", gadget, "--windows-version", "6.3"}, "line 29 rank 0001", "line 17 rank 0000",
         "line 18 rank 3001"},
        // The second manufacturer's exact hardware ID beats the first's class.
        {"a better match in a second manufacturer", {"--inf", twoVendors}, "none", "line 14 rank 0000", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Json json = InfJson(c.options);
        EXPECT_EQ(MatchOf(json["windows"]["inf"]["busDevice"]), c.composite);
        // Fatal, because the lines below index both children; a wrong count ends the whole test
        // and skips the remaining cases.
        ASSERT_EQ(json["children"].items.size(), 2u);
        EXPECT_EQ(MatchOf(json["children"][0]["inf"]), c.serial);
        EXPECT_EQ(MatchOf(json["children"][1]["inf"]), c.debug);
    }
}

TEST(Inf, SaysWhichIdentifierMatchedWhichAndHowTheSectionWasChosen)
{
    const Json json = InfJson({"--inf", FixtureIn("inf", "gadget.inf")});
    const Json& debug = json["children"][1]["inf"];
    EXPECT_EQ(debug["deviceIdKind"].text, "compatible");
    EXPECT_EQ(debug["deviceId"].text, "USB\\CLASS_FF&SUBCLASS_00");
    // The rank counts the line's compatible IDs from zero, so its 0x100 digit is 0 here, while
    // this field gives 1 for the same ID.
    EXPECT_EQ(debug["modelIdPosition"].number, 1);
    EXPECT_EQ(debug["description"].text, "Gadget debug port");
    EXPECT_EQ(debug["installSection"].text, "Debug_Install");
    const Json& models = json["windows"]["inf"]["models"];
    // One entry for each manufacturer, in the order of the INF. The two show different fallbacks
    // for the same system: one section carries a version, the other only the architecture.
    ASSERT_EQ(models.items.size(), 2u);
    EXPECT_EQ(models[0]["manufacturer"].text, "pid.codes Test");
    EXPECT_EQ(models[0]["section"].text, "Gadget.NTx86.6.1");
    EXPECT_EQ(models[1]["section"].text, "Generic.NTx86");

    const ToolRun text = RunToolOn({"--device", Gadget, "--inf", FixtureIn("inf", "gadget.inf")});
    // The text report counts the device's hardware IDs from 1, so "hardware ID 1" goes with rank
    // 0x0000, whose index starts at 0.
    EXPECT_THAT(text.out, HasSubstr("    child 1: line 17 of [Gadget.NTx86.6.1] (\"pid.codes Test\"): \"Gadget serial "
                                    "port\" = Serial_Install; rank 0x0000: hardware ID 1 "
                                    "USB\\VID_1209&PID_C0DE&MI_00 = the line's hardware ID\n"));
}

TEST(Inf, ReadsUtf16AndAnsiAsUtf8)
{
    const ScratchFolder folder;
    const Bytes original = ReadBytes(FixtureIn("inf", "gadget.inf"));
    std::string text(original.begin(), original.end());
    const std::string accented = "Gadget serial port";
    // The search includes both quotes, so it finds only a string that is exactly this name, and
    // the + 2 removes them along with it. In the new text the escape \xA9 ends at the r, which is
    // no hexadecimal digit.
    text.replace(text.find("\"" + accented + "\""), accented.size() + 2, "\"Port s\xC3\xA9rie\"");

    // FF FE is the little-endian mark, so the low byte of each unit goes first: U+00E9, the
    // accented letter, becomes E9 00.
    Bytes utf16 = {0xFF, 0xFE};
    for (char16_t c : Utf16FromUtf8(text)) {
        utf16.push_back(uint8_t(c));
        utf16.push_back(uint8_t(c >> 8));
    }
    // The accented letter is the single byte E9 here and C3 A9 in UTF-8. Without a character above
    // 0x7F the ANSI and UTF-8 files would hold the same bytes, and their encodings could not be
    // told apart.
    std::string ansi;
    for (char16_t c : Utf16FromUtf8(text)) {
        ansi += char(c);  // Latin-1 characters only
    }
    // Only the first element names the tuple type; the braced ones after it convert to the type
    // deduced from it.
    for (const auto& [name, bytes, encoding] :
         {std::tuple<std::string, Bytes, std::string>{"utf16.inf", utf16, "UTF-16LE"},
          {"ansi.inf", Bytes(ansi.begin(), ansi.end()), "ANSI (Windows-1252)"},
          {"utf8.inf", Bytes(text.begin(), text.end()), "UTF-8"}}) {
        SCOPED_TRACE(name);
        const Json json = InfJson({"--inf", folder.Write(name, bytes)});
        EXPECT_EQ(json["windows"]["inf"]["encoding"].text, encoding);
        EXPECT_EQ(json["children"][0]["inf"]["description"].text, "Port s\xC3\xA9rie");
        // The same line number in all three encodings shows that lines are counted in characters
        // of the decoded text, not in raw bytes.
        EXPECT_EQ(MatchOf(json["children"][1]["inf"]), "line 18 rank 3001");
    }
}

TEST(Inf, BadInputIsRefusedWithTheFileAndTheLine)
{
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    // The two UTF-16 texts hold NUL bytes, so their lengths are passed explicitly; a plain literal
    // would end at the first NUL. The 5 in the odd-length message counts the two bytes of the mark
    // as well.
    const Case cases[] = {
        {"a section header without its bracket", "[Version]\nSignature=x\n[Manufacturer\n", "bad.inf:3: a section header without its closing bracket"},
        {"an undefined string key", "[Manufacturer]\n%Nobody% = Models\n[Strings]\nSomebody = x\n",
         "bad.inf:2: %Nobody% is not defined in a [Strings] section"},
        {"an open quote", "[Strings]\nName = \"open\n", "bad.inf:2: a quoted string is not closed"},
        {"text after a header", "[Version] x\n", "bad.inf:1: text after the section header"},
        {"an entry before any section", "Signature = x\n", "bad.inf:1: an entry before the first section header"},
        {"no manufacturer", "[Version]\nSignature = x\n", "bad.inf: no [Manufacturer] section"},
        {"a manufacturer without models", "[Manufacturer]\n\"A\" =\n",
         "bad.inf:2: a manufacturer line without its models section"},
        {"UTF-16 of an odd length", std::string("\xFF\xFE[\0V", 5), "bad.inf: UTF-16 text of an odd number of bytes (5)"},
        {"UTF-16 without its mark", std::string("[\0V\0]\0", 6), "bad.inf:1: a NUL character"},
    };
    const ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.Write("bad.inf", c.text);
        const ToolRun run = RunToolOn({"--inf", path});
        EXPECT_EQ(run.status, ExitBadInput);
        // A refused INF leaves standard output empty, so a script never receives half a report.
        EXPECT_EQ(run.out, "");
        // "bad.inf" has 7 characters. Cutting them leaves the folder with its separator, and the
        // message starts with the name again, so the search covers the full path, the line and the
        // reason.
        EXPECT_THAT(run.err, HasSubstr(path.substr(0, path.size() - 7) + c.message)) << run.err;
    }
    const ToolRun missing = RunToolOn({"--inf", folder.path + "/none.inf"});
    EXPECT_EQ(missing.status, ExitBadInput);
    EXPECT_THAT(missing.err, HasSubstr("none.inf"));
}

TEST(Inf, AppliesOnlyDecorationsOfX86UpToTheVersion)
{
    const std::string text =
        "[Manufacturer]\nM = Models, NTamd64.10.0, NT.6.0, NTx86.6.0, ntX86.6.2, NTx86.11.0, NTia64\n"
        "[Models.NTx86.6.2]\n";
    std::string error;
    const std::optional<InfDocument> inf = ParseInf(Bytes(text.begin(), text.end()), "d.inf", &error);
    ASSERT_TRUE(inf) << error;
    struct Case {
        WindowsVersion version;
        const char* section;
    };
    // The highest version not above the system's wins among the x86 decorations: 6.1 takes 6.0,
    // 6.3 and 10.0 take 6.2, 11.0 takes 11.0. NT.6.0, which names no architecture, loses to
    // NTx86.6.0. The name keeps the spelling of the manufacturer line (ntX86), and a section is
    // chosen even when the text has no header for it.
    for (const Case& c : {Case{{6, 1}, "Models.NTx86.6.0"}, Case{{6, 3}, "Models.ntX86.6.2"},
                          Case{{10, 0}, "Models.ntX86.6.2"}, Case{{11, 0}, "Models.NTx86.11.0"}}) {
        SCOPED_TRACE(c.section);
        const std::optional<std::vector<ModelsChoice>> models = ChooseModels(*inf, c.version, &error);
        ASSERT_TRUE(models) << error;
        // The text has one manufacturer, and each manufacturer gives a single choice however many
        // decorations fit.
        ASSERT_EQ(models->size(), 1u);
        EXPECT_EQ((*models)[0].section, c.section);
    }
    // A manufacturer with no decoration for this system takes the undecorated section.
    const std::string plain = "[Manufacturer]\nM = Models, NTamd64\n[Models]\n";
    const std::optional<InfDocument> undecorated = ParseInf(Bytes(plain.begin(), plain.end()), "p.inf", &error);
    ASSERT_TRUE(undecorated) << error;
    const std::optional<std::vector<ModelsChoice>> models = ChooseModels(*undecorated, {6, 1}, &error);
    ASSERT_TRUE(models);
    EXPECT_EQ((*models)[0].section, "Models");
    EXPECT_TRUE((*models)[0].present);
}

TEST(Inf, RanksHardwareIdsBeforeCompatibleIds)
{
    const std::string text =
        "[Manufacturer]\nM = Models\n[Models]\n"
        "\"compatible to compatible\" = A, , X, C1, C2\n"
        "\"hardware to compatible\" = B, Y, H2\n"
        "\"compatible to hardware\" = C, C2\n";
    std::string error;
    const std::optional<InfDocument> inf = ParseInf(Bytes(text.begin(), text.end()), "r.inf", &error);
    ASSERT_TRUE(inf) << error;
    const std::vector<ModelsChoice> models = *ChooseModels(*inf, {6, 1}, &error);
    // A line of 0 means that no match is expected; real lines count from 1.
    struct Case {
        std::vector<std::string> hardware, compatible;
        unsigned rank;
        size_t line;
    };
    for (const Case& c : {Case{{"H1", "H2"}, {"C1", "C2"}, 0x1001, 5},  // H2 as the line's compatible ID
                          Case{{"H1"}, {"C1", "C2"}, 0x2001, 6},        // C2 as a line's hardware ID
                          Case{{"H1"}, {"C1"}, 0x3100, 4},              // C1 as the line's second compatible ID
                          Case{{"H9"}, {"C9"}, 0, 0}}) {
        const InfMatch match = MatchModels(*inf, models, c.hardware, c.compatible);
        EXPECT_EQ(match.matched, c.line != 0);
        EXPECT_EQ(match.rank, c.rank);
        EXPECT_EQ(match.line, c.line);
    }
}

}  // namespace
}  // namespace cbsim::test

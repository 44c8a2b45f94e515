// The table of documented rules beside the verifier (platform/sim/wdm_rules.md)
// against the verifier itself: every rule it calls checked is one the
// verifier reports, and every test it cites is one this program runs.
#include "simkernel/sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The Markdown table is parsed into rows of trimmed cells, and each row is compared with two live
// sources: the names from sim::KnownRules and the tests registered with GoogleTest. Data flows one
// way, from ReadTable through Names into set lookups, and nothing is kept between tests. A row's
// second and third columns of interest, `applies` and `check`, decide how much more of it has to
// be filled in. The last test checks the two lookup sources themselves, so that a lookup that
// accepts any name cannot pass unnoticed.
struct Row {
    int line;
    std::vector<std::string> cells;  // rule, set, applies, check, verifier rule, tests, how
};

// Strips spaces but not tabs. For "  a b " the first kept position is 2 and the last is 4, so
// substr(2, 3) gives "a b". Text of nothing but spaces, or none at all, gives an empty string.
std::string Trim(const std::string& text)
{
    size_t first = text.find_first_not_of(' ');
    size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// "a, b, c" into its names.
std::vector<std::string> Names(const std::string& list)
{
    std::vector<std::string> names;
    std::istringstream in(list);
    for (std::string name; std::getline(in, name, ',');) {
        // Drops empty pieces, so an empty cell or a trailing comma gives no name. The callers rely
        // on this to recognise an empty cell by an empty list.
        if (!Trim(name).empty()) {
            names.push_back(Trim(name));
        }
    }
    return names;
}

// The table's rows: lines of seven cells after its header.
std::vector<Row> ReadTable(const std::string& path)
{
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    std::vector<Row> rows;
    bool inTable = false;
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        ++number;
        // Rows count after such a header, so text and other tables ahead of it are ignored. A
        // later header opens the table again, which lets the document be split into several
        // sections.
        if (line.rfind("| rule |", 0) == 0) {
            inTable = true;
            continue;
        }
        // This also passes over the dashed separator under a header without closing the table.
        if (!inTable || line.rfind("| ---", 0) == 0) {
            continue;
        }
        // The first line that is not a row, such as a blank one, ends the current table.
        if (line.rfind("| ", 0) != 0) {
            inTable = false;
            continue;
        }
        Row row{number, {}};
        // Cuts the outer bars so that they do not produce cells. "| a | b |" has 9 characters, so
        // 7 are taken from position 1, leaving " a | b " and the cells "a" and "b". A cell
        // therefore cannot contain a bar itself.
        std::string body = line.substr(1, line.size() - (line.back() == '|' ? 2 : 1));
        std::istringstream in(body);
        for (std::string cell; std::getline(in, cell, '|');) {
            row.cells.push_back(Trim(cell));
        }
        rows.push_back(row);
    }
    return rows;
}

// Walks the total counts, not those selected to run, so a filtered run still knows each registered
// test. Instances of parameterised tests are included under their full names, as in
// "Rules/WdmRuleTest.FiresOnTheWrongCallOnly/PnpRemove".
std::set<std::string> RegisteredTests()
{
    std::set<std::string> names;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            names.insert(std::string(suite.name()) + "." + suite.GetTestInfo(j)->name());
        }
    }
    return names;
}

TEST(WdmRulesTable, EveryCheckedRuleIsReportedAndEveryCitedTestRuns)
{
    const std::vector<Row> rows = ReadTable(COMPOSITEBUS_WDM_RULES_TABLE);
    const std::vector<std::string> known = sim::KnownRules();
    const std::set<std::string> knownSet(known.begin(), known.end());
    const std::set<std::string> tests = RegisteredTests();
    const std::set<std::string> checks = {"checked", "shared", "consequence", "advisory", "impossible",
                                          "n/a"};
    std::set<std::string> rules;
    size_t applicable = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE("line " + std::to_string(row.line));
        // Stops the test on a malformed row, because the cells are read by index up to 6 below.
        ASSERT_EQ(row.cells.size(), 7u);
        const std::string& rule = row.cells[0];
        const std::string& applies = row.cells[2];
        const std::string& check = row.cells[3];
        SCOPED_TRACE(rule);
        EXPECT_TRUE(rules.insert(rule).second) << "listed twice";
        EXPECT_EQ(checks.count(check), 1u) << check;
        const bool yes = applies.rfind("yes: ", 0) == 0;
        EXPECT_TRUE(yes || applies.rfind("no: ", 0) == 0) << "applies says whether, and why";
        // The two columns must agree: a rule that applies has some kind of check, and one that
        // does not is "n/a".
        EXPECT_EQ(yes, check != "n/a");
        applicable += yes;
        // These two kinds promise that the verifier reports under the documented name itself.
        // "shared" and "consequence" rows are held just to the verifier rules they list further
        // on.
        if (check == "checked" || check == "advisory") {
            EXPECT_EQ(knownSet.count(rule), 1u) << "no finding or advisory carries this rule";
        }
        if (check == "impossible") {
            EXPECT_FALSE(row.cells[6].empty()) << "an impossible check says why";
        }
        // Nothing can be cited for a rule that does not apply or cannot be checked, so the
        // remaining columns are not required.
        if (!yes || check == "impossible") {
            continue;
        }
        const std::vector<std::string> verifierRules = Names(row.cells[4]);
        EXPECT_FALSE(verifierRules.empty());
        for (const std::string& name : verifierRules) {
            EXPECT_EQ(knownSet.count(name), 1u) << "the verifier knows no rule " << name;
        }
        const std::vector<std::string> cited = Names(row.cells[5]);
        EXPECT_FALSE(cited.empty()) << "a check without a test";
        for (const std::string& name : cited) {
            EXPECT_EQ(tests.count(name), 1u) << "no test " << name;
        }
    }
    // The nine documented rule sets hold 168 rules.
    EXPECT_EQ(rows.size(), 168u);
    // Guards against a table in which each row says "no", which the per-row checks would accept.
    EXPECT_GT(applicable, 0u);
}

// The table test itself tells a cited test that does not exist, and a rule
// the verifier does not know, from those that do.
TEST(WdmRulesTable, TheNamesItChecksAgainstAreReal)
{
    const std::vector<std::string> known = sim::KnownRules();
    // The first name is a documented one and the next is a rule of the simulator's own: KnownRules
    // has to contain both kinds, since the table looks up both in the same set.
    EXPECT_NE(std::find(known.begin(), known.end(), "MarkIrpPending"), known.end());
    EXPECT_NE(std::find(known.begin(), known.end(), sim::rule::IrpCompletedTwice), known.end());
    EXPECT_EQ(std::find(known.begin(), known.end(), "NoSuchRule"), known.end());
    const std::set<std::string> tests = RegisteredTests();
    // This very test serves as the name that must exist.
    EXPECT_EQ(tests.count("WdmRulesTable.TheNamesItChecksAgainstAreReal"), 1u);
    EXPECT_EQ(tests.count("WdmRulesTable.NoSuchTest"), 0u);
}

}  // namespace

// The tool's outputs held against stored ones: for the built-in sample and
// every lsusb fixture that imports, the text, JSON, DOT and trace of the
// default run and of two runs with every scenario step, byte for byte. A
// change that is meant to change what the tool prints re-makes the stored
// files (tests/tool/remake_stored_outputs.sh) and shows them in its diff.
//
// The fixtures are named by paths relative to the repository's root, as a
// user at its top would type them: the text output repeats the path.
//
// With COMPOSITEBUS_IMAGE set (the image runs of the 32-bit build) the tool
// runs the driver image instead, and its outputs must be the stored ones of
// the linked driver but for the one line (JSON: the one field) that names
// the image.
#include "render.h"
#include "tool.h"
#include "tool_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace cbsim::test {
namespace {

namespace fs = std::filesystem;

const fs::path& RepositoryRoot()
{
    static const fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path();
    return root;
}

const fs::path StoredFolder = "tests/tool/stored_outputs";
const fs::path FixtureFolder = "tests/fixtures/lsusb";

// The fixtures the importer refuses (lsusb left bytes out of them); every
// other fixture must have stored outputs.
const std::set<std::string> RefusedFixtures = {
    "audio-interface-vendor-iad-midi-dfu-0763-2081.txt",
    "webcam-uvc-uac-2iad-0458-7067.txt",
};

struct Scenario {
    const char* name;
    std::vector<std::string> arguments;
};

const std::vector<Scenario>& Scenarios()
{
    static const std::vector<Scenario> scenarios = {
        {"default", {}},
        {"every-step-surprise-remove",
         {"--scenario", "configure,traffic,stop,start,sleep,wake,surprise-remove"}},
        {"every-step-remove", {"--scenario", "configure,traffic,stop,start,sleep,wake,remove"}},
    };
    return scenarios;
}

struct Input {
    std::string name;       // "sample", or the fixture's name without .txt
    std::string fixture;    // empty for the sample
};

std::vector<Input> Inputs()
{
    std::vector<Input> inputs = {{"sample", ""}};
    std::vector<std::string> fixtures;
    for (const fs::directory_entry& entry : fs::directory_iterator(RepositoryRoot() / FixtureFolder)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".txt" && RefusedFixtures.count(name) == 0) {
            fixtures.push_back(name);
        }
    }
    std::sort(fixtures.begin(), fixtures.end());
    for (const std::string& fixture : fixtures) {
        inputs.push_back({fs::path(fixture).stem().string(), fixture});
    }
    return inputs;
}

struct Case {
    Input input;
    const Scenario* scenario;
    std::string Stem() const { return input.name + "." + scenario->name; }
};

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (const Input& input : Inputs()) {
        for (const Scenario& scenario : Scenarios()) {
            cases.push_back({input, &scenario});
        }
    }
    return cases;
}

// Runs the tool from the repository's root, restoring the working folder.
struct Outputs {
    int status = -1;
    std::string out;
    std::string err;
};
Outputs RunFromRoot(const std::vector<std::string>& arguments)
{
    const fs::path before = fs::current_path();
    fs::current_path(RepositoryRoot());
    std::ostringstream out, err;
    Outputs outputs;
    outputs.status = RunTool(WithImageUnderTest(arguments), out, err);
    fs::current_path(before);
    outputs.out = out.str();
    outputs.err = err.str();
    return outputs;
}

std::string ReadStored(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return {};
    }
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Where two texts part: the first line that differs, with its number.
std::string FirstDifference(const std::string& expected, const std::string& actual)
{
    std::istringstream a(expected), b(actual);
    std::string left, right;
    for (size_t line = 1;; ++line) {
        const bool moreLeft = static_cast<bool>(std::getline(a, left));
        const bool moreRight = static_cast<bool>(std::getline(b, right));
        if (!moreLeft && !moreRight) {
            return "the texts differ only in their line ends";
        }
        if (!moreLeft || !moreRight || left != right) {
            return "line " + std::to_string(line) + ":\n  stored: " + (moreLeft ? left : "(end)") +
                   "\n  now:    " + (moreRight ? right : "(end)");
        }
    }
}

// The output of a run on the image with what names the image taken out;
// fails the test if it is not there exactly once.
std::string WithoutImageNaming(const std::string& output, const std::string& extension)
{
    const std::string image = ImageUnderTest();
    if (image.empty() || extension == "trace") {
        return output;
    }
    const std::string naming = extension == "txt"    ? "  driver image " + image + "\n"
                               : extension == "dot"  ? "  // driver image " + image + "\n"
                                                     : ", \"driverImage\": " + JsonString(image);
    const size_t at = output.find(naming);
    if (at == std::string::npos || output.find(naming, at + 1) != std::string::npos) {
        ADD_FAILURE() << "the " << extension << " output does not name the image once as \"" << naming
                      << "\":\n"
                      << output;
        return output;
    }
    return output.substr(0, at) + output.substr(at + naming.size());
}

bool Remaking()
{
    const char* remake = std::getenv("COMPOSITEBUS_REMAKE_STORED_OUTPUTS");
    return remake != nullptr && std::string(remake) == "1";
}

class StoredToolOutputs : public ::testing::TestWithParam<Case> {};

TEST_P(StoredToolOutputs, AreWhatTheToolPrintsNow)
{
    if (Remaking()) {
        ASSERT_TRUE(ImageUnderTest().empty()) << "the stored outputs are the linked driver's";
    }
    const Case& c = GetParam();
    std::vector<std::string> base;
    if (!c.input.fixture.empty()) {
        base = {"--device", (FixtureFolder / c.input.fixture).string()};
    }
    base.insert(base.end(), c.scenario->arguments.begin(), c.scenario->arguments.end());

    struct Output {
        const char* extension;
        std::vector<std::string> arguments;
        bool fromErrorStream;
    };
    const Output outputs[] = {
        {"txt", {"--format", "text"}, false},
        {"json", {"--format", "json"}, false},
        {"dot", {"--format", "dot"}, false},
        {"trace", {"--trace"}, true},
    };
    for (const Output& output : outputs) {
        SCOPED_TRACE(output.extension);
        std::vector<std::string> arguments = base;
        arguments.insert(arguments.end(), output.arguments.begin(), output.arguments.end());
        const Outputs run = RunFromRoot(arguments);
        ASSERT_EQ(run.status, ExitSuccess) << run.err;
        if (!output.fromErrorStream) {
            // Warnings about the input go to stderr whatever the format.
            const fs::path warnings = RepositoryRoot() / StoredFolder / (c.Stem() + ".warnings");
            if (Remaking()) {
                std::error_code ignored;  // absent when there is nothing to warn of
                fs::remove(warnings, ignored);
                if (!run.err.empty()) {
                    std::ofstream file(warnings, std::ios::binary | std::ios::trunc);
                    file << run.err;
                    ASSERT_TRUE(file.good()) << warnings;
                }
            } else {
                EXPECT_EQ(run.err, fs::exists(warnings) ? ReadStored(warnings) : std::string());
            }
        }
        const std::string now =
            WithoutImageNaming(output.fromErrorStream ? run.err : run.out, output.extension);
        const fs::path stored = RepositoryRoot() / StoredFolder / (c.Stem() + "." + output.extension);
        if (Remaking()) {
            std::ofstream file(stored, std::ios::binary | std::ios::trunc);
            file << now;
            ASSERT_TRUE(file.good()) << stored;
            continue;
        }
        const std::string expected = ReadStored(stored);
        ASSERT_FALSE(expected.empty()) << stored << " is missing: re-make the stored outputs";
        EXPECT_TRUE(now == expected) << stored << " differs, " << FirstDifference(expected, now);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryInput, StoredToolOutputs, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.Stem();
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// Every stored file belongs to a case: none is left behind by a fixture or
// a scenario that is gone.
TEST(StoredToolOutputsFolder, HoldsTheOutputsOfTheCasesOnly)
{
    std::set<std::string> expected;
    for (const Case& c : Cases()) {
        for (const char* extension : {"txt", "json", "dot", "trace"}) {
            expected.insert(c.Stem() + "." + extension);
        }
    }
    std::set<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(RepositoryRoot() / StoredFolder)) {
        found.insert(entry.path().filename().string());
    }
    found.erase("README.md");
    // A case's warnings file is there only when the run warns.
    for (const Case& c : Cases()) {
        found.erase(c.Stem() + ".warnings");
    }
    EXPECT_EQ(found, expected);
}

// The fixtures left out are the ones the importer refuses.
TEST(StoredToolOutputsFolder, LeavesOutOnlyTheFixturesThatAreRefused)
{
    for (const std::string& fixture : RefusedFixtures) {
        SCOPED_TRACE(fixture);
        const Outputs run = RunFromRoot({"--device", (FixtureFolder / fixture).string()});
        EXPECT_EQ(run.status, ExitBadInput);
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace cbsim::test

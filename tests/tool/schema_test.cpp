// The JSON output against its schema (tools/compositebus-sim/output.schema.json)
// with a maintained validator, Python's jsonschema: every fixture in every
// scenario, crafted devices, an INF run and the error object of a bad input.
// Without the validator the test is skipped, unless
// COMPOSITEBUS_REQUIRE_JSONSCHEMA is set (CI sets it): then it fails.
#include "crafted_device.h"
#include "tool_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>

namespace cbsim::test {
namespace {

namespace fs = std::filesystem;

const fs::path Here = fs::path(__FILE__).parent_path();
const fs::path Schema = Here.parent_path().parent_path() / "tools" / "compositebus-sim" / "output.schema.json";
const fs::path Validator = Here / "validate_json.py";

struct Validation {
    int status = -1;
    std::string output;
};

Validation Validate(const std::vector<std::string>& files)
{
    std::string command = "python3 '" + Validator.string() + "' '" + Schema.string() + "'";
    for (const std::string& file : files) {
        command += " '" + file + "'";
    }
    command += " 2>&1";
    Validation validation;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return validation;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        validation.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    validation.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return validation;
}

bool Required()
{
    const char* required = std::getenv("COMPOSITEBUS_REQUIRE_JSONSCHEMA");
    return required != nullptr && *required != '\0';
}

// Skips (or fails, when required) without the validator.
bool HaveValidator()
{
    const Validation probe = Validate({});
    return probe.status != 3 && probe.status != 127 && probe.status != -1;
}

class JsonSchema : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveValidator()) {
            if (Required()) {
                FAIL() << "python3 with the jsonschema package is needed (Debian: python3-jsonschema)";
            }
            GTEST_SKIP() << "python3 with the jsonschema package is not installed";
        }
    }

    // Runs the tool with --format json and keeps its output as a file.
    void Keep(const std::string& name, std::vector<std::string> arguments, int status = 0)
    {
        arguments.insert(arguments.end(), {"--format", "json"});
        const ToolRun run = RunToolOn(arguments);
        EXPECT_EQ(run.status, status) << name << ": " << run.err;
        files.push_back(folder.Write(name + ".json", run.out));
    }

    ScratchFolder folder;
    std::vector<std::string> files;
};

std::string SysfsOf(const ScratchFolder& folder, const std::string& name, const std::vector<Bytes>& configurations)
{
    const simusb::DescriptorSet device = CraftedDevice(configurations);
    Bytes sysfs = device.DeviceDescriptor();
    for (const Bytes& configuration : configurations) {
        sysfs.insert(sysfs.end(), configuration.begin(), configuration.end());
    }
    return folder.Write(name, sysfs);
}

TEST_F(JsonSchema, EveryOutputOfEveryFixtureAndScenarioIsValid)
{
    const std::vector<std::vector<std::string>> scenarios = {
        {},
        {"--scenario", "configure,traffic,stop,start,sleep,wake,surprise-remove"},
        {"--scenario", FullScenario()},
    };
    int n = 0;
    for (const ToolInput& input : EveryFixture(folder)) {
        for (const std::vector<std::string>& scenario : scenarios) {
            std::vector<std::string> arguments = input.arguments;
            arguments.insert(arguments.end(), scenario.begin(), scenario.end());
            Keep("run" + std::to_string(++n), arguments);
        }
    }
    // What the fixtures do not show: an association that ends discovery, a
    // failed start, a bus-powered hub with registry values, an INF, and the
    // error of a bad input.
    const std::string countZero =
        SysfsOf(folder, "count-zero.descriptors",
                {CraftedConfiguration().Association(0, 0).Interface(0, 0x0E, 0x01, 0x00).Interface(1, 0x0E, 0x02, 0x00)
                     .Finish()});
    Keep("count-zero", {"--device", countZero, "--trace"});
    CraftedConfiguration big;
    big.Interface(0, 0x03, 0x00, 0x00);
    for (int i = 0; i < 20; ++i) {
        big.ClassSpecific(250);
    }
    Keep("failed-start", {"--device", SysfsOf(folder, "big.descriptors", {big.Finish()})}, 1);
    Keep("registry", {"--hub", "bus", "--reg", "LowPowerCfg=3", "--reg", "ConfigInPnpId=1", "--reg",
                      "UsbConfiguration=0x1A", "--description", std::string(140, 'd')});
    Keep("inf", {"--device", FixtureIn("bytes", "gadget.descriptors"), "--inf", FixtureIn("inf", "gadget.inf")});
    Keep("bad-input", {"--device", folder.path + "/none"}, 2);
    Keep("bad-option", {"--pick", "x"}, 2);

    const Validation validation = Validate(files);
    EXPECT_EQ(validation.status, 0) << validation.output;
}

// The validator does fail: an output with a field of the wrong kind, a
// field the schema does not know and one missing are each refused.
TEST_F(JsonSchema, RefusesOutputThatDoesNotFollowIt)
{
    const ToolRun run = RunToolOn({"--format", "json"});
    ASSERT_EQ(run.status, 0);
    const std::string good = run.out;
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string cases[][2] = {
        {"wrong-kind", replaced("\"schemaVersion\": 1", "\"schemaVersion\": \"1\"")},
        {"unknown-field", replaced("\"hub\": \"self\"", "\"hub\": \"self\", \"surprise\": 1")},
        {"missing-field", replaced("\"startStatus\": \"STATUS_SUCCESS\", ", "")},
        {"lower-case-hex", replaced("\"idVendor\": \"04E8\"", "\"idVendor\": \"04e8\"")},
    };
    EXPECT_EQ(Validate({folder.Write("good.json", good)}).status, 0);
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const Validation validation = Validate({folder.Write(name + ".json", text)});
        EXPECT_EQ(validation.status, 1) << validation.output;
    }
}

}  // namespace
}  // namespace cbsim::test

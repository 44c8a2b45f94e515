// Shared helpers of the tool's tests: the fixture folder, scratch files and
// byte searches.
#pragma once

#include "device_import.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace cbsim::test {

// The driver image the tests run the tool on: COMPOSITEBUS_IMAGE, as the
// image runs of the 32-bit build set it; empty for the linked driver.
inline std::string ImageUnderTest()
{
    const char* path = std::getenv("COMPOSITEBUS_IMAGE");
    return path != nullptr ? path : "";
}

// The tool's arguments, with --image FILE when an image is under test.
inline std::vector<std::string> WithImageUnderTest(std::vector<std::string> arguments)
{
    const std::string image = ImageUnderTest();
    if (!image.empty()) {
        arguments.push_back("--image");
        arguments.push_back(image);
    }
    return arguments;
}

inline std::string FixturePath(const std::string& name)
{
    const std::filesystem::path here(__FILE__);
    return (here.parent_path().parent_path() / "fixtures" / "lsusb" / name).string();
}

// A fixture of another folder of tests/fixtures ("bytes/gadget.xxd").
inline std::string FixtureIn(const std::string& folder, const std::string& name)
{
    const std::filesystem::path here(__FILE__);
    return (here.parent_path().parent_path() / "fixtures" / folder / name).string();
}

inline Bytes ReadBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline std::string ReadFixture(const std::string& name)
{
    std::ifstream file(FixturePath(name), std::ios::binary);
    EXPECT_TRUE(file) << FixturePath(name);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

using sim::test::ScratchFolder;

// Whether `needle` appears in `haystack` as a run of bytes.
inline bool ContainsBytes(const Bytes& haystack, const Bytes& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

inline ImportedDevice ImportFixture(const std::string& name, const std::string& pick = "")
{
    ImportResult result = ImportLsusbText(ReadFixture(name), name, DevicePick{pick});
    EXPECT_TRUE(result.device) << result.error;
    return result.device ? *result.device : ImportedDevice{};
}

}  // namespace cbsim::test

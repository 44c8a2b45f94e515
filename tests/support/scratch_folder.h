// A temporary folder of its own for one test, removed with everything in it
// when the test ends, so that runs of the suite side by side never meet in
// the system's temporary folder.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::test {

class ScratchFolder {
public:
    // Under TMPDIR (or /tmp); throws, which fails the test, if it cannot be made.
    ScratchFolder()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "compositebus-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a scratch folder from " + pattern + ": " +
                                     std::strerror(errno));
        }
        path = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;  // what cannot be removed stays behind, harmlessly
        std::filesystem::remove_all(path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Writes `name` in the folder; returns its path.
    std::string Write(const std::string& name, const std::string& content) const
    {
        const std::string file = path + "/" + name;
        std::ofstream out(file, std::ios::binary);
        out << content;
        return file;
    }
    std::string Write(const std::string& name, const std::vector<unsigned char>& content) const
    {
        return Write(name, std::string(content.begin(), content.end()));
    }
    // A folder inside this one, made with its parents.
    std::string Folder(const std::string& name) const
    {
        const std::string folder = path + "/" + name;
        std::filesystem::create_directories(folder);
        return folder;
    }

    std::string path;
};

}  // namespace sim::test

// A driver package's INF file as Windows reads it to bind drivers to
// devices: its Manufacturer section, the Models sections that apply to 32-bit
// x86 Windows of a given version, and the model line that ranks best for a
// device's hardware and compatible IDs.
#pragma once

#include "device_import.h"

#include <optional>
#include <string>
#include <vector>

namespace cbsim {

struct InfLine {
    size_t line = 0;  // where it starts (1-based)
    std::string key;  // before '=', substituted; empty when the line has none
    std::vector<std::string> values;  // the comma-separated fields, substituted
};

struct InfSection {
    std::string name;
    size_t line = 0;
    std::vector<InfLine> lines;
};

struct InfDocument {
    std::string fileName;
    std::string encoding;  // "UTF-8", "UTF-16LE", "UTF-16BE", "ANSI (Windows-1252)"
    std::vector<InfSection> sections;  // in the order of their first header

    // Section names do not distinguish case; null when there is none.
    const InfSection* Find(const std::string& name) const;
};

// Reads the file's bytes; on bad input returns nothing and sets *error to a
// message that names the file and the line.
std::optional<InfDocument> ParseInf(const Bytes& data, const std::string& fileName, std::string* error);

struct WindowsVersion {
    unsigned major = 6, minor = 1;
};

// The Models section one manufacturer line gives for 32-bit x86 Windows of
// `version`: the best of its decorations that applies, else the undecorated
// section.
struct ModelsChoice {
    std::string manufacturer;  // the manufacturer's name, substituted
    size_t line = 0;           // of the manufacturer line
    std::string section;       // the Models section taken ("Contoso.NTx86.6.1")
    std::string decoration;    // "NTx86.6.1"; empty for the undecorated section
    bool present = false;      // the file has that section
};

// Every manufacturer of the file, or a message naming the file and the line.
std::optional<std::vector<ModelsChoice>> ChooseModels(const InfDocument& inf, WindowsVersion version,
                                                      std::string* error);

// The best model line for a device's IDs. Ranks are identifier scores as
// Windows computes them (lower is better): a device hardware ID matching
// the line's hardware ID 0x0000 + its place in the device's list, matching
// one of the line's compatible IDs 0x1000 + that place; a device compatible
// ID matching the hardware ID 0x2000 + its place, matching the line's k-th
// compatible ID (k from 1) 0x3000 + its place + 0x100 * (k - 1). The
// signature and feature scores that Windows adds are left out.
struct InfMatch {
    bool matched = false;
    unsigned rank = 0;
    std::string manufacturer;
    std::string section;
    size_t line = 0;
    std::string description;     // of the model line
    std::string installSection;
    std::string deviceId;        // the device's identifier that matched
    bool deviceIdIsHardware = true;
    size_t deviceIdPosition = 0;  // from 0, in its list
    std::string modelId;         // the line's identifier it matched
    size_t modelIdPosition = 0;   // 0: the line's hardware ID; k: its k-th compatible ID
};

InfMatch MatchModels(const InfDocument& inf, const std::vector<ModelsChoice>& models,
                     const std::vector<std::string>& hardwareIds, const std::vector<std::string>& compatibleIds);

}  // namespace cbsim

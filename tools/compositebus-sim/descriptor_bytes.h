// Descriptor bytes as people hold them, in hex dumps and C arrays: runs of
// bytes, each byte with the line it was read from, sorted into the device
// descriptor, the configurations and the strings by their types.
#pragma once

#include "device_import.h"

#include <string>
#include <vector>

namespace cbsim {

struct ByteRun {
    std::string name;          // an array's name; empty for a hex dump
    size_t line = 0;           // where the run starts
    Bytes bytes;
    std::vector<size_t> lines;  // of each byte
};

// The bytes of a hex dump: the sysfs layout (device descriptor, then every
// configuration whole), optionally followed by string descriptors. Returns
// the message, or empty.
std::string ParseHexDump(const std::string& text, const std::string& fileName, ByteRun& run);

// Every array initializer of byte literals in C or C++ source; a macro or an
// expression in one is refused with its line. Returns the message, or empty.
std::string ParseCArrays(const std::string& text, const std::string& fileName,
                         std::vector<ByteRun>& runs);
// Whether the text holds an array initializer at all.
bool LooksLikeCArrays(const std::string& text);
// Whether the text's first line looks like a line of a hex dump.
bool LooksLikeHexDump(const std::string& text);

// The device from runs of descriptors: one device descriptor, the
// configurations in index order, the string descriptors in index order from
// the language list (string 0) on. A run that does not start with one of
// these types is skipped when `skipOthers` (an unrelated array of a source
// file), refused otherwise. `format` names the input in messages ("these C
// arrays").
ImportResult ImportDescriptorRuns(const std::vector<ByteRun>& runs, const std::string& fileName,
                                  const std::string& format, bool skipOthers);

}  // namespace cbsim

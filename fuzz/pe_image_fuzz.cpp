// libFuzzer target: the driver image parser on arbitrary bytes. It must
// refuse or accept without reading outside the input (AddressSanitizer sees
// to that), and what it accepts must hold together: every section inside the
// image and its data inside the file, the entry point in an executable
// section, every import slot and relocation inside the image.
#include "simkernel/image.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's size, so that a read past it is caught.
    std::vector<uint8_t> bytes(data, data + size);
    sim::pe::Image image;
    std::string error;
    bool accepted = sim::pe::ParseImage(bytes.data(), bytes.size(), &image, &error);
    Require(accepted == error.empty());
    if (!accepted) {
        Require(image.sections.empty() && image.imports.empty() && image.relocations.empty());
        return 0;
    }
    bool entryInCode = false;
    for (const sim::pe::Section& section : image.sections) {
        Require(uint64_t(section.rva) + section.virtualSize <= image.imageSize);
        Require(uint64_t(section.rawOffset) + section.rawSize <= size || section.rawSize == 0);
        Require(section.rawSize <= section.virtualSize);
        Require(!((section.characteristics & sim::pe::kSectionWrite) &&
                  (section.characteristics & sim::pe::kSectionExecute)));
        entryInCode = entryInCode || (image.entryRva >= section.rva &&
                                      image.entryRva - section.rva < section.virtualSize &&
                                      (section.characteristics & sim::pe::kSectionExecute));
    }
    Require(entryInCode);
    for (const sim::pe::Import& import : image.imports) {
        Require(uint64_t(import.slotRva) + 4 <= image.imageSize);
        Require(!import.module.empty() && !import.routine.empty());
    }
    for (uint32_t rva : image.relocations) {
        Require(uint64_t(rva) + 4 <= image.imageSize);
    }
    return 0;
}

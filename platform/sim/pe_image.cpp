// Parsing and checking of PE32 kernel driver images, written from the
// published PE/COFF format. The file is untrusted: every field is read
// through a bounds-checked view, every RVA and size is checked against the
// image and the file before it is used, and every walk has a bound.
#include "simkernel/image.h"

#include <cstdio>
#include <cstring>

namespace sim::pe {
namespace {

constexpr uint32_t kPageSize = 0x1000;
constexpr size_t kDosHeaderBytes = 64;
constexpr size_t kFileHeaderBytes = 20;
constexpr size_t kOptionalHeaderFixedBytes = 96;  // PE32, up to the data directories
constexpr size_t kSectionHeaderBytes = 40;
constexpr size_t kImportDescriptorBytes = 20;
constexpr uint16_t kMaxSections = 96;
constexpr uint32_t kMaxDirectories = 16;
constexpr size_t kMaxNameBytes = 256;
// Walks end here at the latest, whatever the file claims.
constexpr size_t kMaxImportModules = 64;
// With the limit of 64 modules this bounds the whole import walk, even for a table that never
// ends.
constexpr size_t kMaxImportsPerModule = 4096;

constexpr uint16_t kFileExecutableImage = 0x0002;
constexpr uint16_t kFileRelocationsStripped = 0x0001;
constexpr uint32_t kOrdinalFlag = 0x80000000;

// The directories that get special treatment; any other index only passes the range check in
// Directories.
enum Directory : uint32_t {
    kDirectoryImport = 1,
    kDirectoryCertificate = 4,
    kDirectoryBaseRelocation = 5,
    kDirectoryTls = 9,
};

std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Subtracting one flips the lowest set bit and those below it: 0x1000 & 0xFFF is 0, but 0x600 &
// 0x5FF leaves 0x400. Zero is refused, which also keeps an alignment checked here from dividing by
// zero in AlignUp.
bool PowerOfTwo(uint32_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

// Computed in 64 bits, so 0xFFFFF001 with alignment 0x1000 becomes 0x100000000 and does not wrap
// to 0. A smaller example: 0x1234 becomes 0x2000. The alignment must not be zero.
uint64_t AlignUp(uint64_t value, uint32_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// The file's bytes; every read is checked and a failed one reports where.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data(data), size(size) {}

    // Compares with what is left after the offset, so offset plus length is never formed and
    // cannot overflow. With 100 bytes, offset 90 allows a length of 10 but not 11.
    bool Has(uint64_t offset, uint64_t length) const
    {
        return offset <= size && length <= size - offset;
    }
    // U16, U32 and At test nothing themselves: the caller must first have had the range accepted
    // by Has or FileOffset. Values are put together byte by byte as little-endian, so the offset
    // needs no alignment.
    uint16_t U16(size_t offset) const
    {
        return uint16_t(data[offset] | data[offset + 1] << 8);
    }
    uint32_t U32(size_t offset) const
    {
        return uint32_t(data[offset]) | uint32_t(data[offset + 1]) << 8 |
               uint32_t(data[offset + 2]) << 16 | uint32_t(data[offset + 3]) << 24;
    }
    const uint8_t* At(size_t offset) const { return data + offset; }
    size_t Size() const { return size; }

private:
    const uint8_t* data;
    size_t size;
};

// Checks the image in stages that build on each other. Each stage leaves its results in the
// members or in the caller's Image, and the first failed check writes the error text and stops the
// run.
class Parser {
public:
    Parser(const uint8_t* data, size_t size, Image* image, std::string* error)
        : file(data, size), image(*image), error(*error)
    {
    }

    // The order is required: Headers finds the section table and directory count, Sections fills
    // the list that SectionOf and FileOffset search, and Directories stores the ranges that
    // Imports and Relocations walk. The && chain stops at the first failure, so a later stage
    // never sees unchecked values.
    bool Run()
    {
        return Headers() && Sections() && EntryPoint() && Directories() && Imports() &&
               Relocations();
    }

private:
    // Returns false so that a check can record its message and leave in a single return statement.
    bool Fail(const std::string& message)
    {
        error = message;
        return false;
    }

    bool Headers()
    {
        if (!file.Has(0, kDosHeaderBytes)) {
            return Fail("truncated: " + std::to_string(file.Size()) +
                        " bytes, too short for an MZ header");
        }
        if (file.U16(0) != 0x5A4D) {
            return Fail("not an MZ image (no 'MZ' at offset 0)");
        }
        // The field occupies bytes 60 to 63, the last four of the 64 bytes checked above.
        uint32_t pe = file.U32(0x3C);
        if (!file.Has(pe, 4 + kFileHeaderBytes)) {
            return Fail("truncated: the PE header at " + Hex(pe) + " lies outside the file");
        }
        if (std::memcmp(file.At(pe), "PE\0\0", 4) != 0) {
            return Fail("no PE signature at offset " + Hex(pe));
        }
        size_t coff = pe + 4;
        uint16_t machine = file.U16(coff);
        if (machine != kMachineI386) {
            return Fail("machine " + Hex(machine) + ", not i386 (0x14C)");
        }
        sectionCount = file.U16(coff + 2);
        uint16_t optionalSize = file.U16(coff + 16);
        uint16_t characteristics = file.U16(coff + 18);
        if (!(characteristics & kFileExecutableImage)) {
            return Fail("not marked as an executable image");
        }
        if (characteristics & kFileRelocationsStripped) {
            return Fail("its base relocations are stripped: it cannot be loaded at another base");
        }
        optional = coff + kFileHeaderBytes;
        // The minimum of 96 bytes covers the fixed fields read below, the last of which is at
        // offset 92. The file may declare more, and that whole size has to be present.
        if (optionalSize < kOptionalHeaderFixedBytes || !file.Has(optional, optionalSize)) {
            return Fail("truncated or short optional header (" + std::to_string(optionalSize) +
                        " bytes)");
        }
        uint16_t magic = file.U16(optional);
        if (magic != kMagicPe32) {
            return Fail("optional header magic " + Hex(magic) + ", not PE32 (0x10B)");
        }
        image.entryRva = file.U32(optional + 16);
        image.imageBase = file.U32(optional + 28);
        image.sectionAlignment = file.U32(optional + 32);
        image.fileAlignment = file.U32(optional + 36);
        image.imageSize = file.U32(optional + 56);
        image.headersSize = file.U32(optional + 60);
        uint16_t subsystem = file.U16(optional + 68);
        directoryCount = file.U32(optional + 92);

        if (subsystem != kSubsystemNative) {
            return Fail("subsystem " + std::to_string(subsystem) + ", not native (1)");
        }
        if (image.imageBase % 0x10000 != 0) {
            return Fail("image base " + Hex(image.imageBase) + " is not a multiple of 64 KiB");
        }
        uint32_t fileAlignment = image.fileAlignment;
        if (!PowerOfTwo(fileAlignment) || fileAlignment < 512 || fileAlignment > 0x10000) {
            return Fail("file alignment " + Hex(fileAlignment) +
                        " is not a power of two from 0x200 to 0x10000");
        }
        uint32_t sectionAlignment = image.sectionAlignment;
        if (!PowerOfTwo(sectionAlignment) || sectionAlignment < fileAlignment) {
            return Fail("section alignment " + Hex(sectionAlignment) +
                        " is not a power of two of at least the file alignment");
        }
        if (sectionAlignment < kPageSize) {
            return Fail("section alignment " + Hex(sectionAlignment) +
                        " is below the page size: sections could not have protections of their own");
        }
        if (image.imageSize == 0 || image.imageSize % sectionAlignment != 0) {
            return Fail("image size " + Hex(image.imageSize) +
                        " is not a nonzero multiple of the section alignment");
        }
        // Each directory entry takes 8 bytes, so 16 entries need 96 + 8 * 16 = 224 bytes of
        // optional header. This check is what allows Directories to read the entries without
        // testing each one.
        if (directoryCount > kMaxDirectories ||
            kOptionalHeaderFixedBytes + 8 * size_t(directoryCount) > optionalSize) {
            return Fail(std::to_string(directoryCount) +
                        " data directories do not fit the optional header");
        }
        if (sectionCount == 0 || sectionCount > kMaxSections) {
            return Fail(std::to_string(sectionCount) + " sections (1 to 96 allowed)");
        }
        // The section table starts after the declared size of the optional header, not after the
        // part that was read.
        sectionTable = optional + optionalSize;
        size_t headersEnd = sectionTable + kSectionHeaderBytes * size_t(sectionCount);
        if (!file.Has(sectionTable, kSectionHeaderBytes * size_t(sectionCount))) {
            return Fail("truncated: the section table ends at " + Hex(headersEnd) +
                        ", beyond the file's " + Hex(file.Size()) + " bytes");
        }
        // FileOffset later treats any RVA below the headers size as a file offset, so that range
        // must lie in the file. It must also not exceed the image size.
        if (image.headersSize < headersEnd || image.headersSize % fileAlignment != 0 ||
            image.headersSize > image.imageSize || !file.Has(0, image.headersSize)) {
            return Fail("headers size " + Hex(image.headersSize) +
                        " does not cover the headers, is not aligned, or lies outside the file "
                        "or the image");
        }
        return true;
    }

    bool Sections()
    {
        // Holds the lowest RVA the next section may use. Headers of 0x400 bytes with alignment
        // 0x1000 put the first section at 0x1000 or above.
        uint64_t next = AlignUp(image.headersSize, image.sectionAlignment);
        for (uint16_t index = 0; index < sectionCount; index++) {
            size_t header = sectionTable + kSectionHeaderBytes * index;
            Section section;
            const char* name = reinterpret_cast<const char*>(file.At(header));
            // A name that fills all 8 bytes has no terminating NUL, so the length is capped at 8.
            section.name.assign(name, strnlen(name, 8));
            uint32_t virtualSize = file.U32(header + 8);
            section.rva = file.U32(header + 12);
            uint32_t rawSize = file.U32(header + 16);
            section.rawOffset = file.U32(header + 20);
            section.characteristics = file.U32(header + 36);
            // A virtual size of zero falls back to the raw size; the section counts as empty only
            // if both are zero.
            section.virtualSize = virtualSize != 0 ? virtualSize : rawSize;
            std::string which = "section " + std::to_string(index) + " (" + section.name + ")";

            if (section.rva % image.sectionAlignment != 0 || section.rva < next) {
                return Fail(which + " at RVA " + Hex(section.rva) +
                            " is unaligned or overlaps what comes before it");
            }
            if (section.virtualSize == 0) {
                return Fail(which + " is empty");
            }
            // The sum is 64 bits wide, so a section at RVA 0xFFFFF000 with 0x2000 bytes ends above
            // 4 GiB and is refused instead of wrapping to a small value.
            uint64_t end = AlignUp(uint64_t(section.rva) + section.virtualSize, image.sectionAlignment);
            if (end > image.imageSize) {
                return Fail(which + " (RVA " + Hex(section.rva) + ", " + Hex(section.virtualSize) +
                            " bytes) extends beyond the image's " + Hex(image.imageSize) +
                            " bytes");
            }
            if (rawSize != 0) {
                if (rawSize % image.fileAlignment != 0 ||
                    section.rawOffset % image.fileAlignment != 0) {
                    return Fail(which + " raw data at " + Hex(section.rawOffset) + " (" +
                                Hex(rawSize) + " bytes) is not aligned to the file alignment");
                }
                if (!file.Has(section.rawOffset, rawSize)) {
                    return Fail("truncated: " + which + " raw data at " +
                                Hex(section.rawOffset) + " (" + Hex(rawSize) +
                                " bytes) lies outside the file's " + Hex(file.Size()) +
                                " bytes");
                }
            }
            // Raw data is padded to the file alignment, so it can be longer than the section:
            // 0x123 virtual bytes stored in 0x200 raw bytes leave 0x123. If the raw data is
            // shorter, the rest of the section has no file data behind it, and FileOffset refuses
            // RVAs there.
            section.rawSize = rawSize < section.virtualSize ? rawSize : section.virtualSize;
            if ((section.characteristics & kSectionWrite) &&
                (section.characteristics & kSectionExecute)) {
                return Fail(which + " is both writable and executable");
            }
            // Since each section must start at or after this, sections are in ascending order and
            // cannot overlap, and SectionOf finds at most one match.
            next = end;
            image.sections.push_back(section);
        }
        return true;
    }

    // Tests the lower bound first so that the subtraction cannot wrap. The headers and the gaps
    // between sections belong to no section and give null.
    const Section* SectionOf(uint32_t rva) const
    {
        for (const Section& section : image.sections) {
            if (rva >= section.rva && rva - section.rva < section.virtualSize) {
                return &section;
            }
        }
        return nullptr;
    }

    bool EntryPoint()
    {
        const Section* section = SectionOf(image.entryRva);
        // Null is tested before the characteristics are read, because the entry RVA can lie in the
        // headers or in a gap.
        if (image.entryRva == 0 || section == nullptr ||
            !(section->characteristics & kSectionExecute)) {
            return Fail("entry point at RVA " + Hex(image.entryRva) +
                        " is not inside an executable section");
        }
        return true;
    }

    bool Directories()
    {
        for (uint32_t index = 0; index < directoryCount; index++) {
            uint32_t rva = file.U32(optional + kOptionalHeaderFixedBytes + 8 * index);
            uint32_t size = file.U32(optional + kOptionalHeaderFixedBytes + 8 * index + 4);
            if (rva == 0 && size == 0) {
                continue;
            }
            // Handled before the range check below, since its position is measured in the file and
            // says nothing about the image. It is only checked for bounds; the contents are not
            // read.
            if (index == kDirectoryCertificate) {
                // A file offset, not an RVA.
                if (!file.Has(rva, size)) {
                    return Fail("certificate table at " + Hex(rva) + " lies outside the file");
                }
                continue;
            }
            if (index == kDirectoryTls) {
                return Fail("it has thread-local storage, which kernel images cannot have");
            }
            if (uint64_t(rva) + size > image.imageSize) {
                return Fail("data directory " + std::to_string(index) + " (RVA " + Hex(rva) +
                            ", " + Hex(size) + " bytes) lies outside the image");
            }
            // Only the ranges are stored here. Whether file data stands behind them is checked
            // when Imports and Relocations use them.
            if (index == kDirectoryImport) {
                importRva = rva;
                importSize = size;
            } else if (index == kDirectoryBaseRelocation) {
                relocationRva = rva;
                relocationSize = size;
            }
        }
        return true;
    }

    // The file offset of `length` bytes at `rva`, if they lie in the file
    // data of one section (or in the headers).
    bool FileOffset(uint32_t rva, uint64_t length, size_t* offset) const
    {
        // The headers are mapped at the start of the image, so there an RVA and its file offset
        // are the same number.
        if (uint64_t(rva) + length <= image.headersSize) {
            *offset = rva;
            return true;
        }
        const Section* section = SectionOf(rva);
        // The range must end within the section's file data: with rawSize 0x200, four bytes at
        // section offset 0x1FC pass and at 0x1FD fail. The section's virtual size is no help here,
        // as its tail may have no bytes in the file.
        if (section == nullptr || uint64_t(rva - section->rva) + length > section->rawSize) {
            return false;
        }
        *offset = size_t(section->rawOffset) + (rva - section->rva);
        return file.Has(*offset, length);
    }

    // A NUL-terminated name at `rva`, at most kMaxNameBytes long.
    bool Name(uint32_t rva, const std::string& what, std::string* name)
    {
        size_t offset;
        if (!FileOffset(rva, 1, &offset)) {
            return Fail(what + " name at RVA " + Hex(rva) + " lies outside the file data");
        }
        size_t available = file.Size() - offset;
        const Section* section = SectionOf(rva);
        if (section != nullptr) {
            // FileOffset has accepted at least one byte here, so the RVA is inside the raw data
            // and the subtraction cannot go below zero.
            size_t inSection = section->rawSize - (rva - section->rva);
            available = available < inSection ? available : inSection;
        }
        size_t limit = available < kMaxNameBytes ? available : kMaxNameBytes;
        const char* text = reinterpret_cast<const char*>(file.At(offset));
        size_t length = strnlen(text, limit);
        // strnlen returns the limit itself when it meets no NUL, which is how a missing terminator
        // shows.
        if (length == limit || length == 0) {
            return Fail(what + " name at RVA " + Hex(rva) + " is empty or not terminated");
        }
        name->assign(text, length);
        return true;
    }

    bool Imports()
    {
        // A driver without an import directory is accepted and ends up with an empty import list.
        if (importRva == 0) {
            return true;
        }
        for (size_t module = 0;; module++) {
            if (module == kMaxImportModules) {
                return Fail("more than " + std::to_string(kMaxImportModules) + " imported modules");
            }
            uint32_t descriptorRva = importRva + uint32_t(kImportDescriptorBytes * module);
            size_t descriptor;
            // Allows one entry beyond the declared size, for files that leave the terminator out
            // of it. With a size of 40, entries 0 to 2 may be read and entry 3 fails, since 80 >
            // 60.
            if ((module + 1) * kImportDescriptorBytes > importSize + kImportDescriptorBytes ||
                !FileOffset(descriptorRva, kImportDescriptorBytes, &descriptor)) {
                return Fail("import directory at RVA " + Hex(importRva) +
                            " has no terminating entry inside the file data");
            }
            uint32_t lookupRva = file.U32(descriptor);
            uint32_t nameRva = file.U32(descriptor + 12);
            uint32_t slotRva = file.U32(descriptor + 16);
            // The list ends at an entry with neither a name nor slots; the remaining fields are
            // not looked at.
            if (nameRva == 0 && slotRva == 0) {
                return true;
            }
            std::string moduleName;
            if (!Name(nameRva, "imported module", &moduleName)) {
                return false;
            }
            if (lookupRva == 0) {
                lookupRva = slotRva;  // no separate lookup table: the slots hold the names
            }
            for (size_t index = 0;; index++) {
                if (index == kMaxImportsPerModule) {
                    return Fail("more than " + std::to_string(kMaxImportsPerModule) +
                                " imports from " + moduleName);
                }
                size_t entry;
                uint32_t entryRva = lookupRva + uint32_t(4 * index);
                uint32_t slot = slotRva + uint32_t(4 * index);
                if (!FileOffset(entryRva, 4, &entry)) {
                    return Fail("import lookup table of " + moduleName + " at RVA " +
                                Hex(lookupRva) + " runs outside the file data");
                }
                // Slots are checked against the image and not the file data, because they are
                // places to be filled in memory. The sum is taken in 64 bits, and the second test
                // catches a 32-bit slot address that wrapped.
                if (uint64_t(slotRva) + 4 * index + 4 > image.imageSize || slot < slotRva) {
                    return Fail("import address table of " + moduleName + " at RVA " +
                                Hex(slotRva) + " runs outside the image");
                }
                uint32_t value = file.U32(entry);
                if (value == 0) {
                    break;
                }
                if (value & kOrdinalFlag) {
                    return Fail("imports " + moduleName + " ordinal " +
                                std::to_string(value & 0xFFFF) +
                                "; the simulated kernel exports by name only");
                }
                // A hint (2 bytes), then the name.
                Import import;
                import.module = moduleName;
                import.slotRva = slot;
                if (value > UINT32_MAX - 2 ||
                    !Name(value + 2, "routine imported from " + moduleName, &import.routine)) {
                    return false;
                }
                // One entry is stored per imported routine, with the slot that belongs to it, in
                // the order of the tables. Repeated names are kept as they are.
                image.imports.push_back(std::move(import));
            }
        }
    }

    bool Relocations()
    {
        if (relocationRva == 0 || relocationSize == 0) {
            return Fail("no base relocations: it cannot be loaded at another base");
        }
        size_t start;
        // The whole directory has to lie in the file data of one section or in the headers. Once
        // that holds, the loop can add plain offsets to start without translating any more RVAs.
        if (!FileOffset(relocationRva, relocationSize, &start)) {
            return Fail("base relocations at RVA " + Hex(relocationRva) +
                        " lie outside the file data");
        }
        size_t offset = 0;
        while (offset < relocationSize) {
            if (relocationSize - offset < 8) {
                return Fail("base relocation block at offset " + Hex(offset) + " is truncated");
            }
            uint32_t pageRva = file.U32(start + offset);
            uint32_t blockSize = file.U32(start + offset + 4);
            // The minimum of 8 covers the block's own header and makes sure the loop moves
            // forward; a size of 0 would repeat the same block for ever. The even size keeps the
            // 2-byte entries whole.
            if (blockSize < 8 || blockSize % 2 != 0 || blockSize > relocationSize - offset) {
                return Fail("base relocation block at offset " + Hex(offset) + " has size " +
                            Hex(blockSize));
            }
            // Entries start after the 8-byte header. The top 4 bits hold the type and the low 12
            // the offset in the page: 0x3A10 in a block for page 0x2000 is type 3 at RVA 0x2A10.
            for (size_t entry = 8; entry < blockSize; entry += 2) {
                uint16_t value = file.U16(start + offset + entry);
                uint8_t type = uint8_t(value >> 12);
                uint64_t target = uint64_t(pageRva) + (value & 0x0FFF);
                if (type == kRelocationAbsolute) {
                    continue;
                }
                if (type != kRelocationHighLow) {
                    return Fail("unknown relocation type " + std::to_string(type) + " at RVA " +
                                Hex(target));
                }
                // The four bytes to be patched must all be inside the image: with a size of
                // 0x5000, RVA 0x4FFC is the last one accepted. This also means the target fits the
                // 32-bit value stored below.
                if (target + 4 > image.imageSize) {
                    return Fail("relocation at RVA " + Hex(target) +
                                " lies outside the image's " + Hex(image.imageSize) + " bytes");
                }
                image.relocations.push_back(uint32_t(target));
            }
            offset += blockSize;
        }
        return true;
    }

    Reader file;
    // Filled step by step, so after a failed stage it holds partial results; ParseImage resets it
    // in that case.
    Image& image;
    std::string& error;
    uint16_t sectionCount = 0;
    // This and sectionTable are file offsets set by Headers and have no meaning before it has
    // succeeded.
    size_t optional = 0;
    size_t sectionTable = 0;
    uint32_t directoryCount = 0;
    // Zero stands for a directory that is absent; Imports accepts that, while Relocations fails on
    // it.
    uint32_t importRva = 0;
    uint32_t importSize = 0;
    uint32_t relocationRva = 0;
    uint32_t relocationSize = 0;
};

}  // namespace

// Both out pointers must be valid, since they are written before anything is checked. On success
// the error is empty; on failure the image is empty and the error holds the first problem found.
// The result keeps no pointer into the data, as names are copied.
bool ParseImage(const uint8_t* data, size_t size, Image* image, std::string* error)
{
    *image = Image{};
    error->clear();
    if (data == nullptr) {
        // A null buffer is treated as an empty file whatever size was passed, and ends in the
        // ordinary error for a file too short for its header. The static byte only provides a
        // valid pointer and is never read.
        size = 0;
        static const uint8_t nothing = 0;
        data = &nothing;
    }
    Parser parser(data, size, image, error);
    if (!parser.Run()) {
        *image = Image{};
        return false;
    }
    return true;
}

}  // namespace sim::pe

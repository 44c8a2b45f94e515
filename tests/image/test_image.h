// A small PE32 kernel driver image built byte by byte, for the loader's
// tests: four sections (.text, .rdata, .data, .reloc), imports from
// ntoskrnl.exe and base relocations in code and data. Its DriverEntry
// allocates 16 bytes of non-paged pool with the tag read from .rdata, keeps
// the pointer in .data and sets DriverUnload, which frees the block; each of
// those addresses is absolute, so the image runs only if every relocation
// was applied. Options change one thing at a time to make broken images.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace imagetest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPreferredBase = 0x10000;
constexpr uint32_t kTextRva = 0x1000;
constexpr uint32_t kRdataRva = 0x2000;
constexpr uint32_t kDataRva = 0x3000;
constexpr uint32_t kRelocRva = 0x4000;
constexpr uint32_t kImageSize = 0x5000;
constexpr uint32_t kUnloadOffset = 0x80;           // in .text
constexpr uint32_t kTagRva = kRdataRva + 0x1F0;    // the pool tag, read by DriverEntry
constexpr uint32_t kGlobalRva = kDataRva + 0x100;  // the block DriverEntry allocated
constexpr uint32_t kPoolTag = 0x6D497354;          // 'TsIm'

// File offsets of the headers, for patches.
constexpr size_t kPeOffset = 0x40;
constexpr size_t kCoffOffset = kPeOffset + 4;
constexpr size_t kOptionalOffset = kCoffOffset + 20;
constexpr size_t kSectionTableOffset = kOptionalOffset + 224;
constexpr size_t kSectionHeaderBytes = 40;

struct Relocation {
    uint32_t pageRva;
    uint8_t type;
    uint16_t offset;
};

struct Module {
    std::string name;
    std::vector<std::string> routines;
    bool byOrdinal = false;  // the first routine imported by ordinal 1
};

struct Options {
    // The first module's first two routines are what the code calls.
    std::vector<Module> modules = {{"ntoskrnl.exe", {"ExAllocatePoolWithTag", "ExFreePool"}}};
    std::vector<Relocation> extraRelocations;
    bool relocations = true;
    // Nonzero: DriverEntry only returns this status.
    uint32_t entryStatus = 0;
    // Bytes of its stack that DriverEntry reserves and touches below its
    // saved EBP before it calls the kernel (its frame's size).
    uint32_t entryFrameBytes = 0;
};

inline void Put16(Bytes& bytes, size_t offset, uint16_t value)
{
    bytes[offset] = uint8_t(value);
    bytes[offset + 1] = uint8_t(value >> 8);
}

inline void Put32(Bytes& bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; i++) {
        bytes[offset + i] = uint8_t(value >> (8 * i));
    }
}

inline uint32_t Get32(const Bytes& bytes, size_t offset)
{
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 |
           uint32_t(bytes[offset + 2]) << 16 | uint32_t(bytes[offset + 3]) << 24;
}

// The file offset of a section's header (0 .text, 1 .rdata, 2 .data, 3 .reloc).
inline size_t SectionHeader(int index)
{
    return kSectionTableOffset + kSectionHeaderBytes * size_t(index);
}

inline Bytes BuildImage(const Options& options = {})
{
    constexpr uint32_t kFileAlignment = 0x200;
    constexpr uint32_t kTextRaw = 0x200, kRdataRaw = 0x400, kDataRaw = 0x600, kRelocRaw = 0x800;
    Bytes file(0xA00, 0);

    // DOS and PE headers.
    file[0] = 'M';
    file[1] = 'Z';
    Put32(file, 0x3C, kPeOffset);
    std::memcpy(&file[kPeOffset], "PE\0\0", 4);
    Put16(file, kCoffOffset, 0x014C);      // i386
    Put16(file, kCoffOffset + 2, 4);       // sections
    Put16(file, kCoffOffset + 16, 224);    // optional header
    Put16(file, kCoffOffset + 18, 0x0102); // executable, 32-bit
    size_t o = kOptionalOffset;
    Put16(file, o, 0x010B);
    Put32(file, o + 16, kTextRva);  // entry
    Put32(file, o + 28, kPreferredBase);
    Put32(file, o + 32, 0x1000);
    Put32(file, o + 36, kFileAlignment);
    Put32(file, o + 56, kImageSize);
    Put32(file, o + 60, 0x200);     // headers
    Put16(file, o + 68, 1);         // native
    Put16(file, o + 70, 0x0140);    // dynamic base, NX compatible
    Put32(file, o + 92, 16);
    auto directory = [&](int index, uint32_t rva, uint32_t size) {
        Put32(file, o + 96 + 8 * index, rva);
        Put32(file, o + 96 + 8 * index + 4, size);
    };

    struct SectionSpec {
        const char* name;
        uint32_t rva, raw, characteristics;
    };
    const SectionSpec sections[] = {
        {".text", kTextRva, kTextRaw, 0x60000020},
        {".rdata", kRdataRva, kRdataRaw, 0x40000040},
        {".data", kDataRva, kDataRaw, 0xC0000040},
        {".reloc", kRelocRva, kRelocRaw, 0x42000040},
    };
    for (int i = 0; i < 4; i++) {
        size_t h = SectionHeader(i);
        std::memcpy(&file[h], sections[i].name, std::strlen(sections[i].name));
        Put32(file, h + 8, 0x200);   // virtual size
        Put32(file, h + 12, sections[i].rva);
        Put32(file, h + 16, 0x200);  // raw size
        Put32(file, h + 20, sections[i].raw);
        Put32(file, h + 36, sections[i].characteristics);
    }
    auto at = [&](uint32_t rva) -> size_t {
        for (const SectionSpec& s : sections) {
            if (rva >= s.rva && rva < s.rva + 0x200) {
                return s.raw + (rva - s.rva);
            }
        }
        return 0;
    };

    // Imports: descriptors, lookup tables and names in .rdata, the address
    // table in .data.
    uint32_t descriptor = kRdataRva;
    uint32_t lookup = kRdataRva + 0x80;  // after room for six descriptors
    uint32_t names = kRdataRva + 0x100;
    uint32_t slots = kDataRva;
    for (const Module& module : options.modules) {
        uint32_t moduleName = names;
        std::memcpy(&file[at(names)], module.name.c_str(), module.name.size());
        names += uint32_t(module.name.size() + 2) & ~1u;
        Put32(file, at(descriptor), lookup);
        Put32(file, at(descriptor) + 12, moduleName);
        Put32(file, at(descriptor) + 16, slots);
        for (size_t r = 0; r < module.routines.size(); r++) {
            uint32_t entry = names;
            if (module.byOrdinal && r == 0) {
                entry = 0x80000001;
            } else {
                std::memcpy(&file[at(names) + 2], module.routines[r].c_str(), module.routines[r].size());
                names += uint32_t(module.routines[r].size() + 4) & ~1u;
            }
            Put32(file, at(lookup), entry);
            Put32(file, at(slots), entry);
            lookup += 4;
            slots += 4;
        }
        lookup += 4;  // terminators
        slots += 4;
        descriptor += 20;
    }
    directory(1, kRdataRva, uint32_t(20 * (options.modules.size() + 1)));
    directory(12, kDataRva, slots - kDataRva);
    Put32(file, at(kTagRva), kPoolTag);

    // Code. Every absolute address is the preferred base's, and relocated.
    std::vector<uint32_t> relocated;  // RVAs of absolute addresses in .text
    Bytes code;
    auto emit = [&](std::initializer_list<uint8_t> bytes) { code.insert(code.end(), bytes); };
    auto absolute = [&](uint32_t rva) {
        relocated.push_back(kTextRva + uint32_t(code.size()));
        uint32_t va = kPreferredBase + rva;
        emit({uint8_t(va), uint8_t(va >> 8), uint8_t(va >> 16), uint8_t(va >> 24)});
    };
    if (options.entryStatus != 0) {
        uint32_t s = options.entryStatus;
        emit({0x8B, 0x0D});  // mov ecx, [tag]: one relocation, which every image needs
        absolute(kTagRva);
        emit({0xB8, uint8_t(s), uint8_t(s >> 8), uint8_t(s >> 16), uint8_t(s >> 24)});  // mov eax, status
        emit({0xC2, 0x08, 0x00});                                                        // ret 8
    } else {
        emit({0x55, 0x89, 0xE5});        // push ebp; mov ebp, esp
        if (options.entryFrameBytes != 0) {
            uint32_t n = options.entryFrameBytes;
            emit({0x81, 0xEC, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});  // sub esp, n
            emit({0xC7, 0x04, 0x24, 0x00, 0x00, 0x00, 0x00});  // mov dword [esp], 0
        }
        emit({0x8B, 0x45, 0x08});        // mov eax, [ebp+8]: the driver object
        emit({0xC7, 0x40, 0x34});        // mov dword [eax+0x34] (DriverUnload), Unload
        absolute(kTextRva + kUnloadOffset);
        emit({0xFF, 0x35});              // push dword [tag]
        absolute(kTagRva);
        emit({0x6A, 0x10});              // push 16
        emit({0x6A, 0x00});              // push NonPagedPool
        emit({0xFF, 0x15});              // call [ExAllocatePoolWithTag]
        absolute(kDataRva);
        emit({0xA3});                    // mov [global], eax
        absolute(kGlobalRva);
        emit({0x85, 0xC0});              // test eax, eax
        emit({0xB8, 0x9A, 0x00, 0x00, 0xC0});  // mov eax, STATUS_INSUFFICIENT_RESOURCES
        emit({0x74, 0x02});              // jz done
        emit({0x31, 0xC0});              // xor eax, eax
        emit({0x89, 0xEC});              // done: mov esp, ebp
        emit({0x5D});                    // pop ebp
        emit({0xC2, 0x08, 0x00});        // ret 8
        code.resize(kUnloadOffset, 0xCC);
        emit({0xFF, 0x35});              // Unload: push dword [global]
        absolute(kGlobalRva);
        emit({0xFF, 0x15});              // call [ExFreePool]
        absolute(kDataRva + 4);
        emit({0xC2, 0x04, 0x00});        // ret 4
    }
    std::memcpy(&file[kTextRaw], code.data(), code.size());

    // Base relocations: one block for .text, then the extra ones.
    if (options.relocations) {
        std::vector<Relocation> all;
        for (uint32_t rva : relocated) {
            all.push_back({kTextRva, 3, uint16_t(rva - kTextRva)});
        }
        all.insert(all.end(), options.extraRelocations.begin(), options.extraRelocations.end());
        uint32_t offset = kRelocRaw;
        size_t index = 0;
        while (index < all.size()) {
            uint32_t page = all[index].pageRva;
            size_t end = index;
            while (end < all.size() && all[end].pageRva == page) {
                end++;
            }
            size_t entries = end - index;
            size_t padded = (entries + 1) & ~size_t(1);  // blocks end on 4 bytes
            Put32(file, offset, page);
            Put32(file, offset + 4, uint32_t(8 + 2 * padded));
            for (size_t e = 0; e < entries; e++) {
                const Relocation& r = all[index + e];
                Put16(file, offset + 8 + 2 * e, uint16_t(r.type << 12 | (r.offset & 0x0FFF)));
            }
            offset += uint32_t(8 + 2 * padded);
            index = end;
        }
        directory(5, kRelocRva, offset - kRelocRaw);
    }
    return file;
}

}  // namespace imagetest

// Parsing and checking of driver images: what a good image yields, and each
// kind of malformed image refused with a message that says what is wrong.
// Portable: these run in every build.
#include "test_image.h"

#include "simkernel/image.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using imagetest::Bytes;
using imagetest::BuildImage;
using imagetest::Put16;
using imagetest::Put32;
using imagetest::SectionHeader;

// For tests that judge success by an empty error: the parser's boolean is dropped, so the caller
// has to check the error before using the image.
sim::pe::Image Parse(const Bytes& bytes, std::string* error)
{
    sim::pe::Image image;
    sim::pe::ParseImage(bytes.data(), bytes.size(), &image, error);
    return image;
}

TEST(PeImage, TheTestImageYieldsItsSectionsImportsAndRelocations)
{
    Bytes bytes = BuildImage();
    sim::pe::Image image;
    std::string error;
    ASSERT_TRUE(sim::pe::ParseImage(bytes.data(), bytes.size(), &image, &error)) << error;
    EXPECT_EQ(image.imageBase, imagetest::kPreferredBase);
    EXPECT_EQ(image.imageSize, imagetest::kImageSize);
    EXPECT_EQ(image.entryRva, imagetest::kTextRva);
    ASSERT_EQ(image.sections.size(), 4u);
    EXPECT_EQ(image.sections[0].name, ".text");
    EXPECT_EQ(image.sections[2].rva, imagetest::kDataRva);
    // Masks out the other characteristics, so the check holds whatever else is set on .data.
    EXPECT_EQ(image.sections[2].characteristics & sim::pe::kSectionWrite, sim::pe::kSectionWrite);
    ASSERT_EQ(image.imports.size(), 2u);
    EXPECT_EQ(image.imports[0].module, "ntoskrnl.exe");
    EXPECT_EQ(image.imports[0].routine, "ExAllocatePoolWithTag");
    EXPECT_EQ(image.imports[0].slotRva, imagetest::kDataRva);
    EXPECT_EQ(image.imports[1].routine, "ExFreePool");
    // Import slots are 4 bytes each and follow the order of the module's routine list.
    EXPECT_EQ(image.imports[1].slotRva, imagetest::kDataRva + 4);
    // Unload's address, the tag, the two import slots and the global (twice).
    EXPECT_EQ(image.relocations.size(), 6u);
    // All the patched places are in the code, so each RVA must fall in the 0x200 bytes from the
    // start of .text.
    for (uint32_t rva : image.relocations) {
        EXPECT_GE(rva, imagetest::kTextRva);
        EXPECT_LT(rva, imagetest::kTextRva + 0x200);
    }
}

TEST(PeImage, ImportsOfSeveralModulesKeepTheirOrderAndSlots)
{
    imagetest::Options options;
    // Appended after the module the options start with, so its imports are expected at indexes 2
    // and 3.
    options.modules.push_back({"HAL.dll", {"KfAcquireSpinLock", "KfReleaseSpinLock"}});
    Bytes bytes = BuildImage(options);
    std::string error;
    sim::pe::Image image = Parse(bytes, &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(image.imports.size(), 4u);
    EXPECT_EQ(image.imports[2].module, "HAL.dll");
    EXPECT_EQ(image.imports[3].routine, "KfReleaseSpinLock");
    // After the first module's two slots and its terminator.
    EXPECT_EQ(image.imports[2].slotRva, imagetest::kDataRva + 12);
}

// One malformed image: BuildImage makes it from the options, then breakIt patches its bytes.
// Faults that are easier to build than to patch leave breakIt null and use the options alone.
struct BrokenImage {
    const char* what;
    std::function<void(Bytes&)> breakIt;
    imagetest::Options options;
    const char* message;  // a part of the error
};

// Shown in the test's listing and failures instead of the bytes.
void PrintTo(const BrokenImage& broken, std::ostream* out)
{
    *out << broken.what;
}

void Truncate(Bytes& bytes, size_t size)
{
    bytes.resize(size);
}

// Each row of the table below becomes one test, named after its description.
class PeImageRejects : public ::testing::TestWithParam<BrokenImage> {};

TEST_P(PeImageRejects, WithAClearMessage)
{
    const BrokenImage& broken = GetParam();
    Bytes bytes = BuildImage(broken.options);
    // Calling an empty std::function throws std::bad_function_call, so rows made by options alone
    // skip this step.
    if (broken.breakIt) {
        broken.breakIt(bytes);
    }
    sim::pe::Image image;
    std::string error;
    EXPECT_FALSE(sim::pe::ParseImage(bytes.data(), bytes.size(), &image, &error));
    // Searching for a part of the message shows that the image was refused for the intended
    // reason, not by some other check that happened to come first.
    EXPECT_NE(error.find(broken.message), std::string::npos) << "error: " << error;
    EXPECT_TRUE(image.sections.empty() && image.imports.empty()) << "nothing half-parsed is kept";
}

// Rows add PE32 field offsets to this. The data directories start at +96 and take 8 bytes each, so
// +96+8 is directory 1 (imports) and +96+72 is directory 9 (thread-local storage).
const size_t kOptional = imagetest::kOptionalOffset;

// Adds one relocation entry to an otherwise good image. Its target is page plus offset: 0x3000 and
// 0x20 give the RVA 0x3020 named in the message. Type 3 patches 4 bytes, so 0x4000 with 0xFFE
// starts inside the 0x5000-byte image but ends at 0x5002, beyond it.
imagetest::Options WithRelocation(uint32_t page, uint8_t type, uint16_t offset)
{
    imagetest::Options options;
    options.extraRelocations.push_back({page, type, offset});
    return options;
}

// Leaves the relocations out when the image is built. The "relocations stripped" row covers the
// other way to lack them, a flag in the file header.
imagetest::Options WithoutRelocations()
{
    imagetest::Options options;
    options.relocations = false;
    return options;
}

// Switches the module already present in the default options, so no module has to be added.
imagetest::Options ImportingByOrdinal()
{
    imagetest::Options options;
    options.modules[0].byOrdinal = true;
    return options;
}

// Each row changes one thing in a good image, so the named check is the one that fails. Rows patch
// file offsets: .rdata data starts at 0x400 (RVA 0x2000), .data at 0x600 and .reloc at 0x800. In a
// section header, +12 is the RVA, +16 the raw size, +20 the raw offset and +36 the
// characteristics. The huge raw size 0xFFFFFE00 would wrap to a small end if added in 32 bits to a
// raw offset of 0x200 or more, so it checks the bounds arithmetic too.
INSTANTIATE_TEST_SUITE_P(
    Malformed, PeImageRejects,
    ::testing::Values(
        BrokenImage{"empty", [](Bytes& b) { Truncate(b, 0); }, {}, "truncated: 0 bytes"},
        BrokenImage{"cut inside the DOS header", [](Bytes& b) { Truncate(b, 40); }, {}, "truncated"},
        BrokenImage{"cut inside the section table", [](Bytes& b) { Truncate(b, 0x150); }, {},
                    "truncated: the section table"},
        BrokenImage{"cut inside the sections' data", [](Bytes& b) { Truncate(b, 0x700); }, {},
                    "truncated: section 2 (.data) raw data"},
        BrokenImage{"no MZ", [](Bytes& b) { b[0] = 'X'; }, {}, "not an MZ image"},
        BrokenImage{"PE header beyond the file", [](Bytes& b) { Put32(b, 0x3C, 0x7FFFFFF0); }, {},
                    "lies outside the file"},
        BrokenImage{"no PE signature", [](Bytes& b) { b[imagetest::kPeOffset] = 'Q'; }, {},
                    "no PE signature"},
        BrokenImage{"x64 machine", [](Bytes& b) { Put16(b, imagetest::kCoffOffset, 0x8664); }, {},
                    "machine 0x8664, not i386"},
        BrokenImage{"a DLL without the executable flag",
                    [](Bytes& b) { Put16(b, imagetest::kCoffOffset + 18, 0x2100); }, {},
                    "not marked as an executable image"},
        BrokenImage{"PE32+ magic", [](Bytes& b) { Put16(b, kOptional, 0x020B); }, {}, "not PE32"},
        BrokenImage{"Windows GUI subsystem", [](Bytes& b) { Put16(b, kOptional + 68, 2); }, {},
                    "subsystem 2, not native"},
        BrokenImage{"file alignment not a power of two", [](Bytes& b) { Put32(b, kOptional + 36, 0x300); },
                    {}, "file alignment 0x300"},
        BrokenImage{"section alignment below the page size",
                    [](Bytes& b) { Put32(b, kOptional + 32, 0x800); }, {}, "below the page size"},
        BrokenImage{"image size not aligned", [](Bytes& b) { Put32(b, kOptional + 56, 0x4800); }, {},
                    "image size 0x4800"},
        BrokenImage{"headers size beyond the image", [](Bytes& b) { Put32(b, kOptional + 60, 0x6000); },
                    {}, "headers size 0x6000"},
        BrokenImage{"too many data directories", [](Bytes& b) { Put32(b, kOptional + 92, 17); }, {},
                    "17 data directories"},
        BrokenImage{"no sections", [](Bytes& b) { Put16(b, imagetest::kCoffOffset + 2, 0); }, {},
                    "0 sections"},
        BrokenImage{"a section beyond the image", [](Bytes& b) { Put32(b, kOptional + 56, 0x4000); }, {},
                    "section 3 (.reloc)"},
        BrokenImage{"overlapping sections", [](Bytes& b) { Put32(b, SectionHeader(1) + 12, 0x1000); }, {},
                    "overlaps what comes before it"},
        BrokenImage{"raw data beyond the file",
                    [](Bytes& b) { Put32(b, SectionHeader(3) + 20, 0x10000); }, {},
                    "raw data at 0x10000 (0x200 bytes) lies outside the file"},
        BrokenImage{"a huge raw size", [](Bytes& b) { Put32(b, SectionHeader(0) + 16, 0xFFFFFE00); }, {},
                    "lies outside the file"},
        BrokenImage{"writable code",
                    [](Bytes& b) { Put32(b, SectionHeader(0) + 36, 0xE0000020); }, {},
                    "section 0 (.text) is both writable and executable"},
        BrokenImage{"entry point in data", [](Bytes& b) { Put32(b, kOptional + 16, 0x2000); }, {},
                    "entry point at RVA 0x2000"},
        BrokenImage{"entry point outside every section",
                    [](Bytes& b) { Put32(b, kOptional + 16, 0x12345678); }, {}, "entry point"},
        BrokenImage{"import directory beyond the image",
                    [](Bytes& b) { Put32(b, kOptional + 96 + 8, 0x4FF0); }, {},
                    "data directory 1"},
        BrokenImage{"a module name outside the file data",
                    [](Bytes& b) { Put32(b, 0x400 + 12, 0x4F00); }, {},
                    "imported module name at RVA 0x4F00"},
        BrokenImage{"an unterminated routine name",
                    [](Bytes& b) {
                        // The routine's name fills .rdata to its last byte.
                        Put32(b, 0x400 + 0x80, 0x21F0);
                        // The import slot in .data gets the same value as the lookup table entry,
                        // so the two tables still agree and the name is what gets refused.
                        Put32(b, 0x600, 0x21F0);
                        // The entry at RVA 0x21F0 begins with a 2-byte hint, so the name starts at
                        // 0x1F2 in the section. Fourteen letters reach 0x200, the end of .rdata's
                        // file data, with no room for a terminator.
                        std::memset(&b[0x400 + 0x1F2], 'A', 14);
                    },
                    {}, "is empty or not terminated"},
        BrokenImage{"a lookup table that runs off the file data",
                    [](Bytes& b) { Put32(b, 0x400, 0x25F0); }, {}, "import lookup table"},
        BrokenImage{"an import by ordinal", nullptr, ImportingByOrdinal(), "ordinal 1"},
        BrokenImage{"thread-local storage", [](Bytes& b) { Put32(b, kOptional + 96 + 72, 0x3100); }, {},
                    "thread-local storage"},
        BrokenImage{"no base relocations", nullptr, WithoutRelocations(), "no base relocations"},
        BrokenImage{"relocations stripped", [](Bytes& b) { Put16(b, imagetest::kCoffOffset + 18, 0x0103); },
                    {}, "relocations are stripped"},
        BrokenImage{"a relocation outside the image", nullptr,
                    WithRelocation(imagetest::kImageSize, 3, 0x10),
                    "relocation at RVA 0x5010 lies outside the image"},
        BrokenImage{"a relocation across the image's end", nullptr, WithRelocation(0x4000, 3, 0xFFE),
                    "relocation at RVA 0x4FFE"},
        BrokenImage{"an unknown relocation type", nullptr, WithRelocation(0x3000, 10, 0x20),
                    "unknown relocation type 10 at RVA 0x3020"},
        BrokenImage{"a relocation block longer than the directory",
                    [](Bytes& b) { Put32(b, 0x800 + 4, 0x400); }, {}, "base relocation block at offset 0x0"}),
    [](const ::testing::TestParamInfo<BrokenImage>& info) {
        // googletest accepts only letters, digits and underscores in these names and requires them
        // to be unique, so "PE32+ magic" becomes "PE32__magic". Two descriptions that differ only
        // in punctuation would collide.
        std::string name;
        for (const char* c = info.param.what; *c; c++) {
            // std::isalnum, like std::tolower, needs a value in the range of unsigned char.
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    });

// Every prefix of a good image is refused, never read past.
TEST(PeImage, EveryTruncationOfTheImageIsRefused)
{
    Bytes bytes = BuildImage();
    // Starts with zero bytes and stops short of the full size, since the complete image would be
    // accepted. The odd step of 7 moves the cut through all alignments, so it also falls inside
    // multi-byte fields.
    for (size_t size = 0; size < bytes.size(); size += 7) {
        // A copy of exactly `size` bytes, so that reading past it is caught
        // by the sanitizers.
        Bytes prefix(bytes.begin(), bytes.begin() + size);
        // A fresh image and error for each prefix, so a message left by an earlier round cannot
        // satisfy the check below.
        sim::pe::Image image;
        std::string error;
        EXPECT_FALSE(sim::pe::ParseImage(prefix.data(), prefix.size(), &image, &error)) << size;
        EXPECT_FALSE(error.empty()) << size;
    }
}

}  // namespace

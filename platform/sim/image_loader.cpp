// Loading kernel driver images: mapping, base relocations, import binding
// and the call of the entry point, as the Windows loader does them. The
// image has been parsed and checked (pe_image.cpp) before any of its bytes
// is mapped.
#include "driver_stack.h"
#include "io_internal.h"
#include "simkernel/image.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#if defined(__i386__)
#include <sys/mman.h>
#endif

namespace sim {
namespace detail {
namespace {

// An image mapped into the machine's memory, until its driver has gone.
struct MappedImage {
    void* base = nullptr;
    size_t size = 0;
    std::string name;
};

std::mutex& ImagesLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

// Guarded by ImagesLock().
std::vector<MappedImage>& Images()
{
    static auto* images = new std::vector<MappedImage>;
    return *images;
}

// The range from the lowest mapped image's start to the highest one's end
// (empty when none is mapped): a call to linked code tests only this.
std::atomic<uintptr_t> imagesLow{0};
std::atomic<uintptr_t> imagesHigh{0};

// Holds ImagesLock().
void NoteImageCount()
{
    uintptr_t low = 0;
    uintptr_t high = 0;
    for (const MappedImage& image : Images()) {
        uintptr_t start = reinterpret_cast<uintptr_t>(image.base);
        low = low == 0 ? start : std::min(low, start);
        high = std::max(high, start + image.size);
    }
    imagesLow.store(low, std::memory_order_release);
    imagesHigh.store(high, std::memory_order_release);
}

void Unmap(const MappedImage& image)
{
#if defined(__i386__)
    munmap(image.base, image.size);
#endif
}

// Whether anything of the driver is left that could still call into its
// code: its driver object (kept while device objects point at it) or an
// IRP it allocated. Compares addresses only: the object may be freed.
bool DriverStillReferenced(PDRIVER_OBJECT driver)
{
    std::lock_guard<std::recursive_mutex> guard(Io().lock);
    if (FindDriver(driver) != nullptr) {
        return true;
    }
    for (IrpRecord* record = Io().firstLiveIrp; record; record = record->nextLive) {
        if (record->owner == driver) {
            return true;
        }
    }
    return false;
}

}  // namespace

void ReleaseDriverImage(PDRIVER_OBJECT driver, PVOID start)
{
    if (start == nullptr || DriverStillReferenced(driver)) {
        return;  // linked code; or the leak is reported and the code stays mapped until Shutdown
    }
    std::lock_guard<std::mutex> guard(ImagesLock());
    auto& images = Images();
    for (auto each = images.begin(); each != images.end(); ++each) {
        if (each->base == start) {
            Unmap(*each);
            images.erase(each);
            NoteImageCount();
            return;
        }
    }
}

void ShutdownImages()
{
    std::lock_guard<std::mutex> guard(ImagesLock());
    for (const MappedImage& image : Images()) {
        Unmap(image);
    }
    Images().clear();
    NoteImageCount();
}

bool InMappedImage(const void* address)
{
    uintptr_t where = reinterpret_cast<uintptr_t>(address);
    if (where < imagesLow.load(std::memory_order_acquire) || where >= imagesHigh.load(std::memory_order_acquire)) {
        return false;
    }
    auto* byte = static_cast<const uint8_t*>(address);
    std::lock_guard<std::mutex> guard(ImagesLock());
    for (const MappedImage& image : Images()) {
        auto* base = static_cast<const uint8_t*>(image.base);
        if (byte >= base && byte < base + image.size) {
            return true;
        }
    }
    return false;
}

}  // namespace detail

bool CanLoadDriverImages()
{
#if defined(__i386__)
    return true;
#else
    return false;
#endif
}

namespace {

PDRIVER_OBJECT Refuse(NTSTATUS failure, const std::string& message, NTSTATUS* status,
                      std::string* error)
{
    if (status) {
        *status = failure;
    }
    if (error) {
        *error = message;
    }
    return nullptr;
}

#if defined(__i386__)

int Protection(uint32_t characteristics)
{
    int protection = PROT_NONE;
    if (characteristics & (pe::kSectionRead | pe::kSectionExecute)) {
        protection |= PROT_READ;
    }
    if (characteristics & pe::kSectionWrite) {
        protection |= PROT_WRITE;
    }
    if (characteristics & pe::kSectionExecute) {
        protection |= PROT_EXEC;
    }
    return protection;
}

// Memory for the image anywhere but at its preferred base, so that every
// relocation is applied.
void* MapAnywhereBut(size_t size, uint32_t preferred)
{
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return nullptr;
    }
    if (reinterpret_cast<uintptr_t>(base) != preferred) {
        return base;
    }
    void* other = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(base, size);
    return other == MAP_FAILED ? nullptr : other;
}

#endif

}  // namespace

namespace {

// Reads the file at `path` into *bytes; false with *status and *error set.
bool ReadImageFile(const std::string& path, std::vector<uint8_t>* bytes, NTSTATUS* status,
                   std::string* error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Refuse(STATUS_OBJECT_NAME_NOT_FOUND, path + ": cannot be read: " + std::strerror(errno), status,
               error);
        return false;
    }
    bytes->assign((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        Refuse(STATUS_OBJECT_NAME_NOT_FOUND, path + ": read error", status, error);
        return false;
    }
    return true;
}

// Parses the image and finds an export for each of its imports: what can be
// refused before anything is mapped. False with *status and *error set.
bool PrepareImage(const std::vector<uint8_t>& bytes, const std::string& name, pe::Image* image,
                  std::vector<const KernelExport*>* bindings, NTSTATUS* status, std::string* error)
{
    std::string problem;
    if (!pe::ParseImage(bytes.data(), bytes.size(), image, &problem)) {
        Refuse(STATUS_INVALID_IMAGE_FORMAT, name + ": " + problem, status, error);
        return false;
    }
    if (!CanLoadDriverImages()) {
        Refuse(STATUS_NOT_SUPPORTED, name + ": driver images run only in the 32-bit x86 build of the simulator",
               status, error);
        return false;
    }
    std::string missing;
    for (const pe::Import& import : image->imports) {
        const KernelExport* found = FindKernelExport(import.module, import.routine);
        if (found == nullptr) {
            missing += (missing.empty() ? "" : ", ") + import.module + "!" + import.routine;
        }
        bindings->push_back(found);
    }
    if (!missing.empty()) {
        Refuse(STATUS_PROCEDURE_NOT_FOUND, name + " imports what the simulated kernel does not provide: " + missing,
               status, error);
        return false;
    }
    return true;
}

}  // namespace

bool CheckDriverImage(const std::string& path, NTSTATUS* status, std::string* error)
{
    std::vector<uint8_t> bytes;
    pe::Image image;
    std::vector<const KernelExport*> bindings;
    return ReadImageFile(path, &bytes, status, error) &&
           PrepareImage(bytes, path, &image, &bindings, status, error);
}

PDRIVER_OBJECT LoadDriverImage(const std::vector<uint8_t>& bytes, const std::string& name,
                               const char16_t* registryPath, NTSTATUS* status, std::string* error)
{
    pe::Image image;
    std::vector<const KernelExport*> bindings;
    if (!PrepareImage(bytes, name, &image, &bindings, status, error)) {
        return nullptr;
    }
#if !defined(__i386__)
    return nullptr;  // refused above
#else
    auto* base = static_cast<uint8_t*>(MapAnywhereBut(image.imageSize, image.imageBase));
    if (base == nullptr) {
        return Refuse(STATUS_INSUFFICIENT_RESOURCES,
                      name + ": no memory for " + std::to_string(image.imageSize) + " bytes",
                      status, error);
    }
    std::memcpy(base, bytes.data(), image.headersSize);
    for (const pe::Section& section : image.sections) {
        std::memcpy(base + section.rva, bytes.data() + section.rawOffset, section.rawSize);
    }
    uint32_t delta = uint32_t(reinterpret_cast<uintptr_t>(base)) - image.imageBase;
    for (uint32_t rva : image.relocations) {
        uint32_t address;
        std::memcpy(&address, base + rva, sizeof address);
        address += delta;
        std::memcpy(base + rva, &address, sizeof address);
    }
    for (size_t index = 0; index < image.imports.size(); index++) {
        uint32_t target = uint32_t(reinterpret_cast<uintptr_t>(bindings[index]->address));
        std::memcpy(base + image.imports[index].slotRva, &target, sizeof target);
    }

    // Protections last: the headers read-only, each section as it says,
    // what lies between them inaccessible.
    bool protectedAll = mprotect(base, image.imageSize, PROT_NONE) == 0 &&
                        mprotect(base, image.headersSize, PROT_READ) == 0;
    for (const pe::Section& section : image.sections) {
        size_t length = (size_t(section.virtualSize) + image.sectionAlignment - 1) /
                        image.sectionAlignment * image.sectionAlignment;
        protectedAll = protectedAll &&
                       mprotect(base + section.rva, length, Protection(section.characteristics)) == 0;
    }
    if (!protectedAll) {
        int code = errno;
        munmap(base, image.imageSize);
        return Refuse(STATUS_INSUFFICIENT_RESOURCES,
                      name + ": setting the sections' protections failed: " + std::strerror(code),
                      status, error);
    }

    {
        std::lock_guard<std::mutex> guard(detail::ImagesLock());
        detail::Images().push_back({base, image.imageSize, name});
        detail::NoteImageCount();
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(base + image.entryRva);
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    PDRIVER_OBJECT driver =
        detail::LoadDriverCode(entry, registryPath, &result, base, ULONG(image.imageSize));
    if (status) {
        *status = result;
    }
    if (driver == nullptr && error) {
        *error = name + ": DriverEntry returned " + StatusName(result);
    }
    return driver;
#endif
}

PDRIVER_OBJECT LoadDriverImage(const std::string& path, const char16_t* registryPath,
                               NTSTATUS* status, std::string* error)
{
    std::vector<uint8_t> bytes;
    if (!ReadImageFile(path, &bytes, status, error)) {
        return nullptr;
    }
    return LoadDriverImage(bytes, path, registryPath, status, error);
}

}  // namespace sim

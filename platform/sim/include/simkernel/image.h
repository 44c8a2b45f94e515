// Kernel driver images (PE32 files, as the Windows loader takes them) in the
// simulated kernel.
//
// Parsing and checking are portable and run in every build. Loading — mapping
// the sections with their own protections, applying the base relocations,
// binding the imports to the simulated kernel's export table and calling the
// entry point as DriverEntry — needs code that runs as 32-bit x86, so it works
// only in the 32-bit build; elsewhere LoadDriverImage refuses with a message
// that says so.
#pragma once

#include "simkernel/sim.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

namespace pe {

// Section characteristics that decide a section's protection.
inline constexpr uint32_t kSectionCode = 0x00000020;
inline constexpr uint32_t kSectionUninitializedData = 0x00000080;
inline constexpr uint32_t kSectionExecute = 0x20000000;
inline constexpr uint32_t kSectionRead = 0x40000000;
inline constexpr uint32_t kSectionWrite = 0x80000000;

inline constexpr uint16_t kMachineI386 = 0x014C;
inline constexpr uint16_t kMagicPe32 = 0x010B;
inline constexpr uint16_t kSubsystemNative = 1;
inline constexpr uint8_t kRelocationAbsolute = 0;  // padding, nothing to apply
inline constexpr uint8_t kRelocationHighLow = 3;   // a 32-bit address

struct Section {
    std::string name;          // up to 8 characters
    uint32_t rva = 0;          // VirtualAddress
    uint32_t virtualSize = 0;  // bytes in memory (SizeOfRawData when the file says 0)
    uint32_t rawOffset = 0;    // PointerToRawData
    uint32_t rawSize = 0;      // bytes taken from the file: min(SizeOfRawData, virtualSize)
    uint32_t characteristics = 0;
};

struct Import {
    std::string module;   // as the image names it ("ntoskrnl.exe")
    std::string routine;  // as the image names it ("IoCreateDevice")
    uint32_t slotRva = 0; // its slot in the import address table
};

// What the loader needs of an image, every RVA and size checked against the
// file and the image.
struct Image {
    uint32_t imageBase = 0;  // the preferred base
    uint32_t imageSize = 0;  // SizeOfImage
    uint32_t headersSize = 0;
    uint32_t sectionAlignment = 0;
    uint32_t fileAlignment = 0;
    uint32_t entryRva = 0;
    std::vector<Section> sections;
    std::vector<Import> imports;
    std::vector<uint32_t> relocations;  // RVAs of the 32-bit addresses to rebase
};

// Parses and checks a kernel driver image held in `size` bytes at `data`:
// an MZ header and PE signature, machine i386, the PE32 optional header,
// native subsystem, file alignment a power of two from 512 to 64 KiB,
// section alignment a power of two of at least the page size and the file
// alignment, sections in order inside the image and their raw data inside
// the file, no section both writable and executable, an entry point in an
// executable section, the import table (imports by name only) and the base
// relocations (absolute and 32-bit address entries only, each inside the
// image). Returns false with a message in *error on the first violation;
// never reads outside the buffer.
bool ParseImage(const uint8_t* data, size_t size, Image* image, std::string* error);

}  // namespace pe

// The simulated kernel's routines as an image can import them: the module
// that exports each (ntoskrnl.exe, HAL.dll, USBD.SYS), its exported name, its
// calling convention and the bytes of arguments it takes off the stack, and
// the address an import slot receives. Every routine is reached through a
// thunk that accepts the stack as Windows x86 code leaves it (4-byte
// aligned) and returns structures as Windows does (in EAX:EDX). Empty in a
// 64-bit build.
enum class CallingConvention { Stdcall, Fastcall, Cdecl };

struct KernelExport {
    const char* module;
    const char* name;
    CallingConvention convention;
    // Every argument's bytes, each rounded up to 4, as the @N of a decorated
    // name counts them (for fastcall including the two in ECX and EDX).
    unsigned argumentBytes;
    // The routine returns a structure or union, which the thunk hands back
    // in EAX (and EDX) as Windows code expects.
    bool returnsStructure;
    void* address;
};

const std::vector<KernelExport>& KernelExports();
// The export of that module (compared without regard to case) and name, or null.
const KernelExport* FindKernelExport(const std::string& module, const std::string& name);

// Loads the driver image in the file at `path` (see ParseImage) at a base of
// the simulated kernel's choosing, never its preferred one, and calls its
// entry point as LoadDriver calls a linked entry. Returns the driver object,
// whose DriverStart and DriverSize give the mapped image; unload it with
// UnloadDriver, which unmaps the image after the driver's Unload routine ran.
// On failure returns null with a message in *error: the file unreadable or
// malformed, an import the simulated kernel lacks ("module!routine"), or the
// entry point's status (also in *status, which is STATUS_INVALID_IMAGE_FORMAT
// for an image that was not run).
PDRIVER_OBJECT LoadDriverImage(const std::string& path, const char16_t* registryPath,
                               NTSTATUS* status = nullptr, std::string* error = nullptr);
// The same for an image already read into memory; `name` names it in messages.
PDRIVER_OBJECT LoadDriverImage(const std::vector<uint8_t>& bytes, const std::string& name,
                               const char16_t* registryPath, NTSTATUS* status = nullptr,
                               std::string* error = nullptr);

// What LoadDriverImage checks before it maps anything, without loading:
// the file at `path` can be read, parses (ParseImage) and imports only what
// the simulated kernel exports. False with the same *status and *error as
// LoadDriverImage would give.
bool CheckDriverImage(const std::string& path, NTSTATUS* status = nullptr, std::string* error = nullptr);

// The stacks images run on. In the 32-bit build the code of a driver image
// runs on a stack of its thread's own, the driver stack, of
// DriverStackBytes: each call of the kernel into image code switches to it,
// each call of image code into the kernel switches back to the thread's own
// stack for the kernel's code. The driver stack therefore holds the image's
// frames only (with the return address and one saved register of each of
// its calls into the kernel), nested as on a Windows kernel stack but
// without the kernel's frames between them.
inline constexpr size_t DriverStackBytes = 64 * 1024;
// The deepest that image code reached on any thread's driver stack since
// Boot, in bytes below its top (measured by painting the stack); 0 when no
// image code ran, and always in a 64-bit build.
size_t DeepestDriverStackUse();
// This thread's calls from image code into the kernel since Boot that did
// not come from its driver stack: image code entered without the switch
// (0 when every entry went through it).
uint64_t KernelCallsFromImageCodeOffTheDriverStack();

// Whether this build can load images (the 32-bit x86 build).
bool CanLoadDriverImages();

}  // namespace sim

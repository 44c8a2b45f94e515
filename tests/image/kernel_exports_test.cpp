// The export table that images are bound to: each routine's convention and
// argument bytes against the decorations of the cross toolchain's import
// libraries, and calls made as Windows x86 code makes them — the stack only
// 4-byte aligned, structures returned in EAX, varargs cleaned by the caller.
#include "kernel_test.h"
#include "simkernel/image.h"
#include "simkernel/io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

#if defined(__i386__)

// Calls `routine` as Windows code would: `count` 4-byte arguments pushed
// right to left, ECX and EDX loaded (fastcall), and ESP at the call `skew`
// bytes below a 16-byte boundary (Windows keeps only 4). Returns EDX:EAX;
// *popped receives how many bytes the routine took off the stack.
extern "C" uint64_t CallWindowsStyle(const void* routine, const uint32_t* arguments, uint32_t count,
                                     uint32_t ecx, uint32_t edx, uint32_t skew, uint32_t* popped);
// The target ESP is worked out before the argument pushes: step 256 bytes plus the arguments down
// from the saved registers, round down to 16, subtract the skew, then add the argument bytes back
// so the pushes land on it. With three arguments and skew 4, ESP is 12 modulo 16 at the call and 8
// on entry. EBX holds ESP across the call, which the callee must preserve, so the difference
// afterwards is what the routine popped. Only ECX and EDI are touched after that, leaving the
// EDX:EAX result intact, and ESP is recovered from EBP whoever cleaned the stack.
asm(R"(
    .text
    .globl CallWindowsStyle
    .type CallWindowsStyle, @function
CallWindowsStyle:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    leal 0(,%ecx,4), %eax
    movl %esp, %edx
    subl $256, %edx
    subl %eax, %edx
    andl $-16, %edx
    subl 28(%ebp), %edx
    addl %eax, %edx
    movl %edx, %esp
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  movl %esp, %ebx
    movl 20(%ebp), %ecx
    movl 24(%ebp), %edx
    movl 8(%ebp), %eax
    call *%eax
    movl %esp, %ecx
    subl %ebx, %ecx
    movl 32(%ebp), %edi
    movl %ecx, (%edi)
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size CallWindowsStyle, .-CallWindowsStyle

    .globl EntryStackPointer
    .type EntryStackPointer, @function
EntryStackPointer:
    movl %esp, %eax
    ret
    .size EntryStackPointer, .-EntryStackPointer
)");
// ESP as this routine is entered: 12 modulo 16 when its caller kept the
// i386 System V alignment.
extern "C" uintptr_t EntryStackPointer();

// Turns a pointer into one argument word. Nothing is lost, because this block is compiled only for
// i386, where pointers are 32 bits wide.
uint32_t Word(const void* pointer)
{
    return uint32_t(reinterpret_cast<uintptr_t>(pointer));
}

// Looks a routine up for CallWindowsStyle. An absent routine is recorded as a failure naming
// module and routine, and yields null instead of reading through the null entry.
const void* Export(const char* module, const char* name)
{
    const sim::KernelExport* found = sim::FindKernelExport(module, name);
    EXPECT_NE(found, nullptr) << module << "!" << name;
    return found ? found->address : nullptr;
}

#endif

// Skipping in SetUp keeps googletest from running the test body, so the tests below can assume the
// export table is there.
class KernelExportsTest : public sim::test::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        if (!sim::CanLoadDriverImages()) {
            GTEST_SKIP() << "the export table exists only in the 32-bit build (preset m32)";
        }
    }
};

// "libntoskrnl.a" -> the module whose routines it names.
std::string ModuleOfLibrary(const std::string& library)
{
    // A library outside this map gives an empty module name. Its symbols are then filed under keys
    // such as "!Name", which match no export that has a module name.
    static const std::map<std::string, std::string> modules = {
        {"libntoskrnl.a", "ntoskrnl.exe"}, {"libhal.a", "hal.dll"}, {"libusbd.a", "usbd.sys"}};
    auto found = modules.find(library);
    return found == modules.end() ? std::string() : found->second;
}

std::string Lower(std::string text)
{
    for (char& c : text) {
        // The cast matters: std::tolower is undefined for negative values other than EOF, and
        // plain char may be signed.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Holds both sides of the comparison: what an import library symbol says and what the export table
// declares.
struct Decoration {
    sim::CallingConvention convention;
    unsigned bytes;  // 0 for cdecl, which carries none
};

// "_IoCreateDevice@28" -> IoCreateDevice, stdcall, 28; "@IofCallDriver@8"
// -> fastcall; "_memcpy" -> memcpy, cdecl.
bool Undecorate(const std::string& symbol, std::string* name, Decoration* decoration)
{
    // Symbols with neither prefix are refused, and so is a lone prefix, which would leave an empty
    // name.
    if (symbol.size() < 2 || (symbol[0] != '_' && symbol[0] != '@')) {
        return false;
    }
    bool fastcall = symbol[0] == '@';
    // This copy is made before the outputs are written, which lets a caller pass the same string
    // as input and as *name, as the comparison test does. One prefix character is dropped, so
    // "__snwprintf" becomes "_snwprintf" and keeps its own underscore.
    std::string rest = symbol.substr(1);
    size_t at = rest.rfind('@');
    // A suffix counts only if a name comes before the last '@' and nothing but digits follows it.
    // For "_IoCreateDevice@28" the '@' is at index 14 of the remainder, and 28 is read after it.
    // "_name@" and "_name@x" fail the check and are taken whole as cdecl names.
    if (at == std::string::npos || at == 0 || rest.find_first_not_of("0123456789", at + 1) != std::string::npos ||
        at + 1 == rest.size()) {
        // Fastcall symbols carry a byte count, so an '@' prefix without a valid suffix is no
        // routine name, whereas an underscore alone marks cdecl.
        if (fastcall) {
            return false;
        }
        *name = rest;
        *decoration = {sim::CallingConvention::Cdecl, 0};
        return true;
    }
    *name = rest.substr(0, at);
    *decoration = {fastcall ? sim::CallingConvention::Fastcall : sim::CallingConvention::Stdcall,
                   unsigned(std::stoul(rest.substr(at + 1)))};
    return true;
}

const char* ConventionName(sim::CallingConvention convention)
{
    switch (convention) {
    case sim::CallingConvention::Stdcall: return "stdcall";
    case sim::CallingConvention::Fastcall: return "fastcall";
    case sim::CallingConvention::Cdecl: return "cdecl";
    }
    // Reached only if the value is none of the enumerators above. Comparing names instead of enum
    // values makes a mismatch readable in the failure text.
    return "?";
}

TEST_F(KernelExportsTest, ConventionsAndArgumentBytesMatchTheImportLibraries)
{
#if !defined(COMPOSITEBUS_IMPORT_SYMBOLS)
    GTEST_SKIP() << "no cross toolchain import libraries were found at configure time "
                    "(i686-w64-mingw32-nm, /usr/i686-w64-mingw32/lib/lib{ntoskrnl,hal,usbd}.a)";
#else
    std::ifstream file(COMPOSITEBUS_IMPORT_SYMBOLS);
    ASSERT_TRUE(file) << COMPOSITEBUS_IMPORT_SYMBOLS;
    // module!routine -> its decoration
    std::map<std::string, Decoration> published;
    std::string library, symbol;
    // The listing is read as whitespace-separated pairs of library and symbol. Symbols that
    // Undecorate refuses are left out, and a repeated routine keeps its last decoration.
    while (file >> library >> symbol) {
        std::string name;
        Decoration decoration;
        if (Undecorate(symbol, &name, &decoration)) {
            published[ModuleOfLibrary(library) + "!" + name] = decoration;
        }
    }
    // Stops here when the listing is short, so that the cause is reported rather than the first
    // export that cannot be found in it.
    ASSERT_GT(published.size(), 1000u) << "the listing of the import libraries looks empty";

    // The check runs one way: every export must be in the import libraries, while routines they
    // name beyond the table are ignored.
    for (const sim::KernelExport& each : sim::KernelExports()) {
        std::string name = each.name;
        Decoration ours{each.convention, each.argumentBytes};
        Decoration exported;
        // A routine exported under its decorated name is looked up by the undecorated one.
        if (name.find('@') != std::string::npos && Undecorate(name, &name, &exported)) {
            // The test for '@' comes first because Undecorate would also accept an undecorated
            // "_snwprintf" and strip the underscore that belongs to its name. An export such as
            // "_USBD_CreateConfigurationRequestEx@8" does pass, is checked against its own suffix,
            // and leaves the bare name for the lookup.
            EXPECT_EQ(exported.bytes, ours.bytes) << each.name << ": the exported name's decoration";
        }
        SCOPED_TRACE(std::string(each.module) + "!" + name);
        // The keys use the lower-case module names from ModuleOfLibrary, while the table may spell
        // a module differently.
        auto found = published.find(Lower(each.module) + "!" + name);
        ASSERT_NE(found, published.end()) << "not in the import libraries";
        EXPECT_STREQ(ConventionName(found->second.convention), ConventionName(ours.convention));
        // A cdecl symbol has no byte count, so Undecorate's 0 says nothing about the arguments and
        // is not compared.
        if (ours.convention != sim::CallingConvention::Cdecl) {
            EXPECT_EQ(found->second.bytes, ours.bytes) << "argument bytes";
        }
    }
#endif
}

TEST_F(KernelExportsTest, ModulesAreFoundWithoutRegardToCaseAndRoutinesExactly)
{
    EXPECT_NE(sim::FindKernelExport("NTOSKRNL.EXE", "IoCreateDevice"), nullptr);
    EXPECT_NE(sim::FindKernelExport("hal.dll", "KfAcquireSpinLock"), nullptr);
    // This routine is exported with its decoration as part of the name, so the lookup is given the
    // full spelling.
    EXPECT_NE(sim::FindKernelExport("usbd.sys", "_USBD_CreateConfigurationRequestEx@8"), nullptr);
    EXPECT_EQ(sim::FindKernelExport("ntoskrnl.exe", "iocreatedevice"), nullptr);
    EXPECT_EQ(sim::FindKernelExport("HAL.dll", "IoCreateDevice"), nullptr) << "the wrong module";
}

#if defined(__i386__)

// Carries the stack pointer from ProbeDispatch back to the alignment test, which resets it before
// each call.
uintptr_t dispatchEntry = 0;

NTSTATUS NTAPI ProbeDispatch(PDEVICE_OBJECT, PIRP irp)
{
    // The value stands for the alignment ProbeDispatch itself was entered with: its frame is laid
    // out for a System V entry, so a misaligned entry carries through to this call.
    dispatchEntry = EntryStackPointer();
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Stops the completion started by ProbeDispatch, so the IRP stays with the test, which frees it
// itself.
NTSTATUS NTAPI KeepIrp(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Reached from a 4-byte aligned stack, the export realigns before anything of
// the simulator runs: the dispatch routine it calls is entered as i386
// System V code expects. Called directly, the same stack arrives misaligned.
TEST_F(KernelExportsTest, ExportsRealignAStackThatIsOnly4ByteAligned)
{
    PDRIVER_OBJECT driver = sim::CreateDriverObject(u"\\Driver\\Probe");
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ProbeDispatch;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    const void* callDriver = Export("ntoskrnl.exe", "IofCallDriver");
    // These are the nonzero multiples of 4 below 16, the misalignments Windows code can produce. A
    // skew of 0 would already be aligned and show nothing.
    for (uint32_t skew : {4u, 8u, 12u}) {
        SCOPED_TRACE(skew);
        for (bool throughExport : {true, false}) {
            PIRP irp = IoAllocateIrp(1, FALSE);
            ASSERT_NE(irp, nullptr);
            IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
            // The next stack location is filled in because IofCallDriver moves the IRP on to it
            // before picking the dispatch routine by major function.
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            // 1 is not 12 modulo 16, so the realignment check fails if the dispatch routine was
            // not reached.
            dispatchEntry = 1;
            uint32_t popped = ~0u;
            const void* routine = throughExport ? callDriver : reinterpret_cast<const void*>(&IofCallDriver);
            // Fastcall takes the device in ECX and the IRP in EDX. With a count of 0 nothing is
            // pushed and the null argument pointer is not read.
            uint64_t result = CallWindowsStyle(routine, nullptr, 0, Word(device), Word(irp), skew, &popped);
            EXPECT_EQ(NTSTATUS(uint32_t(result)), STATUS_SUCCESS);
            EXPECT_EQ(popped, 0u) << "fastcall with two arguments takes nothing off the stack";
            if (throughExport) {
                EXPECT_EQ(dispatchEntry % 16, 12u) << "realigned";
            } else {
                EXPECT_NE(dispatchEntry % 16, 12u) << "the probe sees a misaligned stack";
            }
            IoFreeIrp(irp);
        }
    }
    IoDeleteDevice(device);
}

// PoSetPowerState returns the 4-byte POWER_STATE union: Windows code pushes
// 12 bytes and reads EAX, where i386 System V would return it through a
// hidden pointer.
TEST_F(KernelExportsTest, StructureResultsComeBackInEaxAsWindowsCodeReadsThem)
{
    std::vector<std::string> structures;
    for (const sim::KernelExport& each : sim::KernelExports()) {
        if (each.returnsStructure) {
            structures.push_back(each.name);
        }
    }
    // Pins the list of structure-returning exports, so that adding one fails here until it gets a
    // call of its own below.
    ASSERT_EQ(structures, std::vector<std::string>{"PoSetPowerState"})
        << "every export returning a structure is called below";

    PDRIVER_OBJECT driver = sim::CreateDriverObject(u"\\Driver\\Power");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    const void* setPowerState = Export("ntoskrnl.exe", "PoSetPowerState");
    struct Step {
        DEVICE_POWER_STATE state;
        DEVICE_POWER_STATE previous;
    };
    // Each step expects the state set by the one before: D3 returns the initial D0, D2 returns D3,
    // and D0 returns D2. A stale or constant result would therefore show up.
    for (Step step : {Step{PowerDeviceD3, PowerDeviceD0}, Step{PowerDeviceD2, PowerDeviceD3},
                      Step{PowerDeviceD0, PowerDeviceD2}}) {
        uint32_t arguments[] = {Word(device), uint32_t(DevicePowerState), uint32_t(step.state)};
        uint32_t popped = 0;
        // ECX and EDX hold junk, since a stdcall routine takes nothing from them. A hidden result
        // pointer would be a fourth word and make the popped count 16 instead of 12.
        uint64_t result = CallWindowsStyle(setPowerState, arguments, 3, 0xBAD0, 0xBAD1, 4, &popped);
        EXPECT_EQ(uint32_t(result), uint32_t(step.previous));
        EXPECT_EQ(popped, 12u);
        EXPECT_EQ(sim::RecordedPowerState(device, DevicePowerState).DeviceState, step.state);
    }
    IoDeleteDevice(device);
}

TEST_F(KernelExportsTest, StdcallAndFastcallExportsTakeTheirArgumentsAsWindowsPassesThem)
{
    uint32_t popped = 0;
    uint32_t allocate[] = {uint32_t(NonPagedPool), 24, sim::MakeTag("Thnk")};
    // Stdcall: the routine removes its three words, 12 bytes, and the block's address is the low
    // half of the result.
    uint64_t block = CallWindowsStyle(Export("ntoskrnl.exe", "ExAllocatePoolWithTag"), allocate, 3, 0, 0, 8,
                                      &popped);
    EXPECT_EQ(popped, 12u);
    std::vector<sim::PoolBlock> pool = sim::OutstandingPool();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(Word(pool[0].address), uint32_t(block));
    EXPECT_EQ(pool[0].size, 24u);
    EXPECT_EQ(pool[0].tag, sim::MakeTag("Thnk"));

    KSPIN_LOCK lock = 0;
    uint64_t previous = CallWindowsStyle(Export("HAL.dll", "KfAcquireSpinLock"), nullptr, 0, Word(&lock),
                                         0xBAD, 12, &popped);
    // KIRQL is one byte, so only AL is meaningful and the rest of the result is cut off.
    EXPECT_EQ(uint8_t(previous), PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // Windows callers load only CL and DL for KIRQL: the rest of EDX is junk.
    CallWindowsStyle(Export("HAL.dll", "KfReleaseSpinLock"), nullptr, 0, Word(&lock),
                     0xABCD0000u | uint8_t(previous), 4, &popped);
    EXPECT_EQ(popped, 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // The tag must be the one the block was allocated with. Two words make the 8 bytes popped.
    uint32_t free[] = {uint32_t(block), sim::MakeTag("Thnk")};
    CallWindowsStyle(Export("ntoskrnl.exe", "ExFreePoolWithTag"), free, 2, 0, 0, 4, &popped);
    EXPECT_EQ(popped, 8u);
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u);
}

TEST_F(KernelExportsTest, CdeclVarargsExportsLeaveTheStackToTheCaller)
{
    WCHAR buffer[32] = {};
    const WCHAR* format = WTEXT("%s %d of %x");
    const WCHAR* word = WTEXT("part");
    // Six words are pushed, three of them variable arguments, and 32 is the buffer's capacity in
    // characters. In this wide-character routine %s takes a wide string.
    uint32_t arguments[] = {Word(buffer), 32, Word(format), Word(word), uint32_t(-3), 0xBEEF};
    uint32_t popped = ~0u;
    uint64_t length = CallWindowsStyle(Export("ntoskrnl.exe", "_snwprintf"), arguments, 6, 0, 0, 4, &popped);
    EXPECT_EQ(popped, 0u);
    EXPECT_EQ(std::u16string(buffer), u"part -3 of beef");
    // "part -3 of beef" is 4+1+2+1+2+1+4 = 15 characters, without the terminator.
    EXPECT_EQ(uint32_t(length), 15u);

    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Filling 4 bytes from index 2 leaves two untouched on either side, so a wrong address or
    // length shows in the comparison.
    uint32_t set[] = {Word(bytes + 2), 0xAA, 4};
    uint64_t result = CallWindowsStyle(Export("ntoskrnl.exe", "memset"), set, 3, 0, 0, 12, &popped);
    EXPECT_EQ(uint32_t(result), Word(bytes + 2));
    EXPECT_EQ(popped, 0u);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{1, 2, 0xAA, 0xAA, 0xAA, 0xAA, 7, 8}));
}

// The C++ support's pure-virtual trap calls it; the machine stops with the
// finding and the bug check's code.
TEST_F(KernelExportsTest, KeBugCheckExEndsTheRunWithTheFinding)
{
    // The threadsafe style runs the test binary again for the child, which repeats this test up to
    // the death statement instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint32_t arguments[] = {0x6E4B624C, 1, 0x1234, 0, 0};
    const void* bugCheck = Export("ntoskrnl.exe", "KeBugCheckEx");
    // The expected text is a regular expression matched against the child's stderr, hence the
    // escaped parentheses. All five arguments must appear in order, which also checks how they
    // were passed.
    EXPECT_DEATH(
        {
            uint32_t popped;
            CallWindowsStyle(bugCheck, arguments, 5, 0, 0, 4, &popped);
        },
        "bug-check: KeBugCheckEx\\(0x6E4B624C, 0x1, 0x1234, 0x0, 0x0\\)");
}

#endif

}  // namespace

// Memory descriptor lists. Host memory is all "non-paged", so building an MDL
// only records where the buffer is mapped.
#include "io_internal.h"

#include <cstring>

namespace sim::detail {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr ULONG_PTR kPageSize = 4096;

}  // namespace

// Copies the addresses under the lock and reports after releasing it, so nothing a report does can
// change the table while it is being walked.
void LeakCheckMdls()
{
    std::vector<PMDL> leaked;
    {
        Lock guard(Io().lock);
        for (const auto& [mdl, record] : Io().mdls) {
            leaked.push_back(mdl);
        }
    }
    for (PMDL mdl : leaked) {
        Report(rule::PoolLeak, mdl, Describe(mdl) + " is still allocated at shutdown");
    }
}

// Frees what is left without a report, so LeakCheckMdls has to run first or leaked MDLs vanish
// unseen. Entries are freed in one pass and the table is cleared afterwards, which keeps the
// iteration valid.
void ShutdownMdls()
{
    Lock guard(Io().lock);
    for (auto& [mdl, record] : Io().mdls) {
        SystemFree(mdl);
    }
    Io().mdls.clear();
}

}  // namespace sim::detail

using namespace sim;
using namespace sim::detail;

size_t sim::OutstandingMdls()
{
    Lock guard(Io().lock);
    return Io().mdls.size();
}

PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                         BOOLEAN ChargeQuota, PIRP Irp)
{
    auto* mdl = static_cast<PMDL>(SystemAllocate(sizeof(MDL), kTagMdl));
    std::memset(mdl, 0, sizeof(MDL));
    ULONG_PTR address = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    mdl->Size = SHORT(sizeof(MDL));
    // Splits the address into page base and offset within the page: 0x12345 gives StartVa 0x12000
    // and ByteOffset 0x345.
    mdl->StartVa = reinterpret_cast<PVOID>(address & ~(kPageSize - 1));
    mdl->ByteOffset = ULONG(address & (kPageSize - 1));
    mdl->ByteCount = Length;

    Lock guard(Io().lock);
    // The owner stored here is what ReportDriverLeftovers compares when a driver unloads with MDLs
    // still allocated.
    Io().mdls[mdl] = MdlRecord{mdl, CurrentDriver()};
    if (Irp) {
        // A primary MDL takes over the IRP's slot. A secondary one goes to the end of the chain,
        // or into the slot if that is still empty.
        if (!SecondaryBuffer || !Irp->MdlAddress) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL last = Irp->MdlAddress;
            while (last->Next) {
                last = last->Next;
            }
            last->Next = mdl;
        }
    }
    return mdl;
}

VOID NTAPI IoFreeMdl(PMDL Mdl)
{
    Lock guard(Io().lock);
    // The erase doubles as the liveness test: a second free of the same address finds no entry and
    // is reported instead of reaching SystemFree again.
    if (Io().mdls.erase(Mdl) == 0) {
        Report(rule::FreeOfUnknownMemory, Mdl, "IoFreeMdl of something that is not a live MDL");
        return;
    }
    SystemFree(Mdl);
}

VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    Lock guard(Io().lock);
    if (!Io().mdls.count(MemoryDescriptorList)) {
        Report(rule::BadParameter, MemoryDescriptorList,
               "MmBuildMdlForNonPagedPool of something that is not a live MDL");
        return;
    }
    // The recorded address is StartVa plus ByteOffset, the pointer the caller gave to
    // IoAllocateMdl. The flag set next is what lets SimMdlSystemAddress hand it out.
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID NTAPI SimMdlSystemAddress(PMDL Mdl)
{
    Lock guard(Io().lock);
    if (!Io().mdls.count(Mdl)) {
        Report(rule::BadParameter, Mdl, "system address of something that is not a live MDL");
        return nullptr;
    }
    // An MDL that is live but neither built nor mapped yields null without a report, so callers
    // must be ready for null.
    if (!(Mdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA))) {
        return nullptr;
    }
    return Mdl->MappedSystemVa;
}

PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                         ULONG BugCheckOnFailure, ULONG Priority)
{
    Lock guard(Io().lock);
    PMDL mdl = MemoryDescriptorList;
    if (!Io().mdls.count(mdl)) {
        Report(rule::BadParameter, mdl, "MmMapLockedPagesSpecifyCache of something that is not a live MDL");
        return nullptr;
    }
    if (AccessMode != KernelMode || RequestedAddress != nullptr) {
        Report(rule::BadParameter, mdl,
               "MmMapLockedPagesSpecifyCache into user space; drivers map into system space");
        return nullptr;
    }
    // Mapping twice returns the first address again. An MDL built for nonpaged pool also leaves
    // here, so it does not need MDL_PAGES_LOCKED.
    if (mdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA)) {
        return mdl->MappedSystemVa;
    }
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
        Report(rule::BadParameter, mdl,
               "MmMapLockedPagesSpecifyCache of an MDL whose pages are not locked");
        return nullptr;
    }
    // Host memory is the system's address space: the mapping is the buffer.
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

// Pool: driver allocations with their tags, the I/O manager's own blocks,
// accounting, fault injection and the pool rules of the verifier.
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace sim {
namespace {

// New blocks are not zero, so that a driver that forgets to zero is caught;
// freed blocks carry another pattern, so that a use after free reads junk.
constexpr unsigned char kFreshFill = 0xA5;
// A block that kept the fresh pattern after its free would look newly allocated, so the two fills
// must stay different.
constexpr unsigned char kFreedFill = 0xDE;
// Freed blocks are kept back from the host allocator up to this many bytes,
// so that a second free of a recent block is recognised as such.
constexpr size_t kQuarantineBytes = 64u << 20;

// The field order matters: blocks are built by position, as in BlockInfo{size, tag, type, system}.
// The size is the one the caller asked for, so it is 0 for a zero-byte request although one byte
// is really held. The system flag keeps the I/O manager's blocks apart from driver blocks when
// freeing, counting and listing.
struct BlockInfo {
    size_t size;
    ULONG tag;
    POOL_TYPE type;
    bool system;
};

// Length of the per-fault arrays. They are indexed with size_t(fault) and no range check, so the
// value of each Fault must stay below this number.
constexpr size_t kFaultKinds = 4;

// An address is in live or in freed, not in both, and lock guards all the fields. Helpers ending
// in Locked expect the caller to hold it already; std::mutex is not recursive, so taking it again
// on the same thread would hang or worse.
struct Pool {
    std::mutex lock;
    std::unordered_map<void*, BlockInfo> live;
    std::unordered_map<void*, BlockInfo> freed;  // the quarantine
    // Oldest free at the front. It goes together with freed and freedBytes: RetireLocked updates
    // all three, and ShutdownPool empties all three.
    std::deque<void*> freedOrder;
    size_t freedBytes = 0;
    std::map<std::pair<ULONG, int>, PoolTagStats> stats;  // driver pool only

    uint64_t calls[kFaultKinds] = {};
    // Absolute call numbers on the scale of calls, not distances from now. Two requests may name
    // the same call, hence a multiset.
    std::multiset<uint64_t> failAt[kFaultKinds];  // call numbers that must fail
    std::set<ULONG> failingTags;
    bool onlyLoadedDrivers = false;
};

// A leaf lock: taken under pool.lock, never the other way round.
std::mutex loadedDriversLock;
std::set<PDRIVER_OBJECT>& LoadedDrivers()
{
    // Allocated once and not deleted, so the set stays usable while other static objects are being
    // destroyed at exit.
    static auto* drivers = new std::set<PDRIVER_OBJECT>;
    return *drivers;
}

}  // namespace

namespace detail {
bool RunningLoadedDriver()
{
    // The driver is looked up before the lock is taken, which keeps loadedDriversLock held for the
    // set lookup alone. With no current driver the answer is false.
    PDRIVER_OBJECT driver = detail::CurrentDriver();
    std::lock_guard<std::mutex> guard(loadedDriversLock);
    return driver != nullptr && LoadedDrivers().count(driver) != 0;
}
}  // namespace detail

namespace {
using detail::RunningLoadedDriver;

// Set on the first advice and cleared by BootPool, so a new boot can advise again. Relaxed order
// is enough because no other data is published through the flag.
std::atomic<bool> unsafePoolAdvised{false};

Pool& ThePool()
{
    static Pool* pool = new Pool;
    return *pool;
}

bool IsPagedPool(POOL_TYPE type)
{
    return type == PagedPool || type == PagedPoolCacheAligned;
}

const char* PoolTypeName(POOL_TYPE type)
{
    switch (type) {
    case NonPagedPool: return "NonPagedPool";
    case PagedPool: return "PagedPool";
    case NonPagedPoolMustSucceed: return "NonPagedPoolMustSucceed";
    case DontUseThisType: return "DontUseThisType";
    case NonPagedPoolCacheAligned: return "NonPagedPoolCacheAligned";
    case PagedPoolCacheAligned: return "PagedPoolCacheAligned";
    case NonPagedPoolCacheAlignedMustS: return "NonPagedPoolCacheAlignedMustS";
    case NonPagedPoolNx: return "NonPagedPoolNx";
    }
    // Reached for a value outside the list, such as an integer cast to POOL_TYPE, so that a report
    // can still be written for it.
    return "pool type ?";
}

std::string Hex(const void* address)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

std::string BlockText(const void* address, const BlockInfo& info)
{
    return "pool block " + Hex(address) + " (" + std::to_string(info.size) + " bytes, tag " +
           TagName(info.tag) + ", " + PoolTypeName(info.type) + ")";
}

// Holds pool.lock.
void* AllocateLocked(Pool& pool, POOL_TYPE type, size_t size, ULONG tag, bool system)
{
    // A zero-byte request still gets a block of its own, as on Windows.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) {
        return nullptr;
    }
    // Fills the length really allocated: one byte for a zero-byte request, whose recorded size
    // stays 0.
    std::memset(block, kFreshFill, size == 0 ? 1 : size);
    // Quarantined blocks are not back with the host, so it cannot hand one
    // out again: an address is never both live and freed.
    pool.live[block] = BlockInfo{size, tag, type, system};
    if (detail::StressOn(detail::kStressDeadlock)) {
        detail::ForgetLocksIn(block, size == 0 ? 1 : size);
    }
    // System blocks stay out of the statistics. Free makes the same distinction, so allocations
    // and frees balance per tag and type.
    if (!system) {
        PoolTagStats& entry = pool.stats[{tag, int(type)}];
        entry.tag = tag;
        entry.type = type;
        entry.allocations++;
        entry.outstandingBytes += size;
    }
    return block;
}

// Holds pool.lock. Keeps the block in quarantine; releases the oldest ones.
void RetireLocked(Pool& pool, void* block, const BlockInfo& info)
{
    // Overwrites the contents at once, while the memory is still owned here. The info is kept
    // beside it so that a second free can still name the size, tag and type.
    std::memset(block, kFreedFill, info.size == 0 ? 1 : info.size);
    pool.freed[block] = info;
    pool.freedOrder.push_back(block);
    pool.freedBytes += info.size;
    // Releases from the oldest end until the total fits. With 40 MiB held, freeing 30 MiB more
    // gives 70, above the limit of 64, so the 40 MiB block goes and 30 remain. A single block
    // above the limit pushes out everything older and then itself, so a second free of it is no
    // longer recognised.
    while (pool.freedBytes > kQuarantineBytes && !pool.freedOrder.empty()) {
        void* oldest = pool.freedOrder.front();
        pool.freedOrder.pop_front();
        auto found = pool.freed.find(oldest);
        if (found != pool.freed.end()) {
            pool.freedBytes -= found->second.size;
            pool.freed.erase(found);
            std::free(oldest);
        }
    }
}

// Frees a block as a driver (system false) or the I/O manager would. A
// finding leaves the block as it was, unless only the tag was wrong.
void Free(void* block, ULONG tag, bool system, const char* routine)
{
    Pool& pool = ThePool();
    // Findings are only collected under the lock and reported after it is released, so that
    // reporting code may call pool functions such as DescribePoolBlock without deadlock.
    std::string finding;
    const char* rule = nullptr;
    std::string irqlFinding;
    KIRQL irql = detail::CurrentThread().irql;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        if (!block) {
            rule = rule::FreeOfUnknownMemory;
            finding = std::string(routine) + " of a null pointer";
        } else if (auto found = pool.live.find(block); found == pool.live.end()) {
            // Not live, so the quarantine decides the wording: an address found there is a second
            // free, anything else was never a block, or has already left the quarantine. Only the
            // exact start address matches, so a pointer into the middle of a block counts as
            // unknown.
            rule = rule::FreeOfUnknownMemory;
            auto freed = pool.freed.find(block);
            finding = std::string(routine) + " of " +
                      (freed != pool.freed.end()
                           ? BlockText(block, freed->second) + ", which is already freed"
                           : Hex(block) + ", which is not an allocated pool block");
        } else if (found->second.system != system) {
            rule = rule::FreeOfUnknownMemory;
            finding = std::string(routine) + " of " + BlockText(block, found->second) +
                      (system ? ", which a driver allocated"
                              : ", which belongs to the I/O manager");
        } else {
            // A copy, because the erase below destroys the map entry while the size, tag and type
            // are still needed for the statistics and the quarantine.
            BlockInfo info = found->second;
            // Paged pool is freed at APC_LEVEL at most, any pool at DISPATCH_LEVEL at most.
            if (!system && irql > (IsPagedPool(info.type) ? APC_LEVEL : DISPATCH_LEVEL)) {
                irqlFinding = std::string(routine) + " of " + BlockText(block, info) +
                              " at IRQL " + std::to_string(irql);
            }
            // Tag 0 means that no tag was given, as from ExFreePool and SystemFree, and skips the
            // comparison. A mismatch is noted but the block is still freed, and the statistics are
            // charged to the tag it was allocated with.
            if (tag != 0 && tag != info.tag) {
                rule = rule::FreeTagMismatch;
                finding = std::string(routine) + " of " + BlockText(block, info) +
                          " with tag " + TagName(tag);
            }
            pool.live.erase(found);
            if (!system) {
                PoolTagStats& entry = pool.stats[{info.tag, int(info.type)}];
                entry.frees++;
                entry.outstandingBytes -= info.size;
            }
            RetireLocked(pool, block, info);
        }
    }
    // Both reports can come from one call: paged pool freed at DISPATCH_LEVEL with the wrong tag
    // breaks the tag rule and the IRQL rule.
    if (rule) {
        Report(rule, block, finding);
    }
    if (!irqlFinding.empty()) {
        Report(rule::PoolFreeIrql, std::string(routine) == "ExFreePool" ? "IrqlExFree1" : "IrqlExFree3",
               block, irqlFinding);
    }
}

// Returns a snapshot, so callers can report or format the blocks without holding pool.lock. A
// block may be freed by another thread in the meantime.
std::vector<PoolBlock> Outstanding(bool system)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    std::vector<PoolBlock> blocks;
    for (const auto& [address, info] : pool.live) {
        if (info.system == system) {
            blocks.push_back(PoolBlock{address, info.size, info.tag, info.type});
        }
    }
    // The hash map has no stable order, so sorting makes lists and reports follow the addresses.
    // std::less gives a total order for unrelated pointers, which the plain < operator does not
    // promise.
    std::sort(blocks.begin(), blocks.end(), [](const PoolBlock& a, const PoolBlock& b) {
        return std::less<const void*>()(a.address, b.address);
    });
    return blocks;
}

}  // namespace

// Reads the low byte first, the order in which the characters lie in memory on a little-endian
// machine: 0x31676154 gives "Tag1". Bytes outside printable ASCII become '?', so the result always
// has four characters.
std::string TagName(ULONG tag)
{
    std::string name;
    for (int i = 0; i < 4; ++i) {
        char c = char((tag >> (8 * i)) & 0xFF);
        name += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

std::vector<PoolBlock> OutstandingPool()
{
    return Outstanding(false);
}

size_t OutstandingPoolBytes()
{
    size_t bytes = 0;
    for (const PoolBlock& block : Outstanding(false)) {
        bytes += block.size;
    }
    return bytes;
}

// Ordered by tag value and then by pool type, from the map's key. Entries whose blocks are all
// freed are still included.
std::vector<PoolTagStats> PoolStatistics()
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    std::vector<PoolTagStats> stats;
    for (const auto& entry : pool.stats) {
        stats.push_back(entry.second);
    }
    return stats;
}

std::string PoolReport()
{
    std::string report;
    for (const PoolBlock& block : Outstanding(false)) {
        report += BlockText(block.address, BlockInfo{block.size, block.tag, block.type, false});
        report += '\n';
    }
    return report;
}

void FailNth(Fault fault, uint64_t n)
{
    if (n == 0) {
        Report(rule::BadParameter, nullptr, "sim::FailNth with n = 0 (1 is the next call)");
        return;
    }
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    size_t kind = size_t(fault);
    // Turns the relative n into an absolute call number. After 5 counted calls, n = 2 stores 7:
    // call 6 goes through and call 7 fails.
    pool.failAt[kind].insert(pool.calls[kind] + n);
}

void FailEveryAllocationWithTag(ULONG tag)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.failingTags.insert(tag);
}

// Drops the planned failures but leaves the call counters and the loaded-driver filter alone.
// FailNth counts from the current counter, so it works as before afterwards.
void ClearFaults()
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    for (auto& targets : pool.failAt) {
        targets.clear();
    }
    pool.failingTags.clear();
}

// While on, calls made outside a loaded driver neither advance the counters nor meet a numbered or
// stress failure. Failures by tag are tested separately and still apply to them.
void CountFaultsOnlyInLoadedDrivers(bool on)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.onlyLoadedDrivers = on;
}

uint64_t CallCount(Fault fault)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    return pool.calls[size_t(fault)];
}

namespace detail {

namespace {
// Holds pool.lock. Counts the call and says whether it must fail.
bool ShouldFailLocked(Pool& pool, Fault fault)
{
    // Must come before the increment, so that calls filtered out here do not use up a number that
    // FailNth is waiting for.
    if (pool.onlyLoadedDrivers && !RunningLoadedDriver()) {
        return false;
    }
    size_t kind = size_t(fault);
    uint64_t call = ++pool.calls[kind];
    auto target = pool.failAt[kind].find(call);
    if (target == pool.failAt[kind].end()) {
        // Random stress is asked only when no planned failure matches this call, so a planned one
        // does not depend on it.
        return StressOn(kStressLowResources) && StressFails(fault);
    }
    // Removes every request for this number at once: two FailNth calls aimed at call 7 cause one
    // failure, and neither is left behind.
    pool.failAt[kind].erase(pool.failAt[kind].lower_bound(call), pool.failAt[kind].upper_bound(call));
    return true;
}
}  // namespace

// For callers that do not hold pool.lock. The driver allocator uses the Locked form instead,
// because it goes on to allocate under the same lock.
bool ShouldFail(Fault fault)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    return ShouldFailLocked(pool, fault);
}

// Takes no part in fault injection or the statistics; it returns null only when the host allocator
// does. The block must go back through SystemFree, since a driver's free of it is reported and
// refused.
void* SystemAllocate(size_t size, ULONG tag)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    return AllocateLocked(pool, NonPagedPool, size, tag, true);
}

void SystemFree(void* block)
{
    Free(block, 0, true, "SystemFree");
}

std::vector<PoolBlock> OutstandingSystemPool()
{
    return Outstanding(true);
}

// Returns an empty string unless the address is the exact start of a live block, whether a
// driver's or the I/O manager's.
std::string DescribePoolBlock(const void* address)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    auto found = pool.live.find(const_cast<void*>(address));
    if (found == pool.live.end()) {
        return {};
    }
    return BlockText(address, found->second);
}

// 0 covers several cases: an unknown or freed address, a system block, and a live driver block of
// zero bytes.
size_t DriverPoolBlockSize(const void* address)
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    auto found = pool.live.find(const_cast<void*>(address));
    if (found == pool.live.end() || found->second.system) {
        return 0;
    }
    return found->second.size;
}

// Resets the statistics, faults and driver list, but leaves live and quarantined blocks in place;
// those are released by ShutdownPool.
void BootPool()
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.stats.clear();
    for (size_t kind = 0; kind < kFaultKinds; ++kind) {
        pool.calls[kind] = 0;
        pool.failAt[kind].clear();
    }
    pool.failingTags.clear();
    pool.onlyLoadedDrivers = false;
    unsafePoolAdvised.store(false, std::memory_order_relaxed);
    // Taken while pool.lock is held, which is the permitted order of the two locks.
    std::lock_guard<std::mutex> loadedGuard(loadedDriversLock);
    LoadedDrivers().clear();
}

// Repeated calls do no harm: inserting a known driver or erasing an unknown one changes nothing.
void NoteLoadedDriver(PDRIVER_OBJECT driver, bool loaded)
{
    std::lock_guard<std::mutex> guard(loadedDriversLock);
    if (loaded) {
        LoadedDrivers().insert(driver);
    } else {
        LoadedDrivers().erase(driver);
    }
}

// Only reports, and frees nothing. It has to run before ShutdownPool, which empties the list of
// live blocks it reads. The I/O manager's blocks are not included.
void LeakCheckPool()
{
    for (const PoolBlock& block : OutstandingPool()) {
        Report(rule::PoolLeak, block.address,
               BlockText(block.address, BlockInfo{block.size, block.tag, block.type, false}) +
                   " is still allocated");
    }
}

// Gives both live and quarantined memory back to the host without reporting, so no pool pointer
// may be used afterwards. The statistics are kept and can still be read until the next BootPool.
void ShutdownPool()
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    for (auto& [address, info] : pool.live) {
        std::free(address);
    }
    for (auto& [address, info] : pool.freed) {
        std::free(address);
    }
    pool.live.clear();
    pool.freed.clear();
    pool.freedOrder.clear();
    pool.freedBytes = 0;
}

}  // namespace detail
}  // namespace sim

using namespace sim;

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    KIRQL irql = detail::CurrentThread().irql;
    // The paged check comes first, so paged pool at an IRQL above DISPATCH_LEVEL gives this one
    // finding and not the general one as well. None of the checks here returns by itself: after a
    // report the allocation is still attempted.
    if (IsPagedPool(PoolType) && irql >= DISPATCH_LEVEL) {
        Report(rule::PagedPoolAtDispatch, nullptr,
               std::string(PoolTypeName(PoolType)) + " allocation of " +
                   std::to_string(NumberOfBytes) + " bytes with tag " + TagName(Tag) +
                   " at IRQL " + std::to_string(irql));
    } else if (irql > DISPATCH_LEVEL) {
        Report(rule::BadIrql, "IrqlExAllocatePool", nullptr,
               std::string(PoolTypeName(PoolType)) + " allocation with tag " + TagName(Tag) +
                   " at IRQL " + std::to_string(irql));
    }
    if (detail::InLoadedSystemSleepDispatch()) {
        Report(rule::AllocationWhileSleeping, nullptr,
               "allocation of " + std::to_string(NumberOfBytes) + " bytes with tag " + TagName(Tag) +
                   " while handling a system set-power to a sleeping state");
    }
    if (NumberOfBytes == 0) {
        Report(rule::ZeroSizeAllocation, nullptr,
               std::string(PoolTypeName(PoolType)) + " allocation of 0 bytes with tag " +
                   TagName(Tag));
    }
    if (!unsafePoolAdvised.load(std::memory_order_relaxed) && RunningLoadedDriver()) {
        // The zeroing allocators that replace it do not exist on the
        // driver's Windows version; advised once a machine, never a finding.
        unsafePoolAdvised.store(true, std::memory_order_relaxed);
        Advise("UnSafeAllocatePool",
               "the driver allocates with ExAllocatePoolWithTag (first tag " + TagName(Tag) +
                   "), not ExAllocatePool2");
    }
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    // Evaluated before the tag test, so that an allocation refused for its tag still counts as a
    // call and later FailNth targets keep their place.
    bool fail = detail::ShouldFailLocked(pool, Fault::PoolAllocation);
    if (fail || pool.failingTags.count(Tag)) {
        return nullptr;
    }
    return AllocateLocked(pool, PoolType, NumberOfBytes, Tag, false);
}

PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    // Goes through the same checks, counters and advice as a tagged allocation. All untagged
    // blocks share this one tag in the statistics, and FailEveryAllocationWithTag with it makes
    // them all fail.
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, MakeTag("None"));
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    Free(P, Tag, false, "ExFreePoolWithTag");
}

VOID NTAPI ExFreePool(PVOID P)
{
    Free(P, 0, false, "ExFreePool");
}

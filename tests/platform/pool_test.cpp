// Pool: accounting per tag and type, fill patterns, fault injection and the
// pool rules of the verifier.
#include "kernel_test.h"

#include <algorithm>
#include <memory>

namespace {

using sim::test::KernelTest;

// Drives the simulated kernel pool through the allocation and free calls a driver makes, then
// reads the outcome back through the sim:: queries for outstanding blocks, statistics, call counts
// and findings. That state belongs to the simulated machine and not to a test object, so the tests
// free their blocks, except where the leak itself is the subject, and take the findings they
// provoke. Armed faults act on later allocations, which makes the order of arming, allocating and
// clearing part of what is tested. Tests that shut the machine down boot it again before they end.
constexpr ULONG kTag = sim::MakeTag("TstA");
constexpr ULONG kOtherTag = sim::MakeTag("TstB");

class PoolTest : public KernelTest {};

// The result points into the caller's vector, so that vector must be a named variable that
// outlives the pointer. Both tag and type have to match, because one tag can have an entry for
// each pool type; a pair without an entry gives null.
const sim::PoolTagStats* StatsFor(const std::vector<sim::PoolTagStats>& stats, ULONG tag,
                                  POOL_TYPE type)
{
    auto found = std::find_if(stats.begin(), stats.end(), [&](const sim::PoolTagStats& entry) {
        return entry.tag == tag && entry.type == type;
    });
    return found == stats.end() ? nullptr : &*found;
}

TEST_F(PoolTest, AccountsPerTagAndPoolType)
{
    // The sizes all differ, so bytes booked under the wrong tag or pool type change a checked sum:
    // kTag holds 24 + 8 nonpaged and 100 paged, kOtherTag holds 16.
    void* a = ExAllocatePoolWithTag(NonPagedPool, 24, kTag);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    void* c = ExAllocatePoolWithTag(PagedPool, 100, kTag);
    void* d = ExAllocatePoolWithTag(NonPagedPool, 16, kOtherTag);
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(sim::OutstandingPoolBytes(), 24u + 8 + 100 + 16);
    EXPECT_EQ(sim::OutstandingPool().size(), 4u);

    ExFreePoolWithTag(b, kTag);
    // Freeing with tag 0 names no tag, yet the free is still booked under the tag the block was
    // allocated with.
    ExFreePoolWithTag(d, 0);
    auto stats = sim::PoolStatistics();
    const sim::PoolTagStats* nonPaged = StatsFor(stats, kTag, NonPagedPool);
    const sim::PoolTagStats* paged = StatsFor(stats, kTag, PagedPool);
    const sim::PoolTagStats* other = StatsFor(stats, kOtherTag, NonPagedPool);
    // The pointers are dereferenced below, so a missing entry has to stop the test here. An entry
    // for kOtherTag is required even though its only block is gone: statistics outlive the blocks.
    ASSERT_TRUE(nonPaged && paged && other);
    EXPECT_EQ(nonPaged->allocations, 2u);
    EXPECT_EQ(nonPaged->frees, 1u);
    EXPECT_EQ(nonPaged->outstandingBytes, 24u);
    EXPECT_EQ(paged->allocations, 1u);
    EXPECT_EQ(paged->outstandingBytes, 100u);
    EXPECT_EQ(other->frees, 1u);
    EXPECT_EQ(other->outstandingBytes, 0u);

    // Unlike the statistics, the report covers only blocks still allocated, so the freed TstB
    // block must not appear in it.
    std::string report = sim::PoolReport();
    EXPECT_NE(report.find("24 bytes, tag TstA, NonPagedPool"), std::string::npos) << report;
    EXPECT_NE(report.find("100 bytes, tag TstA, PagedPool"), std::string::npos) << report;
    EXPECT_EQ(report.find("TstB"), std::string::npos) << report;

    ExFreePoolWithTag(a, kTag);
    ExFreePool(c);
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u);
    EXPECT_TRUE(sim::OutstandingPool().empty());
}

}  // namespace

namespace {

TEST_F(PoolTest, NewBlocksAreNotZeroFilled)
{
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 64, kTag));
    ASSERT_NE(block, nullptr);
    // All 64 bytes must be non-zero, so a partly filled block fails too. A driver that wrongly
    // counts on zeroed memory then meets garbage in its tests.
    EXPECT_TRUE(std::all_of(block, block + 64, [](unsigned char byte) { return byte != 0; }));
    ExFreePoolWithTag(block, kTag);
}

// A finding each, as Driver Verifier reports them; the blocks stay usable
// and distinct so that the run goes on.
TEST_F(PoolTest, ZeroByteAllocationsAreFindingsAndDistinctBlocks)
{
    void* a = ExAllocatePoolWithTag(NonPagedPool, 0, kTag);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 0, kTag);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(sim::OutstandingPool().size(), 2u);
    // Taking findings also removes them, which is why the same query can come back empty after the
    // next allocation.
    EXPECT_EQ(sim::TakeFindings(sim::rule::ZeroSizeAllocation).size(), 2u);
    // One byte is the smallest size that raises no finding.
    void* c = ExAllocatePoolWithTag(NonPagedPool, 1, kTag);
    EXPECT_TRUE(sim::TakeFindings(sim::rule::ZeroSizeAllocation).empty());
    ExFreePoolWithTag(a, kTag);
    ExFreePoolWithTag(b, kTag);
    ExFreePoolWithTag(c, kTag);
}

TEST_F(PoolTest, UntaggedAllocationsAreAccountedUnderNone)
{
    void* block = ExAllocatePool(NonPagedPool, 4);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(sim::OutstandingPool().size(), 1u);
    // ExAllocatePool passes no tag, so the block is recorded under a tag that prints as "None".
    EXPECT_EQ(sim::TagName(sim::OutstandingPool()[0].tag), "None");
    ExFreePool(block);
}

TEST_F(PoolTest, FailNthFailsExactlyThatAllocation)
{
    // The count starts at one: 3 makes the third call fail, which is blocks[2]. The fault is then
    // spent, so the fourth and fifth calls succeed.
    sim::FailNth(sim::Fault::PoolAllocation, 3);
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i) {
        blocks.push_back(ExAllocatePoolWithTag(NonPagedPool, 8, kTag));
    }
    EXPECT_NE(blocks[0], nullptr);
    EXPECT_NE(blocks[1], nullptr);
    EXPECT_EQ(blocks[2], nullptr);
    EXPECT_NE(blocks[3], nullptr);
    EXPECT_NE(blocks[4], nullptr);
    // The failed attempt counts as a call as well: five calls, four blocks.
    EXPECT_EQ(sim::CallCount(sim::Fault::PoolAllocation), 5u);
    for (void* block : blocks) {
        // The failed slot holds null, and freeing null would itself be a finding.
        if (block) {
            ExFreePoolWithTag(block, kTag);
        }
    }
}

TEST_F(PoolTest, FailNthCountsFromNowAndOnlyItsKind)
{
    // This allocation comes before the fault is armed. FailNth counts from the moment of arming,
    // while CallCount also includes this call: 1 before, 1 failed and 1 successful make 3.
    ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, kTag), kTag);
    // Pool allocations must neither trigger this fault nor add to its count, which stays 0.
    sim::FailNth(sim::Fault::CreateDevice, 1);
    sim::FailNth(sim::Fault::PoolAllocation, 1);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kTag), nullptr);
    void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(block, nullptr);
    ExFreePoolWithTag(block, kTag);
    EXPECT_EQ(sim::CallCount(sim::Fault::PoolAllocation), 3u);
    EXPECT_EQ(sim::CallCount(sim::Fault::CreateDevice), 0u);
}

TEST_F(PoolTest, FailEveryAllocationWithTagUntilCleared)
{
    // This fault is not spent by its first hit and ignores the pool type, so both allocations
    // below fail while kTag is unaffected.
    sim::FailEveryAllocationWithTag(kOtherTag);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kOtherTag), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kOtherTag), nullptr);
    void* kept = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(kept, nullptr);
    sim::ClearFaults();
    void* again = ExAllocatePoolWithTag(NonPagedPool, 8, kOtherTag);
    EXPECT_NE(again, nullptr);
    ExFreePoolWithTag(kept, kTag);
    ExFreePoolWithTag(again, kOtherTag);
}

TEST_F(PoolTest, ClearFaultsCancelsPendingFailNth)
{
    sim::FailNth(sim::Fault::PoolAllocation, 1);
    // Without this call the very next allocation would be the one that fails.
    sim::ClearFaults();
    void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(block, nullptr);
    ExFreePoolWithTag(block, kTag);
}

TEST_F(PoolTest, CountsRunFromBoot)
{
    ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, kTag), kTag);
    sim::FailNth(sim::Fault::PoolAllocation, 2);
    // Booting again drops the call count left by the allocation above, so it reads 0 before the
    // new machine allocates anything.
    sim::Shutdown();
    sim::Boot();
    EXPECT_EQ(sim::CallCount(sim::Fault::PoolAllocation), 0u);
    void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(block, nullptr) << "a fault armed on the previous machine";
    ExFreePoolWithTag(block, kTag);
    EXPECT_EQ(sim::PoolStatistics().size(), 1u) << "statistics of the previous machine";
}

// ---------------------------------------------------------------------------
// The verifier's pool rules.

TEST_F(PoolTest, PagedPoolAtDispatchLevelIsAFinding)
{
    KIRQL old;
    // The previous level is kept in old and must be restored before the paged allocation further
    // down, which is legal only below DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    void* nonPaged = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    ExpectNoFindings();
    void* paged = nullptr;
    EXPECT_FINDING(sim::rule::PagedPoolAtDispatch,
                   paged = ExAllocatePoolWithTag(PagedPool, 8, kTag));
    KeLowerIrql(old);
    void* atPassive = ExAllocatePoolWithTag(PagedPool, 8, kTag);
    ExpectNoFindings();
    ExFreePoolWithTag(nonPaged, kTag);
    ExFreePoolWithTag(paged, kTag);
    ExFreePoolWithTag(atPassive, kTag);
}

TEST_F(PoolTest, SecondFreeIsAFindingNamingTheBlock)
{
    void* block = ExAllocatePoolWithTag(NonPagedPool, 12, kTag);
    ExFreePoolWithTag(block, kTag);
    ExpectNoFindings();
    // Only the address is used here, never the memory. The finding must still name the old tag, so
    // the block's record has to survive its free.
    ExFreePoolWithTag(block, kTag);
    auto findings = sim::TakeFindings(sim::rule::FreeOfUnknownMemory);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].object, block);
    EXPECT_NE(findings[0].message.find("already freed"), std::string::npos) << findings[0].message;
    EXPECT_NE(findings[0].message.find("TstA"), std::string::npos) << findings[0].message;
}

TEST_F(PoolTest, FreeOfMemoryNeverAllocatedIsAFinding)
{
    struct Case {
        const char* name;
        void* address;
    };
    int onTheStack = 0;
    // A char pointer makes block + 4 a byte offset: an address within a live block that is not its
    // start.
    auto* block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 16, kTag));
    const Case cases[] = {
        {"stack", &onTheStack},
        {"null", nullptr},
        {"inside a block", block + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Tag 0 rules out a tag mismatch, so the unknown address is the only thing to report.
        EXPECT_FINDING(sim::rule::FreeOfUnknownMemory, ExFreePoolWithTag(c.address, 0));
    }
    // The block itself is untouched by the wrong frees.
    EXPECT_EQ(sim::OutstandingPoolBytes(), 16u);
    ExFreePoolWithTag(block, kTag);
}

TEST_F(PoolTest, FreeWithAnotherTagIsAFindingAndStillFrees)
{
    void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    // The mismatch is reported but the block is released, so it must not be freed again
    // afterwards.
    EXPECT_FINDING(sim::rule::FreeTagMismatch, ExFreePoolWithTag(block, kOtherTag));
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u);

    void* untagged = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    ExFreePoolWithTag(untagged, 0);
    ExpectNoFindings();
}

TEST_F(PoolTest, BlocksStillAllocatedAtShutdownAreLeaks)
{
    // Tag, size and pool type all differ from the freed block, so the message can only match the
    // leaked one.
    void* leaked = ExAllocatePoolWithTag(PagedPool, 40, kOtherTag);
    void* freed = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    ExFreePoolWithTag(freed, kTag);
    // Leaks are reported by Shutdown, so the findings are taken after it and before the next
    // machine boots.
    sim::Shutdown();
    auto findings = sim::TakeFindings();
    sim::Boot();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, sim::rule::PoolLeak);
    EXPECT_EQ(findings[0].object, leaked);
    EXPECT_NE(findings[0].message.find("40 bytes, tag TstB, PagedPool"), std::string::npos)
        << findings[0].message;
}

TEST_F(PoolTest, AllocationsFromManyThreadsAreAllAccounted)
{
    constexpr int kThreads = 8;
    constexpr int kBlocks = 500;
    std::vector<std::unique_ptr<sim::Thread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread keeps its own vector, so the pool's accounting is the only state the threads
        // contend for.
        threads.push_back(std::make_unique<sim::Thread>([] {
            std::vector<void*> blocks;
            for (int i = 0; i < kBlocks; ++i) {
                blocks.push_back(ExAllocatePoolWithTag(NonPagedPool, 16, kTag));
            }
            // Frees the even indices, 0 to 498, which leaves 250 blocks per thread and 8 * 250 =
            // 2000 in all.
            for (size_t i = 0; i < blocks.size(); i += 2) {
                ExFreePoolWithTag(blocks[i], kTag);
            }
        }));
    }
    // The totals are final only once the threads have ended, so the thread objects go before
    // anything is counted.
    threads.clear();
    EXPECT_EQ(sim::OutstandingPool().size(), size_t(kThreads * kBlocks / 2));
    for (const sim::PoolBlock& block : sim::OutstandingPool()) {
        ExFreePoolWithTag(const_cast<void*>(block.address), kTag);
    }
    auto stats = sim::PoolStatistics();
    ASSERT_EQ(stats.size(), 1u);
    // 8 * 500 = 4000 allocations, matched by 2000 frees in the threads and 2000 in the loop above;
    // a lost update would make either total too small.
    EXPECT_EQ(stats[0].allocations, uint64_t(kThreads * kBlocks));
    EXPECT_EQ(stats[0].frees, uint64_t(kThreads * kBlocks));
}

}  // namespace

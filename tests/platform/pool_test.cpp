// Pool: accounting per tag and type, fill patterns, fault injection and the
// pool rules of the verifier.
#include "kernel_test.h"

#include <algorithm>

namespace {

using sim::test::KernelTest;

constexpr ULONG kTag = sim::MakeTag("TstA");
constexpr ULONG kOtherTag = sim::MakeTag("TstB");

class PoolTest : public KernelTest {};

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
    void* a = ExAllocatePoolWithTag(NonPagedPool, 24, kTag);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    void* c = ExAllocatePoolWithTag(PagedPool, 100, kTag);
    void* d = ExAllocatePoolWithTag(NonPagedPool, 16, kOtherTag);
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(sim::OutstandingPoolBytes(), 24u + 8 + 100 + 16);
    EXPECT_EQ(sim::OutstandingPool().size(), 4u);

    ExFreePoolWithTag(b, kTag);
    ExFreePoolWithTag(d, 0);
    auto stats = sim::PoolStatistics();
    const sim::PoolTagStats* nonPaged = StatsFor(stats, kTag, NonPagedPool);
    const sim::PoolTagStats* paged = StatsFor(stats, kTag, PagedPool);
    const sim::PoolTagStats* other = StatsFor(stats, kOtherTag, NonPagedPool);
    ASSERT_TRUE(nonPaged && paged && other);
    EXPECT_EQ(nonPaged->allocations, 2u);
    EXPECT_EQ(nonPaged->frees, 1u);
    EXPECT_EQ(nonPaged->outstandingBytes, 24u);
    EXPECT_EQ(paged->allocations, 1u);
    EXPECT_EQ(paged->outstandingBytes, 100u);
    EXPECT_EQ(other->frees, 1u);
    EXPECT_EQ(other->outstandingBytes, 0u);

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

// IRQL per thread, spin locks on the lock word, PAGED_CODE, and the
// verifier's rules for them.
#include "kernel_test.h"

#include <atomic>
#include <memory>
#include <vector>

namespace {

using sim::test::KernelTest;

// Exercises the IRQL and spin lock calls from test threads and checks three things: the level
// KeGetCurrentIrql reports, the lock word, which is zero when free, and the findings the verifier
// records. Misuse does not stop a test. The faulty call returns with a finding, and the test then
// checks which state it left behind. Tests that provoke a finding bring the thread back to
// PASSIVE_LEVEL before they end, and saved levels are handed back in the reverse order of the
// raises.
class IrqlTest : public KernelTest {};

TEST_F(IrqlTest, RaiseAndLowerAreSeenByKeGetCurrentIrql)
{
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old;
    // Each raise returns the level it replaced, so nested raises need their own variables: old
    // gets PASSIVE_LEVEL and older gets APC_LEVEL.
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KIRQL older;
    KeRaiseIrql(DISPATCH_LEVEL, &older);
    EXPECT_EQ(older, APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(older);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(IrqlTest, IrqlBelongsToTheThread)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Starts at a level the new thread should not report, so the check also fails if the lambda
    // never stores anything.
    KIRQL seenByOther = HIGH_LEVEL;
    sim::Thread([&] { seenByOther = KeGetCurrentIrql(); }).Join();
    EXPECT_EQ(seenByOther, PASSIVE_LEVEL);
    KeLowerIrql(old);
}

TEST_F(IrqlTest, RaisingToALowerOrLoweringToAHigherIrqlIsAFinding)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KIRQL ignored;
    EXPECT_FINDING(sim::rule::BadIrql, KeRaiseIrql(APC_LEVEL, &ignored));
    // Goes to a fixed level instead of the value in ignored, which came from the faulty raise.
    // PASSIVE_LEVEL is also the start the next check needs, as lowering to APC_LEVEL is wrong only
    // from below it.
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_FINDING(sim::rule::BadIrql, KeLowerIrql(APC_LEVEL));
    KeLowerIrql(PASSIVE_LEVEL);
}

TEST_F(IrqlTest, SpinLockRaisesToDispatchAndRestores)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    // Starting from APC_LEVEL shows that the release restores the saved level and does not simply
    // drop to PASSIVE_LEVEL.
    KeRaiseIrql(APC_LEVEL, &old);
    KIRQL acquiredAt;
    KeAcquireSpinLock(&lock, &acquiredAt);
    EXPECT_EQ(acquiredAt, APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_NE(lock, 0u) << "the word records its holder";
    KeReleaseSpinLock(&lock, acquiredAt);
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    KeLowerIrql(old);
}

TEST_F(IrqlTest, AtDpcLevelFormsLeaveTheIrqlAlone)
{
    KSPIN_LOCK first;
    KSPIN_LOCK second;
    KeInitializeSpinLock(&first);
    KeInitializeSpinLock(&second);
    KIRQL old;
    // Taking the first lock brings the thread to DISPATCH_LEVEL, which the AtDpcLevel forms
    // require and neither raise nor restore. Only the release of the first lock goes back to
    // PASSIVE_LEVEL.
    KeAcquireSpinLock(&first, &old);
    KeAcquireSpinLockAtDpcLevel(&second);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&second);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&first, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// The hook runs after the word is free and the IRQL restored, for both
// release forms, and not again from inside itself.
TEST_F(IrqlTest, TheReleaseHookRunsAfterEachReleaseWithTheLockFree)
{
    KSPIN_LOCK outer;
    KSPIN_LOCK inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    struct Seen {
        PKSPIN_LOCK lock;
        KIRQL irql;
        bool free;
    };
    std::vector<Seen> seen;
    sim::SetSpinLockReleaseHook([&](PKSPIN_LOCK lock) {
        seen.push_back({lock, KeGetCurrentIrql(), *lock == 0});
        // A lock taken and released by the hook itself reaches no hook.
        KIRQL old;
        // The hook can take inner even when called for inner's own release, because the word is
        // already free by then. If this release called the hook again, the recursion would not
        // end.
        KeAcquireSpinLock(&inner, &old);
        KeReleaseSpinLock(&inner, old);
    });
    KIRQL old;
    KeAcquireSpinLock(&outer, &old);
    KeAcquireSpinLockAtDpcLevel(&inner);
    KeReleaseSpinLockFromDpcLevel(&inner);
    KeReleaseSpinLock(&outer, old);
    // The acquire and release after this must add nothing, which the count of two below confirms.
    sim::SetSpinLockReleaseHook(nullptr);
    KeAcquireSpinLock(&outer, &old);
    KeReleaseSpinLock(&outer, old);

    // Inner is released first, while outer still keeps the thread at DISPATCH_LEVEL. Outer's
    // release is reported at PASSIVE_LEVEL, after its IRQL has been restored.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].lock, &inner);
    EXPECT_EQ(seen[0].irql, DISPATCH_LEVEL);
    EXPECT_TRUE(seen[0].free);
    EXPECT_EQ(seen[1].lock, &outer);
    EXPECT_EQ(seen[1].irql, PASSIVE_LEVEL);
    EXPECT_TRUE(seen[1].free);
}

TEST_F(IrqlTest, SpinLockExcludesOtherThreads)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // deliberately not atomic: the lock must protect it
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    {
        std::vector<std::unique_ptr<sim::Thread>> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(std::make_unique<sim::Thread>([&] {
                for (int i = 0; i < kRounds; ++i) {
                    KIRQL old;
                    KeAcquireSpinLock(&lock, &old);
                    // Reading and writing in separate steps leaves room for a lost update if two
                    // threads were inside at once. With the lock, 4 threads of 20000 rounds give
                    // 80000.
                    long seen = counter;
                    counter = seen + 1;
                    KeReleaseSpinLock(&lock, old);
                }
            }));
        }
    }
    EXPECT_EQ(counter, long(kThreads) * kRounds);
}

TEST_F(IrqlTest, ReleasingALockThatIsNotHeldIsAFinding)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeReleaseSpinLock(&lock, old);
    ExpectNoFindings();
    // The lock is free and the thread is already at PASSIVE_LEVEL, so this call breaks the level
    // rule as well. Just the double release may be reported.
    KeReleaseSpinLock(&lock, old);
    auto findings = sim::TakeFindings();
    ASSERT_EQ(findings.size(), 1u) << "one finding, not a cascade";
    EXPECT_EQ(findings[0].rule, sim::rule::SpinLockReleasedTwice);
    EXPECT_EQ(findings[0].object, &lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(IrqlTest, ReleaseByAThreadThatDoesNotHoldTheLockIsAFindingAndLeavesItHeld)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    sim::Thread([&] {
        KIRQL otherOld;
        // This thread starts at PASSIVE_LEVEL and raises itself first, so that the missing
        // ownership is the one fault in the release that follows.
        KeRaiseIrql(DISPATCH_LEVEL, &otherOld);
        KeReleaseSpinLockFromDpcLevel(&lock);
        KeLowerIrql(otherOld);
    }).Join();
    ExpectFinding(sim::rule::SpinLockReleasedTwice);
    EXPECT_NE(lock, 0u) << "the holder still holds it";
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(lock, 0u);
}

TEST_F(IrqlTest, RecursiveAcquisitionIsAFindingNotADeadlock)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KIRQL inner;
    EXPECT_FINDING(sim::rule::SpinLockRecursion, KeAcquireSpinLock(&lock, &inner));
    // The recursive acquisition needs a release of its own. This one undoes just that and leaves
    // the word set, and the next one frees the lock and restores PASSIVE_LEVEL.
    KeReleaseSpinLock(&lock, inner);
    EXPECT_NE(lock, 0u) << "the outer acquisition still holds it";
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Deep nesting and releases out of order: every held lock stays known to the
// verifier however many are held, and each release frees its own word only.
TEST_F(IrqlTest, ManyLocksHeldAtOnceAreEachKnownAndReleasedInAnyOrder)
{
    constexpr int kLocks = 20;
    KSPIN_LOCK locks[kLocks];
    for (KSPIN_LOCK& lock : locks) {
        KeInitializeSpinLock(&lock);
    }
    KIRQL old;
    // The first lock is taken with the raising form and released last, so the other 19 are handled
    // at DISPATCH_LEVEL throughout.
    KeAcquireSpinLock(&locks[0], &old);
    for (int i = 1; i < kLocks; ++i) {
        KeAcquireSpinLockAtDpcLevel(&locks[i]);
    }
    ExpectNoFindings();
    // One of the first and one of the last acquired, taken again.
    EXPECT_FINDING(sim::rule::SpinLockRecursion, KeAcquireSpinLockAtDpcLevel(&locks[2]));
    EXPECT_FINDING(sim::rule::SpinLockRecursion, KeAcquireSpinLockAtDpcLevel(&locks[17]));
    KeReleaseSpinLockFromDpcLevel(&locks[17]);
    KeReleaseSpinLockFromDpcLevel(&locks[2]);
    ExpectNoFindings();
    EXPECT_NE(locks[2], 0u) << "the recursive release leaves the first acquisition's hold";
    EXPECT_NE(locks[17], 0u);

    // Odd ones from the oldest, then even ones from the newest but the first.
    for (int i = 1; i < kLocks; i += 2) {
        KeReleaseSpinLockFromDpcLevel(&locks[i]);
        EXPECT_EQ(locks[i], 0u) << "lock " << i;
    }
    // Takes 18, 16 and so on down to 2. With the ten odd locks already released, only lock 0 is
    // still held.
    for (int i = kLocks - 2; i > 0; i -= 2) {
        KeReleaseSpinLockFromDpcLevel(&locks[i]);
        EXPECT_EQ(locks[i], 0u) << "lock " << i;
    }
    ExpectNoFindings();
    for (int i = 1; i < kLocks; ++i) {
        // Lock 0 still keeps the thread at DISPATCH_LEVEL, so these repeated releases are wrong
        // only because the locks are free.
        EXPECT_FINDING(sim::rule::SpinLockReleasedTwice, KeReleaseSpinLockFromDpcLevel(&locks[i]));
    }
    EXPECT_NE(locks[0], 0u);
    KeReleaseSpinLock(&locks[0], old);
    EXPECT_EQ(locks[0], 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    ExpectNoFindings();
}

TEST_F(IrqlTest, ReleaseWithAnotherIrqlThanAcquireReturnedIsAFinding)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // The acquire saved PASSIVE_LEVEL, so passing APC_LEVEL is the fault. The lock is freed all
    // the same, and the lowering below returns the thread to PASSIVE_LEVEL whatever level the
    // release left.
    EXPECT_FINDING(sim::rule::SpinLockWrongIrql, KeReleaseSpinLock(&lock, APC_LEVEL));
    EXPECT_EQ(lock, 0u);
    KeLowerIrql(PASSIVE_LEVEL);
}

TEST_F(IrqlTest, ReleaseBelowDispatchLevelIsAFinding)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeLowerIrql(PASSIVE_LEVEL);
    sim::TakeFindings(sim::rule::BadIrql);  // not what this test is about
    // The value in old is the right one, so the finding is about the thread's current level,
    // lowered while it held the lock. The word still ends up zero.
    EXPECT_FINDING(sim::rule::SpinLockWrongIrql, KeReleaseSpinLock(&lock, old));
    EXPECT_EQ(lock, 0u);
}

TEST_F(IrqlTest, AtDpcLevelFormsBelowDispatchLevelAreFindings)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The thread is at PASSIVE_LEVEL here. Both calls report that, and the word is zero
    // afterwards, so the pair leaves no lock held.
    EXPECT_FINDING(sim::rule::SpinLockWrongIrql, KeAcquireSpinLockAtDpcLevel(&lock));
    EXPECT_FINDING(sim::rule::SpinLockWrongIrql, KeReleaseSpinLockFromDpcLevel(&lock));
    EXPECT_EQ(lock, 0u);
}

TEST_F(IrqlTest, PagedCodeIsAFindingAboveApcLevel)
{
    struct Case {
        KIRQL irql;
        bool finding;
    };
    for (Case c : {Case{PASSIVE_LEVEL, false}, Case{APC_LEVEL, false}, Case{DISPATCH_LEVEL, true}}) {
        SCOPED_TRACE(int(c.irql));
        KIRQL old;
        KeRaiseIrql(c.irql, &old);
        PAGED_CODE();
        // Lowered before the assertions, because a failing ASSERT_EQ returns from the test and
        // would leave the thread raised.
        KeLowerIrql(old);
        auto findings = sim::TakeFindings();
        ASSERT_EQ(findings.size(), c.finding ? 1u : 0u);
        if (c.finding) {
            EXPECT_EQ(findings[0].rule, sim::rule::PagedCodeAtDispatch);
            // The message names the source file that contains the PAGED_CODE, so renaming this
            // file means changing the string.
            EXPECT_NE(findings[0].message.find("irql_test.cpp"), std::string::npos);
        }
    }
}

}  // namespace

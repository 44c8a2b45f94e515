// Driver Verifier's stress modes, each on small stacks of test drivers: what
// the mode does, that it stays out of the way when off, and that a seed
// repeats its run.
#include "io_test_stack.h"
#include "simkernel/pnp.h"
#include "test_function_driver.h"
#include "test_pdo.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using sim::test::CompletionProbe;
using sim::test::IoTest;
using sim::test::KernelTest;

// An empty list of modes skips the parser, which rejects an empty string, and leaves the stress
// options at their defaults apart from the seed. The seed is written after the parse, so nothing
// the parser stores can replace it. A name that does not parse fails the test but still returns
// the options.
sim::Options StressOptions(const char* modes, uint64_t seed = 1)
{
    sim::Options options;
    options.deterministic = true;
    std::string error;
    if (*modes != '\0') {
        EXPECT_TRUE(sim::ParseStressModes(modes, &options.stress, &error)) << error;
    }
    options.stress.seed = seed;
    return options;
}

// ---------------------------------------------------------------------------
TEST(StressModeNames, ParseAndPrintTheModes)
{
    sim::Stress stress;
    std::string error;
    ASSERT_TRUE(sim::ParseStressModes("pending,lowres", &stress, &error));
    EXPECT_TRUE(stress.forcePending);
    EXPECT_TRUE(stress.lowResources);
    // One expectation covers the three modes that were not named: any of them set makes the whole
    // expression true.
    EXPECT_FALSE(stress.deadlockDetection || stress.synchronizationFuzzing || stress.enhancedIo);
    EXPECT_EQ(sim::StressModeNames(stress), "pending,lowres");

    sim::Stress all;
    ASSERT_TRUE(sim::ParseStressModes("all", &all, &error));
    EXPECT_EQ(sim::StressModeNames(all), "deadlock,pending,fuzz,lowres,enhanced");

    // One unknown name fails the whole list even though "pending" before it is known, and the
    // error quotes the name that was refused.
    sim::Stress none;
    EXPECT_FALSE(sim::ParseStressModes("pending,slow", &none, &error));
    EXPECT_NE(error.find("\"slow\""), std::string::npos) << error;
    EXPECT_FALSE(sim::ParseStressModes("", &none, &error));
}

// ---------------------------------------------------------------------------
// Deadlock detection.
class DeadlockDetection : public KernelTest {
protected:
    // The value of `on` counts when the options are built, so it has to be set before the machine
    // boots. DeadlockOff sets it in its constructor, which gtest runs before SetUp.
    sim::Options MachineOptions() const override { return StressOptions(on ? "deadlock" : ""); }
    bool on = true;
};

// Locks 0-2 are spin locks, 3-4 mutexes; each path takes its locks nested,
// in order, and gives them back in reverse. The paths run one after the
// other on one thread: they never race.
struct OrderCase {
    const char* name;
    std::vector<std::vector<int>> paths;
    // True when the orders of all paths together form a cycle. {0, 1}, {1, 2}, {2, 0} puts 0
    // before 1, 1 before 2 and 2 before 0, although no two of these paths reverse each other
    // directly.
    bool inversion;
};

// Within a path the mutexes come before the spin locks, because a spin lock raises the thread to
// DISPATCH_LEVEL, where a wait without a timeout is not allowed.
const OrderCase kOrderCases[] = {
    {"two spin locks in both orders", {{0, 1}, {1, 0}}, true},
    {"the same order every time", {{0, 1}, {0, 1}, {0, 1, 2}}, false},
    {"three locks in a cycle", {{0, 1}, {1, 2}, {2, 0}}, true},
    {"two mutexes in both orders", {{3, 4}, {4, 3}}, true},
    {"a mutex before spin locks, the spin locks alone", {{3, 0, 1}, {1}, {0}}, false},
    {"a mutex, then the spin locks inverted under it", {{3, 0, 1}, {3, 1, 0}}, true},
    {"the same mutex taken again under itself", {{3, 3, 0}, {3, 0}}, false},
};

class DeadlockOrder : public DeadlockDetection, public ::testing::WithParamInterface<OrderCase> {};

// The locks are locals, new for each call, so no order learnt in one call can apply to the next.
// The function returns void because ASSERT_EQ leaves it with a plain return.
void RunPaths(const std::vector<std::vector<int>>& paths)
{
    KSPIN_LOCK spin[3];
    KMUTEX mutex[2];
    for (KSPIN_LOCK& lock : spin) {
        KeInitializeSpinLock(&lock);
    }
    for (KMUTEX& each : mutex) {
        KeInitializeMutex(&each, 0);
    }
    for (const std::vector<int>& path : paths) {
        std::vector<KIRQL> irqls;
        for (int lock : path) {
            // KeAcquireSpinLock overwrites this with the level it raised from. For a mutex the
            // value is never used, but it is still pushed, so that irqls[i] belongs to path[i] in
            // the release loop.
            KIRQL irql = KeGetCurrentIrql();
            if (lock < 3) {
                KeAcquireSpinLock(&spin[lock], &irql);
            } else {
                ASSERT_EQ(KeWaitForSingleObject(&mutex[lock - 3], Executive, KernelMode, FALSE, nullptr),
                          STATUS_SUCCESS);
            }
            irqls.push_back(irql);
        }
        // The index is tested before it is decremented, so the body sees size - 1 down to 0 and an
        // empty path does nothing. The reverse order also keeps the IRQL right: for {0, 1},
        // releasing lock 1 goes back to DISPATCH_LEVEL and releasing lock 0 then restores the
        // level from before the path.
        for (size_t i = path.size(); i-- > 0;) {
            if (path[i] < 3) {
                KeReleaseSpinLock(&spin[path[i]], irqls[i]);
            } else {
                (void)KeReleaseMutex(&mutex[path[i] - 3], FALSE);  // the previous state is not needed
            }
        }
    }
}

TEST_P(DeadlockOrder, AnInversionOnAnyTwoPathsIsAFinding)
{
    const OrderCase& test = GetParam();
    RunPaths(test.paths);
    std::vector<sim::Finding> found = sim::TakeFindings(sim::rule::LockOrderInversion);
    // Exactly one finding is expected, so an inversion that is reported twice fails as well as one
    // that is missed.
    EXPECT_EQ(found.size(), test.inversion ? 1u : 0u) << test.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DeadlockOrder, ::testing::ValuesIn(kOrderCases));

class DeadlockOff : public DeadlockDetection {
protected:
    DeadlockOff() { on = false; }
};

TEST_F(DeadlockOff, AnInversionGoesUnseenWithTheModeOff)
{
    RunPaths({{0, 1}, {1, 0}});
    EXPECT_TRUE(sim::TakeFindings(sim::rule::LockOrderInversion).empty());
}

// The deferred work takes the spin lock on a thread that holds the mutex, yet no order between the
// two may be recorded. Taking the same lock directly afterwards records one, which shows that the
// mutex was still held and that the detection was on, so the earlier zero means something.
TEST_F(DeadlockDetection, DeferredWorkRunsUnderNoneOfTheLocksOfTheThreadItBorrows)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    sim::Defer([&lock] {
        // This pair leaves the IRQL alone and requires that the caller is already at
        // DISPATCH_LEVEL.
        KeAcquireSpinLockAtDpcLevel(&lock);
        KeReleaseSpinLockFromDpcLevel(&lock);
    });
    EXPECT_TRUE(sim::RunDeferred());
    EXPECT_EQ(sim::StressActivityCounts().locksOrdered, 0u);
    // Still held by this thread once the work is done: taken under it now.
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    KeReleaseSpinLock(&lock, irql);
    EXPECT_EQ(sim::StressActivityCounts().locksOrdered, 1u);
    (void)KeReleaseMutex(&mutex, FALSE);  // the previous state is not needed
}

class DeadlockDispatch : public IoTest {
protected:
    sim::Options MachineOptions() const override { return StressOptions("deadlock"); }
};

TEST_F(DeadlockDispatch, AMutexStillHeldWhenADispatchRoutineReturnsIsAFinding)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // Captured by reference, so one device serves both rounds: the first dispatch returns with the
    // mutex held, the second gives it back before it returns.
    bool release = false;
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        if (release) {
            (void)KeReleaseMutex(&mutex, FALSE);  // the previous state is not needed
        }
        return sim::test::CompleteWith(irp, STATUS_SUCCESS);
    });
    CompletionProbe probe;
    PIRP irp = MakeIrp(device, probe);
    EXPECT_FINDING(sim::rule::MutexHeldAtDispatchReturn, (void)IoCallDriver(device, irp));
    (void)KeReleaseMutex(&mutex, FALSE);  // the dispatch ran on this thread
    IoFreeIrp(irp);

    // Released before the return; and a caller that holds the mutex around
    // the call is no fault of the dispatch routine.
    release = true;
    irp = MakeIrp(device, probe);
    // The dispatch routine runs on this same thread, and a mutex can be taken again by its owner,
    // so the wait inside it succeeds at once. It adds a second hold and removes it again. The
    // mutex is still held when the routine returns, but no more deeply than when it was entered,
    // and that must not be a finding.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    (void)KeReleaseMutex(&mutex, FALSE);
    IoFreeIrp(irp);
    ExpectNoFindings();
}

// ---------------------------------------------------------------------------
// Force pending: an upper test driver passes IRPs to a device of another
// driver that completes them at once.
NTSTATUS NTAPI CompleteAtOnce(PDEVICE_OBJECT, PIRP irp)
{
    // PoStartNextPowerIrp has to be called while the IRP is still this driver's, before it is
    // completed. After the completion the IRP may no longer exist.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
    }
    return sim::test::CompleteWith(irp, STATUS_SUCCESS);
}

// An IRP goes to `upper`, whose routine sets a completion routine that records into passed[sent]
// and forwards the IRP to `lower`, which completes it at once. Neither driver ever pends an IRP
// itself, so a STATUS_PENDING that comes back is the work of the stress mode.
class ForcePending : public IoTest {
protected:
    sim::Options MachineOptions() const override { return StressOptions(modes, seed); }

    void SetUp() override
    {
        IoTest::SetUp();
        // A driver object of its own makes the forward from `upper` to `lower` a call from one
        // driver to another, which is the case the mode acts on.
        lowerDriver = sim::CreateDriverObject(u"\\Driver\\Lower");
        for (auto& routine : lowerDriver->MajorFunction) {
            routine = &CompleteAtOnce;
        }
        ASSERT_EQ(IoCreateDevice(lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
        // The I/O manager clears this flag only for devices created in DriverEntry; a device
        // created later needs it cleared by its creator.
        lower->Flags &= ~DO_DEVICE_INITIALIZING;
        upper = MakeDevice(
            [this](PDEVICE_OBJECT, PIRP irp) {
                const bool power = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER;
                // The copy has to come before IoSetCompletionRoutine, which writes to the next
                // stack location; a copy made afterwards would wipe the routine out. Skipping the
                // location instead would leave the routine no place of its own.
                IoCopyCurrentIrpStackLocationToNext(irp);
                IoSetCompletionRoutine(irp, &sim::test::RecordCompletion, &passed[sent], TRUE, TRUE, TRUE);
                return power ? PoCallDriver(lower, irp) : IoCallDriver(lower, irp);
            },
            lower);
    }

    void TearDown() override
    {
        // `lower` was made with IoCreateDevice and not with MakeDevice, so this class deletes it,
        // and does so before the base class tears down what it set up.
        IoDeleteDevice(lower);
        IoTest::TearDown();
    }

    // Sends kIrps IRPs of `major` through the upper device; which of them
    // came back pending.
    std::vector<bool> SendAll(UCHAR major)
    {
        std::vector<bool> pended;
        for (sent = 0; sent < kIrps; ++sent) {
            // Cleared for each IRP because SendAll can run more than once in a test, and the
            // counts of an earlier call would break the check for exactly one completion.
            passed[sent] = CompletionProbe{};
            CompletionProbe mine;
            PIRP irp = MakeIrp(upper, mine, major, major == IRP_MJ_POWER ? IRP_MN_QUERY_POWER : IRP_MN_QUERY_CAPABILITIES);
            const NTSTATUS status = IoCallDriver(upper, irp);
            pended.push_back(status == STATUS_PENDING);
            if (status == STATUS_PENDING) {
                // Held: the upper driver's routine has not run yet.
                EXPECT_EQ(passed[sent].calls, 0) << sent;
                EXPECT_EQ(mine.calls, 0) << sent;
                // Runs the held completion. Only now may the upper driver's routine and the
                // sender's own probe be called, and both must see that the IRP had been pending.
                EXPECT_TRUE(sim::RunDeferred());
                EXPECT_TRUE(passed[sent].pendingReturned) << sent;
                EXPECT_TRUE(mine.pendingReturned) << sent;
            } else {
                EXPECT_EQ(status, STATUS_SUCCESS);
                EXPECT_FALSE(passed[sent].pendingReturned) << sent;
            }
            EXPECT_EQ(passed[sent].calls, 1) << sent;
            EXPECT_EQ(mine.calls, 1) << sent;
            EXPECT_EQ(mine.status, STATUS_SUCCESS) << sent;
            // On both branches the completion is over by now, either inside IoCallDriver or in
            // RunDeferred. Freed while still held, the IRP would leave the queued work with a
            // dangling pointer, and the local probe would be gone too.
            IoFreeIrp(irp);
        }
        return pended;
    }

    static constexpr size_t kIrps = 24;
    const char* modes = "pending";
    uint64_t seed = 1;
    PDRIVER_OBJECT lowerDriver = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT upper = nullptr;
    CompletionProbe passed[kIrps];
    // Index of the IRP under way, read by the upper device's routine to choose its probe. It
    // equals kIrps once SendAll has finished, one past the end of `passed`, so IRPs go through
    // `upper` only from within that loop.
    size_t sent = 0;
};

TEST_F(ForcePending, SomeIrpsADriverSendsBelowAreHeldAndCompletedFromDeferredWork)
{
    for (UCHAR major : {UCHAR(IRP_MJ_PNP), UCHAR(IRP_MJ_POWER)}) {
        SCOPED_TRACE(sim::MajorFunctionName(major));
        std::vector<bool> pended = SendAll(major);
        const size_t held = size_t(std::count(pended.begin(), pended.end(), true));
        // Both bounds matter: with none held the mode did nothing, and with all 24 held it would
        // not be choosing among them.
        EXPECT_GT(held, 0u);
        EXPECT_LT(held, kIrps);
    }
    EXPECT_GT(sim::StressActivityCounts().irpsHeld, 0u);
}

TEST_F(ForcePending, IrpsSentByTheKernelOrWithinADriverAreNeverHeld)
{
    // Straight from the test (no driver's code) to the lower device.
    for (size_t i = 0; i < kIrps; ++i) {
        CompletionProbe mine;
        PIRP irp = MakeIrp(lower, mine);
        EXPECT_EQ(IoCallDriver(lower, irp), STATUS_SUCCESS);
        EXPECT_EQ(mine.calls, 1);
        IoFreeIrp(irp);
    }
    EXPECT_EQ(sim::StressActivityCounts().irpsHeld, 0u);
}

class ForcePendingSeeds : public ForcePending {
protected:
    // Restarts the machine, since the seed counts only when the options are built. It calls the
    // tear-down of IoTest and not that of ForcePending, so the caller must have deleted `lower`
    // first; ForcePending::SetUp then makes a new one.
    std::vector<bool> RunWithSeed(uint64_t value)
    {
        IoTest::TearDown();
        seed = value;
        ForcePending::SetUp();
        std::vector<bool> pended = SendAll(IRP_MJ_PNP);
        return pended;
    }
    void TearDown() override { ForcePending::TearDown(); }
};

TEST_F(ForcePendingSeeds, TheSeedRepeatsWhichIrpsAreHeld)
{
    // This one comes from the SetUp that gtest ran. With the three runs below there are four
    // set-ups, matched by three deletions here and a last one in TearDown.
    IoDeleteDevice(lower);
    std::vector<bool> first = RunWithSeed(7);
    IoDeleteDevice(lower);
    std::vector<bool> again = RunWithSeed(7);
    IoDeleteDevice(lower);
    std::vector<bool> other = RunWithSeed(8);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
}

// ---------------------------------------------------------------------------
// Synchronisation fuzzing. Check-then-act across a release: the flag read
// under the lock may be stale by the time the code acts on it, when another
// processor's DPC clears it in the window.
class SyncFuzzing : public KernelTest {
protected:
    sim::Options MachineOptions() const override { return StressOptions(on ? "fuzz" : "", seed); }
    bool on = true;
    uint64_t seed = 1;

    // Whether the deferred work ran in the window of any of `rounds`.
    bool RaceShows(int rounds)
    {
        // Each round queues work that clears the flag, reads the flag under the lock, lets go, and
        // looks again. If the work runs at the first release, `seen` is true and the flag is now
        // false, so the round counts as a race. Work that runs before the first read gives seen =
        // false, and work that runs after the second look comes too late; neither counts.
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        bool flag = true;
        bool ranUnderLock = false;
        bool raced = false;
        for (int i = 0; i < rounds && !raced; ++i) {
            flag = true;
            sim::Defer([&] {
                // A free spin lock holds zero, so any other value means the work ran while the
                // lock was taken. The result is kept across the rounds and checked once at the
                // end.
                ranUnderLock = ranUnderLock || lock != 0;
                flag = false;
            });
            KIRQL irql;
            KeAcquireSpinLock(&lock, &irql);
            bool seen = flag;
            KeReleaseSpinLock(&lock, irql);
            // the window
            KeAcquireSpinLock(&lock, &irql);
            raced = seen && !flag;
            KeReleaseSpinLock(&lock, irql);
            (void)sim::RunDeferred();  // what the points left queued
        }
        EXPECT_FALSE(ranUnderLock);
        return raced;
    }
};

TEST_F(SyncFuzzing, AReleaseLetsQueuedWorkRunInTheWindowOfACheckThenAct)
{
    EXPECT_TRUE(RaceShows(64));
    EXPECT_GT(sim::StressActivityCounts().switches, 0u);
}

TEST_F(SyncFuzzing, NothingRunsAtAReleaseWithTheModeOff)
{
    // The fixture has already booted with fuzzing on, and a change of `on` has no effect on a
    // running machine. It has to be shut down, and `on` changed before the options for the new
    // boot are built.
    sim::Shutdown();
    on = false;
    sim::Boot(MachineOptions());
    EXPECT_FALSE(RaceShows(64));
}

TEST_F(SyncFuzzing, AnIrqlLoweringIsAPointToo)
{
    bool ran = false;
    int lowerings = 0;
    for (; lowerings < 64 && !ran; ++lowerings) {
        sim::Defer([&] { ran = true; });
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeLowerIrql(old);
        if (!ran) {
            (void)sim::RunDeferred();
        }
    }
    EXPECT_TRUE(ran);
    EXPECT_LT(lowerings, 64);
}

TEST_F(SyncFuzzing, TheSeedRepeatsWhereTheWorkRuns)
{
    // Returns the index of the first round whose work had run by the time the lock was released,
    // or -1 if none of the 64 did. What is still queued is run only after that check, so it is not
    // mistaken for a hit, and before the `ran` it refers to goes out of scope.
    auto firstRace = [this](uint64_t value) {
        sim::Shutdown();
        seed = value;
        sim::Boot(MachineOptions());
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        for (int round = 0; round < 64; ++round) {
            bool ran = false;
            sim::Defer([&ran] { ran = true; });
            KIRQL irql;
            KeAcquireSpinLock(&lock, &irql);
            KeReleaseSpinLock(&lock, irql);
            if (ran) {
                return round;  // at the release point
            }
            (void)sim::RunDeferred();
        }
        return -1;
    };
    std::vector<int> runs;
    // Seed 3 runs twice to show that it repeats. Seeds 4, 5 and 6 are judged together, because two
    // different seeds may well hit in the same round; one result that differs from the first is
    // enough.
    for (uint64_t value : {3, 3, 4, 5, 6}) {
        runs.push_back(firstRace(value));
    }
    // Without this, two runs that never hit would both give -1 and pass as a repeat.
    EXPECT_GE(runs[0], 0);
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_TRUE(runs[2] != runs[0] || runs[3] != runs[0] || runs[4] != runs[0]);
}

// ---------------------------------------------------------------------------
// Low resources simulation: a test driver's dispatch routine allocates.
class LowResources : public IoTest {
protected:
    sim::Options MachineOptions() const override
    {
        sim::Options options = StressOptions("lowres", seed);
        // With this setting, the 40 tries of each kind in Attempts have to show both successes and
        // failures.
        options.stress.lowResourcesOneIn = 4;
        return options;
    }
    uint64_t seed = 1;

    // Per attempt: pool, IRP, device object, whether each succeeded.
    std::string Attempts()
    {
        // The allocations are made inside a dispatch routine because the same pool call made by
        // the test itself is not failed. Each of the 40 rounds adds three characters: "p-d" means
        // that the pool block and the device were made and the IRP was not. The result is 120
        // characters long, and comparing two of them compares every single outcome.
        std::string pattern;
        PDEVICE_OBJECT device = MakeDevice([&pattern, this](PDEVICE_OBJECT, PIRP irp) {
            for (int i = 0; i < 40; ++i) {
                void* block = ExAllocatePoolWithTag(NonPagedPool, 16, sim::MakeTag("LrTs"));
                PIRP made = IoAllocateIrp(2, FALSE);
                PDEVICE_OBJECT created = nullptr;
                NTSTATUS status = IoCreateDevice(driver, sizeof(void*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &created);
                pattern += block ? 'p' : '-';
                pattern += made ? 'i' : '-';
                pattern += NT_SUCCESS(status) ? 'd' : '-';
                // Whatever succeeded is given back in the same round, whether or not the other two
                // did, so nothing leaks and each round starts from the same state.
                if (block) {
                    ExFreePoolWithTag(block, sim::MakeTag("LrTs"));
                }
                if (made) {
                    IoFreeIrp(made);
                }
                if (NT_SUCCESS(status)) {
                    IoDeleteDevice(created);
                }
            }
            return sim::test::CompleteWith(irp, STATUS_SUCCESS);
        });
        CompletionProbe probe;
        PIRP irp = MakeIrp(device, probe);
        (void)IoCallDriver(device, irp);  // the test driver completes it
        IoFreeIrp(irp);
        // The device's routine holds a reference to the local `pattern`, so the device goes before
        // the function returns.
        IoDeleteDevice(device);
        return pattern;
    }

    std::string AttemptsWithSeed(uint64_t value)
    {
        // Ends the machine that is running, be it from gtest's own SetUp or from an earlier call.
        // The one set up last is left for the fixture's TearDown, so set-ups and tear-downs stay
        // paired.
        IoTest::TearDown();
        seed = value;
        IoTest::SetUp();
        return Attempts();
    }
};

TEST_F(LowResources, DriversPoolIrpAndDeviceAllocationsFailAtRandom)
{
    const std::string pattern = Attempts();
    for (char kind : {'p', 'i', 'd'}) {
        // Failures of all three kinds are written as '-', so each kind is judged by its own
        // letter, which must appear between 1 and 39 times.
        const size_t made = size_t(std::count(pattern.begin(), pattern.end(), kind));
        EXPECT_GT(made, 0u) << kind << " in " << pattern;
        EXPECT_LT(made, 40u) << kind << " in " << pattern;
    }
    EXPECT_GT(sim::StressActivityCounts().allocationsFailed, 0u);
}

TEST_F(LowResources, TheKernelsAndTestsOwnAllocationsNeverFail)
{
    // The size and tag are those used in Attempts, and only the caller differs: here it is the
    // test and not a driver's dispatch routine.
    for (int i = 0; i < 200; ++i) {
        void* block = ExAllocatePoolWithTag(NonPagedPool, 16, sim::MakeTag("LrTs"));
        ASSERT_NE(block, nullptr) << i;
        ExFreePoolWithTag(block, sim::MakeTag("LrTs"));
    }
    EXPECT_EQ(sim::StressActivityCounts().allocationsFailed, 0u);
}

TEST_F(LowResources, TheSeedRepeatsWhichAllocationsFail)
{
    const std::string first = AttemptsWithSeed(11);
    const std::string again = AttemptsWithSeed(11);
    const std::string other = AttemptsWithSeed(12);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
}

// ---------------------------------------------------------------------------
// Enhanced I/O verification over the Plug and Play manager.
class EnhancedIo : public KernelTest {
protected:
    sim::Options MachineOptions() const override { return StressOptions(on ? "enhanced" : "", seed); }
    bool on = true;
    uint64_t seed = 1;

    // The findings are checked after the shutdown, to include any that it adds, and before the
    // boot, so that they count against the run that made them. A test that provokes findings on
    // purpose must take them before it calls this.
    void Reboot(uint64_t value)
    {
        sim::Shutdown();
        ExpectNoFindings();
        seed = value;
        sim::Boot(MachineOptions());
    }
};

TEST_F(EnhancedIo, AFilterGoesBelowAndAboveTheFunctionDriverAndLeavesWithTheRemoval)
{
    sim::test::TestPdo pdo;
    sim::test::TestFunctionDriver driver;
    sim::pnp::Node node = nullptr;
    ASSERT_EQ(sim::pnp::AddDevice(pdo.DeviceObject(), driver.DriverObject(), &node), STATUS_SUCCESS);
    const sim::pnp::NodeInfo info = sim::pnp::Inspect(node);
    // The stack is listed from the bottom: the PDO, a filter, the function driver's FDO, another
    // filter. Both filters belong to one driver object, which is not the function driver's.
    ASSERT_EQ(info.stack.size(), 4u);
    EXPECT_EQ(info.stack[0], pdo.DeviceObject());
    EXPECT_EQ(info.stack[2], driver.FdoOn(pdo.DeviceObject()));
    PDRIVER_OBJECT filters = info.stack[1]->DriverObject;
    EXPECT_EQ(info.stack[3]->DriverObject, filters);
    EXPECT_NE(filters, driver.DriverObject());
    // A filter is expected to take over this power flag from the device it attaches to, so the two
    // must agree whether it is set or clear.
    EXPECT_EQ(info.stack[3]->Flags & DO_POWER_PAGABLE, info.stack[2]->Flags & DO_POWER_PAGABLE);
    EXPECT_EQ(info.stack[3]->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(info.state, sim::pnp::NodeState::Started);
    // The requests reached the function driver through the filter above it.
    EXPECT_THAT(driver.MinorsOn(pdo.DeviceObject()), ::testing::Contains(IRP_MN_START_DEVICE));
    EXPECT_EQ(sim::LiveDeviceObjects(filters), 2u);

    ASSERT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
    // The filters' driver object is still used here after the removal; it is only its devices that
    // must be gone.
    EXPECT_EQ(sim::LiveDeviceObjects(filters), 0u);
}

TEST_F(EnhancedIo, AFailedAddDeviceTakesTheLowerFilterAway)
{
    sim::test::TestPdo pdo;
    sim::test::TestFunctionDriver driver;
    driver.addDeviceStatus = STATUS_INSUFFICIENT_RESOURCES;
    sim::pnp::Node node = nullptr;
    EXPECT_EQ(sim::pnp::AddDevice(pdo.DeviceObject(), driver.DriverObject(), &node), STATUS_INSUFFICIENT_RESOURCES);
    // The count of one filter below shows that the lower filter had been inserted before AddDevice
    // failed. Nothing may be left attached to the PDO, and removing the node must still succeed.
    EXPECT_EQ(pdo.DeviceObject()->AttachedDevice, nullptr);
    EXPECT_EQ(sim::StressActivityCounts().filtersInserted, 1u);
    EXPECT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
}

// A bus whose FDO reports five children (with no driver for them): the
// order the manager first queries them in.
TEST_F(EnhancedIo, NewChildrenAreQueriedInAShuffledOrderThatTheSeedRepeats)
{
    // Runs the whole enumeration under one seed and returns the children's digits in the order
    // they were queried, for example "20413". The reboot comes first, since the objects made after
    // it belong to the newly booted machine; they are destroyed when the call returns, before the
    // next reboot.
    auto childOrder = [this](uint64_t value) {
        Reboot(value);
        sim::test::TestPdo busPdo;
        sim::test::TestFunctionDriver bus;
        std::vector<std::unique_ptr<sim::test::TestPdo>> children;
        static const char16_t* const names[] = {u"Child0", u"Child1", u"Child2", u"Child3", u"Child4"};
        for (int i = 0; i < 5; ++i) {
            children.push_back(std::make_unique<sim::test::TestPdo>(names[i]));
            children.back()->deviceId = u"BUS\\CHILD";
            children.back()->instanceId = std::u16string(1, char16_t(u'0' + i));
        }
        bus.onBusRelations = [&](PDEVICE_OBJECT, PIRP irp) {
            // The structure already declares one element of Objects, so its sizeof would count a
            // pointer too many. The offset of the array plus five pointers is the exact size.
            size_t bytes = offsetof(DEVICE_RELATIONS, Objects) + children.size() * sizeof(PDEVICE_OBJECT);
            auto* relations =
                static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, sim::MakeTag("TBus")));
            relations->Count = ULONG(children.size());
            for (size_t i = 0; i < children.size(); ++i) {
                // The Plug and Play manager drops one reference for each device in the list and
                // frees the list itself, so the bus takes a reference per child and allocates the
                // list from pool.
                ObReferenceObject(children[i]->DeviceObject());
                relations->Objects[i] = children[i]->DeviceObject();
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        };
        std::string queried;
        sim::pnp::SetIrpObserver([&](const sim::pnp::IrpEvent& event) {
            for (size_t i = 0; i < children.size(); ++i) {
                // A device is asked for several kinds of ID. Counting only the device ID query
                // gives one digit per child.
                if (event.target == children[i]->DeviceObject() && event.minorFunction == IRP_MN_QUERY_ID &&
                    event.parameter == BusQueryDeviceID) {
                    queried += char('0' + i);
                }
            }
        });
        sim::pnp::Node node = nullptr;
        EXPECT_EQ(sim::pnp::AddDevice(busPdo.DeviceObject(), bus.DriverObject(), &node), STATUS_SUCCESS);
        sim::pnp::ProcessPending();
        // The observer refers to `queried` and `children`, so it is taken out before they go out
        // of scope.
        sim::pnp::SetIrpObserver(nullptr);
        // The tree keeps the order the bus reported.
        std::string tree;
        for (sim::pnp::Node child : sim::pnp::Inspect(node).children) {
            tree += char(sim::pnp::Inspect(child).instanceId.at(0));
        }
        EXPECT_EQ(tree, "01234");
        for (auto& child : children) {
            child->reported = false;
        }
        EXPECT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
        return queried;
    };
    const std::string first = childOrder(21);
    // Sorted, the digits must be exactly "01234", which proves that each child was queried once
    // and none was left out.
    std::string sorted = first;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, "01234");
    EXPECT_EQ(childOrder(21), first);
    // A single other seed could give the same order by chance, so four are tried, 22 to 25. One
    // has to differ from the first order, and one from the order the bus reported.
    std::vector<std::string> others;
    for (uint64_t value = 22; value < 26; ++value) {
        others.push_back(childOrder(value));
    }
    EXPECT_TRUE(std::any_of(others.begin(), others.end(), [&](const std::string& o) { return o != first; }));
    EXPECT_TRUE(std::any_of(others.begin(), others.end(), [](const std::string& o) { return o != "01234"; }));
}

// A function driver that passes IRP_MN_QUERY_CAPABILITIES down, and (when
// `ownStatus`) returns a status of its own instead of the lower driver's.
struct PassingDriver {
    // Static because the dispatch routine is a plain function with no object to read from.
    // EnhancedIoStatus sets it at the start of each case, so no value carries over.
    static inline bool ownStatus = false;

    static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
    {
        PDEVICE_OBJECT fdo = nullptr;
        // The extension has room for a single pointer, the device below, which Dispatch reads for
        // every IRP. It is stored before the initializing flag is cleared.
        NTSTATUS status = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, pdo);
        if (lower == nullptr) {
            // Nothing refers to the new device yet, so it is deleted here or it would be left
            // behind.
            IoDeleteDevice(fdo);
            return STATUS_NO_SUCH_DEVICE;
        }
        *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension) = lower;
        fdo->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    }

    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT fdo, PIRP irp)
    {
        PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // Both codes are copied before the IRP goes down. Once IoCallDriver has been called the
        // IRP may be completed and freed, and the stack location must not be read again.
        const UCHAR major = stack->MajorFunction;
        const UCHAR minor = stack->MinorFunction;
        if (major == IRP_MJ_POWER) {
            // Has to come before the skip, while the current stack location is still this
            // driver's.
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(lower, irp);
        }
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        // The drivers below handle the removal first, and then this one leaves the stack. `lower`
        // is a local copy, which is needed because the extension goes away with the device.
        if (major == IRP_MJ_PNP && minor == IRP_MN_REMOVE_DEVICE) {
            IoDetachDevice(lower);
            IoDeleteDevice(fdo);
        }
        // STATUS_PENDING is passed on even with `ownStatus` set: another value would tell the
        // caller that the IRP is already finished.
        if (major == IRP_MJ_PNP && minor == IRP_MN_QUERY_CAPABILITIES && ownStatus && status != STATUS_PENDING) {
            return STATUS_NOT_SUPPORTED;  // the fault: "nobody below supports it anyway"
        }
        return status;
    }
};

class EnhancedIoStatus : public EnhancedIo, public ::testing::WithParamInterface<bool> {};

// Over seeds until the tweak has come; the manager sees the changed status,
// and only the driver that returns its own status is a finding.
TEST_P(EnhancedIoStatus, AChangedFailureFromBelowMustBeWhatTheDriverReturns)
{
    PassingDriver::ownStatus = GetParam();
    size_t tweakedRuns = 0;
    // Not every seed changes a status, so up to 16 are tried, stopping after three runs in which
    // it happened.
    for (uint64_t value = 1; value <= 16 && tweakedRuns < 3; ++value) {
        Reboot(value);
        PDRIVER_OBJECT driver = sim::CreateDriverObject(u"\\Driver\\Passing");
        driver->DriverExtension->AddDevice = &PassingDriver::AddDevice;
        for (auto& routine : driver->MajorFunction) {
            routine = &PassingDriver::Dispatch;
        }
        sim::test::TestPdo pdo;
        // The PDO fails the request with STATUS_NOT_SUPPORTED, and the mode may turn that into
        // STATUS_INVALID_DEVICE_REQUEST on the way up. With `ownStatus` the driver still answers
        // STATUS_NOT_SUPPORTED, which no longer matches; without it the changed status is handed
        // on and nothing differs.
        pdo.FailMinor(IRP_MN_QUERY_CAPABILITIES, STATUS_NOT_SUPPORTED);
        std::vector<NTSTATUS> seen;
        sim::pnp::SetIrpObserver([&](const sim::pnp::IrpEvent& event) {
            if (event.minorFunction == IRP_MN_QUERY_CAPABILITIES) {
                seen.push_back(event.status);
            }
        });
        sim::pnp::Node node = nullptr;
        EXPECT_EQ(sim::pnp::AddDevice(pdo.DeviceObject(), driver, &node), STATUS_SUCCESS);
        sim::pnp::SetIrpObserver(nullptr);
        // Both kinds of finding are taken in every run, as the next Reboot expects none to be
        // left.
        std::vector<sim::Finding> differs = sim::TakeFindings(sim::rule::DispatchStatusDiffers);
        // The always-on check sees the same fault from the filter above,
        // which returns what the driver returned.
        std::vector<sim::Finding> unlike = sim::TakeFindings(sim::rule::ReturnDiffersFromStatus);
        EXPECT_EQ(unlike.empty(), differs.empty()) << "seed " << value;
        if (sim::StressActivityCounts().statusesTweaked == 0) {
            // With no status changed, the driver's own answer is the same as the one from below,
            // so even the case with `ownStatus` gives no finding.
            EXPECT_TRUE(differs.empty());
        } else {
            tweakedRuns++;
            if (!PassingDriver::ownStatus) {
                EXPECT_THAT(seen, ::testing::Contains(STATUS_INVALID_DEVICE_REQUEST));
            }
            EXPECT_EQ(differs.empty(), !PassingDriver::ownStatus) << "seed " << value;
        }
        EXPECT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
    }
    // Without a single changed status the checks above would have passed without testing anything.
    EXPECT_GT(tweakedRuns, 0u);
}

INSTANTIATE_TEST_SUITE_P(OwnStatus, EnhancedIoStatus, ::testing::Bool());

TEST_F(EnhancedIo, WithTheModeOffTheStackIsTheDriversAlone)
{
    sim::Shutdown();
    on = false;
    sim::Boot(MachineOptions());
    sim::test::TestPdo pdo;
    sim::test::TestFunctionDriver driver;
    sim::pnp::Node node = nullptr;
    ASSERT_EQ(sim::pnp::AddDevice(pdo.DeviceObject(), driver.DriverObject(), &node), STATUS_SUCCESS);
    // The PDO and the function driver's FDO, which is the stack of four seen with the mode on less
    // its two filters.
    EXPECT_EQ(sim::pnp::Inspect(node).stack.size(), 2u);
    EXPECT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
}

}  // namespace

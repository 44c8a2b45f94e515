// How the I/O manager recognises its IRPs and device objects: anything else
// handed to it is refused without being read, a freed IRP is told from a
// stranger, a freed IRP's memory is not handed out while a dispatch routine of
// its last trip still runs, and a dispatch routine's return races the
// completion on another thread with exactly one verdict.
#include "io_test_stack.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <unordered_set>

namespace sim::test {
namespace {

class IrpLookupTest : public IoTest {};

// What each routine must say of a pointer that is not a live IRP.
struct StrangerCase {
    const char* name;
    PIRP (*make)(IrpLookupTest& test, PIRP live, PDEVICE_OBJECT device, void* storage);
    const char* completeRule;  // IoCompleteRequest
    const char* freeRule;      // IoFreeIrp
};

std::ostream& operator<<(std::ostream& out, const StrangerCase& c)
{
    return out << c.name;
}

constexpr size_t kStorageBytes = sizeof(IRP) + 4 * sizeof(IO_STACK_LOCATION);
// Host blocks this large have a wide guard in front of them under
// AddressSanitizer, so that a lookup reading before a stranger is caught.
constexpr size_t kHostBlockBytes = 60000;
// What is compared before and after: within every stranger's memory.
constexpr size_t kComparedBytes = 128;

const StrangerCase kStrangers[] = {
    {"an IRP laid out in host memory",
     [](IrpLookupTest&, PIRP, PDEVICE_OBJECT, void* storage) {
         auto* irp = static_cast<PIRP>(storage);
         irp->Type = 6;
         irp->Size = USHORT(kStorageBytes);
         irp->StackCount = 4;
         irp->CurrentLocation = 3;
         irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + 2;
         return irp;
     },
     rule::BadParameter, rule::FreeOfUnknownMemory},
    {"a pool block",
     [](IrpLookupTest&, PIRP, PDEVICE_OBJECT, void*) {
         return static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, kHostBlockBytes, MakeTag("Strn")));
     },
     rule::BadParameter, rule::FreeOfUnknownMemory},
    {"sixteen bytes into a live IRP",
     [](IrpLookupTest&, PIRP live, PDEVICE_OBJECT, void*) {
         return reinterpret_cast<PIRP>(reinterpret_cast<char*>(live) + 16);
     },
     rule::BadParameter, rule::FreeOfUnknownMemory},
    {"a live IRP's first stack location",
     [](IrpLookupTest&, PIRP live, PDEVICE_OBJECT, void*) {
         return reinterpret_cast<PIRP>(reinterpret_cast<PIO_STACK_LOCATION>(live + 1));
     },
     rule::BadParameter, rule::FreeOfUnknownMemory},
    {"a device object",
     [](IrpLookupTest&, PIRP, PDEVICE_OBJECT device, void*) { return reinterpret_cast<PIRP>(device); },
     rule::BadParameter, rule::FreeOfUnknownMemory},
    {"a freed IRP",
     [](IrpLookupTest&, PIRP, PDEVICE_OBJECT, void*) {
         PIRP irp = IoAllocateIrp(4, FALSE);
         IoFreeIrp(irp);
         return irp;
     },
     rule::IrpCompletedTwice, rule::IrpCompletedTwice},
};

class IrpStrangerTest : public IrpLookupTest, public ::testing::WithParamInterface<StrangerCase> {};

TEST_P(IrpStrangerTest, EveryRoutineRefusesItAndTheLiveIrpIsUntouched)
{
    const StrangerCase& c = GetParam();
    PDEVICE_OBJECT device = MakeCompletingDevice(STATUS_SUCCESS);
    CompletionProbe originator;
    PIRP live = MakeIrp(device, originator);
    std::unique_ptr<unsigned char[]> storage(new unsigned char[kHostBlockBytes]());
    PIRP stranger = c.make(*this, live, device, storage.get());
    ASSERT_NE(stranger, nullptr);
    std::vector<unsigned char> before(kComparedBytes);
    std::memcpy(before.data(), stranger, kComparedBytes);

    EXPECT_FINDING(c.completeRule, IoCompleteRequest(stranger, IO_NO_INCREMENT));
    EXPECT_FINDING(rule::BadParameter,
                   EXPECT_EQ(IoCallDriver(device, stranger), STATUS_INVALID_PARAMETER));
    EXPECT_FINDING(rule::BadParameter, EXPECT_FALSE(IoCancelIrp(stranger)));
    EXPECT_FINDING(rule::BadParameter, IoReuseIrp(stranger, STATUS_SUCCESS));
    EXPECT_FINDING(c.freeRule, IoFreeIrp(stranger));
    EXPECT_EQ(std::memcmp(before.data(), stranger, kComparedBytes), 0) << "the routines wrote to it";
    EXPECT_EQ(originator.calls, 0);

    EXPECT_EQ(IoCallDriver(device, live), STATUS_SUCCESS);
    EXPECT_EQ(originator.calls, 1);
    IoFreeIrp(live);
    if (std::strcmp(c.name, "a pool block") == 0) {
        ExFreePoolWithTag(stranger, MakeTag("Strn"));
    }
}

INSTANTIATE_TEST_SUITE_P(Strangers, IrpStrangerTest, ::testing::ValuesIn(kStrangers),
                         [](const ::testing::TestParamInfo<StrangerCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) {
                                     name += *c;
                                 }
                             }
                             return name;
                         });

TEST_F(IrpLookupTest, DeviceObjectIsKnownUntilItsLastReferenceGoes)
{
    int dispatches = 0;
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        ++dispatches;
        return CompleteWith(irp, STATUS_SUCCESS);
    });
    ObReferenceObject(device);
    IoDeleteDevice(device);

    // Deleted but still referenced: its memory is there and calls reach it.
    CompletionProbe originator;
    PIRP irp = MakeIrp(device, originator);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_EQ(dispatches, 1);

    ObDereferenceObject(device);
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    SetKeepingCompletion(irp, originator);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    EXPECT_FINDING(rule::BadParameter, EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_PARAMETER));
    EXPECT_FINDING(rule::BadParameter,
                   EXPECT_EQ(IoCallDriver(reinterpret_cast<PDEVICE_OBJECT>(irp), irp),
                             STATUS_INVALID_PARAMETER));
    EXPECT_EQ(dispatches, 1);
    EXPECT_EQ(originator.calls, 1);
    IoFreeIrp(irp);
}

// Allocates and frees IRPs of `stackSize` until one comes back at an address
// already handed out in this run, at most `limit` times; returns how many it
// took, or 0 if none came back. With `watched` set it runs `limit` times and
// says in `watchedCameBack` whether that address was handed out.
size_t ChurnUntilReuse(CCHAR stackSize, size_t limit, PIRP watched, bool* watchedCameBack)
{
    std::unordered_set<PIRP> seen;
    for (size_t i = 1; i <= limit; ++i) {
        PIRP irp = IoAllocateIrp(stackSize, FALSE);
        if (irp == watched) {
            *watchedCameBack = true;
        }
        bool again = !seen.insert(irp).second;
        IoFreeIrp(irp);
        if (again && !watched) {
            return i;
        }
    }
    return 0;
}

TEST_F(IrpLookupTest, FreedIrpMemoryWaitsForTheDispatchRoutineOfItsLastTrip)
{
    // How long the memory of a freed IRP stays away when nothing holds it.
    bool unused = false;
    const size_t reuseAfter = ChurnUntilReuse(1, 1 << 20, nullptr, &unused);
    ASSERT_GT(reuseAfter, 0u) << "freed IRP memory is never reused";

    // A dispatch routine that lets its IRP be completed and freed, then sees
    // the I/O manager allocate and free many more IRPs before it returns
    // STATUS_PENDING without having marked the IRP.
    bool cameBackDuringDispatch = false;
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        CompleteWith(irp, STATUS_SUCCESS);
        IoFreeIrp(irp);  // its originator's routine took it back
        bool cameBack = false;
        for (size_t round = 0; round < 3 && !cameBack; ++round) {
            ChurnUntilReuse(1, reuseAfter, irp, &cameBack);
        }
        cameBackDuringDispatch = cameBack;
        return STATUS_PENDING;
    });
    CompletionProbe originator;
    PIRP irp = MakeIrp(device, originator);
    ASSERT_EQ(irp->StackCount, 1);
    EXPECT_FINDING(rule::PendingNotMarked, EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING));
    EXPECT_FALSE(cameBackDuringDispatch);
    EXPECT_EQ(originator.calls, 1);

    // Once the routine has returned, the memory is reused as any other.
    bool cameBackAfter = false;
    for (size_t round = 0; round < 4 && !cameBackAfter; ++round) {
        ChurnUntilReuse(1, reuseAfter, irp, &cameBackAfter);
    }
    EXPECT_TRUE(cameBackAfter);
}

// ---------------------------------------------------------------------------
// A dispatch routine returning STATUS_PENDING while another thread completes
// its IRP: whichever comes second judges the mark, exactly once.

struct RaceCase {
    const char* name;
    bool marks;  // the dispatch routine calls IoMarkIrpPending
};

std::ostream& operator<<(std::ostream& out, const RaceCase& c)
{
    return out << c.name;
}

class PendingRaceConcurrency : public IoTest, public ::testing::WithParamInterface<RaceCase> {};

NTSTATUS NTAPI CountAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_P(PendingRaceConcurrency, ReturnAndCompletionOnTwoThreadsGiveOneVerdict)
{
    const bool marks = GetParam().marks;
    std::atomic<PIRP> handed{nullptr};
    std::atomic<int> returnDelay{0};
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        if (marks) {
            IoMarkIrpPending(irp);
        }
        handed.store(irp);
        for (volatile int spin = 0; spin < returnDelay.load(); spin = spin + 1) {
        }
        return STATUS_PENDING;
    });

    const int rounds = 400;
    std::atomic<bool> stop{false};
    std::atomic<int> completeDelay{0};
    sim::Thread completer([&] {
        while (!stop.load()) {
            PIRP irp = handed.exchange(nullptr);
            if (!irp) {
                continue;
            }
            for (volatile int spin = 0; spin < completeDelay.load(); spin = spin + 1) {
            }
            CompleteWith(irp, STATUS_SUCCESS);
        }
    });
    size_t unmarkedVerdicts = 0;
    for (int round = 0; round < rounds; ++round) {
        // Vary who comes first: the return, the completion, or neither.
        returnDelay.store((round * 37) % 300);
        completeDelay.store((round * 53) % 300);
        CompletionProbe originator;
        std::atomic<int> calls{0};
        PIRP irp = MakeIrp(device, originator);
        IoSetCompletionRoutine(irp, &CountAndKeep, &calls, TRUE, TRUE, TRUE);
        ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
        while (calls.load() == 0) {
        }
        unmarkedVerdicts += sim::TakeFindings(rule::PendingNotMarked).size();
        ASSERT_EQ(calls.load(), 1) << "round " << round;
        IoFreeIrp(irp);
    }
    stop.store(true);
    completer.Join();
    EXPECT_EQ(unmarkedVerdicts, marks ? 0u : size_t(rounds));
}

INSTANTIATE_TEST_SUITE_P(Marks, PendingRaceConcurrency,
                         ::testing::Values(RaceCase{"Marked", true}, RaceCase{"Unmarked", false}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace sim::test

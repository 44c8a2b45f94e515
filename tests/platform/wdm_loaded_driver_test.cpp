// The documented rules that the verifier holds only a driver under test to
// (one loaded through LoadDriver, as Driver Verifier holds the drivers it
// verifies): teardown during surprise removal, the untimed waits for an IRP
// of its own, and the advisories, which are recorded apart from the findings
// and never fail a run.
#include "io_test_stack.h"
#include "simkernel/registry.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace sim::test {
namespace {

// The one loaded driver of a test: its device sits on a test PDO and every
// IRP goes to `dispatch`.
struct LoadedPlan {
    // Supplied by the test through Load and called for each major function, since LoadedEntry
    // fills the whole table with LoadedDispatch.
    HostDispatch dispatch;
    PDEVICE_OBJECT pdo = nullptr;
    // Null while no device exists. A dispatch routine that deletes the device itself must reset
    // this, or LoadedUnload deletes it a second time.
    PDEVICE_OBJECT device = nullptr;
    // Tells LoadedUnload whether the device still sits on the PDO. A dispatch routine that
    // detaches must clear it for the same reason.
    bool attached = false;
};
// Global because the entry, dispatch and unload routines are plain function pointers that cannot
// carry a test's captures. One plan exists at a time, so a driver has to be unloaded before the
// next Load resets it.
LoadedPlan loaded;

NTSTATUS NTAPI LoadedDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    return loaded.dispatch(device, irp);
}

// Cleans up whatever the dispatch routine left: a device still attached is detached and deleted,
// one detached earlier is just deleted, and one already deleted is skipped.
VOID NTAPI LoadedUnload(PDRIVER_OBJECT)
{
    if (loaded.device) {
        if (loaded.attached) {
            IoDetachDevice(loaded.pdo);
        }
        IoDeleteDevice(loaded.device);
    }
}

// Creates and attaches the device right here instead of in an AddDevice routine, so that it is
// ready to receive IRPs as soon as LoadDriver returns. A failed attach does not fail the entry; it
// leaves `attached` false, and the unload routine then skips the detach.
NTSTATUS NTAPI LoadedEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto& routine : driver->MajorFunction) {
        routine = &LoadedDispatch;
    }
    driver->DriverUnload = &LoadedUnload;
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &loaded.device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    loaded.attached = IoAttachDeviceToDeviceStack(loaded.device, loaded.pdo) != nullptr;
    loaded.device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Skipping the stack location makes the PDO see the very parameters this driver received. No
// completion routine can be set on this path, and the PDO's status is returned unchanged.
NTSTATUS PassToPdo(PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(loaded.pdo, irp);
}

class LoadedRuleTest : public IoTest {
public:
    // Prepares the plan before LoadDriver, because LoadedEntry runs inside that call and already
    // needs `loaded.pdo`. The returned driver object is what the test later hands to UnloadDriver.
    PDRIVER_OBJECT Load(HostDispatch dispatch)
    {
        loaded = LoadedPlan{};
        loaded.dispatch = std::move(dispatch);
        loaded.pdo = MakeDevice([](PDEVICE_OBJECT, PIRP irp) {
            // The PDO ends each request of the stack, so it also has to let the next power IRP
            // start before it completes one.
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
                PoStartNextPowerIrp(irp);
            }
            return CompleteWith(irp, STATUS_SUCCESS);
        });
        // Declared before loading so that the simulator accepts the device as a physical device
        // object, which the registry-key cases rely on.
        sim::DeclarePdo(loaded.pdo);
        PDRIVER_OBJECT driver = sim::LoadDriver(&LoadedEntry, u"\\Registry\\Machine\\Services\\WdmRules");
        EXPECT_NE(driver, nullptr);
        return driver;
    }

    // Sends `major`/`minor` to the loaded driver's device (the top of its stack).
    void Send(UCHAR major, UCHAR minor)
    {
        CompletionProbe originator;
        PIRP irp = MakeIrp(loaded.device, originator, major, minor);
        if (major == IRP_MJ_POWER) {
            // The IRP has not been sent yet, so the location the loaded driver will see is still
            // the next one. D0 is a valid state for both the set-power and the query-power that
            // the tests send this way.
            IoGetNextIrpStackLocation(irp)->Parameters.Power.Type = DevicePowerState;
            IoGetNextIrpStackLocation(irp)->Parameters.Power.State.DeviceState = PowerDeviceD0;
        }
        IoCallDriver(loaded.device, irp);
        // The IRP is freed straight afterwards, so the driver's dispatch routine must have
        // completed it before returning. A routine that leaves it outstanding fails here.
        EXPECT_EQ(originator.calls, 1);
        IoFreeIrp(irp);
    }
};

// Detach and delete belong to IRP_MN_REMOVE_DEVICE, never to the surprise
// removal before it.
TEST_F(LoadedRuleTest, DetachOrDeleteDuringSurpriseRemovalIsAFinding)
{
    struct Case {
        const char* name;
        // Adds IoDeleteDevice to the detach, and with it a second expected finding when the
        // teardown comes at surprise removal.
        bool deleteToo;
        UCHAR teardownMinor;
        bool finding;
    };
    const Case cases[] = {{"detach at surprise removal", false, IRP_MN_SURPRISE_REMOVAL, true},
                          {"detach and delete at surprise removal", true, IRP_MN_SURPRISE_REMOVAL, true},
                          {"detach at remove", false, IRP_MN_REMOVE_DEVICE, false},
                          {"detach and delete at remove", true, IRP_MN_REMOVE_DEVICE, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PDRIVER_OBJECT driver = Load([c](PDEVICE_OBJECT device, PIRP irp) {
            UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
            // The `attached` test keeps the teardown from running twice for one load.
            if (minor == c.teardownMinor && loaded.attached) {
                NTSTATUS status = PassToPdo(irp);
                // The IRP has already gone down at this point, so the order of forwarding and
                // detaching is right in all four cases, and the minor function alone decides
                // whether there is a finding.
                IoDetachDevice(loaded.pdo);
                loaded.attached = false;
                if (c.deleteToo) {
                    IoDeleteDevice(device);
                    loaded.device = nullptr;
                }
                return status;
            }
            return PassToPdo(irp);
        });
        for (UCHAR minor : {UCHAR(IRP_MN_SURPRISE_REMOVAL), UCHAR(IRP_MN_REMOVE_DEVICE)}) {
            // After a delete at surprise removal there is no device left to send the remove to.
            // After a mere detach there is: the remove still arrives, and LoadedUnload deletes the
            // device later.
            if (!loaded.device) {
                break;
            }
            Send(IRP_MJ_PNP, minor);
        }
        std::vector<sim::Finding> findings = sim::TakeFindings(sim::rule::SurpriseRemovalTeardown);
        // One finding is expected per offending call: 1 for the detach alone, 2 for detach and
        // delete, 0 when the teardown waits for the remove.
        EXPECT_EQ(findings.size(), c.finding ? (c.deleteToo ? 2u : 1u) : 0u);
        for (const sim::Finding& finding : findings) {
            EXPECT_EQ(finding.documented, "PnpSurpriseRemove");
        }
        sim::UnloadDriver(driver);
        // Runs after the unload so that a finding raised by LoadedUnload's own cleanup would show
        // up too.
        ExpectNoFindings();
    }
}

// The same teardown by a driver that is not under test is not judged.
TEST_F(LoadedRuleTest, SurpriseRemovalTeardownOfADriverNotUnderTestIsNotJudged)
{
    PDEVICE_OBJECT lower = MakeCompletingDevice(STATUS_SUCCESS);
    PDEVICE_OBJECT upper = MakeDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            // The detach happens inside the surprise-removal dispatch just as in the test above;
            // the difference is that this device did not come from LoadDriver.
            NTSTATUS status = PassDown(lower, irp);
            IoDetachDevice(lower);
            return status;
        },
        lower);
    CompletionProbe originator;
    PIRP irp = MakeIrp(upper, originator, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL);
    IoCallDriver(upper, irp);
    IoFreeIrp(irp);
    ExpectNoFindings();
}

// ---------------------------------------------------------------------------
// Power and removal paths of the driver under test.

class LoadedPathTest : public LoadedRuleTest {
public:
    // Takes the state as a plain ULONG so that one table column can hold system states and device
    // states alike.
    void SetPower(POWER_STATE_TYPE type, ULONG state)
    {
        CompletionProbe originator;
        PIRP irp = MakeIrp(loaded.device, originator, IRP_MJ_POWER, IRP_MN_SET_POWER);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->Parameters.Power.Type = type;
        next->Parameters.Power.State.SystemState = SYSTEM_POWER_STATE(state);  // the union's one ULONG
        IoCallDriver(loaded.device, irp);
        EXPECT_EQ(originator.calls, 1);
        IoFreeIrp(irp);
    }
};

// PoStartNextPowerIrp comes first because it has to run while the current stack location is still
// this driver's; the skip then gives that location up.
NTSTATUS PassPowerDown(PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(loaded.pdo, irp);
}

// Returning STATUS_SUCCESS lets the completion go on up to the originator.
NTSTATUS NTAPI FinishSystemWorking(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;  // marked in the dispatch routine already
}

// One set-power and two ways to handle it. `documented` is the name the finding must carry, and
// `rule` is the key by which it is taken from the record.
struct PathCase {
    const char* documented;
    const char* rule;
    POWER_STATE_TYPE type;
    ULONG state;
    // The driver's handling of the set-power, wrong or right.
    NTSTATUS (*handle)(PIRP irp, bool wrong);
};

// The right handling marks the IRP, forwards it with a completion routine and returns
// STATUS_PENDING whatever the lower driver returned. The wrong one forwards it without marking, so
// the PDO's STATUS_SUCCESS becomes the return value.
NTSTATUS SystemWorkingHandling(PIRP irp, bool wrong)
{
    if (wrong) {
        return PassPowerDown(irp);  // synchronously: not pended
    }
    // Marked before it is sent, because after PoCallDriver the IRP may be completed and no longer
    // belongs to this routine.
    IoMarkIrpPending(irp);
    // Copied, not skipped: the completion routine is stored in the next location, so this driver
    // has to keep its own.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &FinishSystemWorking, nullptr, TRUE, TRUE, TRUE);
    (void)PoCallDriver(loaded.pdo, irp);
    return STATUS_PENDING;
}

// Breaks the same simulator rule as SystemWorkingHandling by another route: the wrong variant
// finishes the IRP itself and sends nothing down. The right variant is shared.
NTSTATUS SystemWorkingFinishedHere(PIRP irp, bool wrong)
{
    if (wrong) {
        PoStartNextPowerIrp(irp);
        return CompleteWith(irp, STATUS_SUCCESS);  // neither pended nor passed down
    }
    return SystemWorkingHandling(irp, false);
}

// The wrong handling refuses the set-power. It still starts the next power IRP first, so that the
// failure status is the one thing at fault.
NTSTATUS FailOrPass(PIRP irp, bool wrong)
{
    if (!wrong) {
        return PassPowerDown(irp);
    }
    PoStartNextPowerIrp(irp);
    return CompleteWith(irp, STATUS_UNSUCCESSFUL);
}

// The block is freed in the same statement, so the allocation itself is what the rule can object
// to, not a leak.
NTSTATUS AllocateOrNot(PIRP irp, bool wrong)
{
    if (wrong) {
        ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, sim::MakeTag("WdmS")), 0);
    }
    return PassPowerDown(irp);
}

// Opens a registry key inside the set-power. The handle is closed again at once, which keeps the
// rule about handles left open at return out of the picture.
NTSTATUS PassiveRoutineOrNot(PIRP irp, bool wrong)
{
    if (wrong) {
        HANDLE key = nullptr;
        if (NT_SUCCESS(IoOpenDeviceRegistryKey(loaded.pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key))) {
            ZwClose(key);
        }
    }
    return PassPowerDown(irp);
}

// Two pairs of rows share a simulator rule. The documented name tells them apart: a system-working
// IRP forwarded against one finished here, and a refused power-down (D3) against a refused
// power-up (D0).
const PathCase kPathCases[] = {
    {"MarkPower", rule::SystemWorkingNotPended, SystemPowerState, PowerSystemWorking,
     &SystemWorkingHandling},
    {"MarkDevicePower", rule::SystemWorkingNotPended, SystemPowerState, PowerSystemWorking,
     &SystemWorkingFinishedHere},
    {"PowerDownFail", rule::SetPowerFailed, DevicePowerState, PowerDeviceD3, &FailOrPass},
    {"PowerUpFail", rule::SetPowerFailed, DevicePowerState, PowerDeviceD0, &FailOrPass},
    {"PowerDownAllocate", rule::AllocationWhileSleeping, SystemPowerState, PowerSystemSleeping3,
     &AllocateOrNot},
    {"PowerIrpDDIs", rule::PassiveRoutineInSetPower, DevicePowerState, PowerDeviceD3,
     &PassiveRoutineOrNot},
};

TEST_F(LoadedPathTest, SetPowerRulesFireOnTheWrongHandlingOnly)
{
    for (const PathCase& c : kPathCases) {
        SCOPED_TRACE(c.documented);
        // The right handling runs first, and each run loads the driver afresh, which makes 6 rows
        // * 2 = 12 loads. Unloading at the end of a run also ends the use of the captured row.
        for (bool wrong : {false, true}) {
            PDRIVER_OBJECT under = Load([&c, wrong](PDEVICE_OBJECT, PIRP irp) {
                PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
                if (stack->MajorFunction == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_SET_POWER) {
                    return c.handle(irp, wrong);
                }
                return PassToPdo(irp);
            });
            SetPower(c.type, c.state);
            // Takes the expected rule alone, so that ExpectNoFindings below still catches a
            // handler that breaks another one. For the right handling it proves complete silence.
            std::vector<sim::Finding> findings = sim::TakeFindings(c.rule);
            EXPECT_EQ(findings.empty(), !wrong);
            if (!findings.empty()) {
                EXPECT_EQ(findings.front().documented, c.documented);
            }
            ExpectNoFindings();
            sim::UnloadDriver(under);
        }
    }
}

// The remove goes down before the function driver leaves the stack.
TEST_F(LoadedPathTest, LeavingTheStackBeforeTheRemoveWentDownIsAFinding)
{
    // Both runs make the same three calls: forward, detach, delete. Their single difference is
    // whether the remove goes down before or after the detach.
    for (bool wrong : {false, true}) {
        SCOPED_TRACE(wrong ? "detached first" : "passed down first");
        PDRIVER_OBJECT under = Load([wrong](PDEVICE_OBJECT device, PIRP irp) {
            if (IoGetCurrentIrpStackLocation(irp)->MinorFunction != IRP_MN_REMOVE_DEVICE) {
                return PassToPdo(irp);
            }
            PDEVICE_OBJECT pdo = loaded.pdo;
            NTSTATUS status = STATUS_SUCCESS;
            if (!wrong) {
                status = PassToPdo(irp);
            }
            IoDetachDevice(pdo);
            loaded.attached = false;
            if (wrong) {
                // Forwarding still works after the detach because PassToPdo uses the PDO pointer
                // kept in the plan, not the link between the devices.
                status = PassToPdo(irp);
            }
            IoDeleteDevice(device);
            // Together with the cleared `attached` above, this leaves LoadedUnload nothing to do.
            loaded.device = nullptr;
            return status;
        });
        Send(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
        std::vector<sim::Finding> findings = sim::TakeFindings(sim::rule::DetachBeforeRemovePassedDown);
        // ASSERT rather than EXPECT, because the next lines read the first element.
        ASSERT_EQ(findings.size(), wrong ? 1u : 0u);
        if (wrong) {
            EXPECT_EQ(findings.front().documented, "DeleteDevice");
        }
        ExpectNoFindings();
        sim::UnloadDriver(under);
    }
}

// ---------------------------------------------------------------------------
// Advisories.

bool Advised(const char* documented)
{
    // One matching entry is enough, so the callers test whether an advisory was given, not how
    // often.
    std::vector<sim::Advisory> advisories = sim::Advisories();
    return std::any_of(advisories.begin(), advisories.end(),
                       [&](const sim::Advisory& a) { return a.documented == documented; });
}

// Stops the completion at this driver, so the waiter owns the IRP again when the event is set and
// can read its status and complete it or free it.
NTSTATUS NTAPI SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Forwards the IRP, gets it back through SignalAndKeep, and completes it with the status from
// below. The event may live on this stack because the function does not return before the routine
// has signalled it.
NTSTATUS WaitForLowerDriver(PIRP irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &SignalAndKeep, &event, TRUE, TRUE, TRUE);
    // The PDO made by Load completes at once, so this branch is not taken there. The unconditional
    // wait after it is the one that draws the advisory.
    if (IoCallDriver(loaded.pdo, irp) == STATUS_PENDING) {
        (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    // A notification event is waited on even when it is signalled already.
    (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return CompleteWith(irp, irp->IoStatus.Status);
}

// A row runs the same action under two minor functions, which shows that the advice depends on the
// request being handled and not on the action alone.
struct AdvisoryCase {
    const char* documented;
    const char* name;
    UCHAR major;
    UCHAR minor;   // the request whose handling is advised on
    UCHAR quiet;   // the same done while handling this minor advises nothing
    NTSTATUS (*action)(PIRP irp);
};

NTSTATUS PagedThenPass(PIRP irp)
{
    PAGED_CODE();
    return PassToPdo(irp);
}

// Uses the unbounded-looking classic routine within bounds: 0x1234 formats to 4 characters, which
// fit the 16 with their terminator.
NTSTATUS FormatThenPass(PIRP irp)
{
    WCHAR text[16];
    (void)_snwprintf(text, 16, u"%04x", 0x1234u);
    return PassToPdo(irp);
}

// Freed at once, so nothing stays outstanding to become a finding when the driver is unloaded.
NTSTATUS AllocateThenPass(PIRP irp)
{
    ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, sim::MakeTag("WdmA")), 0);
    return PassToPdo(irp);
}

// The first two rows run the same action for the same requests: a single wait on an event has to
// draw both the advisory about event waits and the one about waits in general.
const AdvisoryCase kAdvisoryCases[] = {
    {"StartDeviceWait", "an event wait in the start", IRP_MJ_PNP, IRP_MN_START_DEVICE,
     IRP_MN_QUERY_CAPABILITIES, &WaitForLowerDriver},
    {"StartDeviceWait3", "any wait in the start", IRP_MJ_PNP, IRP_MN_START_DEVICE,
     IRP_MN_QUERY_CAPABILITIES, &WaitForLowerDriver},
    {"PagedCodeAtPowerTrans", "pageable code in a set-power", IRP_MJ_POWER, IRP_MN_SET_POWER,
     IRP_MN_QUERY_POWER, &PagedThenPass},
};

TEST_F(LoadedRuleTest, AdvisoriesAreRecordedApartAndFailNothing)
{
    for (const AdvisoryCase& c : kAdvisoryCases) {
        SCOPED_TRACE(c.name);
        for (bool advised : {false, true}) {
            // Advisories are not taken out like findings, so a fresh machine is needed for each
            // run. Without it the StartDeviceWait3 row would begin with the advisory that the row
            // before it had drawn.
            Reboot();
            const AdvisoryCase* current = &c;
            PDRIVER_OBJECT under = Load([current](PDEVICE_OBJECT, PIRP irp) {
                PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
                // Done here for each power IRP, so that neither the actions nor PassToPdo has to
                // do it.
                if (stack->MajorFunction == IRP_MJ_POWER) {
                    PoStartNextPowerIrp(irp);
                }
                // Both minors lead to the same action. Another minor would simply be passed down.
                if (stack->MinorFunction == current->minor || stack->MinorFunction == current->quiet) {
                    return current->action(irp);
                }
                return PassToPdo(irp);
            });
            // The quiet request goes first and must draw no advisory of this name; the advised one
            // must. Neither may leave a finding.
            Send(c.major, advised ? c.minor : c.quiet);
            EXPECT_EQ(Advised(c.documented), advised);
            ExpectNoFindings();
            sim::UnloadDriver(under);
        }
    }
}

// The classic string routine and the old allocator, by the driver under test
// and by anyone else.
TEST_F(LoadedRuleTest, StringAndPoolAdvisoriesNameOnlyTheDriverUnderTest)
{
    struct Case {
        const char* documented;
        NTSTATUS (*action)(PIRP irp);
    };
    const Case cases[] = {{"SafeStrings", &FormatThenPass}, {"UnSafeAllocatePool", &AllocateThenPass}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.documented);
        // The test makes both calls itself before the driver is loaded, so that an advisory raised
        // for them would be seen by the check below. 7 formats to a single character.
        WCHAR text[16];
        (void)_snwprintf(text, 16, u"%d", 7);
        ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, sim::MakeTag("WdmT")), 0);
        EXPECT_FALSE(Advised(c.documented)) << "the test's own calls";
        PDRIVER_OBJECT under = Load([&c](PDEVICE_OBJECT, PIRP irp) { return c.action(irp); });
        Send(IRP_MJ_INTERNAL_DEVICE_CONTROL, 0);
        EXPECT_TRUE(Advised(c.documented));
        ExpectNoFindings();
        sim::UnloadDriver(under);
        // Clears the advisory this driver has just drawn, so that the next case can again expect
        // none before its load.
        Reboot();
        EXPECT_TRUE(sim::Advisories().empty()) << "a new machine starts without";
    }
}

// ---------------------------------------------------------------------------
// The driver under test waits for its own IRP with a time-out, unless it has
// cancelled the IRP and waits for it to come back.

class UntimedWaitTest : public LoadedRuleTest {
protected:
    sim::Options MachineOptions() const override
    {
        sim::Options options;
        options.deterministic = true;  // the lower driver's completion runs once the waiter blocks
        return options;
    }
};

// How the IRP comes to be, which decides who frees it: an Allocated one stays the sender's, while
// the two built kinds are freed by the I/O manager on completion.
enum class Request { Allocated, DeviceControl, SynchronousFsd };
// What the first wait looks like. Apart from Timed, the variants pass no time-out; they differ in
// what was done to the IRP before the wait, or in which event is waited for.
enum class Wait { Untimed, Timed, UntimedAfterCancel, UntimedForAnotherEvent, UntimedAfterCompletion };
// Whose code calls SendAndWait: the dispatch routine of the loaded driver, that of a test device,
// or the test body with no dispatch routine around it.
enum class Waiter { DriverUnderTest, OtherDriver, TestCode };

// Sends a request to `lower` (which completes it later unless the wait is
// UntimedAfterCompletion) and waits for it as `wait` says; the IRP is back
// before its event goes out of scope whatever the first wait was for.
void SendAndWait(PDEVICE_OBJECT lower, Request request, Wait wait, PIRP* sentIrp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KEVENT other;
    KeInitializeEvent(&other, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    PIRP irp = nullptr;
    switch (request) {
    case Request::Allocated:
        irp = IoAllocateIrp(lower->StackSize, FALSE);
        // A failed ASSERT leaves just this function. The caller goes on, with `*sentIrp` still
        // null.
        ASSERT_NE(irp, nullptr);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        // An allocated IRP has no event of its own, so the completion routine signals it and keeps
        // the IRP for the free at the end.
        IoSetCompletionRoutine(irp, &SignalAndKeep, &event, TRUE, TRUE, TRUE);
        break;
    case Request::DeviceControl:
        // The built kinds take the event as an argument and need no completion routine: completion
        // sets the event, fills `iosb` and releases the IRP.
        irp = IoBuildDeviceIoControlRequest(0x220003, lower, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
        break;
    case Request::SynchronousFsd:
        irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, lower, nullptr, 0, nullptr, &event, &iosb);
        break;
    }
    ASSERT_NE(irp, nullptr);
    *sentIrp = irp;
    NTSTATUS sent = IoCallDriver(lower, irp);
    // Makes sure the premise of the case holds: unless the completion is meant to come first, the
    // IRP must really be outstanding when the wait begins.
    EXPECT_EQ(sent, wait == Wait::UntimedAfterCompletion ? STATUS_SUCCESS : STATUS_PENDING);
    if (wait == Wait::UntimedAfterCancel) {
        EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine: the lower driver completes it later
    }
    if (wait == Wait::UntimedForAnotherEvent) {
        // Signalled from deferred work so that the wait on `other` really blocks. The IRP is
        // outstanding during that untimed wait, yet it is not what is being waited for.
        sim::Defer([&other] { KeSetEvent(&other, IO_NO_INCREMENT, FALSE); });
    }
    LARGE_INTEGER timeout;
    // The unit is 100 ns and a negative value is relative: 10000 * 1000 = 10,000,000 units make 1
    // s.
    timeout.QuadPart = -10000LL * 1000;  // 1 s, relative
    // STATUS_SUCCESS is required in the timed case too, so a wait that ran into its time-out would
    // fail the test.
    EXPECT_EQ(KeWaitForSingleObject(wait == Wait::UntimedForAnotherEvent ? &other : &event, Executive,
                                    KernelMode, FALSE, wait == Wait::Timed ? &timeout : nullptr),
              STATUS_SUCCESS);
    // Needed when the first wait was for `other`. Otherwise the notification event is still set
    // and this returns at once. It carries a time-out so that it cannot count as an untimed wait
    // itself.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    if (request == Request::Allocated) {
        IoFreeIrp(irp);
    }
}

TEST_F(UntimedWaitTest, OnlyAnUntimedWaitForAnUncancelledOutstandingIrpOfTheDriversOwnIsAFinding)
{
    struct RequestCase {
        Request request;
        const char* name;
        const char* documented;
    };
    const RequestCase requests[] = {
        {Request::Allocated, "IoAllocateIrp", "IoAllocateIrpSignalEventInCompletionTimeout"},
        {Request::DeviceControl, "IoBuildDeviceIoControlRequest", "IoBuildDeviceControlWaitTimeout"},
        {Request::SynchronousFsd, "IoBuildSynchronousFsdRequest", "IoBuildSynchronousFsdRequestWaitTimeout"},
    };
    struct WaitCase {
        Wait wait;
        Waiter waiter;
        const char* name;
        bool finding;
    };
    // A single row is a finding. Each of the others changes one circumstance of it: the time-out,
    // the cancel, the event, the moment of completion, or the waiter.
    const WaitCase waits[] = {
        {Wait::Untimed, Waiter::DriverUnderTest, "untimed", true},
        {Wait::Timed, Waiter::DriverUnderTest, "timed", false},
        {Wait::UntimedAfterCancel, Waiter::DriverUnderTest, "untimed after IoCancelIrp", false},
        {Wait::UntimedForAnotherEvent, Waiter::DriverUnderTest, "untimed for another event", false},
        {Wait::UntimedAfterCompletion, Waiter::DriverUnderTest, "untimed after the completion", false},
        {Wait::Untimed, Waiter::OtherDriver, "untimed by a driver not under test", false},
        {Wait::Untimed, Waiter::TestCode, "untimed by no driver's code", false},
    };
    for (const RequestCase& r : requests) {
        for (const WaitCase& w : waits) {
            SCOPED_TRACE(std::string(r.name) + ", " + w.name);
            // The lower device completes within the call for this variant. For the others it pends
            // and leaves the completion to deferred work, which runs once the waiter blocks.
            const bool atOnce = w.wait == Wait::UntimedAfterCompletion;
            PDEVICE_OBJECT lower = MakeDevice([atOnce](PDEVICE_OBJECT, PIRP irp) {
                if (atOnce) {
                    return CompleteWith(irp, STATUS_SUCCESS);
                }
                IoMarkIrpPending(irp);
                sim::Defer([irp] { CompleteWith(irp, STATUS_SUCCESS); });
                return STATUS_PENDING;
            });
            PIRP sent = nullptr;
            // One routine serves both driver cases. It finishes its own wait and IRP before
            // returning, so capturing the loop's locals by reference is sound.
            HostDispatch waitInDispatch = [&](PDEVICE_OBJECT, PIRP irp) {
                SendAndWait(lower, r.request, w.wait, &sent);
                return CompleteWith(irp, STATUS_SUCCESS);
            };
            if (w.waiter == Waiter::DriverUnderTest) {
                PDRIVER_OBJECT under = Load(waitInDispatch);
                Send(IRP_MJ_INTERNAL_DEVICE_CONTROL, 0);
                sim::UnloadDriver(under);
            } else if (w.waiter == Waiter::OtherDriver) {
                // A device made by the fixture, not by LoadDriver, runs the identical code and
                // must not be judged.
                PDEVICE_OBJECT upper = MakeDevice(waitInDispatch);
                CompletionProbe originator;
                PIRP irp = MakeIrp(upper, originator, IRP_MJ_INTERNAL_DEVICE_CONTROL);
                IoCallDriver(upper, irp);
                EXPECT_EQ(originator.calls, 1);
                IoFreeIrp(irp);
                IoDeleteDevice(upper);
            } else {
                SendAndWait(lower, r.request, w.wait, &sent);
            }
            std::vector<sim::Finding> findings = sim::TakeFindings(sim::rule::UntimedWaitForIrp);
            EXPECT_EQ(findings.size(), w.finding ? 1u : 0u);
            for (const sim::Finding& finding : findings) {
                EXPECT_EQ(finding.documented, r.documented);
                // Compares the address alone. The IRP has been freed by now and must not be read
                // through `sent`.
                EXPECT_EQ(finding.object, sent);
            }
            ExpectNoFindings();
            // Each of the 3 * 7 = 21 turns makes its own lower device and removes it once its
            // requests are finished.
            IoDeleteDevice(lower);
        }
    }
}

}  // namespace
}  // namespace sim::test

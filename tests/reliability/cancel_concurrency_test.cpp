// Races of cancellation: the clients' queued default-pipe requests and their
// wait-wake IRPs cancelled on several threads while the device completes,
// wakes, the bus device stops or the device is pulled out. Every IRP must
// complete exactly once, nothing may stay outstanding, and the verifier must
// stay clean. Run under ThreadSanitizer (names contain "Concurrency");
// bounded in rounds, and every wait on the virtual clock.
#include "../bus/child_urb_fixture.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>

namespace bustest {
namespace {

constexpr size_t kChildren = 3;
constexpr size_t kRequestsPerChild = 6;

// A class request of one client, as its own IRP and URB.
struct ClientRequest {
    explicit ClientRequest(PDEVICE_OBJECT child, uint8_t request) : urb(ClassRequest(request)), irp(child, &urb) {}
    URB urb;
    ChildIrp irp;
};

using Requests = std::vector<std::unique_ptr<ClientRequest>>;

// Sends a batch of class requests to every child, from one thread per child.
Requests SendBatch(const std::vector<PDEVICE_OBJECT>& children)
{
    std::vector<Requests> perChild(children.size());
    for (size_t index = 0; index < children.size(); ++index) {
        for (size_t n = 0; n < kRequestsPerChild; ++n) {
            perChild[index].push_back(
                std::make_unique<ClientRequest>(children[index], uint8_t(0x30 + n)));
        }
    }
    {
        std::vector<std::unique_ptr<sim::Thread>> senders;
        for (Requests& batch : perChild) {
            senders.push_back(std::make_unique<sim::Thread>([&batch] {
                for (auto& request : batch) {
                    (void)request->irp.Send();
                }
            }));
        }
    }
    Requests all;
    for (Requests& batch : perChild) {
        for (auto& request : batch) {
            all.push_back(std::move(request));
        }
    }
    return all;
}

// Two threads cancel every request, in orders of their own (`seed`), with
// the completions and the other operation going on meanwhile.
void CancelFromTwoThreads(Requests& requests, unsigned seed, const std::function<void()>& meanwhile)
{
    auto canceller = [&requests](unsigned threadSeed) {
        std::vector<size_t> order(requests.size());
        for (size_t index = 0; index < order.size(); ++index) {
            order[index] = index;
        }
        std::shuffle(order.begin(), order.end(), std::mt19937(threadSeed));
        for (size_t index : order) {
            (void)IoCancelIrp(requests[index]->irp.irp);
            if (index % 3 == 0) {
                std::this_thread::yield();
            }
        }
    };
    sim::Thread first([&] { canceller(seed); });
    sim::Thread second([&] { canceller(seed * 7 + 1); });
    sim::Thread other([&] { meanwhile(); });
}

void ExpectEachCompletedOnce(const Requests& requests, std::initializer_list<NTSTATUS> allowed)
{
    for (const auto& request : requests) {
        ASSERT_EQ(request->irp.completions.load(), 1) << "request 0x" << std::hex << int(request->urb.UrbControlVendorClassRequest.Request);
        const NTSTATUS status = request->irp.status.load();
        bool known = false;
        for (NTSTATUS each : allowed) {
            known = known || status == each;
        }
        EXPECT_TRUE(known) << std::hex << status;
    }
}

class CancelRaceTest : public ChildUrbTest {
protected:
    std::vector<PDEVICE_OBJECT> StartedChildren()
    {
        std::vector<PDEVICE_OBJECT> children = ChildPdos();
        EXPECT_EQ(children.size(), kChildren);
        return children;
    }

    void WaitForDeferredWork()
    {
        sim::DrainDeferred();
        sim::pnp::ProcessPending();
        sim::DrainDeferred();
    }

    void CancelWhileTheDeviceCompletes()
    {
        PlugAndStart();
        device->SetDefaultTiming(simusb::Timing::Deferred);
        device->CheckDefaultPipeOverlap(true);
        constexpr unsigned kRounds = 25;
        for (unsigned round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            (void)device->TakeRecords();
            Requests requests = SendBatch(StartedChildren());
            CancelFromTwoThreads(requests, round + 1, [] { (void)sim::RunDeferred(); });
            WaitForDeferredWork();
            ExpectEachCompletedOnce(requests, {STATUS_SUCCESS, STATUS_CANCELLED});
            size_t succeeded = 0;
            for (const auto& request : requests) {
                succeeded += request->irp.status.load() == STATUS_SUCCESS;
            }
            size_t answered = 0;
            for (const simusb::UrbRecord& record : device->Records()) {
                answered += record.function == URB_FUNCTION_CLASS_INTERFACE && record.status == STATUS_SUCCESS;
            }
            EXPECT_EQ(succeeded, answered);
            EXPECT_EQ(device->DefaultPipeRequestsOutstanding(), 0u);
            // Only the test's own IRPs, completed and not yet freed.
            ASSERT_EQ(sim::OutstandingIrps(), requests.size());
        }
        EXPECT_EQ(device->MostDefaultPipeRequestsAtOnce(), 1u);
    }
};

// The device answers every request later, from its own context, while two
// threads cancel them: those cancelled in the queue never reach the device,
// the others complete with the device's answer, and the default pipe still
// carries one request at a time.
TEST_F(CancelRaceTest, ConcurrencyQueuedControlRequestsCancelledWhileTheDeviceCompletes)
{
    CancelWhileTheDeviceCompletes();
}

// The same under the stress modes that work with several threads: a thread
// switch or delay at every spin-lock release and IRQL lowering, the
// lock-order graph, and IRPs held on their way up.
class StressedCancelRaceTest : public CancelRaceTest {
protected:
    sim::Options MachineOptions() const override
    {
        sim::Options options;
        options.stress.synchronizationFuzzing = true;
        options.stress.deadlockDetection = true;
        options.stress.forcePending = true;
        return options;
    }
};

TEST_F(StressedCancelRaceTest, ConcurrencyQueuedControlRequestsCancelledWhileTheDeviceCompletes)
{
    CancelWhileTheDeviceCompletes();
    const sim::StressActivity acted = sim::StressActivityCounts();
    EXPECT_GT(acted.switches, 0u);
    EXPECT_GT(acted.locksOrdered + acted.irpsHeld, 0u);
}

// The device holds the request it has; the bus device stops (and starts
// again) while two threads cancel the queue: every request ends once,
// cancelled or failed by the stop, and the children enumerated afterwards
// work.
TEST_F(CancelRaceTest, ConcurrencyQueuedControlRequestsCancelledWhileTheBusDeviceStops)
{
    PlugAndStart();
    device->SetFault(simusb::RequestKind::Control, simusb::Fault::NeverComplete().Always());
    constexpr unsigned kRounds = 15;
    for (unsigned round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Requests requests = SendBatch(StartedChildren());
        NTSTATUS stopped = STATUS_PENDING;
        CancelFromTwoThreads(requests, round + 1, [&] {
            stopped = sim::pnp::Stop(node);
            sim::pnp::ProcessPending();
        });
        WaitForDeferredWork();
        EXPECT_EQ(stopped, STATUS_SUCCESS);
        for (const auto& request : requests) {
            ASSERT_EQ(request->irp.completions.load(), 1);
            EXPECT_FALSE(NT_SUCCESS(request->irp.status.load())) << "the device answered none";
        }
        requests.clear();
        ASSERT_EQ(sim::OutstandingIrps(), 0u);
        ASSERT_EQ(sim::pnp::Start(node), STATUS_SUCCESS);
        sim::pnp::ProcessPending();
        ExpectNoFindings();
    }
    device->ClearFaults(simusb::RequestKind::Control);
    for (PDEVICE_OBJECT child : StartedChildren()) {
        URB urb = ClassRequest(0x77);
        ChildIrp after(child, &urb);
        after.Send();
        WaitForDeferredWork();
        ASSERT_EQ(after.completions.load(), 1);
        EXPECT_EQ(after.status.load(), STATUS_SUCCESS);
    }
}

// The device is pulled out while two threads cancel the queued requests and
// the one it holds: every request ends once, and the next device plugged in
// starts afresh.
TEST_F(CancelRaceTest, ConcurrencyQueuedControlRequestsCancelledWhileTheDeviceIsSurpriseRemoved)
{
    constexpr unsigned kRounds = 10;
    for (unsigned round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        PlugAndStart();
        device->SetFault(simusb::RequestKind::Control, simusb::Fault::NeverComplete().Always());
        Requests requests = SendBatch(StartedChildren());
        CancelFromTwoThreads(requests, round + 1, [&] {
            device->Unplug();
            EXPECT_EQ(sim::pnp::SurpriseRemove(node), STATUS_SUCCESS);
            sim::pnp::ProcessPending();
        });
        WaitForDeferredWork();
        for (const auto& request : requests) {
            ASSERT_EQ(request->irp.completions.load(), 1);
            EXPECT_FALSE(NT_SUCCESS(request->irp.status.load()));
        }
        requests.clear();
        EXPECT_EQ(sim::pnp::Inspect(node).state, sim::pnp::NodeState::Deleted);
        node = nullptr;
        ASSERT_EQ(sim::OutstandingIrps(), 0u);
        ExpectNoFindings();
    }
}

// A wait-wake IRP of the test's own, sent to a child's PDO; its completion
// is recorded and stopped so that it can be cancelled at any time.
class WaitWakeIrp {
public:
    explicit WaitWakeIrp(PDEVICE_OBJECT child)
    {
        irp = NewWaitWakeIrp(child, Completion, this);
        returned = PoCallDriver(child, irp);
    }
    ~WaitWakeIrp()
    {
        EXPECT_EQ(completions.load(), 1);
        IoFreeIrp(irp);
    }
    WaitWakeIrp(const WaitWakeIrp&) = delete;
    WaitWakeIrp& operator=(const WaitWakeIrp&) = delete;

    PIRP irp = nullptr;
    NTSTATUS returned = STATUS_PENDING;
    std::atomic<int> completions{0};
    std::atomic<NTSTATUS> status{STATUS_PENDING};

private:
    static NTSTATUS NTAPI Completion(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto self = static_cast<WaitWakeIrp*>(context);
        self->status = irp->IoStatus.Status;
        self->completions++;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

enum class WakeRace { DeviceWakes, BusDeviceStops, DeviceIsSurpriseRemoved };

class WaitWakeRaceTest : public CancelRaceTest, public ::testing::WithParamInterface<WakeRace> {};

// Every child's wait-wake cancelled by two threads while the device signals
// wake, the bus device stops or the device is pulled out: each ends once,
// woken or cancelled, and the bus device's own wait-wake at the device ends
// with them.
TEST_P(WaitWakeRaceTest, ConcurrencyWaitWakeCancelledWhileTheDeviceWakesStopsOrGoes)
{
    const WakeRace race = GetParam();
    constexpr unsigned kRounds = 15;
    for (unsigned round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (node == nullptr) {
            PlugAndStart();
        }
        std::vector<std::unique_ptr<WaitWakeIrp>> wakes;
        for (PDEVICE_OBJECT child : StartedChildren()) {
            wakes.push_back(std::make_unique<WaitWakeIrp>(child));
            ASSERT_EQ(wakes.back()->returned, STATUS_PENDING);
        }
        ASSERT_TRUE(device->WaitWakePending());
        {
            // The cancellers start as the other operation does, some rounds
            // a little after it, so that each side wins some of the time.
            std::atomic<bool> go{false};
            auto canceller = [&wakes, &go, round](bool reverse) {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                for (unsigned delay = 0; delay < round % 4 * 50; ++delay) {
                    std::this_thread::yield();
                }
                for (size_t n = 0; n < wakes.size(); ++n) {
                    (void)IoCancelIrp(wakes[reverse ? wakes.size() - 1 - n : n]->irp);
                    std::this_thread::yield();
                }
            };
            sim::Thread first([&] { canceller(false); });
            sim::Thread second([&] { canceller(true); });
            sim::Thread other([&] {
                go = true;
                switch (race) {
                case WakeRace::DeviceWakes:
                    (void)device->SignalWake();
                    break;
                case WakeRace::BusDeviceStops:
                    EXPECT_EQ(sim::pnp::Stop(node), STATUS_SUCCESS);
                    sim::pnp::ProcessPending();
                    break;
                case WakeRace::DeviceIsSurpriseRemoved:
                    device->Unplug();
                    EXPECT_EQ(sim::pnp::SurpriseRemove(node), STATUS_SUCCESS);
                    sim::pnp::ProcessPending();
                    break;
                }
            });
        }
        WaitForDeferredWork();
        for (const auto& wake : wakes) {
            ASSERT_EQ(wake->completions.load(), 1);
            const NTSTATUS status = wake->status.load();
            if (race == WakeRace::DeviceWakes) {
                EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
            } else {
                EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
            }
        }
        wakes.clear();
        // With every child's request gone, the bus device has taken back its own.
        WaitForDeferredWork();
        if (race != WakeRace::DeviceIsSurpriseRemoved) {
            EXPECT_FALSE(device->WaitWakePending());
        }
        ASSERT_EQ(sim::OutstandingIrps(), 0u);
        ExpectNoFindings();
        switch (race) {
        case WakeRace::DeviceWakes:
            break;
        case WakeRace::BusDeviceStops:
            ASSERT_EQ(sim::pnp::Start(node), STATUS_SUCCESS);
            sim::pnp::ProcessPending();
            break;
        case WakeRace::DeviceIsSurpriseRemoved:
            node = nullptr;
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Races, WaitWakeRaceTest,
                         ::testing::Values(WakeRace::DeviceWakes, WakeRace::BusDeviceStops,
                                           WakeRace::DeviceIsSurpriseRemoved),
                         [](const ::testing::TestParamInfo<WakeRace>& info) {
                             switch (info.param) {
                             case WakeRace::DeviceWakes:
                                 return std::string("DeviceWakes");
                             case WakeRace::BusDeviceStops:
                                 return std::string("BusDeviceStops");
                             default:
                                 return std::string("DeviceIsSurpriseRemoved");
                             }
                         });

}  // namespace
}  // namespace bustest

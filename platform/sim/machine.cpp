// One simulated machine: boots and shuts down every module in order.
#include "driver_stack.h"
#include "internal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

Options currentOptions;
std::atomic<bool> running{false};

}  // namespace

// The atomic exchange claims the machine in one step, so of two threads calling Boot at once only
// one gets past it; the other aborts. The flag stays set until the end of Shutdown.
void Boot(const Options& options)
{
    if (running.exchange(true)) {
        std::fprintf(stderr,
                     "sim::Boot: a machine is already running; call sim::Shutdown before "
                     "booting another\n");
        std::fflush(stderr);
        std::abort();
    }
    currentOptions = options;
    detail::ThreadState& thread = detail::CurrentThread();
    // Only the calling thread's state is reset here, so anything left from an earlier machine on
    // this thread cannot leak into the new one.
    thread = detail::ThreadState{};
    thread.simulated = true;
    detail::ForgetHeldSpinLocks();
    SetSpinLockReleaseHook(nullptr);
    detail::ResetDriverStacks();

    detail::BootStress(options, true);
    detail::BootVerifier();
    detail::BootPool();
    detail::BootDispatcher();
    detail::BootIo();
    detail::BootRegistry();
    detail::BootPower();
    detail::BootPnp();
}

void Shutdown()
{
    if (!running.load()) {
        std::fprintf(stderr, "sim::Shutdown: no machine is running\n");
        std::fflush(stderr);
        std::abort();
    }
    // Deferred completions still queued would otherwise show up as leaks.
    while (RunDeferred()) {
    }
    DrainDeferred();

    // Leak checks must run before the shutdown calls further down, which empty the tables the
    // checks read.
    detail::ShutdownPnp();
    detail::LeakCheckRegistry();
    detail::LeakCheckIo();
    detail::LeakCheckPool();

    detail::ShutdownRegistry();
    detail::ShutdownIo();
    detail::ShutdownImages();
    detail::ShutdownDispatcher();
    detail::ShutdownPool();

    SetSpinLockReleaseHook(nullptr);
    detail::CurrentThread() = detail::ThreadState{};
    detail::BootStress(Options{}, false);  // every mode off between machines
    // Cleared last, so a new Boot cannot start while the old machine is still being torn down.
    running.store(false);
}

const Options& CurrentOptions()
{
    return currentOptions;
}
}  // namespace sim

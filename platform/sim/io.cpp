// I/O manager: the state its parts share and its place in the machine's life
// cycle. Objects live in objects.cpp, IRPs in irp.cpp, MDLs in mdl.cpp, the
// power calls in power.cpp and the trace in trace.cpp.
#include "io_internal.h"

namespace sim::detail {

IoState& Io()
{
    // Host state of the simulator, built on first use and never destroyed so
    // that threads still winding down at exit find it.
    static IoState* state = new IoState;
    return *state;
}

namespace {
thread_local std::vector<PDRIVER_OBJECT> driverStack;

std::string DescribeHook(const void* object)
{
    return DescribeIoObject(object);
}
}  // namespace

PDRIVER_OBJECT CurrentDriver()
{
    return driverStack.empty() ? nullptr : driverStack.back();
}

DriverContext::DriverContext(PDRIVER_OBJECT driver)
{
    driverStack.push_back(driver);
}

DriverContext::~DriverContext()
{
    driverStack.pop_back();
}

void BootIo()
{
    std::lock_guard<std::recursive_mutex> guard(Io().lock);
    Io().powerStateCalls.clear();
    Io().powerIrpRequests.clear();
    ResetTrace();
    SetDescribeHook(&DescribeHook);
}

void LeakCheckIo()
{
    LeakCheckIrps();
    LeakCheckMdls();
    LeakCheckObjects();
}

void ShutdownIo()
{
    ShutdownIrps();
    ShutdownMdls();
    ShutdownObjects();
    std::lock_guard<std::recursive_mutex> guard(Io().lock);
    Io().powerStateCalls.clear();
    Io().powerIrpRequests.clear();
    ResetTrace();
    SetDescribeHook(nullptr);
}

}  // namespace sim::detail

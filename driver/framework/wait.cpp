#include "framework/wait.h"

NTSTATUS WaitMilliseconds(PVOID object, ULONG milliseconds)
{
    PAGED_CODE();
    // Negative: relative, in 100 ns units. 64-bit, so no count overflows.
    LARGE_INTEGER timeout;
    timeout.QuadPart = LONGLONG(milliseconds) * -10000;
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

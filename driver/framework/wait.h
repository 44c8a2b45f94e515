// A kernel wait with a time-out in milliseconds.
#pragma once

#include "kernel.h"

// KeWaitForSingleObject (Executive, KernelMode, not alertable) on a dispatcher
// object with a relative time-out of `milliseconds`. Returns STATUS_SUCCESS
// when the object was signalled, STATUS_TIMEOUT when the time ran out.
// IRQL: < DISPATCH_LEVEL.
NTSTATUS WaitMilliseconds(PVOID object, ULONG milliseconds);

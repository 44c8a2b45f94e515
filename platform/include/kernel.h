// The one header the driver includes: the Windows kernel, power and USB
// interface under its documented names.
//
// The Windows image is compiled against the real kernel headers of the cross
// toolchain (plus the few items they lack, platform/windows/compat.h). Every
// other build takes our own declarations in nt/, implemented in user mode by
// the simulated kernel in platform/sim. Nothing in driver/ knows which one it
// got. See platform/PLATFORM.md for the decisions that both sides share.
#pragma once

#if defined(COMPOSITEBUS_WINDOWS_KERNEL)
#include "compat.h"
#else
#include "nt/ntdef.h"
#include "nt/wdm.h"
#include "nt/usb.h"
#endif

#include "nt/layout_checks.h"

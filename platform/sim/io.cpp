// I/O manager: driver and device objects, IRPs, MDLs, power calls.
#include "internal.h"

namespace sim::detail {
void BootIo() {}
void LeakCheckIo() {}
void ShutdownIo() {}
}  // namespace sim::detail

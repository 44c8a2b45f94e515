// Registry, device properties, error log and relation invalidations.
#include "internal.h"

namespace sim::detail {
void BootRegistry() {}
void LeakCheckRegistry() {}
void ShutdownRegistry() {}
}  // namespace sim::detail

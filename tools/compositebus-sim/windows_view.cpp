/*
 * Turns a device's IDs and its load or start result into an instance path and a problem code, from
 * the arguments alone.
 */
#include "windows_view.h"

namespace cbsim {

InstancePath InstancePathOf(const std::string& deviceId, const std::string& instanceId, bool uniqueId)
{
    if (uniqueId) {
        return {deviceId + "\\" + instanceId, false};
    }
    // Device ID "A\B" with instance ID "0" gives "A\B\<parent ID prefix>&0".
    return {deviceId + "\\" + ParentIdPrefixPlaceholder + "&" + instanceId, true};
}

std::optional<ProblemCode> ProblemOf(bool driverLoaded, NTSTATUS loadOrStart, bool noDriver)
{
    if (!driverLoaded) {
        return ProblemCode{39, "CM_PROB_DRIVER_FAILED_LOAD",
                           "Windows cannot load the device driver for this hardware. The driver may be corrupted or "
                           "missing. (Code 39)",
                           loadOrStart};
    }
    // Tested before the status, so a device without a driver gets 28 even when loadOrStart is a
    // success.
    if (noDriver) {
        return ProblemCode{28, "CM_PROB_FAILED_INSTALL", "The drivers for this device are not installed. (Code 28)",
                           loadOrStart};
    }
    // Warning statuses also end up as code 10, since NT_SUCCESS accepts only success and
    // informational values.
    if (!NT_SUCCESS(loadOrStart)) {
        return ProblemCode{10, "CM_PROB_FAILED_START", "This device cannot start. (Code 10)", loadOrStart};
    }
    return std::nullopt;
}

}  // namespace cbsim

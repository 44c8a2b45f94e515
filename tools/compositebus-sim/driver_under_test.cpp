/*
 * Gets a driver object from the simulated kernel, either by entering the linked DriverEntry or by
 * loading an image file, and hands it back for unloading. Both paths share one contract: the
 * returned pointer decides success, while status and message are optional extras for the caller.
 */
#include "driver_under_test.h"

#include "framework/driver_entry.h"
#include "simkernel/image.h"
#include "simkernel/sim.h"

#include <cstdlib>

namespace undertest {

DriverBuild DriverBuildFromEnvironment()
{
    DriverBuild build;
    if (const char* path = std::getenv("COMPOSITEBUS_IMAGE")) {
        build.imagePath = path;
    }
    return build;
}

PDRIVER_OBJECT LoadDriverUnderTest(const DriverBuild& build, const char16_t* registryPath,
                                   NTSTATUS* status, std::string* error)
{
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    std::string message;
    PDRIVER_OBJECT driver = nullptr;
    if (build.Linked()) {
        driver = sim::LoadDriver(DriverEntry, registryPath, &result);
        if (driver == nullptr) {
            message = "DriverEntry failed with " + sim::StatusName(result);
        }
    } else {
        driver = sim::LoadDriverImage(build.imagePath, registryPath, &result, &message);
    }
    // A loaded driver reports plain STATUS_SUCCESS, whatever code `result` holds.
    if (status != nullptr) {
        *status = driver != nullptr ? STATUS_SUCCESS : result;
    }
    if (error != nullptr) {
        *error = message;
    }
    return driver;
}

void UnloadDriverUnderTest(PDRIVER_OBJECT driver)
{
    sim::UnloadDriver(driver);
}

}  // namespace undertest

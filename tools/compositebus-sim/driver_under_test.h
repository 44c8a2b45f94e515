// The one way the tool and the end-to-end tests load the composite bus driver
// they run, linked or the shipped image.
//
// Two builds of the driver can stand behind the loaded driver object:
//  - linked (the default): driver/ compiled into this program by the host
//    compiler, entered through its DriverEntry;
//  - image: compositebus.sys as the `windows` preset builds it, mapped and
//    entered by the simulated kernel's image loader (simkernel/image.h),
//    32-bit builds only; elsewhere the load fails with the loader's message.
// The test programs take the choice from the environment: COMPOSITEBUS_IMAGE
// names the image file (the image runs of the 32-bit build set it); the tool
// takes it from its --image FILE option.
//
// Whatever the build, tests observe the driver's devices only through the
// simulated kernel (simclients/bus_observer.h); the few tests that read the
// driver's own objects are in suites whose names end in "Linked" and skip
// themselves when the image is chosen.
#pragma once

#include "kernel.h"

#include <string>

namespace undertest {

// The service key the driver is loaded under.
inline constexpr const char16_t* ServiceKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\compositebus";

struct DriverBuild {
    std::string imagePath;  // empty: the linked driver
    bool Linked() const { return imagePath.empty(); }
};

// The build the test programs run: COMPOSITEBUS_IMAGE, else the linked one.
DriverBuild DriverBuildFromEnvironment();

// Loads `build` under `registryPath` on the booted machine. Returns the
// driver object, or null with *status (the entry's failure, or why the
// image could not be loaded) and *error (a readable message) set.
PDRIVER_OBJECT LoadDriverUnderTest(const DriverBuild& build, const char16_t* registryPath = ServiceKey,
                                   NTSTATUS* status = nullptr, std::string* error = nullptr);

// Unload routine, leak checks and deletion of the driver object.
void UnloadDriverUnderTest(PDRIVER_OBJECT driver);

}  // namespace undertest

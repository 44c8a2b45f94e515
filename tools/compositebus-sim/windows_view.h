// The run as Windows would show it: device instance paths as Device Manager
// lists them, the problem code of a device that did not start, and, with an
// INF, the model line each device binds to.
#pragma once

#include "inf.h"

#include "kernel.h"

#include <optional>
#include <string>
#include <vector>

namespace cbsim {

struct RunReport;

// The Parent ID prefix stands for what Windows assigns a device whose
// instance ID is not unique on its own.
inline constexpr const char* ParentIdPrefixPlaceholder = "<parent ID prefix>";

struct InstancePath {
    std::string path;
    bool placeholder = false;  // holds ParentIdPrefixPlaceholder
};
InstancePath InstancePathOf(const std::string& deviceId, const std::string& instanceId, bool uniqueId);

struct ProblemCode {
    unsigned code = 0;  // 0: none
    std::string name;   // "CM_PROB_FAILED_START"
    std::string text;   // as Device Manager words it
    NTSTATUS status = STATUS_SUCCESS;
};
// The problem of a device whose driver failed to load, whose AddDevice or
// start failed, or that has no driver; none for a device that started.
std::optional<ProblemCode> ProblemOf(bool driverLoaded, NTSTATUS loadOrStart, bool noDriver);

// The INF's choices and each device's match, with the text of the file.
struct InfView {
    std::string fileName;
    std::string encoding;
    WindowsVersion version;
    std::vector<ModelsChoice> models;
    InfMatch busDevice;  // the composite device itself (the hub PDO's IDs)
    std::vector<InfMatch> children;  // in the order of the start's children
};

}  // namespace cbsim

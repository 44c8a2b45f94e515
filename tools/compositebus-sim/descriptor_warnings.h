// Mistakes in a device's descriptors that a device maker would want to fix:
// each a warning with the configuration and byte offset it concerns. They
// change nothing in the run and nothing in the exit status.
#pragma once

#include "device_import.h"

#include <optional>
#include <string>
#include <vector>

namespace cbsim {

struct DescriptorWarning {
    std::string key;  // lowerCamelCase, stable: "associationCountZero", ...
    std::optional<size_t> configuration;  // index
    std::optional<size_t> offset;         // in that configuration
    std::string message;
};

// Every configuration of `descriptors`, and the texts the PDO reports
// (`description`, `location`) that the driver reads for children without a
// string of their own.
std::vector<DescriptorWarning> FindDescriptorWarnings(const simusb::DescriptorSet& descriptors,
                                                      const std::string& description,
                                                      const std::string& location);

}  // namespace cbsim

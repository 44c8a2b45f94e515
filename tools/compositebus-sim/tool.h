// The program as a function: arguments in, output and messages written,
// exit status returned.
#pragma once

#include "command_line.h"
#include "device_import.h"

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace cbsim {

struct RunReport;

enum ExitStatus : int {
    ExitSuccess = 0,
    ExitStartFailed = 1,
    ExitBadInput = 2,
    ExitFindings = 3,
};

// `arguments` without the program name. `--device -` reads `in` (standard
// input in the first form).
int RunTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
int RunTool(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
            std::ostream& err);

// Marks the children that the input's approximate configurations make.
void MarkApproximateChildren(const ImportedDevice& device, RunReport& report);

// The device as imported: IDs, strings, configurations with their interface
// associations, interfaces and endpoints.
void PrintImportedDevice(const ImportedDevice& device, const simusb::DescriptorSet& descriptors,
                         std::ostream& out);

}  // namespace cbsim

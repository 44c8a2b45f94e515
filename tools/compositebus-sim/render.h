// The outputs of --format: a readable tree, one JSON object, a Graphviz graph.
#pragma once

#include "run.h"

#include <ostream>
#include <string>

namespace cbsim {

void RenderText(const RunReport& report, std::ostream& out);
// The version of the JSON output's layout (tools/compositebus-sim/
// output.schema.json): raised whenever a field changes meaning or goes.
inline constexpr unsigned JsonSchemaVersion = 1;

void RenderJson(const RunReport& report, std::ostream& out);
// The object standard output carries when a run with --format json ends in
// exit status 2: {"schemaVersion": 1, "error": {"exitStatus": 2, "message": ...}}.
void RenderJsonError(const std::string& message, std::ostream& out);
void RenderDot(const RunReport& report, std::ostream& out);

// A JSON string literal, quotes included; control characters escaped.
std::string JsonString(const std::string& text);

}  // namespace cbsim

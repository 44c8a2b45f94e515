// The outputs of --format: a readable tree, one JSON object, a Graphviz graph.
#pragma once

#include "run.h"

#include <ostream>
#include <string>

namespace cbsim {

void RenderText(const RunReport& report, std::ostream& out);
void RenderJson(const RunReport& report, std::ostream& out);
void RenderDot(const RunReport& report, std::ostream& out);

// A JSON string literal, quotes included; control characters escaped.
std::string JsonString(const std::string& text);

}  // namespace cbsim

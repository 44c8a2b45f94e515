#include "render.h"

#include "simkernel/sim.h"

#include <cstdio>

namespace cbsim {
namespace {

std::string Hex(unsigned value, int digits, bool upper = false)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, upper ? "%0*X" : "%0*x", digits, value);
    return buffer;
}

std::string HexBytes(const Bytes& bytes)
{
    std::string text;
    text.reserve(2 * bytes.size());
    for (uint8_t byte : bytes) {
        text += Hex(byte, 2, true);
    }
    return text;
}

std::string NumberList(const std::vector<uint8_t>& numbers)
{
    std::string text;
    for (uint8_t number : numbers) {
        text += (text.empty() ? "" : ", ") + std::to_string(number);
    }
    return text.empty() ? "none" : text;
}

const char* TransferType(uint8_t attributes)
{
    static const char* const names[] = {"control", "isochronous", "bulk", "interrupt"};
    return names[attributes & 3];
}

const char* HubName(HubPower hub)
{
    return hub == HubPower::Bus ? "bus" : "self";
}

std::string DeviceName(const RunReport& report)
{
    return Hex(report.vendorId, 4, true) + ":" + Hex(report.productId, 4, true);
}

std::string StartText(const RunReport& report)
{
    if (!report.driverLoaded) {
        return "the driver failed to load: " + sim::StatusName(report.startStatus);
    }
    std::string text = sim::StatusName(report.startStatus);
    if (report.configurationIndex) {
        text += ", configuration index " + std::to_string(*report.configurationIndex);
    }
    return text;
}

void TextList(std::ostream& out, const char* label, const std::vector<std::string>& values)
{
    out << "    " << label;
    if (values.empty()) {
        out << "none\n";
        return;
    }
    const std::string indent(4 + std::char_traits<char>::length(label), ' ');
    for (size_t i = 0; i < values.size(); ++i) {
        out << (i ? indent : "") << values[i] << "\n";
    }
}

std::string Quoted(const std::string& text)
{
    return text.empty() ? "none" : "\"" + text + "\"";
}

// A DOT string literal: backslashes and quotes escaped, lines joined with \n.
std::string DotString(const std::vector<std::string>& lines)
{
    std::string text = "\"";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) {
            text += "\\n";
        }
        for (char c : lines[i]) {
            if (c == '\\' || c == '"') {
                text += '\\';
                text += c;
            } else if (c == '\n') {
                text += "\\n";
            } else {
                text += c;
            }
        }
    }
    return text + "\"";
}

}  // namespace

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u00" + Hex(c, 2, true);
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

void RenderText(const RunReport& report, std::ostream& out)
{
    out << "On the simulated system:\n";
    if (!report.driverImage.empty()) {
        out << "  driver image " << report.driverImage << "\n";
    }
    out << "  hub PDO " << DeviceName(report) << ", instance " << report.instanceId << ", "
        << Quoted(report.description) << ", " << Quoted(report.location) << "\n";
    out << "  parent hub " << HubName(report.hub) << "-powered\n";
    out << "  registry:";
    for (size_t k = 0; k < RegistryValueNames.size(); ++k) {
        out << (k ? ", " : " ") << RegistryValueNames[k] << " "
            << (report.registry[k] ? std::to_string(*report.registry[k]) : "missing");
    }
    out << "\n";
    out << "  start: " << StartText(report) << "\n";

    const BusSnapshot& bus = report.snapshot;
    if (!bus.exists) {
        out << "Bus device: none" << (report.driverLoaded && NT_SUCCESS(report.startStatus)
                                          ? " (removed by the scenario)\n"
                                          : "\n");
    } else {
        out << "Bus device: " << bus.pnpState << ", " << bus.devicePowerState << ", " << bus.children.size()
            << (bus.children.size() == 1 ? " child\n" : " children\n");
    }
    for (size_t i = 0; i < bus.children.size(); ++i) {
        const ChildSnapshot& child = bus.children[i];
        out << "  child " << i + 1 << "  " << child.deviceId << "  (" << child.pnpState << ", "
            << child.presence << ")\n";
        TextList(out, "hardware IDs:   ", child.hardwareIds);
        TextList(out, "compatible IDs: ", child.compatibleIds);
        out << "    instance ID:    " << (child.instanceId.empty() ? "none" : child.instanceId) << "\n";
        out << "    description:    " << Quoted(child.description) << "\n";
        out << "    location:       " << Quoted(child.location) << "\n";
        out << "    configuration descriptor: " << child.configDescriptor.size()
            << " bytes, interfaces " << NumberList(child.interfaceNumbers) << "\n";
        for (const InterfaceSnapshot& setting : child.settings) {
            out << "      interface " << unsigned(setting.number) << " alternate "
                << unsigned(setting.alternate) << ": class " << Hex(setting.interfaceClass, 2) << "/"
                << Hex(setting.subClass, 2) << "/" << Hex(setting.protocol, 2) << ", "
                << setting.endpoints.size()
                << (setting.endpoints.size() == 1 ? " endpoint\n" : " endpoints\n");
            for (const EndpointSnapshot& endpoint : setting.endpoints) {
                out << "        endpoint 0x" << Hex(endpoint.address, 2) << " "
                    << TransferType(endpoint.attributes) << " "
                    << ((endpoint.address & 0x80) ? "IN" : "OUT") << ", max packet "
                    << (endpoint.maxPacketSize & 0x7FF) << " bytes\n";
            }
        }
        out << "    function driver: "
            << (child.functionStart ? "start " + sim::StatusName(*child.functionStart) : "none started")
            << "\n";
        if (!child.approximate.empty()) {
            out << "    approximate:    the input left bytes out (" << child.approximate << ")\n";
        }
    }

    if (!report.steps.empty()) {
        out << "Steps:\n";
        for (const StepOutcome& step : report.steps) {
            std::string name = StepName(step.step);
            name.resize(std::max<size_t>(name.size(), 16), ' ');
            out << "  " << name << sim::StatusName(step.status);
            if (!step.detail.empty()) {
                out << "  (" << step.detail << ")";
            }
            out << "\n";
        }
    }
    if (report.violations.empty()) {
        out << "Verifier: no findings\n";
    } else {
        out << "Verifier: " << report.violations.size()
            << (report.violations.size() == 1 ? " finding\n" : " findings\n");
        for (const std::string& violation : report.violations) {
            out << "  " << violation << "\n";
        }
    }
    out << "Pool: " << report.outstandingPoolBytes << " bytes outstanding after unload\n";
    if (!report.poolReport.empty()) {
        out << report.poolReport;
        if (report.poolReport.back() != '\n') {
            out << "\n";
        }
    }
}

void RenderJson(const RunReport& report, std::ostream& out)
{
    auto strings = [](const std::vector<std::string>& values) {
        std::string text = "[";
        for (size_t i = 0; i < values.size(); ++i) {
            text += (i ? ", " : "") + JsonString(values[i]);
        }
        return text + "]";
    };
    auto optionalNumber = [](const auto& value) {
        return value ? std::to_string(*value) : std::string("null");
    };

    out << "{\"device\": {\"idVendor\": " << JsonString(Hex(report.vendorId, 4, true))
        << ", \"idProduct\": " << JsonString(Hex(report.productId, 4, true))
        << ", \"numConfigurations\": " << report.numConfigurations << "}";
    out << ", \"hub\": " << JsonString(HubName(report.hub));
    out << ", \"registry\": {";
    for (size_t k = 0; k < RegistryValueNames.size(); ++k) {
        out << (k ? ", " : "") << JsonString(RegistryValueNames[k]) << ": "
            << optionalNumber(report.registry[k]);
    }
    out << "}";
    out << ", \"configurationIndex\": " << optionalNumber(report.configurationIndex);
    out << ", \"startStatus\": " << JsonString(sim::StatusName(report.startStatus));
    out << ", \"children\": [";
    const BusSnapshot& bus = report.snapshot;
    for (size_t i = 0; i < bus.children.size(); ++i) {
        const ChildSnapshot& child = bus.children[i];
        out << (i ? ", " : "") << "{\"deviceId\": " << JsonString(child.deviceId)
            << ", \"hardwareIds\": " << strings(child.hardwareIds)
            << ", \"compatibleIds\": " << strings(child.compatibleIds)
            << ", \"instanceId\": " << JsonString(child.instanceId)
            << ", \"description\": " << JsonString(child.description)
            << ", \"location\": " << JsonString(child.location) << ", \"interfaces\": [";
        for (size_t n = 0; n < child.interfaceNumbers.size(); ++n) {
            out << (n ? ", " : "") << unsigned(child.interfaceNumbers[n]);
        }
        out << "], \"configDescriptor\": " << JsonString(HexBytes(child.configDescriptor))
            << ", \"pnpState\": " << JsonString(child.pnpState)
            << ", \"presence\": " << JsonString(child.presence) << ", \"functionStart\": "
            << (child.functionStart ? JsonString(sim::StatusName(*child.functionStart)) : "null");
        if (!child.approximate.empty()) {
            out << ", \"approximate\": true, \"approximation\": " << JsonString(child.approximate);
        }
        out << "}";
    }
    out << "]";
    out << ", \"steps\": [";
    for (size_t i = 0; i < report.steps.size(); ++i) {
        const StepOutcome& step = report.steps[i];
        out << (i ? ", " : "") << "{\"step\": " << JsonString(StepName(step.step))
            << ", \"status\": " << JsonString(sim::StatusName(step.status))
            << ", \"detail\": " << JsonString(step.detail) << "}";
    }
    out << "]";
    out << ", \"verifier\": {\"violations\": " << strings(report.violations) << "}";
    out << ", \"pool\": {\"outstandingBytes\": " << report.outstandingPoolBytes << "}";
    out << ", \"hubPdo\": {\"instanceId\": " << JsonString(report.instanceId)
        << ", \"description\": " << JsonString(report.description)
        << ", \"location\": " << JsonString(report.location) << "}";
    out << ", \"busDevice\": "
        << (bus.exists ? "{\"pnpState\": " + JsonString(bus.pnpState) + ", \"devicePowerState\": " +
                             JsonString(bus.devicePowerState) + "}"
                       : std::string("null"));
    // Only inputs that leave something unknown have this part.
    if (!report.importWarnings.empty() || !report.unknownStrings.empty()) {
        out << ", \"import\": {\"warnings\": " << strings(report.importWarnings)
            << ", \"unknownStrings\": {";
        for (size_t i = 0; i < report.unknownStrings.size(); ++i) {
            out << (i ? ", " : "") << JsonString(std::to_string(report.unknownStrings[i])) << ": "
                << JsonString("unknown (" + report.unknownReason + ")");
        }
        out << "}}";
    }
    if (!report.driverImage.empty()) {
        out << ", \"driverImage\": " << JsonString(report.driverImage);
    }
    out << "}\n";
}

void RenderDot(const RunReport& report, std::ostream& out)
{
    out << "digraph compositebus {\n";
    if (!report.driverImage.empty()) {
        out << "  // driver image " << report.driverImage << "\n";
    }
    out << "  node [shape=box, fontname=\"Helvetica\"];\n";
    out << "  hub [label=" << DotString({"parent hub", std::string(HubName(report.hub)) + "-powered"})
        << "];\n";
    out << "  pdo [label="
        << DotString({"hub PDO " + DeviceName(report), report.instanceId, report.description,
                      report.location})
        << "];\n";
    out << "  hub -> pdo;\n";
    const BusSnapshot& bus = report.snapshot;
    std::vector<std::string> busLines = {"bus device"};
    if (bus.exists) {
        busLines.push_back(bus.pnpState);
    } else {
        busLines.push_back("none");
    }
    busLines.push_back("start " + StartText(report));
    out << "  bus [label=" << DotString(busLines) << ", style=bold];\n";
    out << "  pdo -> bus [label=\"attached\", style=dashed];\n";
    for (size_t i = 0; i < bus.children.size(); ++i) {
        const ChildSnapshot& child = bus.children[i];
        std::vector<std::string> lines = {child.deviceId, child.instanceId};
        if (!child.description.empty()) {
            lines.push_back(child.description);
        }
        if (!child.compatibleIds.empty()) {
            lines.push_back(child.compatibleIds.front());
        }
        lines.push_back("interfaces " + NumberList(child.interfaceNumbers) + ", " +
                        std::to_string(child.configDescriptor.size()) + " bytes");
        lines.push_back(child.pnpState + ", " + child.presence);
        out << "  child" << i + 1 << " [label=" << DotString(lines) << "];\n";
        out << "  bus -> child" << i + 1 << ";\n";
    }
    out << "}\n";
}

}  // namespace cbsim

/*
 * Turns one finished RunReport into text for a reader, a JSON document or a Graphviz graph, and an
 * error message into a small JSON object. The renderers take the report by const reference, share
 * no state and can be called in any order. Helpers word the rules, causes and problems once, so
 * the text and the JSON say the same thing in the same words. JSON is built bottom-up from
 * strings: JsonString quotes the leaves, and JsonObject and JsonArray join values that must
 * already be valid JSON.
 */
#include "render.h"

#include "simkernel/sim.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace cbsim {
namespace {

// The digit count is a minimum width: 5 with two digits gives 05, while 0x12345 with four digits
// still shows all five. The buffer takes the eight digits of a 32-bit value and its terminator;
// the callers here ask for 2 or 4 digits, and a width above 15 would be cut off by snprintf.
std::string Hex(unsigned value, int digits, bool upper = false)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, upper ? "%0*X" : "%0*x", digits, value);
    return buffer;
}

// Bytes keep their memory order and get no separator, so a little-endian 0x0102 appears as 0201.
// Empty input gives an empty string.
std::string HexBytes(const Bytes& bytes)
{
    std::string text;
    text.reserve(2 * bytes.size());
    for (uint8_t byte : bytes) {
        text += Hex(byte, 2, true);
    }
    return text;
}

// An empty text marks the first item, which works because to_string gives at least one character.
// The 8-bit numbers are promoted to int there and come out as digits: {0, 2} gives "0, 2".
std::string NumberList(const std::vector<uint8_t>& numbers)
{
    std::string text;
    for (uint8_t number : numbers) {
        text += (text.empty() ? "" : ", ") + std::to_string(number);
    }
    return text.empty() ? "none" : text;
}

// Only the low two bits of an endpoint's bmAttributes hold the transfer type. The mask drops the
// others and keeps the index within the four names: 0x0D & 3 is 1, isochronous.
const char* TransferType(uint8_t attributes)
{
    static const char* const names[] = {"control", "isochronous", "bulk", "interrupt"};
    return names[attributes & 3];
}

// A bare word, because the JSON uses it as it is while the text and the graph append "-powered" to
// it.
const char* HubName(HubPower hub)
{
    return hub == HubPower::Bus ? "bus" : "self";
}

std::string DeviceName(const RunReport& report)
{
    return Hex(report.vendorId, 4, true) + ":" + Hex(report.productId, 4, true);
}

// "MI_01" of a child's device ID, else the ID.
std::string ShortName(const std::string& deviceId)
{
    // The search runs from the end, and + 1 drops the ampersand but keeps "MI_". Anything after
    // the interface number stays in the name.
    const size_t mi = deviceId.rfind("&MI_");
    return mi == std::string::npos ? deviceId : deviceId.substr(mi + 1);
}

// The start status serves two cases: with no driver loaded it is the reason for the load failure,
// otherwise the result of the start. A configuration index is added only in the second case and
// only if there is one.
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

// The first value stands beside the label and later ones line up under it. The indent is the 4
// leading spaces plus the label's length, so a 16-character label puts the other values after 20
// spaces. Labels that are to line up with each other must have equal length.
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

// Escapes nothing, as the result is for people to read; JSON and DOT output need JsonString and
// DotString. A missing text is the bare word none, so a device whose text really is "none" can be
// told apart by the quotes.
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
            // In a DOT label a backslash starts an escape, and \N stands for the node's name.
            // Device IDs contain backslashes, so without the doubling parts of an ID would be
            // replaced or lost.
            if (c == '\\' || c == '"') {
                text += '\\';
                text += c;
            } else if (c == '\n') {
                // A line break inside one item becomes the same escape as the join between items,
                // so it shows as one more line of the label instead of breaking the literal.
                text += "\\n";
            } else {
                text += c;
            }
        }
    }
    return text + "\"";
}


std::string Range(const std::vector<uint8_t>& numbers)
{
    return InterfaceRanges(numbers);
}

// The sentence goes into both the text and the JSON report. An Association function must carry its
// association, which is dereferenced without a test, and an AudioRun must hold at least one
// interface, because 1 is taken from an unsigned size.
std::string FormedBy(const ModelFunction& function)
{
    const std::string first = "interface " + std::to_string(function.firstInterface) + " (class " +
                              TripleText(function.first) + ")";
    switch (function.rule) {
    case FunctionRule::Association: {
        const AssociationInfo& a = *function.association;
        std::string text = "the interface association at offset " + std::to_string(a.offset) + " (class " +
                           TripleText(a.function) + ", " + std::to_string(a.interfaceCount) +
                           (a.interfaceCount == 1 ? " interface" : " interfaces") + " from " +
                           std::to_string(a.firstInterface) + ")";
        // The descriptor's count and the interfaces really grouped can differ. With
        // bInterfaceCount 3 and two interfaces in the function, the text adds that the
        // configuration has 2 of them.
        if (function.interfaces.size() != a.interfaceCount) {
            text += ", of which the configuration has " + std::to_string(function.interfaces.size());
        }
        return text;
    }
    case FunctionRule::CommunicationsPair:
        return "a CDC pair: " + first + " and the interface after it";
    case FunctionRule::AudioRun:
        return "an audio function: " + first + " and the " + std::to_string(function.interfaces.size() - 1) +
               " audio interfaces after it";
    case FunctionRule::SingleInterface:
        // The declared count tells a lone interface that wanted a partner from one that stands
        // alone by its class: declared 2 with one interface held gives the first wording, declared
        // 1 the second.
        if (function.declaredCount > function.interfaces.size()) {
            return first + ", with no interface left after it to pair with";
        }
        return first + " on its own";
    }
    return "?";
}

// The result completes a sentence of the form "taken by an association, which ...", so it has to
// start with a verb. The general phrase is used when there is no explanation or when its ending
// cause is empty.
std::string Cause(const RunReport& report)
{
    return report.explanation && !report.explanation->endingCause.empty() ? report.explanation->endingCause
                                                                           : std::string("yields no first interface");
}

// The whole report is needed besides the entry, because the cause that ended discovery and the
// start status are held there once for all entries. An association is named by its offset if the
// entry knows it and in general terms otherwise.
std::string NoChildText(const ModelNoChild& entry, const RunReport& report)
{
    const std::string association =
        entry.associationOffset ? "the interface association at offset " + std::to_string(*entry.associationOffset)
                                : std::string("an interface association");
    switch (entry.reason) {
    case NoChildReason::WithheldVendorInterface:
        return "withheld: the first interface of class ff/01/00 is kept for the device itself";
    case NoChildReason::RepeatedInterfaceNumber:
        return "described again with alternate setting 0: the driver ignores the repeat (its error log says so)";
    case NoChildReason::AssociationWithoutFirst:
        return "taken by " + association + ", which " + Cause(report) + ": discovery ended there (error log)";
    case NoChildReason::LeftAfterDiscoveryEnded:
        return "still undivided when " + association + ", which " + Cause(report) + ", ended discovery (error log)";
    case NoChildReason::StartFailed:
        return "the start failed (" + sim::StatusName(report.startStatus) + ")";
    case NoChildReason::ChildNotCreated:
        return "the driver could not create the child's device object (error log)";
    case NoChildReason::NotInSelectedConfiguration:
        return "the driver did not read this configuration";
    }
    return "?";
}

// An interface string supplies both texts at once, so in that case the location source is not
// looked at and the note is not added. Otherwise the two sources are worded separately, since the
// description and the location can come from different places.
std::string SourceText(const ChildExplanation& child)
{
    if (child.descriptionSource == "interfaceString") {
        return "interface string " + std::to_string(child.stringIndex) + " (description and location)";
    }
    // A source key that is not listed here reads as "none", so a new kind of source needs a branch
    // of its own to show up in the report.
    auto name = [](const std::string& source) {
        if (source == "deviceDescriptionProperty") {
            return std::string("the composite device's description");
        }
        if (source == "locationProperty") {
            return std::string("its location information");
        }
        return std::string("none");
    };
    std::string text = "description from " + name(child.descriptionSource) + ", location from " +
                       name(child.locationSource);
    if (!child.textNote.empty()) {
        text += " (" + child.textNote + ")";
    }
    return text;
}

// Follows the choice from the hub's power to the registry value, its low byte, the device's limit
// and the driver's request. With value 258, low byte 2, 2 configurations, clamped set and expected
// index 1, it says index 2 (its low-order byte), beyond the device's 2 configurations: the last,
// index 1.
std::string ChoiceText(const ConfigurationChoice& choice)
{
    std::string text = std::string("the parent hub is ") + (choice.hubSelfPowered ? "self-powered" : "bus-powered") +
                       ", so " + choice.valueName + " (" + std::to_string(choice.value) + ") counts: index " +
                       std::to_string(choice.lowByte);
    if (choice.value > 0xFF) {
        text += " (its low-order byte)";
    }
    // The case of no configurations is tested before the clamped one, because without
    // configurations there is no last one to name.
    if (choice.numConfigurations == 0) {
        text += "; the device reports no configuration, so the index is used as it is";
    } else if (choice.clamped) {
        text += ", beyond the device's " + std::to_string(choice.numConfigurations) +
                (choice.numConfigurations == 1 ? " configuration" : " configurations") + ": the last, index " +
                std::to_string(choice.expectedIndex);
    } else {
        text += " of " + std::to_string(choice.numConfigurations) +
                (choice.numConfigurations == 1 ? " configuration" : " configurations");
    }
    // From here on the text tells what the driver did, not what the rules expect. The optionals
    // are tested for presence and not for their number, so a request for index 0 still counts as a
    // request.
    if (choice.index) {
        text += "; the driver asked for index " + std::to_string(*choice.index);
        if (choice.configurationValue) {
            text += ", bConfigurationValue " + std::to_string(*choice.configurationValue);
        }
        text += choice.selectedValue ? ", and selected it" : ", and selected none";
    } else {
        text += "; the driver asked for no configuration";
    }
    if (choice.configInPnpId) {
        text += "; ConfigInPnpId is set, so device IDs carry CF_ with UsbConfiguration (" +
                std::to_string(choice.usbConfiguration) + ")";
    }
    return text;
}

std::string ProblemText(const ProblemCode& problem)
{
    return "Code " + std::to_string(problem.code) + " (" + problem.name + "): \"" + problem.text + "\", " +
           sim::StatusName(problem.status);
}

// Once a function driver has tried to start, its status alone decides. Without one, only a child
// that is added and still present is judged, by its own problem status; a child in another state,
// or one no longer reported, shows no problem.
std::optional<ProblemCode> ChildProblem(const ChildSnapshot& child)
{
    if (child.functionStart) {
        return ProblemOf(true, *child.functionStart, false);
    }
    if (child.pnpState == "Added" && child.presence == "Present") {
        return ProblemOf(true, child.problem, true);
    }
    return std::nullopt;
}

// A failed load and a failed start arrive in the same status field, and driverLoaded tells
// ProblemOf which of the two it is.
std::optional<ProblemCode> BusProblem(const RunReport& report)
{
    return ProblemOf(report.driverLoaded, report.startStatus, false);
}

std::string MatchText(const InfMatch& match)
{
    if (!match.matched) {
        return "no model line matches";
    }
    char rank[16];
    std::snprintf(rank, sizeof rank, "0x%04X", match.rank);
    return "line " + std::to_string(match.line) + " of [" + match.section + "] (\"" + match.manufacturer + "\"): \"" +
           match.description + "\" = " + match.installSection + "; rank " + rank + ": " +
           (match.deviceIdIsHardware ? "hardware ID " : "compatible ID ") + std::to_string(match.deviceIdPosition + 1) +
           " " + match.deviceId + " = the line's " +
           (match.modelIdPosition == 0 ? std::string("hardware ID")
                                       : "compatible ID " + std::to_string(match.modelIdPosition));
}

// Sets what the rules predict beside what the driver made. Without an explanation it writes
// nothing, not even the heading, and the report goes straight on to the Windows part.
void ExplanationText(const RunReport& report, std::ostream& out)
{
    if (!report.explanation) {
        return;
    }
    const Explanation& e = *report.explanation;
    out << "Why (what the start made, by the driver's rules):\n";
    out << "  configuration: " << ChoiceText(e.choice) << "\n";
    for (const ChildExplanation& child : e.children) {
        out << "  child " << child.position << "  " << ShortName(child.deviceId) << "  interfaces "
            << Range(child.function.interfaces) << (child.approximate.empty() ? "" : "  (approximate)") << "\n";
        // The lines below word the result of a rule, which a child that no rule forms does not
        // have. JsonFunction stops at the same point.
        if (!child.predicted) {
            out << "    formed by:  no rule forms it\n";
            continue;
        }
        out << "    formed by:  " << FormedBy(child.function) << "\n";
        out << "    position:   " << child.order.text << "\n";
        out << "    texts:      " << SourceText(child) << "\n";
    }
    if (e.children.empty()) {
        out << "  no child\n";
    }
    out << "  order: " << e.orderRule << "\n";
    if (e.withoutChild.empty()) {
        out << "  every interface has a child\n";
    } else {
        out << "  interfaces without a child:\n";
        for (const ModelNoChild& entry : e.withoutChild) {
            // The cast makes sure that the interface number is printed as digits, since a stream
            // writes an 8-bit integer as a character. The same holds for the other casts to
            // unsigned in stream output here.
            out << "    interface " << unsigned(entry.number) << " (class " << TripleText(entry.triple) << ", offset "
                << entry.offset << "): " << NoChildText(entry, report) << "\n";
        }
    }
    if (!e.errorLog.empty()) {
        out << "  the driver's error log:\n";
        for (const LoggedEntry& entry : e.errorLog) {
            out << "    " << sim::StatusName(NTSTATUS(entry.finalStatus)) << ", value " << entry.uniqueValue << ": \""
                << entry.text << "\"\n";
        }
    }
    // An empty list is the good case and is said outright; the JSON gives it as agreesWithDriver
    // true.
    if (e.disagreements.empty()) {
        out << "  the explanation holds for every child and every interface the driver left out\n";
    } else {
        out << "  THE DRIVER AND THE RULES DISAGREE:\n";
        for (const std::string& disagreement : e.disagreements) {
            out << "    " << disagreement << "\n";
        }
    }
}

// Shows the paths and problem codes that correspond to the simulated devices. A start that gave
// the bus no device ID loses only the path line: the problem, the children and the INF part follow
// as usual.
void WindowsText(const RunReport& report, std::ostream& out)
{
    const BusSnapshot& bus = report.snapshot;
    out << "As Windows shows it:\n";
    // Remembers whether any path below contains the placeholder prefix. The note that explains the
    // prefix then comes once after all devices, and not at all when every path is complete.
    bool placeholder = false;
    if (!report.start.busDeviceId.empty()) {
        const InstancePath path = InstancePathOf(report.start.busDeviceId, report.instanceId, report.start.busUniqueId);
        placeholder = placeholder || path.placeholder;
        // A bus device that is gone although the driver loaded and started was removed by a later
        // step. After a failed load or start it is missing for that reason, which the problem line
        // tells, so the remark must not appear then.
        const bool removed = !bus.exists && report.driverLoaded && NT_SUCCESS(report.startStatus);
        out << "  composite device  " << path.path << (removed ? "  (removed by the scenario)" : "") << "\n";
    }
    if (std::optional<ProblemCode> problem = BusProblem(report)) {
        out << "    problem:  " << ProblemText(*problem) << "\n";
    }
    for (size_t i = 0; i < bus.children.size(); ++i) {
        const ChildSnapshot& child = bus.children[i];
        const InstancePath path = InstancePathOf(child.deviceId, child.instanceId, child.uniqueId);
        placeholder = placeholder || path.placeholder;
        // Children are numbered from 1 by their place in the snapshot, as in the main child list,
        // so the same number means the same child in both sections.
        out << "  child " << i + 1 << "  " << path.path << "\n";
        if (std::optional<ProblemCode> problem = ChildProblem(child)) {
            out << "    problem:  " << ProblemText(*problem) << "\n";
        }
    }
    if (placeholder) {
        out << "  " << ParentIdPrefixPlaceholder
            << ": the prefix Windows gives an instance ID that is not unique on its own (the device reports "
               "UniqueID clear); it differs from machine to machine\n";
    }
    if (report.inf) {
        const InfView& inf = *report.inf;
        out << "  INF " << inf.fileName << " (" << inf.encoding << "), for Windows " << inf.version.major << "."
            << inf.version.minor << " on x86:\n";
        // One line for each manufacturer shows which models section was picked. A section the file
        // lacks is listed too, because that explains why none of its lines could match.
        for (const ModelsChoice& models : inf.models) {
            out << "    manufacturer \"" << models.manufacturer << "\" (line " << models.line << "): ["
                << models.section << "]"
                << (models.decoration.empty() ? " (undecorated)" : " (decoration " + models.decoration + ")")
                << (models.present ? "" : ", which the file does not have") << "\n";
        }
        out << "    composite device: " << MatchText(inf.busDevice) << "\n";
        // The INF matches run parallel to the snapshot's children, and RenderJson pairs them by
        // index too. Reordering one list without the other would give children each other's
        // matches.
        for (size_t i = 0; i < inf.children.size(); ++i) {
            out << "    child " << i + 1 << ": " << MatchText(inf.children[i]) << "\n";
        }
    }
}

}  // namespace

// Works on single bytes and passes those from 0x80 up through unchanged, so the input has to be
// valid UTF-8 for the output to be. The loop variable is unsigned because with a signed char these
// bytes would be negative and fall under the control character test.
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

// A missing driver image, step list or pool report is left out without a word, while a missing
// registry value, bus device or verifier finding is stated, so that a reader can tell nothing
// there from not reported.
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
    // Entry k of the registry values belongs to name k, here and in RenderJson, so the two lists
    // must keep the same order and the value list must be at least as long. A value of 0 is
    // printed as 0; only an absent one is "missing".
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
    // Everything about a child comes from the snapshot, which was taken after the scenario; the
    // explanation further down describes the children as the start made them.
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
            // Bit 7 of the address gives the direction. The packet size is the low 11 bits of
            // wMaxPacketSize; the bits above them, which count extra transactions at high speed,
            // are dropped, so 0x1400 shows as 1024 bytes. The JSON gives the unmasked value in the
            // device's own descriptors.
            for (const EndpointSnapshot& endpoint : setting.endpoints) {
                out << "        endpoint 0x" << Hex(endpoint.address, 2) << " "
                    << TransferType(endpoint.attributes) << " "
                    << ((endpoint.address & 0x80) ? "IN" : "OUT") << ", max packet "
                    << (endpoint.maxPacketSize & 0x7FF) << " bytes\n";
            }
        }
        // An empty functionStart means that no function driver was started for the child. A driver
        // whose start failed has a value here and shows its failure status.
        out << "    function driver: "
            << (child.functionStart ? "start " + sim::StatusName(*child.functionStart) : "none started")
            << "\n";
        if (!child.approximate.empty()) {
            out << "    approximate:    the input left bytes out (" << child.approximate << ")\n";
        }
    }

    ExplanationText(report, out);
    WindowsText(report, out);

    if (!report.steps.empty()) {
        out << "Steps:\n";
        for (const StepOutcome& step : report.steps) {
            std::string name = StepName(step.step);
            // Pads short names with spaces to 16 columns so that the statuses line up. The maximum
            // is needed because resize also shortens: without it a name longer than 16 characters
            // would be cut.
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
    // The report's own final line break is kept and one is added only if it is missing. The test
    // for an empty report has to come first, because back() needs at least one character.
    if (!report.poolReport.empty()) {
        out << report.poolReport;
        if (report.poolReport.back() != '\n') {
            out << "\n";
        }
    }
}

namespace {

// Members written in order: {"a": 1, "b": "x"}.
class JsonObject {
public:
    // Only the key is quoted here. The value is inserted as it stands, so text must go through
    // JsonString first or the document becomes invalid. Members keep the order of the calls, a
    // repeated key is written twice, and returning the object lets calls be chained.
    JsonObject& Add(const std::string& key, const std::string& value)
    {
        text += (text.empty() ? "" : ", ") + JsonString(key) + ": " + value;
        return *this;
    }
    // Leaves the members as they are, so it can be called at any time; without members it gives
    // {}.
    std::string Done() const { return "{" + text + "}"; }

private:
    // The members so far without the outer braces. Being empty is what tells Add to leave out the
    // comma.
    std::string text;
};

// Items must be finished JSON and not empty: an empty first item would leave the text empty, and
// the next one would then go without its comma.
std::string JsonArray(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return "[" + text + "]";
}

// For raw texts, which it quotes. Values that are JSON already belong in JsonArray, or they would
// be quoted a second time.
std::string JsonStrings(const std::vector<std::string>& values)
{
    std::vector<std::string> items;
    for (const std::string& value : values) {
        items.push_back(JsonString(value));
    }
    return JsonArray(items);
}

std::string JsonNumbers(const std::vector<uint8_t>& values)
{
    std::vector<std::string> items;
    for (uint8_t value : values) {
        items.push_back(std::to_string(value));
    }
    return JsonArray(items);
}

template <typename T>
std::string JsonNumber(T value)
{
    return std::to_string(value);
}

std::string JsonBool(bool value)
{
    return value ? "true" : "false";
}

// JSON has no hexadecimal numbers, so the word is written as a string. For BCD fields the digits
// read directly as the version: bcdUSB 0x0200 gives "0200", version 2.00.
std::string HexWord(unsigned value)
{
    return JsonString(Hex(value, 4, true));
}

// NTSTATUS is signed, so the code is converted to unsigned first: 0xC0000001 is written as
// 3221225473 and not as -1073741823.
std::string JsonStatus(NTSTATUS status)
{
    return JsonObject().Add("name", JsonString(sim::StatusName(status))).Add("code", JsonNumber(uint32_t(status))).Done();
}

// No problem is written as null, so that the key is present in either case and a reader tests its
// value.
std::string JsonProblem(const std::optional<ProblemCode>& problem)
{
    if (!problem) {
        return "null";
    }
    return JsonObject()
        .Add("code", JsonNumber(problem->code))
        .Add("name", JsonString(problem->name))
        .Add("text", JsonString(problem->text))
        .Add("status", JsonStatus(problem->status))
        .Done();
}

// The caller must have checked that the range lies within the bytes, because iterators past the
// end are undefined behaviour. JsonConfiguration does so before it handles a descriptor.
std::string Slice(const Bytes& bytes, size_t offset, size_t length)
{
    return HexBytes(Bytes(bytes.begin() + offset, bytes.begin() + offset + length));
}

// One configuration whole: its fields, its descriptors in order, each
// class-specific one as bytes with the interface or endpoint it follows.
std::string JsonConfiguration(const Bytes& c, size_t index)
{
    // The walk keeps at most one interface and one endpoint open and closes each when the next
    // begins, so the nesting follows from the order of the descriptors alone. The input may be
    // short or damaged: header fields that are missing become null, and the walk stops where the
    // lengths no longer fit.
    JsonObject object;
    object.Add("index", JsonNumber(index));
    // The place in this list is the byte offset in the header. The two empty places are the bytes
    // of wTotalLength, which is added once at offset 2, low byte first, and passed over at offset
    // 3: bytes 29 00 in hexadecimal give 41.
    const char* names[] = {"bLength", "bDescriptorType", nullptr, nullptr, "bNumInterfaces", "bConfigurationValue",
                           "iConfiguration", "bmAttributes", "bMaxPower"};
    for (size_t i = 0; i < 9; ++i) {
        if (i == 2) {
            object.Add("wTotalLength", c.size() >= 4 ? JsonNumber(c[2] | (c[3] << 8)) : "null");
        } else if (names[i] != nullptr) {
            object.Add(names[i], i < c.size() ? JsonNumber(unsigned(c[i])) : "null");
        }
    }
    object.Add("bytes", JsonString(HexBytes(c)));
    std::vector<std::string> associations, interfaces, leading;
    // Holds the interface setting being collected. Its lists stay apart from its object until it
    // closes, because a member is added to a JsonObject as one finished value and cannot grow
    // afterwards.
    struct Open {
        JsonObject object;
        std::vector<std::string> classSpecific, endpoints;
        bool open = false;
    } current;
    struct OpenEndpoint {
        JsonObject object;
        std::vector<std::string> classSpecific;
        bool open = false;
    } endpoint;
    // Puts the finished endpoint into the interface that is open now, so it has to run before that
    // interface is closed or replaced. The reset empties the lists as well; otherwise the next
    // endpoint would repeat this one's fields. With no endpoint open it does nothing.
    auto closeEndpoint = [&]() {
        if (endpoint.open) {
            endpoint.object.Add("classSpecific", JsonArray(endpoint.classSpecific));
            current.endpoints.push_back(endpoint.object.Done());
            endpoint = OpenEndpoint{};
        }
    };
    // The endpoint goes first: closed later, it would be missing here and end up in the next
    // interface. An interface without endpoints gets empty arrays, not missing members.
    auto closeInterface = [&]() {
        closeEndpoint();
        if (current.open) {
            current.object.Add("classSpecific", JsonArray(current.classSpecific));
            current.object.Add("endpoints", JsonArray(current.endpoints));
            interfaces.push_back(current.object.Done());
            current = Open{};
        }
    };
    // Starts behind the configuration header, at the distance its own length byte gives. The
    // minimum of 2 gets past the length and type bytes even when that byte is 0 or 1. Empty input
    // starts at its end, so the loop does not run.
    size_t at = c.size() >= 1 ? std::max<size_t>(c[0], 2) : c.size();
    bool truncated = false;
    while (at < c.size()) {
        // The order of the tests matters: two bytes must be left for length and type before they
        // are read, a length below 2 would stop the walk from advancing, and the descriptor must
        // fit in the rest. With 20 bytes, position 18 and a length byte of 7, only 2 bytes remain,
        // so the walk ends with truncatedAt 18.
        if (c.size() - at < 2 || c[at] < 2 || c[at] > c.size() - at) {
            truncated = true;
            break;
        }
        const size_t length = c[at];
        const uint8_t type = c[at + 1];
        const uint8_t* d = &c[at];
        // Types 4, 5 and 11 are the standard interface, endpoint and interface association
        // descriptors. Each is taken apart only if it is long enough for the highest byte read
        // from it; a shorter one goes to the last branch and is kept as plain bytes.
        if (type == 4 && length >= 9) {
            // A new interface descriptor ends the one before it whatever its number, so every
            // alternate setting becomes an entry of its own.
            closeInterface();
            current.open = true;
            current.object.Add("offset", JsonNumber(at))
                .Add("bInterfaceNumber", JsonNumber(unsigned(d[2])))
                .Add("bAlternateSetting", JsonNumber(unsigned(d[3])))
                .Add("bNumEndpoints", JsonNumber(unsigned(d[4])))
                .Add("bInterfaceClass", JsonNumber(unsigned(d[5])))
                .Add("bInterfaceSubClass", JsonNumber(unsigned(d[6])))
                .Add("bInterfaceProtocol", JsonNumber(unsigned(d[7])))
                .Add("iInterface", JsonNumber(unsigned(d[8])));
        } else if (type == 5 && length >= 7 && current.open) {
            // This branch needs an open interface. An endpoint descriptor before the first
            // interface has nothing to belong to and is listed among the other descriptors
            // instead.
            closeEndpoint();
            endpoint.open = true;
            endpoint.object.Add("offset", JsonNumber(at))
                .Add("bEndpointAddress", JsonNumber(unsigned(d[2])))
                .Add("bmAttributes", JsonNumber(unsigned(d[3])))
                .Add("wMaxPacketSize", JsonNumber(d[4] | (d[5] << 8)))
                .Add("bInterval", JsonNumber(unsigned(d[6])))
                .Add("bytes", JsonString(Slice(c, at, length)));
        } else if (type == 11 && length >= 8) {
            // An association belongs to the configuration and closes nothing. An unrecognised
            // descriptor right behind it is therefore still given to the interface or endpoint
            // that came before.
            associations.push_back(JsonObject()
                                       .Add("offset", JsonNumber(at))
                                       .Add("bFirstInterface", JsonNumber(unsigned(d[2])))
                                       .Add("bInterfaceCount", JsonNumber(unsigned(d[3])))
                                       .Add("bFunctionClass", JsonNumber(unsigned(d[4])))
                                       .Add("bFunctionSubClass", JsonNumber(unsigned(d[5])))
                                       .Add("bFunctionProtocol", JsonNumber(unsigned(d[6])))
                                       .Add("iFunction", JsonNumber(unsigned(d[7])))
                                       .Done());
        } else {
            const std::string other = JsonObject()
                                          .Add("offset", JsonNumber(at))
                                          .Add("bDescriptorType", JsonNumber(unsigned(type)))
                                          .Add("bytes", JsonString(Slice(c, at, length)))
                                          .Done();
            // The innermost open object takes the descriptor. A HID descriptor between an
            // interface and its first endpoint goes to the interface, a companion descriptor after
            // an endpoint to that endpoint, and anything before the first interface to the
            // configuration.
            if (endpoint.open) {
                endpoint.classSpecific.push_back(other);
            } else if (current.open) {
                current.classSpecific.push_back(other);
            } else {
                leading.push_back(other);
            }
        }
        at += length;
    }
    // The last interface has no successor that would close it; without this call it and its
    // endpoints would be missing. After an early stop it keeps what was read up to that point.
    closeInterface();
    object.Add("associations", JsonArray(associations));
    object.Add("interfaces", JsonArray(interfaces));
    object.Add("otherDescriptors", JsonArray(leading));
    // The break leaves the position on the descriptor that did not fit, so it can be given as the
    // offset. A walk that reached the end gives null.
    object.Add("truncatedAt", truncated ? JsonNumber(at) : "null");
    return object.Done();
}

// The vendor, product and configuration count come from the report itself and are present whatever
// the device descriptor looks like. The raw bytes follow in any case, so a short descriptor can
// still be inspected.
std::string JsonDevice(const RunReport& report)
{
    JsonObject device;
    device.Add("idVendor", JsonString(Hex(report.vendorId, 4, true)))
        .Add("idProduct", JsonString(Hex(report.productId, 4, true)))
        .Add("numConfigurations", JsonNumber(report.numConfigurations));
    const Bytes& d = report.descriptors.DeviceDescriptor();
    // The highest byte read below is 17, so the standard 18 bytes must be there. A shorter
    // descriptor loses all these fields together, unlike the configuration header, where each
    // missing field becomes null.
    if (d.size() >= 18) {
        device.Add("bLength", JsonNumber(unsigned(d[0])))
            .Add("bDescriptorType", JsonNumber(unsigned(d[1])))
            .Add("bcdUSB", HexWord(d[2] | (d[3] << 8)))
            .Add("bDeviceClass", JsonNumber(unsigned(d[4])))
            .Add("bDeviceSubClass", JsonNumber(unsigned(d[5])))
            .Add("bDeviceProtocol", JsonNumber(unsigned(d[6])))
            .Add("bMaxPacketSize0", JsonNumber(unsigned(d[7])))
            .Add("bcdDevice", HexWord(d[12] | (d[13] << 8)))
            .Add("iManufacturer", JsonNumber(unsigned(d[14])))
            .Add("iProduct", JsonNumber(unsigned(d[15])))
            .Add("iSerialNumber", JsonNumber(unsigned(d[16])))
            .Add("bNumConfigurations", JsonNumber(unsigned(d[17])));
    }
    device.Add("descriptor", JsonString(HexBytes(d)));
    std::vector<std::string> configurations;
    for (size_t c = 0; c < report.descriptors.ConfigurationCount(); ++c) {
        configurations.push_back(JsonConfiguration(report.descriptors.Configuration(c), c));
    }
    device.Add("configurations", JsonArray(configurations));

    // Strings: every index the descriptors name, with what the simulated
    // device does with it.
    std::set<unsigned> indexes;
    // The set sorts the string indexes and drops repeats, so a string named by two interfaces is
    // listed once. Index 0 is passed over here and below because in a descriptor it means that
    // there is no string.
    if (d.size() >= 18) {
        for (size_t i : {14, 15, 16}) {
            if (d[i] != 0) {
                indexes.insert(d[i]);
            }
        }
    }
    for (size_t c = 0; c < report.descriptors.ConfigurationCount(); ++c) {
        const Bytes& configuration = report.descriptors.Configuration(c);
        if (configuration.size() >= 7 && configuration[6] != 0) {
            indexes.insert(configuration[6]);
        }
        // Has the same start and stop conditions as the walk in JsonConfiguration, so strings are
        // collected from just the descriptors that are shown there. A change to one walk has to be
        // made in the other as well.
        size_t at = configuration.size() >= 1 ? std::max<size_t>(configuration[0], 2) : configuration.size();
        while (at + 2 <= configuration.size() && configuration[at] >= 2 && configuration[at] <= configuration.size() - at) {
            const uint8_t type = configuration[at + 1];
            // The name's index is byte 8 of an interface descriptor and byte 7 of an association.
            // The length tests come first so that a short descriptor is not read into its
            // neighbour.
            if (type == 4 && configuration[at] >= 9 && configuration[at + 8] != 0) {
                indexes.insert(configuration[at + 8]);
            } else if (type == 11 && configuration[at] >= 8 && configuration[at + 7] != 0) {
                indexes.insert(configuration[at + 7]);
            }
            at += configuration[at];
        }
    }
    const ImportedDevice* imported = report.imported ? &*report.imported : nullptr;
    // Strings that came with an import are listed even if no descriptor names them.
    if (imported != nullptr) {
        for (const auto& [index, text] : imported->strings) {
            indexes.insert(index);
        }
    }
    std::vector<std::string> strings;
    for (unsigned index : indexes) {
        const bool unknown = std::find(report.unknownStrings.begin(), report.unknownStrings.end(), index) !=
                             report.unknownStrings.end();
        const std::optional<std::u16string> text = report.descriptors.StringText(uint8_t(index));
        // Unknown is tested before the text, and the text member goes by the same flag. Whatever
        // the simulated device answers for such an index is thus not passed off as the real
        // device's string. An index with neither mark nor text counts as a stall.
        const char* state = unknown ? "unknown" : text ? "known" : "stalls";
        strings.push_back(JsonObject()
                              .Add("index", JsonNumber(index))
                              .Add("state", JsonString(state))
                              .Add("text", text && !unknown ? JsonString(Utf8FromUtf16(*text)) : "null")
                              .Done());
    }
    // String descriptor 0 holds language IDs and not text, so it is given as raw bytes. A device
    // without one gives null.
    const Bytes* languages = report.descriptors.Find(3, 0, 0);
    device.Add("languageList", languages ? JsonString(HexBytes(*languages)) : "null");
    device.Add("strings", JsonArray(strings));
    // These members exist only for an imported device. They are absent otherwise, not null, so a
    // reader has to test for the key.
    if (imported != nullptr) {
        device.Add("source", JsonString(imported->source));
        device.Add("assumed", JsonStrings(imported->notes));
        std::vector<std::string> approximations;
        for (const ImportedDevice::Approximation& approximation : imported->approximations) {
            approximations.push_back(JsonObject()
                                         .Add("configuration", JsonNumber(approximation.configuration))
                                         .Add("bConfigurationValue", JsonNumber(unsigned(approximation.value)))
                                         .Add("interfaces", JsonNumbers(approximation.interfaces))
                                         .Add("detail", JsonString(approximation.detail))
                                         .Done());
        }
        device.Add("approximations", JsonArray(approximations));
    }
    return device.Done();
}

std::string JsonFunction(const ChildExplanation& child)
{
    // A child that no rule forms has just these two members. A reader must check for a null rule
    // before asking for the order or the texts.
    if (!child.predicted) {
        return JsonObject().Add("rule", "null").Add("interfaces", "[]").Done();
    }
    const ModelFunction& f = child.function;
    JsonObject object;
    object.Add("rule", JsonString(FunctionRuleKey(f.rule)));
    object.Add("text", JsonString(FormedBy(f)));
    if (f.association) {
        object.Add("association", JsonObject()
                                      .Add("offset", JsonNumber(f.association->offset))
                                      .Add("bFirstInterface", JsonNumber(unsigned(f.association->firstInterface)))
                                      .Add("bInterfaceCount", JsonNumber(unsigned(f.association->interfaceCount)))
                                      .Done());
    } else {
        object.Add("association", "null");
    }
    object.Add("firstInterface", JsonNumber(unsigned(f.firstInterface)));
    object.Add("approximate", JsonBool(!child.approximate.empty()));
    object.Add("interfaces", JsonNumbers(f.interfaces));
    object.Add("position", JsonNumber(child.position));
    object.Add("order", JsonObject()
                            .Add("position", JsonNumber(child.order.position))
                            .Add("reason", JsonString(child.order.key))
                            .Add("text", JsonString(child.order.text))
                            .Done());
    // String index 0 means that no string was used, so it becomes null and cannot be taken for a
    // real index.
    object.Add("texts", JsonObject()
                            .Add("description", JsonString(child.descriptionSource))
                            .Add("location", JsonString(child.locationSource))
                            .Add("stringIndex", child.stringIndex ? JsonNumber(unsigned(child.stringIndex)) : "null")
                            .Add("note", JsonString(child.textNote))
                            .Done());
    return object.Done();
}

// The pointer leads into the report and is valid only as long as the report is. It is null when
// there is no explanation or no child with this ID; if two children had equal IDs, the first would
// be returned.
const ChildExplanation* ExplanationOf(const RunReport& report, const std::string& deviceId)
{
    if (!report.explanation) {
        return nullptr;
    }
    for (const ChildExplanation& child : report.explanation->children) {
        if (child.deviceId == deviceId) {
            return &child;
        }
    }
    return nullptr;
}

// The positions are written as they are held, both from 0, so what MatchText calls hardware ID 1
// is deviceIdPosition 0 here. Without a match only the matched member is written.
std::string JsonMatch(const InfMatch& match)
{
    if (!match.matched) {
        return JsonObject().Add("matched", "false").Done();
    }
    return JsonObject()
        .Add("matched", "true")
        .Add("rank", JsonNumber(match.rank))
        .Add("rankHex", JsonString(Hex(match.rank, 4, true)))
        .Add("manufacturer", JsonString(match.manufacturer))
        .Add("section", JsonString(match.section))
        .Add("line", JsonNumber(match.line))
        .Add("description", JsonString(match.description))
        .Add("installSection", JsonString(match.installSection))
        .Add("deviceId", JsonString(match.deviceId))
        .Add("deviceIdKind", JsonString(match.deviceIdIsHardware ? "hardware" : "compatible"))
        .Add("deviceIdPosition", JsonNumber(match.deviceIdPosition))
        .Add("modelId", JsonString(match.modelId))
        .Add("modelIdPosition", JsonNumber(match.modelIdPosition))
        .Done();
}

// Gives the index the rules expect and the one the driver asked for side by side, so that they can
// be compared. An absent request is null and so differs from 0, which is a valid index.
std::string JsonChoice(const ConfigurationChoice& choice)
{
    auto optional = [](const std::optional<unsigned>& value) { return value ? JsonNumber(*value) : std::string("null"); };
    return JsonObject()
        .Add("hubPowerSource", JsonString(choice.hubSelfPowered ? "self" : "bus"))
        .Add("valueName", JsonString(choice.valueName))
        .Add("value", JsonNumber(choice.value))
        .Add("lowByte", JsonNumber(choice.lowByte))
        .Add("numConfigurations", JsonNumber(choice.numConfigurations))
        .Add("clamped", JsonBool(choice.clamped))
        .Add("expectedIndex", JsonNumber(choice.expectedIndex))
        .Add("index", optional(choice.index))
        .Add("bConfigurationValue", optional(choice.configurationValue))
        .Add("selectedValue", optional(choice.selectedValue))
        .Add("configInPnpId", JsonBool(choice.configInPnpId))
        .Add("usbConfiguration", JsonNumber(choice.usbConfiguration))
        .Add("text", JsonString(ChoiceText(choice)))
        .Done();
}

}  // namespace

// The whole document is put together in memory and written at the end, so the stream gets nothing
// until it is complete. It takes one line, because JsonString escapes the line breaks inside
// texts.
void RenderJson(const RunReport& report, std::ostream& out)
{
    // Takes optionals of different number types, and 8-bit values come out as digits because
    // to_string promotes them.
    auto optionalNumber = [](const auto& value) {
        return value ? std::to_string(*value) : std::string("null");
    };
    JsonObject top;
    top.Add("device", JsonDevice(report));
    top.Add("hub", JsonString(HubName(report.hub)));
    JsonObject registry;
    for (size_t k = 0; k < RegistryValueNames.size(); ++k) {
        registry.Add(RegistryValueNames[k], optionalNumber(report.registry[k]));
    }
    top.Add("registry", registry.Done());
    top.Add("configurationIndex", optionalNumber(report.configurationIndex));
    top.Add("startStatus", JsonString(sim::StatusName(report.startStatus)));

    const BusSnapshot& bus = report.snapshot;
    std::vector<std::string> children;
    for (size_t i = 0; i < bus.children.size(); ++i) {
        const ChildSnapshot& child = bus.children[i];
        JsonObject object;
        object.Add("deviceId", JsonString(child.deviceId))
            .Add("hardwareIds", JsonStrings(child.hardwareIds))
            .Add("compatibleIds", JsonStrings(child.compatibleIds))
            .Add("instanceId", JsonString(child.instanceId))
            .Add("description", JsonString(child.description))
            .Add("location", JsonString(child.location))
            .Add("interfaces", JsonNumbers(child.interfaceNumbers))
            .Add("configDescriptor", JsonString(HexBytes(child.configDescriptor)))
            .Add("pnpState", JsonString(child.pnpState))
            .Add("presence", JsonString(child.presence))
            .Add("functionStart", child.functionStart ? JsonString(sim::StatusName(*child.functionStart)) : "null");
        // Both members are left out when nothing was approximated, so a missing key is to be read
        // as false.
        if (!child.approximate.empty()) {
            object.Add("approximate", "true").Add("approximation", JsonString(child.approximate));
        }
        const InstancePath path = InstancePathOf(child.deviceId, child.instanceId, child.uniqueId);
        object.Add("instancePath", JsonString(path.path))
            .Add("instancePathPlaceholder", JsonBool(path.placeholder))
            .Add("problem", JsonProblem(ChildProblem(child)));
        // The explanation is found by device ID, the INF match below by index. The bounds test
        // covers an INF view that lists fewer children than the snapshot; such a child gets null.
        const ChildExplanation* explanation = ExplanationOf(report, child.deviceId);
        object.Add("explanation", explanation ? JsonFunction(*explanation) : "null");
        object.Add("inf", report.inf && i < report.inf->children.size() ? JsonMatch(report.inf->children[i]) : "null");
        children.push_back(object.Done());
    }
    top.Add("children", JsonArray(children));

    std::vector<std::string> steps;
    for (const StepOutcome& step : report.steps) {
        // Each step names its own counts, so the keys differ from step to step, and a step that
        // counted nothing gets an empty object.
        JsonObject counts;
        for (const auto& [name, count] : step.counts) {
            counts.Add(name, JsonNumber(count));
        }
        steps.push_back(JsonObject()
                            .Add("step", JsonString(StepName(step.step)))
                            .Add("status", JsonString(sim::StatusName(step.status)))
                            .Add("detail", JsonString(step.detail))
                            .Add("statusCode", JsonNumber(uint32_t(step.status)))
                            .Add("counts", counts.Done())
                            .Done());
    }
    top.Add("steps", JsonArray(steps));
    top.Add("verifier", JsonObject().Add("violations", JsonStrings(report.violations)).Done());
    top.Add("pool", JsonObject().Add("outstandingBytes", JsonNumber(report.outstandingPoolBytes)).Done());
    top.Add("hubPdo", JsonObject()
                          .Add("instanceId", JsonString(report.instanceId))
                          .Add("description", JsonString(report.description))
                          .Add("location", JsonString(report.location))
                          .Done());
    // Null stands for a device that did not come up as well as for one removed later. The
    // driverLoaded and start members tell the two apart.
    top.Add("busDevice", bus.exists ? JsonObject()
                                          .Add("pnpState", JsonString(bus.pnpState))
                                          .Add("devicePowerState", JsonString(bus.devicePowerState))
                                          .Done()
                                    : std::string("null"));
    // Only inputs that leave something unknown have this part.
    if (!report.importWarnings.empty() || !report.unknownStrings.empty()) {
        // The keys are the string indexes in decimal, and all of them carry the same reason. One
        // non-empty list is enough to write this part; the other is then present but empty.
        JsonObject unknown;
        for (uint8_t index : report.unknownStrings) {
            unknown.Add(std::to_string(index), JsonString("unknown (" + report.unknownReason + ")"));
        }
        top.Add("import", JsonObject()
                              .Add("warnings", JsonStrings(report.importWarnings))
                              .Add("unknownStrings", unknown.Done())
                              .Done());
    }

    top.Add("schemaVersion", JsonNumber(JsonSchemaVersion));
    top.Add("tool", JsonObject().Add("name", JsonString("compositebus-sim")).Add("version", JsonString(VersionText())).Done());
    top.Add("driverLoaded", JsonBool(report.driverLoaded));
    // Gives the name and the numeric code of the status; the startStatus member above holds the
    // name alone.
    top.Add("start", JsonStatus(report.startStatus));
    top.Add("selectedConfiguration",
            JsonObject()
                .Add("index", optionalNumber(report.configurationIndex))
                .Add("bConfigurationValue", optionalNumber(report.start.selectedValue))
                .Done());

    // These are the children that the start made, while the children member of the document comes
    // from the later snapshot. Each entry carries its device ID so that the two lists can be
    // matched when steps have changed the second.
    if (report.explanation) {
        const Explanation& e = *report.explanation;
        std::vector<std::string> made;
        for (const ChildExplanation& child : e.children) {
            made.push_back(JsonObject().Add("deviceId", JsonString(child.deviceId)).Add("explanation", JsonFunction(child)).Done());
        }
        std::vector<std::string> without;
        for (const ModelNoChild& entry : e.withoutChild) {
            // The reason is a fixed key for programs and the text is the sentence for people,
            // worded as in the text report.
            without.push_back(JsonObject()
                                  .Add("interface", JsonNumber(unsigned(entry.number)))
                                  .Add("offset", JsonNumber(entry.offset))
                                  .Add("class", JsonString(TripleText(entry.triple)))
                                  .Add("reason", JsonString(NoChildReasonKey(entry.reason)))
                                  .Add("associationOffset", entry.associationOffset ? JsonNumber(*entry.associationOffset) : "null")
                                  .Add("text", JsonString(NoChildText(entry, report)))
                                  .Done());
        }
        std::vector<std::string> log;
        for (const LoggedEntry& entry : e.errorLog) {
            std::vector<std::string> dump;
            for (uint32_t word : entry.dump) {
                dump.push_back(JsonNumber(word));
            }
            log.push_back(JsonObject()
                              .Add("errorCode", JsonNumber(entry.errorCode))
                              .Add("uniqueErrorValue", JsonNumber(entry.uniqueValue))
                              .Add("finalStatus", JsonStatus(NTSTATUS(entry.finalStatus)))
                              .Add("text", JsonString(entry.text))
                              .Add("dumpData", JsonArray(dump))
                              .Done());
        }
        top.Add("explanation", JsonObject()
                                   .Add("configurationChoice", JsonChoice(e.choice))
                                   .Add("children", JsonArray(made))
                                   .Add("interfacesWithoutChild", JsonArray(without))
                                   .Add("orderRule", JsonString(e.orderRule))
                                   .Add("errorLog", JsonArray(log))
                                   .Add("agreesWithDriver", JsonBool(e.disagreements.empty()))
                                   .Add("disagreements", JsonStrings(e.disagreements))
                                   .Done());
    } else {
        top.Add("explanation", "null");
    }

    std::vector<std::string> warnings;
    for (const DescriptorWarning& warning : report.descriptorWarnings) {
        // A warning need not belong to one configuration or one place. The missing part is null
        // and not 0, because 0 is a valid index and a valid offset.
        warnings.push_back(JsonObject()
                               .Add("key", JsonString(warning.key))
                               .Add("configuration", warning.configuration ? JsonNumber(*warning.configuration) : "null")
                               .Add("offset", warning.offset ? JsonNumber(*warning.offset) : "null")
                               .Add("message", JsonString(warning.message))
                               .Done());
    }
    top.Add("warnings", JsonArray(warnings));

    JsonObject windows;
    // Without a device ID there is no path to build, yet the problem still has to be told. Both
    // branches write the same keys, so a reader needs no special case.
    if (!report.start.busDeviceId.empty()) {
        const InstancePath path = InstancePathOf(report.start.busDeviceId, report.instanceId, report.start.busUniqueId);
        windows.Add("busDevice", JsonObject()
                                     .Add("instancePath", JsonString(path.path))
                                     .Add("instancePathPlaceholder", JsonBool(path.placeholder))
                                     .Add("problem", JsonProblem(BusProblem(report)))
                                     .Done());
    } else {
        windows.Add("busDevice", JsonObject()
                                     .Add("instancePath", "null")
                                     .Add("instancePathPlaceholder", "false")
                                     .Add("problem", JsonProblem(BusProblem(report)))
                                     .Done());
    }
    windows.Add("parentIdPrefixPlaceholder", JsonString(ParentIdPrefixPlaceholder));
    // Only the composite device's match is given here, because each child's match stands with the
    // child itself.
    if (report.inf) {
        const InfView& inf = *report.inf;
        std::vector<std::string> models;
        for (const ModelsChoice& choice : inf.models) {
            models.push_back(JsonObject()
                                 .Add("manufacturer", JsonString(choice.manufacturer))
                                 .Add("line", JsonNumber(choice.line))
                                 .Add("section", JsonString(choice.section))
                                 .Add("decoration", JsonString(choice.decoration))
                                 .Add("present", JsonBool(choice.present))
                                 .Done());
        }
        windows.Add("inf", JsonObject()
                               .Add("file", JsonString(inf.fileName))
                               .Add("encoding", JsonString(inf.encoding))
                               .Add("windowsVersion", JsonString(std::to_string(inf.version.major) + "." +
                                                                 std::to_string(inf.version.minor)))
                               .Add("models", JsonArray(models))
                               .Add("busDevice", JsonMatch(inf.busDevice))
                               .Done());
    } else {
        windows.Add("inf", "null");
    }
    top.Add("windows", windows.Done());
    if (!report.driverImage.empty()) {
        top.Add("driverImage", JsonString(report.driverImage));
    }
    out << top.Done() << "\n";
}

// Takes the place of a whole report; a reader tells the two apart by the error member and finds
// the schema version in either. The exit status is written as a fixed 2, so it is true only if the
// caller ends the program with that status.
void RenderJsonError(const std::string& message, std::ostream& out)
{
    out << JsonObject()
               .Add("schemaVersion", JsonNumber(JsonSchemaVersion))
               .Add("error", JsonObject().Add("exitStatus", "2").Add("message", JsonString(message)).Done())
               .Done()
        << "\n";
}

// The nodes have fixed names, and device texts go into labels through DotString, so quotes or
// backslashes in a description do not end the literal early.
void RenderDot(const RunReport& report, std::ostream& out)
{
    // Children per row before the picture wraps onto the next.
    constexpr size_t RowWidth = 4;
    out << "digraph compositebus {\n";
    if (!report.driverImage.empty()) {
        out << "  // driver image " << report.driverImage << "\n";
    }
    // Children left to right in the driver's order.
    out << "  ordering=out;\n";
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
    // The node is written even without a bus device, because edges below name it; Graphviz would
    // otherwise make up a plain box labelled "bus".
    if (bus.exists) {
        busLines.push_back(bus.pnpState);
    } else {
        busLines.push_back("none");
    }
    busLines.push_back("start " + StartText(report));
    // Red marks a failed load or start and is independent of whether the device exists. A device
    // removed after a good start is dashed but not red.
    const bool busFailed = !report.driverLoaded || !NT_SUCCESS(report.startStatus);
    // The combined style needs quotes, since a bare DOT identifier cannot contain a comma.
    out << "  bus [label=" << DotString(busLines) << ", style=" << (bus.exists ? "bold" : "\"bold,dashed\"")
        << (busFailed ? ", color=red" : "") << "];\n";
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
        // Started and present: solid; not started: dashed; no longer
        // reported: dotted and grey; a failed start: red.
        std::string style = child.pnpState == "Started" ? "solid" : "dashed";
        std::string color = "black";
        if (child.presence != "Present") {
            style = "dotted";
            color = "gray50";
        }
        // Tested last so that a failure outweighs grey, while the line style stays as chosen. A
        // child that failed and is no longer reported is therefore dotted with a red outline and
        // black text.
        if (child.functionStart && !NT_SUCCESS(*child.functionStart)) {
            color = "red";
        }
        out << "  child" << i + 1 << " [label=" << DotString(lines) << ", style=" << style << ", color=" << color
            << ", fontcolor=" << (color == "gray50" ? "gray50" : "black") << "];\n";
        out << "  bus -> child" << i + 1 << ";\n";
        // Children count from 1 in the names but from 0 here: with 4 to a row, index 4 links
        // child1 to child5 and index 5 links child2 to child6. The invisible edge pushes the child
        // one rank down, and the test keeps the subtraction from going below 1.
        if (i >= RowWidth) {
            // Wide trees wrap: each child stands below the one a row earlier.
            out << "  child" << i + 1 - RowWidth << " -> child" << i + 1 << " [style=invis];\n";
        }
    }
    // One note collects all interfaces without a child, with the short reason keys in place of the
    // long sentences. Its edge has no arrowhead, which sets it apart from the edges to real
    // children.
    if (report.explanation && !report.explanation->withoutChild.empty()) {
        std::vector<std::string> lines = {"no child"};
        for (const ModelNoChild& entry : report.explanation->withoutChild) {
            lines.push_back("interface " + std::to_string(entry.number) + " (" + TripleText(entry.triple) + "): " +
                            NoChildReasonKey(entry.reason));
        }
        out << "  unassigned [label=" << DotString(lines) << ", shape=note, style=dashed, color=gray50];\n";
        out << "  bus -> unassigned [style=dotted, arrowhead=none];\n";
    }
    out << "}\n";
}

}  // namespace cbsim

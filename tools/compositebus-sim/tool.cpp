/*
 * Takes one invocation from command line to exit status: it parses the options, reads the INF and
 * the device, runs the driver on the simulated system and renders the report. RunTool is the path
 * through all of this, and input it cannot use makes it return ExitBadInput before the driver
 * runs. The imported device becomes a descriptor set for the run, while its warnings and unknown
 * strings are copied into the report afterwards. Results go to `out` and diagnostics to `err`;
 * with the JSON format, errors that end the program before the run also go to `out` as JSON.
 */
#include "tool.h"

#include "explain.h"
#include "inf.h"
#include "pcap_writer.h"
#include "render.h"
#include "run.h"

#include "simkernel/image.h"
#include "simkernel/sim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <cstring>
#include <fstream>

namespace cbsim {
namespace {

// Lower-case, padded with zeros to `digits` but never cut to it: Hex(5, 2) is "05" and Hex(0x123,
// 2) is "123".
std::string Hex(unsigned value, int digits)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*x", digits, value);
    return buffer;
}

// The high byte is printed without padding and the low byte as two digits, so 0x0210 gives "2.10"
// and 0x0100 gives "1.00".
std::string Bcd(unsigned value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x.%02x", value >> 8, value & 0xFF);
    return buffer;
}

std::string Triple(uint8_t cls, uint8_t sub, uint8_t protocol)
{
    return Hex(cls, 2) + "/" + Hex(sub, 2) + "/" + Hex(protocol, 2);
}

bool IsUnknown(const ImportedDevice& device, uint8_t index)
{
    return std::find(device.unknownStrings.begin(), device.unknownStrings.end(), index) !=
           device.unknownStrings.end();
}

// The result brings its own leading spaces, so callers append it directly and index 0, which means
// no string, adds nothing. Unknown indexes are tested before the lookup; otherwise they would be
// reported as strings the device itself stalls.
std::string Quoted(const ImportedDevice& device, uint8_t index)
{
    if (index == 0) {
        return "";
    }
    if (IsUnknown(device, index)) {
        return "  [string " + std::to_string(index) + " unknown (" + device.unknownReason + ")]";
    }
    auto found = device.strings.find(index);
    // Without a language list even a string whose text is present counts as stalled, in line with
    // the "every string request stalls" message of the printout.
    if (found == device.strings.end() || !device.languageList) {
        return "  [string " + std::to_string(index) + " stalls]";
    }
    return "  \"" + found->second + "\"";
}

const char* TransferType(uint8_t attributes)
{
    static const char* const names[] = {"control", "isochronous", "bulk", "interrupt"};
    // The low two bits of bmAttributes are the transfer type. The mask also keeps the index inside
    // the four names: an isochronous endpoint with 0x05 gives 1.
    return names[attributes & 3];
}

// Interface associations with their place among the interfaces: the walk
// stays inside the bytes whatever the lengths claim.
struct Association {
    // Position of the descriptor in the configuration's bytes; PrintImportedDevice compares it
    // with the interfaces' offsets to place the association among them.
    size_t offset;
    uint8_t first, count, cls, sub, protocol, string;
};

// Returns the associations in byte order, which the printer needs to merge them with the
// interfaces in one pass.
std::vector<Association> Associations(const Bytes& configuration)
{
    std::vector<Association> found;
    // The walk starts behind the configuration descriptor, as far as its own bLength says. With
    // fewer than 9 bytes it starts at the end, so the loop does not run and the result is empty.
    size_t p = configuration.size() >= 9 ? configuration[0] : configuration.size();
    while (p + 2 <= configuration.size()) {
        const size_t length = configuration[p];
        // A length of 0 would loop forever, 1 does not cover the two header bytes, and one beyond
        // the remaining bytes would lead outside. Each ends the walk but keeps what was found:
        // with 10 bytes left, a length of 11 stops here. The subtraction cannot wrap, as the loop
        // condition keeps p below the size.
        if (length < 2 || length > configuration.size() - p) {
            break;
        }
        // Type 11 is the interface association descriptor. The last field read is at byte 7, so
        // one shorter than 8 bytes is stepped over without ending the walk.
        if (configuration[p + 1] == 11 && length >= 8) {
            found.push_back({p, configuration[p + 2], configuration[p + 3], configuration[p + 4],
                             configuration[p + 5], configuration[p + 6], configuration[p + 7]});
        }
        p += length;
    }
    return found;
}

// Returns the status so that a caller can report and leave in one statement.
int Fail(std::ostream& err, const std::string& message)
{
    err << "compositebus-sim: " << message << "\n";
    return ExitBadInput;
}

// Whether the arguments ask for JSON, read without the command line's
// checks (for the error of a command line that does not parse).
bool AsksForJson(const std::vector<std::string>& arguments)
{
    // Both spellings count, `--format=json` and `--format json`. The test of i + 1 comes before
    // the lookup, so a trailing `--format` reads nothing past the end. One match is enough, even
    // if a later argument names another format.
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--format=json" || (arguments[i] == "--format" && i + 1 < arguments.size() &&
                                                 arguments[i + 1] == "json")) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Fields are read by fixed index, so the device descriptor must have at least 17 bytes and each
// configuration at least 9. The numbers come from `descriptors`, the string texts and the notes
// from `device`.
void PrintImportedDevice(const ImportedDevice& device, const simusb::DescriptorSet& descriptors,
                         std::ostream& out)
{
    const Bytes& d = descriptors.DeviceDescriptor();
    out << "Device " << Hex(descriptors.VendorId(), 4) << ":" << Hex(descriptors.ProductId(), 4)
        << " from " << device.source << "\n";
    // bcdUSB is little-endian in bytes 2 and 3: 0x00 0x02 makes 0x0200 and prints as "2.00".
    out << "  USB " << Bcd(d[2] | (d[3] << 8)) << ", class " << Triple(d[4], d[5], d[6])
        << ", release " << Bcd(descriptors.DeviceRelease()) << ", control packets " << unsigned(d[7])
        << " bytes, " << descriptors.ConfigurationCount()
        << (descriptors.ConfigurationCount() == 1 ? " configuration" : " configurations") << "\n";
    // Bytes 14 to 16 are string indexes. Zero is handled here because Quoted would return empty
    // text for it and leave the label without a value.
    out << "  manufacturer" << (d[14] ? Quoted(device, d[14]) : "  none") << "\n";
    out << "  product" << (d[15] ? Quoted(device, d[15]) : "  none") << "\n";
    out << "  serial number" << (d[16] ? Quoted(device, d[16]) : "  none") << "\n";

    for (size_t c = 0; c < descriptors.ConfigurationCount(); ++c) {
        const Bytes& configuration = descriptors.Configuration(c);
        const simusb::ConfigurationLayout layout = simusb::ParseConfiguration(configuration);
        // The casts to unsigned matter for byte-wide values, which would otherwise be streamed as
        // characters. Byte 8 is bMaxPower, shown as a raw count since a unit is 2 mA at high speed
        // but 8 mA at SuperSpeed; byte 6 is the configuration's string index.
        out << "Configuration " << c << ": bConfigurationValue " << unsigned(layout.value)
            << ", wTotalLength " << configuration.size() << ", " << unsigned(layout.declaredInterfaces)
            << " interfaces, attributes 0x" << Hex(layout.attributes, 2) << ", "
            << unsigned(configuration[8]) << " power units" << Quoted(device, configuration[6])
            << "\n";
        const std::vector<Association> associations = Associations(configuration);
        // Kept across the interfaces, so an association is printed at most once, ahead of the
        // first interface that follows it in the bytes.
        size_t nextAssociation = 0;
        for (const simusb::InterfaceLayout& setting : layout.interfaces) {
            while (nextAssociation < associations.size() &&
                   associations[nextAssociation].offset < setting.offset) {
                const Association& a = associations[nextAssociation++];
                out << "  association: ";
                // A count of 0 needs its own wording: with first 0, the end of the range would be
                // -1 turned into a huge unsigned number. First 1 with count 2 prints "interfaces
                // 1-2".
                if (a.count == 0) {
                    out << "no interface (bInterfaceCount 0, first " << unsigned(a.first) << ")";
                } else if (a.count == 1) {
                    out << "interface " << unsigned(a.first);
                } else {
                    out << "interfaces " << unsigned(a.first) << "-" << unsigned(a.first + a.count - 1);
                }
                out << ", class " << Triple(a.cls, a.sub, a.protocol) << Quoted(device, a.string) << "\n";
            }
            // The string index is not taken from the parsed layout but from the raw bytes:
            // iInterface is byte 8 of the descriptor at the setting's offset.
            out << "  interface " << unsigned(setting.number) << " alternate "
                << unsigned(setting.alternate) << ": class "
                << Triple(setting.interfaceClass, setting.subClass, setting.protocol) << ", "
                << setting.endpoints.size()
                << (setting.endpoints.size() == 1 ? " endpoint" : " endpoints")
                << Quoted(device, configuration[setting.offset + 8]) << "\n";
            for (const simusb::EndpointLayout& endpoint : setting.endpoints) {
                out << "    endpoint 0x" << Hex(endpoint.address, 2) << " "
                    << TransferType(endpoint.attributes) << " "
                    << ((endpoint.address & 0x80) ? "IN" : "OUT") << ", max packet "
                    << (endpoint.maxPacketSize & 0x7FF) << " bytes";
                // Bits 0 to 10 of wMaxPacketSize are the size, and bits 11 and 12 count the
                // additional transactions per microframe. 0x1400 prints "max packet 1024 bytes
                // x3".
                if ((endpoint.maxPacketSize >> 11) & 3) {
                    out << " x" << (((endpoint.maxPacketSize >> 11) & 3) + 1);
                }
                out << ", interval " << unsigned(endpoint.interval) << "\n";
            }
        }
    }

    // A missing language list has two meanings: with unknown strings the input did not supply
    // them, without any the device has no strings.
    if (!device.languageList && !device.unknownStrings.empty()) {
        out << "Strings: none known; the simulated device has no language list\n";
    } else if (!device.languageList) {
        out << "Strings: none (no language list; every string request stalls)\n";
    } else {
        out << "Strings (US English 0x0409): " << device.strings.size() << "\n";
        for (const auto& [index, text] : device.strings) {
            out << "  " << unsigned(index) << "  \"" << text << "\"\n";
        }
        if (!device.stalledStrings.empty()) {
            out << "  stalled:";
            for (uint8_t index : device.stalledStrings) {
                out << " " << unsigned(index);
            }
            out << "\n";
        }
    }
    // Stands apart from the branches above because unknown indexes can occur with or without a
    // language list.
    if (!device.unknownStrings.empty()) {
        out << "  unknown (" << device.unknownReason << "), stalled by the simulated device:";
        for (uint8_t index : device.unknownStrings) {
            out << " " << unsigned(index);
        }
        out << "\n";
    }
    if (!device.notes.empty()) {
        out << "Assumed while rebuilding:\n";
        for (const std::string& note : device.notes) {
            out << "  " << note << "\n";
        }
    }
}

// Without a configuration index in the report no approximation can be matched to it, and no child
// is marked.
void MarkApproximateChildren(const ImportedDevice& device, RunReport& report)
{
    if (!report.configurationIndex) {
        return;
    }
    for (const ImportedDevice::Approximation& approximation : device.approximations) {
        if (approximation.configuration != *report.configurationIndex) {
            continue;
        }
        // The report holds two lists of children, in `snapshot` and in `start`. The pointers let
        // one loop mark both in place, and stay valid because neither list is resized here.
        std::vector<ChildSnapshot*> children;
        for (ChildSnapshot& child : report.snapshot.children) {
            children.push_back(&child);
        }
        for (ChildSnapshot& child : report.start.children) {
            children.push_back(&child);
        }
        for (ChildSnapshot* each : children) {
            ChildSnapshot& child = *each;
            // An empty interface list makes the whole configuration approximate. Otherwise one
            // shared interface is enough: a list of {2} marks a child with interfaces 1 and 2 but
            // not a child with 0 alone.
            const bool affected =
                approximation.interfaces.empty() ||
                std::any_of(child.interfaceNumbers.begin(), child.interfaceNumbers.end(),
                            [&](uint8_t number) {
                                return std::find(approximation.interfaces.begin(),
                                                 approximation.interfaces.end(),
                                                 number) != approximation.interfaces.end();
                            });
            // If several approximations match a child, the text of the last one stays.
            if (affected) {
                child.approximate = "configuration " + std::to_string(approximation.configuration) +
                                    ": " + approximation.detail;
            }
        }
    }
}

int RunTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    return RunTool(arguments, std::cin, out, err);
}

int RunTool(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
            std::ostream& err)
{
    const CommandLine commandLine = ParseCommandLine(arguments);
    if (!commandLine.error.empty()) {
        // This is still the function from above, which writes to `err` alone. The parsed options
        // cannot be relied on after an error, so the raw arguments decide whether JSON is written
        // too.
        Fail(err, commandLine.error);
        err << "Try compositebus-sim --help.\n";
        if (AsksForJson(arguments)) {
            RenderJsonError(commandLine.error, out);
        }
        return ExitBadInput;
    }
    const Options& options = commandLine.options;
    if (options.help) {
        out << HelpText();
        return ExitSuccess;
    }
    if (options.version) {
        out << VersionText() << "\n";
        return ExitSuccess;
    }
    // Hides the function of the same name for the rest of RunTool, so that the error returns below
    // also put a JSON error on `out` when that format was chosen. The qualified call is needed to
    // reach the hidden function.
    auto Fail = [&](std::ostream& stream, const std::string& message) {
        if (options.format == OutputFormat::Json) {
            RenderJsonError(message, out);
        }
        return cbsim::Fail(stream, message);
    };

    // The INF is read before the run, so that a bad one costs no run.
    std::optional<InfDocument> inf;
    std::vector<ModelsChoice> models;
    if (!options.infPath.empty()) {
        std::string problem;
        std::optional<Bytes> data = ReadInputFile(options.infPath, &problem);
        if (!data) {
            return Fail(err, problem);
        }
        inf = ParseInf(*data, options.infPath, &problem);
        if (!inf) {
            return Fail(err, problem);
        }
        // The choice depends on the Windows version in the options, and ends the program if it
        // gives no result. The models are kept for matching the hardware IDs after the run.
        std::optional<std::vector<ModelsChoice>> chosen =
            ChooseModels(*inf, WindowsVersion{options.windowsMajor, options.windowsMinor}, &problem);
        if (!chosen) {
            return Fail(err, problem);
        }
        models = std::move(*chosen);
    }

    // An image the loader would refuse is bad input, refused before the run.
    std::string imageProblem;
    if (!options.image.empty() && !sim::CheckDriverImage(options.image, nullptr, &imageProblem)) {
        return Fail(err, imageProblem);
    }

    // With no device path the sample device is used, so the pick, strings and approximate options
    // take effect only for an imported one.
    ImportedDevice device;
    if (options.devicePath.empty()) {
        device = SampleDevice();
    } else {
        ImportOptions importOptions;
        importOptions.pick.text = options.pick;
        importOptions.stringsPath = options.stringsPath;
        importOptions.approximate = options.approximate;
        ImportResult imported = ImportDevice(options.devicePath, importOptions, &in);
        if (!imported.device) {
            return Fail(err, imported.error);
        }
        device = std::move(*imported.device);
    }
    // Written at once, so they appear even if the conversion below fails, and kept for the report.
    const std::vector<std::string> warnings = WarningsOf(device);
    for (const std::string& warning : warnings) {
        err << "compositebus-sim: warning: " << warning << "\n";
    }
    std::string problem;
    // A device that was imported can still fail to make a descriptor set. The message starts with
    // the device's source, to say which input is meant.
    std::optional<simusb::DescriptorSet> descriptors = ToDescriptorSet(device, &problem);
    if (!descriptors) {
        return Fail(err, device.source + ": " + problem);
    }

    // The capture file is opened before the run, so that a bad name costs no run.
    std::ofstream capture;
    if (!options.pcapPath.empty()) {
        // Opening empties an existing file at once, whatever the run gives later. Binary mode
        // keeps Windows from turning each 0x0A byte into two bytes.
        capture.open(options.pcapPath, std::ios::binary | std::ios::trunc);
        if (!capture) {
            return Fail(err, options.pcapPath + ": cannot be written: " + std::strerror(errno));
        }
    }

    const std::vector<DescriptorWarning> descriptorWarnings =
        FindDescriptorWarnings(*descriptors, options.description.value_or(DefaultDescription),
                               options.location.value_or(DefaultLocation));
    // Only the text format may have this part in front; in the other two, `out` must hold nothing
    // but the JSON or DOT document.
    if (options.format == OutputFormat::Text) {
        PrintImportedDevice(device, *descriptors, out);
        if (!descriptorWarnings.empty()) {
            out << "Descriptor warnings:\n";
            for (const DescriptorWarning& warning : descriptorWarnings) {
                out << "  " << warning.message << "\n";
            }
        }
    }
    TraceSink trace;
    // The sink stays empty when no trace is wanted. Its lines go to `err`, which keeps them out of
    // the rendered document.
    if (options.trace) {
        trace = [&err](const std::string& line) { err << line << "\n"; };
    }
    RunReport report = RunOnSimulatedSystem(*descriptors, options, trace);
    MarkApproximateChildren(device, report);
    report.importWarnings = warnings;
    report.unknownStrings = device.unknownStrings;
    report.unknownReason = device.unknownReason;
    report.descriptorWarnings = descriptorWarnings;
    // Explain gets the report as it is at this point, so anything it may draw on has to be filled
    // in above. The INF view and the imported device are added after it.
    report.explanation = Explain(report);
    if (inf) {
        InfView view;
        view.fileName = options.infPath;
        view.encoding = inf->encoding;
        view.version = {options.windowsMajor, options.windowsMinor};
        view.models = models;
        // The bus device is matched by its IDs in `start`, the children by theirs in `snapshot`.
        // view.children follows the order of snapshot.children, so equal indexes belong together.
        view.busDevice = MatchModels(*inf, models, report.start.busHardwareIds, report.start.busCompatibleIds);
        for (const ChildSnapshot& child : report.snapshot.children) {
            view.children.push_back(MatchModels(*inf, models, child.hardwareIds, child.compatibleIds));
        }
        report.inf = std::move(view);
    }
    report.imported = device;
    int status = ExitStatusOf(report);
    std::string captured;
    if (capture.is_open()) {
        const std::vector<UsbPcapPacket> packets = UsbPcapPackets(report.traffic, options.pcapBus);
        const Bytes file = UsbPcapFile(packets);
        capture.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        capture.close();
        // Tested after close() because buffered bytes may reach the disk only then; this catches a
        // failed write and a failed close alike.
        if (!capture) {
            err << "compositebus-sim: " << options.pcapPath << ": writing the capture failed\n";
            // A capture failure can raise the status but not lower it: 0 and 1 become 2, while
            // ExitFindings (3) stays. The cast gives std::max two arguments of one type.
            status = std::max(status, int(ExitBadInput));
        } else {
            captured = "Capture: " + std::to_string(packets.size()) + " packets of " +
                       std::to_string(report.traffic.size()) + " requests (USBPcap, bus " +
                       std::to_string(options.pcapBus) + ", address " +
                       std::to_string(options.pcapAddress) + ") in " + options.pcapPath + "\n";
        }
    }
    // The capture's summary line is added in the text format alone, since it would break a JSON or
    // DOT document.
    switch (options.format) {
    case OutputFormat::Text:
        RenderText(report, out);
        out << captured;
        break;
    case OutputFormat::Json:
        RenderJson(report, out);
        break;
    case OutputFormat::Dot:
        RenderDot(report, out);
        break;
    }

    // startStatus serves both failures, and driverLoaded tells which one it was. The messages from
    // here on do not change the exit status, which is already settled.
    if (!report.driverLoaded) {
        err << "compositebus-sim: the driver failed to load: " << sim::StatusName(report.startStatus)
            << "\n";
    } else if (!NT_SUCCESS(report.startStatus)) {
        err << "compositebus-sim: the driver's start failed: " << sim::StatusName(report.startStatus)
            << "\n";
    }
    // A start made as a scenario step has a status of its own, apart from startStatus, and several
    // can fail in one run. Failures of other steps are not written here.
    for (const StepOutcome& step : report.steps) {
        if (step.step == ScenarioStep::Start && !NT_SUCCESS(step.status)) {
            err << "compositebus-sim: the driver's start in the scenario failed: "
                << sim::StatusName(step.status) << "\n";
        }
    }
    if (!report.violations.empty()) {
        err << "compositebus-sim: " << report.violations.size() << " verifier "
            << (report.violations.size() == 1 ? "finding" : "findings") << "\n";
    }
    if (options.advisories) {
        for (const std::string& advisory : report.advisories) {
            err << "compositebus-sim: advisory " << advisory << "\n";
        }
    }
    if (report.outstandingPoolBytes != 0) {
        err << "compositebus-sim: " << report.outstandingPoolBytes
            << " bytes of pool outstanding after the driver was unloaded\n";
    }
    return status;
}

}  // namespace cbsim

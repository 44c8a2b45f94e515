/*
 * Turns the argument list into a filled Options, or into one message saying what is wrong with it.
 * ParseCommandLine walks the arguments once and checks as it goes. Rules that tie two options
 * together wait until the walk has ended, so the options may come in any order. The scenario text
 * waits as well: ParseScenario turns its names into steps, then CheckScenario replays those steps
 * against a small model of the device's state. The first failure ends the parse, so a caller has
 * to look at the error before using the options.
 */
#include "command_line.h"

#include "simkernel/image.h"

#include <cctype>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <strings.h>

namespace cbsim {
namespace {

// Pairs the name a user types in --scenario with the step it stands for.
struct StepEntry {
    const char* name;
    ScenarioStep step;
};

// Read in both directions: ParseScenario looks up a name, StepName looks up a step, and the error
// for an unknown step lists the names in this order. A new ScenarioStep needs a row here, or it
// cannot be typed and prints as "?". Names must stay unique, because ParseScenario adds a step for
// each row that matches.
constexpr StepEntry Steps[] = {
    {"configure", ScenarioStep::Configure},
    {"traffic", ScenarioStep::Traffic},
    {"stop", ScenarioStep::Stop},
    {"start", ScenarioStep::Start},
    {"surprise-remove", ScenarioStep::SurpriseRemove},
    {"remove", ScenarioStep::Remove},
    {"sleep", ScenarioStep::Sleep},
    {"wake", ScenarioStep::Wake},
};

// Reads a whole string as an unsigned 32-bit number, decimal or with a 0x prefix. Signs, spaces,
// trailing text and an empty string give nullopt, so a caller never gets a partly read number.
// "0x1F" gives 1 * 16 + 15 = 31. A leading zero does not mean octal: "010" is 10.
std::optional<uint32_t> ParseDword(const std::string& text)
{
    int base = 10;
    size_t start = 0;
    // More than two characters are required, so a bare "0x" stays in base 10 and is refused at its
    // 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    // An empty string would otherwise skip the loop and come out as 0.
    if (start == text.size()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        int digit;
        if (std::isdigit(c)) {
            digit = c - '0';
        } else if (base == 16 && std::isxdigit(c)) {
            // The letter is lowered first, so 'F' and 'f' both give 5 + 10 = 15.
            digit = std::tolower(c) - 'a' + 10;
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
        // Checked after each digit, not at the end: the value going into the next multiplication
        // then fits 32 bits, so the 64-bit arithmetic cannot wrap however long the text is.
        // "4294967295" passes and "4294967296" is refused.
        if (value > 0xFFFFFFFFull) {
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(value);
}

// Joins the registry value names with commas for the --reg error message. It reads them from
// RegistryValueNames, so the message follows that array when it changes.
std::string ValidNames()
{
    std::string names;
    for (const char* name : RegistryValueNames) {
        names += names.empty() ? "" : ", ";
        names += name;
    }
    return names;
}

}  // namespace

// The inverse of the lookup in ParseScenario. The pointer returned is to a string literal, so it
// stays valid for the whole run and CheckScenario can hold on to it.
const char* StepName(ScenarioStep step)
{
    for (const StepEntry& entry : Steps) {
        if (entry.step == step) {
            return entry.name;
        }
    }
    // Reached only by a value that has no row in Steps.
    return "?";
}

// Cuts the list at its commas and looks each name up exactly: case counts and spaces are not
// trimmed. It judges names only; whether the order makes sense is left to CheckScenario. On an
// unknown name it writes *error and returns nullopt, and on success it leaves *error alone, so
// error must point to a string.
std::optional<std::vector<ScenarioStep>> ParseScenario(const std::string& list, std::string* error)
{
    std::vector<ScenarioStep> steps;
    size_t start = 0;
    // The count starts at 1 because it appears in the message. There is no end condition here: the
    // loop stops at the first name with no comma after it, so at least one name is always examined
    // and an empty list fails as step 1.
    for (size_t number = 1;; ++number) {
        const size_t comma = list.find(',', start);
        // For "stop,start" the first round takes 4 characters from 0, and the second takes the
        // rest from 5. A doubled or trailing comma yields an empty name, which matches no row and
        // is refused. After a trailing comma start equals the length of the list, which substr
        // still accepts.
        const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos
                                                                                : comma - start);
        bool found = false;
        for (const StepEntry& entry : Steps) {
            if (name == entry.name) {
                steps.push_back(entry.step);
                found = true;
            }
        }
        if (!found) {
            std::string names;
            for (const StepEntry& entry : Steps) {
                names += names.empty() ? "" : ", ";
                names += entry.name;
            }
            *error = "--scenario: step " + std::to_string(number) + " \"" + name +
                     "\" is not a step; the steps are " + names;
            return std::nullopt;
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return steps;
}

// Walks the steps while tracking what state each would leave the device in, and stops at the first
// that does not fit. "stop,traffic" fails at step 2, since the device is stopped by then, while
// "stop,start,traffic" passes. An empty list passes, and so does one that ends stopped or asleep.
std::string CheckScenario(const std::vector<ScenarioStep>& steps)
{
    // The device is started when the scenario begins.
    bool started = true;
    // Only a started device can go to sleep and nothing but wake is accepted while it sleeps, so
    // asleep implies started. That is why wake clears this flag alone and leaves started as it is.
    bool asleep = false;
    // Doubles as a flag and as the name of the step that took the device away, for the message.
    const char* gone = nullptr;
    for (size_t i = 0; i < steps.size(); ++i) {
        const ScenarioStep step = steps[i];
        const std::string where =
            "--scenario: step " + std::to_string(i + 1) + " \"" + StepName(step) + "\": ";
        // Tested ahead of the switch, so after a removal even a second "remove" is refused.
        if (gone) {
            return where + "nothing can follow \"" + gone + "\", the device is gone";
        }
        switch (step) {
        case ScenarioStep::Configure:
        case ScenarioStep::Traffic:
        case ScenarioStep::Stop:
        case ScenarioStep::Sleep:
            // Sleep is tested before stopped here and in the cases below, so a sleeping device
            // gets the advice to wake it. This also refuses a second sleep in a row.
            if (asleep) {
                return where + "the device is asleep; \"wake\" must come first";
            }
            if (!started) {
                return where + "the device is stopped; \"start\" must come first";
            }
            // Configure and traffic share the preconditions of stop and sleep but leave the state
            // unchanged.
            if (step == ScenarioStep::Stop) {
                started = false;
            } else if (step == ScenarioStep::Sleep) {
                asleep = true;
            }
            break;
        case ScenarioStep::Start:
            if (asleep) {
                return where + "the device is asleep; \"wake\" must come first";
            }
            // The scenario begins with a started device, so "start" as the first step is refused
            // too.
            if (started) {
                return where + "start without a preceding stop";
            }
            started = true;
            break;
        case ScenarioStep::Wake:
            if (!asleep) {
                return where + "wake without a preceding sleep";
            }
            asleep = false;
            break;
        case ScenarioStep::SurpriseRemove:
        case ScenarioStep::Remove:
            // There is no test of started here: a stopped device may be removed or pulled out.
            if (asleep) {
                return where + "the device is asleep; \"wake\" must come first";
            }
            gone = StepName(step);
            break;
        }
    }
    return {};
}

// Options given twice are not refused; for a plain setting the later one overwrites the earlier.
// When error is set, options holds whatever had been read up to that point and is not fit for a
// run.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments)
{
    CommandLine result;
    Options& options = result.options;
    // Stores the message and returns a copy of result, so a branch can leave the parser with a
    // single return statement.
    auto fail = [&](std::string message) {
        result.error = std::move(message);
        return result;
    };
    // Kept as text until the loop is done, so a repeated --scenario replaces the earlier one
    // before any step is looked at.
    std::string scenarioText;
    bool haveScenario = false;
    // These flags record that an option was given, which the option's value cannot show:
    // --pcap-bus 1, for instance, stores the same number as the default.
    bool havePcap = false;
    bool pcapPlace = false;
    bool haveStressSeed = false;

    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> value;
        const size_t equals = name.find('=');
        // Splits at the first '=' only, so "--reg=LowPowerCfg=1" becomes the name "--reg" and the
        // value "LowPowerCfg=1". The double dash is required, so a plain argument containing '='
        // stays whole. The value is copied out before name is shortened.
        if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        auto takesValue = [&](const char* option) {
            return name == option;
        };
        // Each option whose branch below reads *value must be listed here. The check that follows
        // then guarantees a value is present; an option left out would reach its branch with an
        // empty optional.
        const bool needsValue = takesValue("--device") || takesValue("--strings") ||
                                takesValue("--pick") || takesValue("--hub") ||
                                takesValue("--reg") || takesValue("--instance-id") ||
                                takesValue("--description") || takesValue("--location") ||
                                takesValue("--format") || takesValue("--scenario") ||
                                takesValue("--pcap") || takesValue("--pcap-bus") ||
                                takesValue("--pcap-address") || takesValue("--image") ||
                                takesValue("--inf") || takesValue("--windows-version") ||
                                takesValue("--trace-format") || takesValue("--verifier-stress") ||
                                takesValue("--stress-seed");
        // Takes the next argument whatever it looks like, which lets "--device -" name standard
        // input. It also means that a forgotten value swallows the option after it. The increment
        // of i keeps the loop from reading the value again as an option.
        if (needsValue && !value) {
            if (i + 1 >= arguments.size()) {
                return fail(name + " needs a value");
            }
            value = arguments[++i];
        }
        // Catches input such as "--trace=json", where the text after '=' would otherwise be
        // dropped silently.
        if (!needsValue && value) {
            return fail(name + " takes no value");
        }

        if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--version") {
            options.version = true;
        } else if (name == "--trace") {
            options.trace = true;
        } else if (name == "--advisories") {
            options.advisories = true;
        } else if (name == "--trace-format") {
            if (*value == "text") {
                options.traceFormat = TraceFormat::Text;
            } else if (*value == "json") {
                options.traceFormat = TraceFormat::Json;
            } else {
                return fail("--trace-format " + *value + ": expected text or json");
            }
            // Set only after the format has been accepted; choosing a format turns the trace on by
            // itself.
            options.trace = true;
        } else if (name == "--inf") {
            // An empty value can come from "--inf=" or from an empty quoted argument. It has to be
            // refused because an empty path in Options means that the option was not given.
            if (value->empty()) {
                return fail("--inf needs a file name");
            }
            options.infPath = *value;
        } else if (name == "--windows-version") {
            // Static, so the expression is compiled once. The limit of three digits per part also
            // keeps the std::stoul calls below from overflowing.
            static const std::regex pattern(R"(^([0-9]{1,3})\.([0-9]{1,3})$)");
            std::smatch parts;
            if (!std::regex_match(*value, parts, pattern)) {
                return fail("--windows-version " + *value + ": expected MAJOR.MINOR, such as 6.1 (Windows 7) or 10.0");
            }
            const unsigned major = unsigned(std::stoul(parts[1].str()));
            const unsigned minor = unsigned(std::stoul(parts[2].str()));
            // Compares major first and minor only within 6: "6.0" and "5.9" are refused, "6.1" and
            // "10.0" pass.
            if (major < 6 || (major == 6 && minor < 1)) {
                return fail("--windows-version " + *value + ": the driver runs on Windows 6.1 (Windows 7) and later");
            }
            options.windowsMajor = major;
            options.windowsMinor = minor;
        } else if (name == "--approximate") {
            options.approximate = true;
        } else if (name == "--pcap") {
            if (value->empty()) {
                return fail("--pcap needs a file name");
            }
            if (*value == "-") {
                return fail("--pcap -: standard output carries the report; give the capture a "
                            "file name");
            }
            options.pcapPath = *value;
            havePcap = true;
        } else if (name == "--pcap-bus" || name == "--pcap-address") {
            const bool bus = name == "--pcap-bus";
            std::optional<uint32_t> number = ParseDword(*value);
            // Each limit fits the field the number goes into, 16 bits for the bus and 8 for the
            // address, so the casts below lose nothing. 127 is the highest address USB can give a
            // device.
            const uint32_t highest = bus ? 0xFFFF : 127;
            if (!number || *number < 1 || *number > highest) {
                return fail(name + " " + *value + ": expected a number from 1 to " +
                            std::to_string(highest));
            }
            if (bus) {
                options.pcapBus = uint16_t(*number);
            } else {
                options.pcapAddress = uint8_t(*number);
            }
            // Remembered so that the check after the loop can refuse a bus or address given
            // without --pcap, even when it equals the default.
            pcapPlace = true;
        } else if (name == "--device") {
            if (value->empty()) {
                return fail("--device needs a file name");
            }
            options.devicePath = *value;
        } else if (name == "--strings") {
            if (value->empty()) {
                return fail("--strings needs a file name");
            }
            options.stringsPath = *value;
        } else if (name == "--pick") {
            // The three forms cannot be confused: a plain number has no colon, VID:PID has exactly
            // four hex digits on each side, and BUS:DEVICE has at most three decimal digits on
            // each side. So "0012:0005" is a vendor and product ID, while "012:005" is a bus and
            // device.
            static const std::regex pattern(
                R"(^([1-9][0-9]{0,5}|[0-9a-fA-F]{4}:[0-9a-fA-F]{4}|[0-9]{1,3}:[0-9]{1,3})$)");
            if (!std::regex_match(*value, pattern)) {
                return fail("--pick " + *value +
                            ": expected a device number from 1 (in order of appearance), "
                            "VID:PID in hex, such as 0fce:d089, or BUS:DEVICE as lsusb "
                            "writes them, such as 001:005");
            }
            options.pick = *value;
        } else if (name == "--hub") {
            if (*value == "self") {
                options.hub = HubPower::Self;
            } else if (*value == "bus") {
                options.hub = HubPower::Bus;
            } else {
                return fail("--hub " + *value + ": expected self or bus");
            }
        } else if (name == "--reg") {
            // This '=' separates the registry name from its number. It is a different one from the
            // '=' that may join --reg to its value, which has been cut away by now.
            const size_t sign = value->find('=');
            if (sign == std::string::npos) {
                return fail("--reg " + *value + ": expected NAME=VALUE");
            }
            const std::string valueName = value->substr(0, sign);
            // One past the last index stands for "not found", and the test after the loop relies
            // on it.
            size_t index = RegistryValueNames.size();
            for (size_t k = 0; k < RegistryValueNames.size(); ++k) {
                // Registry value names do not distinguish case.
                if (strcasecmp(valueName.c_str(), RegistryValueNames[k]) == 0) {
                    index = k;
                }
            }
            if (index == RegistryValueNames.size()) {
                return fail("--reg " + *value + ": \"" + valueName +
                            "\" is not one of the driver's values (" + ValidNames() + ")");
            }
            std::optional<uint32_t> number = ParseDword(value->substr(sign + 1));
            if (!number) {
                return fail("--reg " + *value +
                            ": the value must be a 32-bit number, decimal or 0x hex");
            }
            // The index is the link between the name and its place in Options, so both arrays must
            // keep the same order. Values not named on the command line stay unset, which is
            // different from being 0.
            options.registry[index] = *number;
        } else if (name == "--instance-id") {
            if (value->empty() || value->find('\\') != std::string::npos ||
                value->find(' ') != std::string::npos) {
                return fail("--instance-id \"" + *value +
                            "\": an instance ID is not empty and has no spaces or backslashes");
            }
            options.instanceId = *value;
        } else if (name == "--description") {
            // Any text is accepted, even an empty one. The field is optional, so an empty
            // description remains distinct from none given; the same holds for the location.
            options.description = *value;
        } else if (name == "--location") {
            options.location = *value;
        } else if (name == "--format") {
            if (*value == "text") {
                options.format = OutputFormat::Text;
            } else if (*value == "json") {
                options.format = OutputFormat::Json;
            } else if (*value == "dot") {
                options.format = OutputFormat::Dot;
            } else {
                return fail("--format " + *value + ": expected text, json or dot");
            }
        } else if (name == "--scenario") {
            scenarioText = *value;
            haveScenario = true;
        } else if (name == "--image") {
            // Tested before the file name, so a build that cannot load images says so whatever
            // value was given.
            if (!sim::CanLoadDriverImages()) {
                return fail("--image needs the 32-bit build of compositebus-sim (cmake --preset m32): "
                            "only there can the simulated kernel run a driver image");
            }
            if (value->empty()) {
                return fail("--image needs a file name");
            }
            options.image = *value;
        } else if (name == "--verifier-stress") {
            std::string message;
            if (!sim::ParseStressModes(*value, &options.stress, &message)) {
                return fail("--verifier-stress " + *value + ": " + message);
            }
        } else if (name == "--stress-seed") {
            char* end = nullptr;
            const unsigned long long seed = std::strtoull(value->c_str(), &end, 10);
            // std::strtoull by itself would skip leading spaces and accept a sign, turning "-1"
            // into a huge number. Requiring a digit first rules both out, and *end must be the
            // terminator so that "12x" is refused.
            if (value->empty() || *end != '\0' || !std::isdigit(static_cast<unsigned char>((*value)[0]))) {
                return fail("--stress-seed " + *value + ": expected a decimal number");
            }
            options.stress.seed = seed;
            haveStressSeed = true;
        } else if (name.rfind("-", 0) == 0) {
            // Comes after the known options, so "-h" has been handled already. Single-dash
            // arguments are not split at '=', so they are quoted here in full.
            return fail("unknown option " + name);
        } else {
            return fail("unexpected argument \"" + name + "\" (a device file is given with --device)");
        }
    }
    // Help and version skip the checks between options, so "--help --pick 2" still shows the help.
    // An error found inside the loop has already won by this point.
    if (options.help || options.version) {
        return result;
    }
    // From here on the rules concern pairs of options. They can be tested only now, since either
    // half may come first on the command line.
    if (!options.stringsPath.empty() && options.devicePath.empty()) {
        return fail("--strings goes with --device (the sample has its own strings)");
    }
    if (!options.pick.empty() && options.devicePath.empty()) {
        return fail("--pick goes with --device (it chooses a device of an lsusb listing or a capture)");
    }
    // Asks whether a stress mode is in effect, not merely whether --verifier-stress was typed.
    if (haveStressSeed && !options.stress.Any()) {
        return fail("--stress-seed goes with --verifier-stress (it seeds the random stress modes)");
    }
    if (pcapPlace && !havePcap) {
        return fail("--pcap-bus and --pcap-address go with --pcap (they place the device in "
                    "the capture)");
    }
    if (haveScenario) {
        // Writes its message straight into result.error, so the failure path only has to return
        // result.
        std::optional<std::vector<ScenarioStep>> steps = ParseScenario(scenarioText, &result.error);
        if (!steps) {
            return result;
        }
        // An empty string means the sequence is accepted, which is also what a valid result.error
        // looks like. The steps go into options only after that.
        result.error = CheckScenario(*steps);
        if (!result.error.empty()) {
            return result;
        }
        options.scenario = std::move(*steps);
    }
    return result;
}

std::string VersionText()
{
    // The macro must expand to something that can be appended to a std::string, such as a string
    // literal.
    return std::string("compositebus-sim ") + COMPOSITEBUS_VERSION;
}

const char* HelpText()
{
    // A raw literal, printed exactly as it stands, indentation included. A closing parenthesis
    // directly followed by a double quote would end it early, so that pair must not appear in the
    // text. Nothing ties it to the parser: an option or default changed in ParseCommandLine or
    // Options has to be changed here by hand.
    return R"(Usage: compositebus-sim [options]

Plugs a composite USB device into the simulated Windows system and shows what
the composite bus driver makes of it. Without --device it uses a built-in
sample phone.

Device:
  --device FILE      the device's descriptors, FILE - for standard input; the format is told
                     from the content:
                       - the binary sysfs file /sys/bus/usb/devices/<bus>-<port>/descriptors
                         (device descriptor, then every configuration descriptor whole)
                       - a sysfs device folder, /sys/bus/usb/devices/<bus>-<port> or a copy of
                         one: its descriptors file, and the texts of its manufacturer, product,
                         serial, configuration and interface files as the strings
                       - the text that `lsusb -v` prints (whole output of several devices
                         too; choose one with --pick). The Device Qualifier, Binary Object
                         Store, Hub Descriptor and Device Status sections and the permission
                         messages are skipped. The texts lsusb printed become the device's
                         strings in US English (0x0409); an index printed without a text is a
                         string the device fails to return, or, when lsusb could not open the
                         device (run without root), a string whose text is unknown. A dump
                         whose configuration does not add up to its wTotalLength is refused
                         (use the sysfs file, or --approximate).
                       - a capture of the device's traffic, pcap or pcapng, from USBPcap
                         (link type 249, Wireshark on Windows) or Linux usbmon (189, 220):
                         the descriptors and strings of the GET_DESCRIPTOR answers it holds;
                         capture from the moment the device is plugged in. Several devices:
                         choose one with --pick
                       - descriptor bytes as a hex dump: xxd, hexdump -C, od -An -tx1 -v (or
                         with od's offsets), or plain hex bytes; the sysfs layout
                       - C or C++ array initializers of the descriptor bytes, as in firmware
                         sources: hexadecimal and decimal literals only (a macro or an
                         expression is refused with its line); the device, configuration and
                         string descriptor arrays are told apart by their types, the string
                         descriptors taken as strings 0 (the language list), 1, 2, ... in
                         their order; other arrays are skipped
                     Text in UTF-8 or, after a byte-order mark, UTF-16 is read. The outputs of
                     usb-devices, /sys/kernel/debug/usb/devices and lsusb -t are recognised
                     and refused with the command that gives what the driver needs.
  --strings FILE     string texts laid over those of the device file (with any format), by
                     index, either lines of
                         index: text
                       (blank lines and lines starting with # are skipped; one space after
                       the colon is dropped, the rest of the line is the text), or JSON:
                         {"1": "Manufacturer", "2": "Product"}
                       A sysfs file or hex dump without it has no language list and stalls
                       every string request.
  --pick N|VID:PID|BUS:DEVICE
                     which device of a multi-device lsusb listing or capture: the N-th (from
                     1, in order of appearance), the one with that vendor and product ID
                     (hex), or the one at that bus and device number, as lsusb writes them
                     (001:005)
  --approximate      run an lsusb dump that left bytes out anyway: each configuration's
                     wTotalLength becomes the length of the bytes rebuilt, a descriptor
                     printed short is filled up with zeros, and the children whose bytes may
                     differ from the device's are marked approximate (text and JSON); the run
                     says how many bytes were missing where

System:
  --hub self|bus     the parent hub's power source (default self)
  --reg NAME=VALUE   a value in the device's hardware key, decimal or 0x hex; NAME is
                     HighPowerCfg, LowPowerCfg, ConfigInPnpId or UsbConfiguration;
                     repeatable
  --instance-id ID   the instance ID the device's PDO reports
  --description TEXT the device description the PDO reports
  --location TEXT    the location information the PDO reports

Run:
  The device is plugged in and started on a simulated Windows system (one thread,
  virtual clock: the same input gives the same output), with a generic function
  driver on every child that selects the child's configuration at its start.
  --scenario LIST    steps after the start, comma-separated:
                       configure        every child's function driver selects its
                                        configuration again
                       traffic          a class request and one transfer on every bulk
                                        pipe of every child
                       stop, start      the device is stopped and started again
                       surprise-remove  the device is pulled out
                       remove           the device is removed
                       sleep, wake      every function driver arms wait-wake, the system
                                        goes to S3; the device signals wake (if it can)
                                        and the system returns to S0
                     A step that makes no sense where it stands (wake without sleep,
                     start without stop, anything after remove or surprise-remove) is
                     refused before the run. The report is taken after the steps; the
                     run then removes the device and unloads the driver.
  --image FILE       run the driver image in FILE (compositebus.sys as the windows
                     preset builds it) instead of the driver linked into this
                     program; the outputs name the image and are otherwise the
                     same. Only in the 32-bit build.
  --format text|json|dot   output (default text)
  --trace            every IRP and URB as it passes each device object, on standard
                     error (so that json and dot stay valid): where each scenario step
                     begins, the virtual time, each IRP by a number that it keeps along
                     its way (IRP 12), its parameters (the ID type of a QUERY_ID, the
                     power state of a SET_POWER, a URB's setup packet, transfer length
                     and first bytes of data) and its status
  --trace-format text|json
                     the trace as text lines (default) or one JSON object per line;
                     implies --trace
  --advisories       the verifier's advisories on standard error: documented WDM
                     rules that the driver breaks by its design or its Windows
                     version (a start that waits, the pool allocator, the string
                     routine, pageable power code), one line each; they are not
                     findings and do not change the exit status
  --pcap FILE        write the traffic at the device as a pcap capture (USBPcap link type
                     249, which Wireshark opens): first the enumeration a hub makes before
                     any driver loads (device descriptor at address 0, SET_ADDRESS, every
                     configuration, the language list and the strings), then every request
                     of the driver and the function drivers to the final removal, one
                     packet where each URB reaches the device and one where it completes,
                     stamped with the virtual clock
  --pcap-bus N       the bus number in the capture (default 1)
  --pcap-address N   the device's address in the capture, 1 to 127 (default 1)
  --verifier-stress MODE[,MODE]
                     run under Driver Verifier's stress modes, which change what the run
                     does and so what it reports: deadlock (a lock-order graph over every
                     spin lock and mutex; a mutex held when a dispatch routine returns),
                     pending (IRPs a driver sends below complete later, from another
                     context), fuzz (a thread switch at spin-lock releases and IRQL
                     lowerings), lowres (the driver's allocations fail at random), enhanced
                     (a verifier filter below and above every function driver, child
                     enumeration shuffled, failed query answers changed), or all
  --stress-seed N    the seed of the random stress modes (default 1): the same seed
                     gives the same run
  --help             this text
  --version          the tool's version

Windows view:
  --inf FILE         a driver package's INF (UTF-8, ANSI or UTF-16 with a byte-order
                     mark): for the composite device and each child, the model line it
                     binds to (the best-ranked of every manufacturer's Models section
                     for 32-bit x86 Windows; hardware IDs rank before compatible IDs),
                     or that none does
  --windows-version MAJOR.MINOR
                     the Windows version the INF's decorations are chosen for (default
                     6.1, Windows 7; NTx86.6.1, NTx86.10.0, ...)

Exit status: 0 success, 1 the driver failed to start (at the start or in a
start step), 2 bad input or options, 3 a verifier finding or pool outstanding
after the driver was unloaded (3 wins over 1).
)";
}

}  // namespace cbsim

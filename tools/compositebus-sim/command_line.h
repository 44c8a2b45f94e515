// The options of compositebus-sim, parsed and checked before anything runs.
#pragma once

#include "simkernel/sim.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cbsim {

enum class HubPower { Self, Bus };
enum class OutputFormat { Text, Json, Dot };
enum class TraceFormat { Text, Json };
enum class ScenarioStep { Configure, Traffic, Stop, Start, SurpriseRemove, Remove, Sleep, Wake };

// The four values of the composite device's hardware key, in this order.
inline constexpr std::array<const char*, 4> RegistryValueNames = {
    "HighPowerCfg", "LowPowerCfg", "ConfigInPnpId", "UsbConfiguration"};

struct Options {
    std::string devicePath;   // empty: the built-in sample
    std::string stringsPath;  // --strings, sysfs layout only
    std::string pick;         // --pick N, VID:PID or BUS:DEVICE
    bool approximate = false; // --approximate: an lsusb dump that left bytes out runs anyway
    std::string pcapPath;     // --pcap: the traffic is written there
    uint16_t pcapBus = 1;
    uint8_t pcapAddress = 1;
    HubPower hub = HubPower::Self;
    // By the index in RegistryValueNames; unset values are absent from the key.
    std::array<std::optional<uint32_t>, 4> registry;
    std::optional<std::string> instanceId;
    std::optional<std::string> description;
    std::optional<std::string> location;
    OutputFormat format = OutputFormat::Text;
    bool trace = false;
    TraceFormat traceFormat = TraceFormat::Text;
    bool advisories = false;  // --advisories: the verifier's advisories on standard error
    std::vector<ScenarioStep> scenario;
    bool help = false;
    bool version = false;  // --version
    std::string infPath;   // --inf: the model line each child binds to
    // --windows-version: the Windows the INF's decorations are chosen for.
    unsigned windowsMajor = 6, windowsMinor = 1;
    // The driver image to run instead of the linked driver; empty: the
    // linked one (see driver_under_test.h).
    std::string image;
    // --verifier-stress and --stress-seed: Driver Verifier's stress modes on
    // the simulated machine (none by default).
    sim::Stress stress;
};

struct CommandLine {
    Options options;
    std::string error;  // empty when the command line is valid
};

CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// "configure,traffic,stop" into steps; the message names the offending step.
std::optional<std::vector<ScenarioStep>> ParseScenario(const std::string& list, std::string* error);

// Refuses a sequence with a step that makes no sense where it stands: what
// needs a started device after stop, start without stop, wake without sleep,
// anything after remove or surprise-remove. Returns the message, or empty.
std::string CheckScenario(const std::vector<ScenarioStep>& steps);

const char* StepName(ScenarioStep step);
const char* HelpText();
// "compositebus-sim 1.0.0"
std::string VersionText();

}  // namespace cbsim

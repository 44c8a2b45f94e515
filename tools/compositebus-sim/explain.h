// Why the driver made the children it made: the rules by which it divides a
// configuration into functions, applied here to the bytes it received, and
// held against what it did (its children and their configuration
// descriptors, the strings it asked for, its error-log entries). Where the
// two part, the explanation says so instead of guessing.
#pragma once

#include "device_import.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cbsim {

struct RunReport;

// How a function was formed.
enum class FunctionRule {
    Association,         // an interface association descriptor
    CommunicationsPair,  // class 02 subclass 02, 0b or 88 with the interface after it
    AudioRun,            // an audio interface and the audio interfaces after it
    SingleInterface,     // any other interface on its own
};
const char* FunctionRuleKey(FunctionRule rule);

// Why an interface got no child.
enum class NoChildReason {
    WithheldVendorInterface,   // the first interface of class ff/01/00
    RepeatedInterfaceNumber,   // described again at alternate setting 0: the repeat is ignored
    AssociationWithoutFirst,   // taken by an association whose first interface had no span
    LeftAfterDiscoveryEnded,   // still undivided when such an association ended discovery
    StartFailed,               // the start failed, and with it every child
    ChildNotCreated,           // the driver could not create the child's device object
    NotInSelectedConfiguration // the configuration was never selected or read
};
const char* NoChildReasonKey(NoChildReason reason);

struct ClassTriple {
    uint8_t cls = 0, sub = 0, protocol = 0;
};

struct AssociationInfo {
    size_t offset = 0;  // in the configuration
    uint8_t firstInterface = 0;
    uint8_t interfaceCount = 0;
    ClassTriple function;
    uint8_t stringIndex = 0;
};

// One function as the rules form it.
struct ModelFunction {
    FunctionRule rule = FunctionRule::SingleInterface;
    std::optional<AssociationInfo> association;
    std::vector<uint8_t> interfaces;  // the interfaces whose spans it took, in order
    size_t firstOffset = 0;           // of its first interface descriptor
    uint8_t firstInterface = 0;
    ClassTriple first;
    uint8_t interfaceString = 0;  // iInterface of the first interface
    // An audio run or a pair that ran out of interfaces counts what it asked for.
    uint8_t declaredCount = 0;
    Bytes configuration;  // the child's configuration descriptor
};

struct ModelNoChild {
    uint8_t number = 0;
    size_t offset = 0;  // of the interface descriptor; 0 when unknown
    ClassTriple triple;
    NoChildReason reason = NoChildReason::LeftAfterDiscoveryEnded;
    std::optional<size_t> associationOffset;  // the association concerned
};

// Why a child stands where it stands among its siblings.
struct OrderReason {
    size_t position = 0;  // from 1
    // "vendorProtocolSerial" (position odd: the first left with a 02/02/ff
    // interface), "atCommandSerial" (even: 02/02/01), "creationOrder".
    std::string key;
    std::string text;
};

// The division of one configuration by the rules.
struct Division {
    std::vector<ModelFunction> functions;  // in the order they were formed (creation order)
    std::vector<size_t> order;             // indexes into functions, in the bus's order
    std::vector<OrderReason> orderReasons;  // per position
    std::vector<ModelNoChild> withoutChild;
    std::vector<uint8_t> repeatedNumbers;  // logged once each
    // The association that ended discovery, why it yields no first
    // interface, and the interfaces it left.
    std::optional<AssociationInfo> endingAssociation;
    std::string endingCause;
    std::vector<uint8_t> leftAtEnd;
    // The interfaces found at alternate setting 0, in descriptor order.
    std::vector<std::pair<uint8_t, size_t>> interfacesAtZero;
};

// The driver's rules on the configuration bytes the driver holds.
Division DivideConfiguration(const Bytes& configuration);

// What the driver did at the start, as the simulated kernel saw it.
struct StringAnswer {
    uint8_t index = 0;
    bool succeeded = false;
    std::string text;  // the text from byte 2 to its first zero, UTF-8
};
struct LoggedEntry {
    uint32_t errorCode = 0;
    uint32_t uniqueValue = 0;
    int32_t finalStatus = 0;
    std::string text;
    std::vector<uint32_t> dump;
};

// The explanation of one child.
struct ChildExplanation {
    std::string deviceId;
    size_t position = 0;  // from 1, in the bus's order
    bool predicted = false;  // the rules form a function with this first interface
    ModelFunction function;
    OrderReason order;
    // "interfaceString", "deviceDescriptionProperty", "locationProperty", "none"
    std::string descriptionSource, locationSource;
    std::string textNote;  // why the string was not used, when it was not
    uint8_t stringIndex = 0;
    std::string approximate;  // the child's bytes may differ from the device's: why
};

struct ConfigurationChoice {
    bool read = false;  // the driver fetched a configuration
    bool hubSelfPowered = true;
    std::string valueName;  // "HighPowerCfg" or "LowPowerCfg"
    uint32_t value = 0;
    unsigned lowByte = 0;
    unsigned numConfigurations = 0;
    bool clamped = false;
    unsigned expectedIndex = 0;
    std::optional<unsigned> index;  // as the driver fetched it
    std::optional<unsigned> configurationValue;  // bConfigurationValue of that index
    std::optional<unsigned> selectedValue;       // what the driver selected
    bool configInPnpId = false;
    uint32_t usbConfiguration = 0;
};

struct Explanation {
    bool startSucceeded = false;
    ConfigurationChoice choice;
    std::vector<ChildExplanation> children;  // the children of the start, in the bus's order
    std::vector<ModelNoChild> withoutChild;
    std::string endingCause;  // as Division's
    std::string orderRule;
    std::vector<LoggedEntry> errorLog;
    // Where the driver and the rules part: each a sentence. Empty when the
    // explanation holds for everything the driver did.
    std::vector<std::string> disagreements;
};

// The explanation of the run's start. Needs report.start (filled by the run).
Explanation Explain(const RunReport& report);

// "interface 2 (class 02/02/01)"; "interfaces 0-2, 4".
std::string InterfaceRanges(const std::vector<uint8_t>& numbers);
std::string TripleText(const ClassTriple& triple);

}  // namespace cbsim

/*
 * Works out which children a configuration descriptor should give, then holds that model against
 * what a simulated run recorded. DivideConfiguration walks the raw bytes, cuts them into one span
 * per interface and consumes the spans to form functions, associations before the remaining
 * interfaces. Explain predicts the configuration index from the registry and the hub, divides the
 * bytes the driver read, and pairs each recorded child with a function by first interface number.
 * Differences in descriptors, texts, order and log entries are collected as disagreements and do
 * not stop the comparison. No state outlives a call.
 */
#include "explain.h"

#include "run.h"


#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace cbsim {
namespace {

constexpr uint8_t InterfaceType = 4;
constexpr uint8_t AssociationType = 11;
constexpr size_t AssociationLength = 8;
constexpr size_t InterfaceLength = 9;
// The error-log entries of discovery, by UniqueErrorValue.
constexpr uint32_t RepeatedInterfaceEntry = 1;
constexpr uint32_t AssociationEntry = 2;
// The texts the driver reads from the PDO's properties fit 256 bytes with
// their terminator.
constexpr size_t PropertyCharacters = 127;

std::string Hex2(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

// The walk over descriptors the driver makes: a descriptor counts when its
// head and one more byte are inside, its bLength is at least 2 and it ends
// inside; the first that does not ends the walk.
class Walk {
public:
    // Keeps a reference, not a copy: the bytes must outlive the walk.
    explicit Walk(const Bytes& bytes) : bytes(bytes) {}

    // Zero means that no descriptor counts at `at`. Three bytes must remain, so a 2-byte
    // descriptor at the very end is refused although it fits, while the same two bytes with more
    // data behind them count.
    size_t WholeLength(size_t at) const
    {
        if (at >= bytes.size() || bytes.size() - at < 3) {
            return 0;
        }
        const size_t length = bytes[at];
        return length >= 2 && length <= bytes.size() - at ? length : 0;
    }
    // Checks the following descriptor as well as the current one, so an offset returned here can
    // be read at once. Lengths are at least 2, so the offset grows with each step and loops over
    // Next end.
    std::optional<size_t> Next(size_t at) const
    {
        const size_t length = WholeLength(at);
        if (length == 0 || WholeLength(at + length) == 0) {
            return std::nullopt;
        }
        return at + length;
    }
    // The minimum lengths let callers index fixed fields without further checks: an accepted
    // interface descriptor has its string index at byte 8, an accepted association its last field
    // at byte 7. A descriptor that is too short is passed over, but it does not end the walk.
    bool Readable(size_t at, uint8_t type) const
    {
        const size_t length = WholeLength(at);
        if (length == 0 || bytes[at + 1] != type) {
            return false;
        }
        const size_t minimum = type == InterfaceType ? InterfaceLength : type == AssociationType ? AssociationLength
                                                                                               : (type == 2 ? 9 : 2);
        return length >= minimum;
    }
    // The next readable descriptor of `type` after the one at `at` (never `at` itself).
    std::optional<size_t> FindNext(size_t at, uint8_t type) const
    {
        for (std::optional<size_t> d = Next(at); d; d = Next(*d)) {
            if (Readable(*d, type)) {
                return d;
            }
        }
        return std::nullopt;
    }
    // The first readable interface descriptor at `at` or after it, with
    // alternate setting 0 when `alternateZero`.
    std::optional<size_t> FindInterface(size_t at, bool alternateZero) const
    {
        // The loop tests its starting offset before Next has vetted it, so an offset past the end
        // or at a broken descriptor has to be turned away here.
        if (WholeLength(at) == 0) {
            return std::nullopt;
        }
        for (std::optional<size_t> d = at; d; d = Next(*d)) {
            if (Readable(*d, InterfaceType) && (!alternateZero || bytes[*d + 3] == 0)) {
                return d;
            }
        }
        return std::nullopt;
    }

private:
    const Bytes& bytes;
};

// The stretch of the configuration that goes to a child along with one interface: its descriptor
// at alternate setting 0 and what follows it, including other alternate settings and endpoints.
struct Span {
    size_t offset;
    size_t length;
    uint8_t number;
};

// Reads up to `offset` + 7 unchecked; the offset must be that of an interface descriptor the walk
// found readable.
ClassTriple TripleAt(const Bytes& bytes, size_t offset)
{
    return {bytes[offset + 5], bytes[offset + 6], bytes[offset + 7]};
}

// The protocol plays no part here, unlike in HoldsSerial, which looks at subclass 02 alone and
// compares the protocol.
bool IsPairedCommunications(const ClassTriple& t)
{
    return t.cls == 0x02 && (t.sub == 0x02 || t.sub == 0x0B || t.sub == 0x88);
}

// Whether the configuration holds an interface of 02/02/`protocol` (any
// number, any alternate setting).
bool HoldsSerial(const Bytes& configuration, uint8_t protocol)
{
    const Walk walk(configuration);
    std::optional<size_t> d = walk.FindInterface(0, false);
    while (d) {
        const ClassTriple t = TripleAt(configuration, *d);
        if (t.cls == 0x02 && t.sub == 0x02 && t.protocol == protocol) {
            return true;
        }
        // FindInterface also considers the descriptor it starts at, so the walk must step past the
        // current one first or it would find the same interface forever.
        const std::optional<size_t> next = walk.Next(*d);
        if (!next) {
            break;
        }
        d = walk.FindInterface(*next, false);
    }
    return false;
}

std::string Quote(const std::string& text)
{
    return "\"" + text + "\"";
}

// The bus's order of the functions `left` (indexes into `functions`, in
// creation order): at odd positions the first left with an interface of
// class 02/02/ff, at even ones with 02/02/01; else the first left.
std::vector<std::pair<size_t, OrderReason>> OrderFunctions(const std::vector<ModelFunction>& functions,
                                                           std::vector<size_t> left)
{
    // With A holding 02/02/01, B no serial interface, C 02/02/ff and D 02/02/01, created in that
    // order, position 1 wants ff and takes C, position 2 wants 01 and takes A, position 3 finds no
    // ff and takes B as the first left, and position 4 takes D. The result is C, A, B, D.
    std::vector<std::pair<size_t, OrderReason>> order;
    for (size_t position = 0; !left.empty(); ++position) {
        // `position` counts from 0 while the reasons count from 1, so an even value here is an odd
        // position in the texts.
        const uint8_t wanted = position % 2 == 0 ? 0xFF : 0x01;
        auto chosen = std::find_if(left.begin(), left.end(),
                                   [&](size_t index) { return HoldsSerial(functions[index].configuration, wanted); });
        OrderReason reason;
        reason.position = position + 1;
        if (chosen != left.end()) {
            reason.key = wanted == 0xFF ? "vendorProtocolSerial" : "atCommandSerial";
            reason.text = "position " + std::to_string(position + 1) + ": the first child left with an "
                          "interface of class 02/02/" + Hex2(wanted) +
                          (wanted == 0xFF ? " (vendor protocol)" : " (AT commands)");
        } else {
            chosen = left.begin();
            reason.key = "creationOrder";
            reason.text = "position " + std::to_string(position + 1) +
                          ": creation order (no child left has an interface of class 02/02/" + Hex2(wanted) + ")";
        }
        // The index is copied out before the erase, which invalidates `chosen`.
        order.push_back({*chosen, reason});
        left.erase(chosen);
    }
    return order;
}

}  // namespace

const char* FunctionRuleKey(FunctionRule rule)
{
    switch (rule) {
    case FunctionRule::Association: return "association";
    case FunctionRule::CommunicationsPair: return "communicationsPair";
    case FunctionRule::AudioRun: return "audioRun";
    case FunctionRule::SingleInterface: return "singleInterface";
    }
    return "?";
}

const char* NoChildReasonKey(NoChildReason reason)
{
    switch (reason) {
    case NoChildReason::WithheldVendorInterface: return "withheldVendorInterface";
    case NoChildReason::RepeatedInterfaceNumber: return "repeatedInterfaceNumber";
    case NoChildReason::AssociationWithoutFirst: return "associationWithoutFirstInterface";
    case NoChildReason::LeftAfterDiscoveryEnded: return "leftAfterDiscoveryEnded";
    case NoChildReason::StartFailed: return "startFailed";
    case NoChildReason::ChildNotCreated: return "childNotCreated";
    // Explain gives this reason when the start succeeded although no configuration was read, which
    // is why the key speaks of reading and not of selection.
    case NoChildReason::NotInSelectedConfiguration: return "configurationNotRead";
    }
    return "?";
}

std::string TripleText(const ClassTriple& t)
{
    return Hex2(t.cls) + "/" + Hex2(t.sub) + "/" + Hex2(t.protocol);
}

// Sorts a copy and drops duplicates, then joins consecutive numbers. {5, 0, 1, 2, 7, 8, 5} becomes
// "0-2, 5, 7, 8", and an empty list becomes "none".
std::string InterfaceRanges(const std::vector<uint8_t>& numbers)
{
    std::vector<unsigned> sorted(numbers.begin(), numbers.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::string text;
    for (size_t i = 0; i < sorted.size(); ++i) {
        size_t j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) {
            ++j;
        }
        text += (text.empty() ? "" : ", ") + std::to_string(sorted[i]);
        // Only runs of three or more are written with a dash; for a run of two the loop goes on
        // and writes the second number by itself.
        if (j > i + 1) {
            text += "-" + std::to_string(sorted[j]);
            i = j;
        }
    }
    return text.empty() ? "none" : text;
}

// The model of discovery. The order of its steps matters: spans are measured while every interface
// is still listed, repeats go next, then the withheld interface, and only what remains can be
// taken by functions. A configuration shorter than its 9-byte header gives an empty division.
Division DivideConfiguration(const Bytes& configuration)
{
    Division division;
    if (configuration.size() < 9) {
        return division;
    }
    const Walk walk(configuration);

    std::vector<AssociationInfo> associations;
    // The search starts at the configuration header, which FindNext skips, and gathers the
    // associations in descriptor order. That order later decides which association gets first
    // claim on an interface.
    for (std::optional<size_t> d = walk.FindNext(0, AssociationType); d; d = walk.FindNext(*d, AssociationType)) {
        const uint8_t* a = &configuration[*d];
        associations.push_back({*d, a[2], a[3], {a[4], a[5], a[6]}, a[7]});
    }

    std::vector<Span> spans;
    // The header is skipped by the length it states, which need not be 9. A stated length of 0
    // finds no interface, because FindInterface refuses an offset without a whole descriptor.
    const size_t headerLength = configuration[0];
    if (headerLength < configuration.size()) {
        for (std::optional<size_t> d = walk.FindInterface(headerLength, true); d;
             d = walk.FindInterface(*d + configuration[*d], true)) {
            spans.push_back({*d, 0, configuration[*d + 2]});
            // Filled before anything is dropped, so this list also holds repeated and withheld
            // interfaces. Later steps rely on that to tell an interface already used from one that
            // does not exist.
            division.interfacesAtZero.push_back({configuration[*d + 2], *d});
        }
    }
    for (size_t i = 0; i < spans.size(); ++i) {
        // A span runs up to the next interface at alternate setting 0, or to the end of the
        // configuration for the last one. With interfaces at offsets 9 and 40, the first span is
        // 31 bytes.
        const size_t stop = i + 1 < spans.size() ? spans[i + 1].offset : configuration.size();
        spans[i].length = stop - spans[i].offset;
        const std::optional<size_t> next = walk.FindNext(spans[i].offset, AssociationType);
        // An association lying between two interfaces introduces the later one, so its 8 bytes
        // come off the tail of the earlier span: with the association at 32 and the next interface
        // at 40, a span from 9 shrinks from 31 bytes to 23. The deduction is made once per span.
        if (next && *next < stop && spans[i].length >= AssociationLength) {
            spans[i].length -= AssociationLength;
        }
    }

    // A number seen again at alternate setting 0 is ignored, and logged once.
    std::set<uint8_t> seen;
    // The lengths are already fixed at this point, so the bytes of a dropped repeat are not
    // absorbed by the span before it.
    std::vector<Span> kept;
    for (const Span& span : spans) {
        if (seen.insert(span.number).second) {
            kept.push_back(span);
            continue;
        }
        if (std::find(division.repeatedNumbers.begin(), division.repeatedNumbers.end(), span.number) ==
            division.repeatedNumbers.end()) {
            division.repeatedNumbers.push_back(span.number);
        }
        // Each repeat gets an entry of its own here, whereas `repeatedNumbers` holds the number
        // once, however often it recurs.
        division.withoutChild.push_back(
            {span.number, span.offset, TripleAt(configuration, span.offset), NoChildReason::RepeatedInterfaceNumber, {}});
    }
    spans = std::move(kept);

    // Only the first interface of class ff/01/00 is withheld; a later one stays in the list and
    // can become part of a function. The break also keeps the loop from using the iterator that
    // the erase invalidated.
    for (auto it = spans.begin(); it != spans.end(); ++it) {
        const ClassTriple t = TripleAt(configuration, it->offset);
        if (t.cls == 0xFF && t.sub == 0x01 && t.protocol == 0x00) {
            division.withoutChild.push_back({it->number, it->offset, t, NoChildReason::WithheldVendorInterface, {}});
            spans.erase(it);
            break;
        }
    }

    // Taking removes the span, so no interface can end up in two functions. An empty result means
    // the number was taken earlier, was withheld, or is not in the configuration.
    auto take = [&](uint8_t number) -> std::optional<Span> {
        for (auto it = spans.begin(); it != spans.end(); ++it) {
            if (it->number == number) {
                Span span = *it;
                spans.erase(it);
                return span;
            }
        }
        return std::nullopt;
    };
    auto build = [&](ModelFunction& function, const std::vector<Span>& taken) {
        // The child's configuration starts from the parent's first 9 bytes, so fields such as
        // bConfigurationValue and the attributes carry over. A longer parent header is cut down,
        // hence the length set to 9.
        Bytes child(configuration.begin(), configuration.begin() + 9);
        child[0] = 9;
        for (const Span& span : taken) {
            child.insert(child.end(), configuration.begin() + span.offset,
                         configuration.begin() + span.offset + span.length);
            function.interfaces.push_back(span.number);
        }
        // The total length is stored low byte first: a child of 300 bytes (0x012C) gets 2C, then
        // 01. The interface count is that of the spans really taken, not the number an association
        // declares.
        child[2] = uint8_t(child.size());
        child[3] = uint8_t(child.size() >> 8);
        child[4] = uint8_t(taken.size());
        function.configuration = std::move(child);
    };

    size_t nextAssociation = 0;
    // Each pass forms one function. Associations are used up first, and then whatever they left is
    // grouped from the front. The loop ends when no span is left or when an association cannot get
    // its first interface.
    for (;;) {
        ModelFunction function;
        std::vector<Span> taken;
        if (nextAssociation < associations.size()) {
            const AssociationInfo association = associations[nextAssociation++];
            function.rule = FunctionRule::Association;
            function.association = association;
            function.declaredCount = association.interfaceCount;
            bool haveFirst = false;
            for (unsigned i = 0; i < association.interfaceCount; ++i) {
                // The number is reduced to 8 bits, so first interface 255 with a count of 2 asks
                // for 255 and then 0. A missing number after the first is skipped, which leaves
                // the function with fewer interfaces than `declaredCount`.
                std::optional<Span> span = take(uint8_t(association.firstInterface + i));
                if (!span) {
                    continue;
                }
                if (i == 0) {
                    haveFirst = true;
                    function.firstOffset = span->offset;
                }
                taken.push_back(*span);
            }
            if (!haveFirst) {
                // Discovery ends: what the association took and what is left
                // get no child.
                division.endingAssociation = association;
                const std::string first = "begins with interface " + std::to_string(association.firstInterface);
                // The withheld interface must be tested before `interfacesAtZero`, because that
                // list contains it too and the cause would otherwise be given as an earlier
                // function.
                if (association.interfaceCount == 0) {
                    division.endingCause = "names no interface (bInterfaceCount 0)";
                } else if (std::any_of(division.withoutChild.begin(), division.withoutChild.end(), [&](const ModelNoChild& e) {
                               return e.number == association.firstInterface &&
                                      e.reason == NoChildReason::WithheldVendorInterface;
                           })) {
                    division.endingCause = first + ", the withheld vendor interface";
                } else if (std::any_of(division.interfacesAtZero.begin(), division.interfacesAtZero.end(),
                                       [&](const auto& entry) { return entry.first == association.firstInterface; })) {
                    division.endingCause = first + ", which an earlier function took";
                } else {
                    division.endingCause = first + ", which the configuration does not have";
                }
                // These spans have already left `spans`, so they are reported separately from the
                // ones nobody took. `leftAtEnd` collects both groups in the order met, and Explain
                // sorts it before comparing.
                for (const Span& span : taken) {
                    division.withoutChild.push_back({span.number, span.offset, TripleAt(configuration, span.offset),
                                                     NoChildReason::AssociationWithoutFirst, association.offset});
                    division.leftAtEnd.push_back(span.number);
                }
                for (const Span& span : spans) {
                    division.withoutChild.push_back({span.number, span.offset, TripleAt(configuration, span.offset),
                                                     NoChildReason::LeftAfterDiscoveryEnded, association.offset});
                    division.leftAtEnd.push_back(span.number);
                }
                // Associations still waiting are abandoned as well, and the unfinished function is
                // not added.
                break;
            }
        } else {
            if (spans.empty()) {
                break;
            }
            // Being first among the remaining spans is what counts, not adjacency in the
            // configuration: interfaces that associations took no longer stand between two others.
            const Span head = spans.front();
            spans.erase(spans.begin());
            const ClassTriple t = TripleAt(configuration, head.offset);
            size_t count = 1;
            function.rule = FunctionRule::SingleInterface;
            // With remaining interfaces 0, 1 and 2 of class 01 and 3 of class 03, the count
            // reaches 3 and stops, giving one function of three. A lone audio interface keeps the
            // SingleInterface rule.
            if (t.cls == 0x01) {
                for (const Span& following : spans) {
                    if (configuration[following.offset + 5] != 0x01) {
                        break;
                    }
                    ++count;
                }
                if (count > 1) {
                    function.rule = FunctionRule::AudioRun;
                }
            } else if (IsPairedCommunications(t)) {
                // The partner is simply the next remaining interface, whatever its class. If there
                // is none, the function holds one interface while `declaredCount` still says 2.
                count = 2;
                function.rule = FunctionRule::CommunicationsPair;
            }
            function.declaredCount = uint8_t(count);
            function.firstOffset = head.offset;
            taken.push_back(head);
            for (size_t i = 1; i < count && !spans.empty(); ++i) {
                taken.push_back(spans.front());
                spans.erase(spans.begin());
            }
        }
        // Both branches have set `firstOffset` by now, and it points at the alternate setting 0
        // descriptor, so class and string index come from there even when other settings differ.
        function.firstInterface = configuration[function.firstOffset + 2];
        function.first = TripleAt(configuration, function.firstOffset);
        function.interfaceString = configuration[function.firstOffset + 8];
        build(function, taken);
        division.functions.push_back(std::move(function));
    }

    // This order assumes that every function becomes a child. Explain computes the order again for
    // the functions that really did.
    std::vector<size_t> all;
    for (size_t i = 0; i < division.functions.size(); ++i) {
        all.push_back(i);
    }
    for (const auto& [index, reason] : OrderFunctions(division.functions, all)) {
        division.order.push_back(index);
        division.orderReasons.push_back(reason);
    }
    return division;
}

namespace {

// The interfaces the child's configuration descriptor holds, in order.
std::vector<uint8_t> InterfacesOf(const ChildSnapshot& child)
{
    return child.interfaceNumbers;
}

// Takes the two hex digits after the last "&MI_" in the device ID, so "&MI_0A" gives 10; they must
// be hex, as std::stoul throws otherwise. An ID without that part falls back to the first
// interface listed, or 0 if there is none.
uint8_t FirstInterfaceOf(const ChildSnapshot& child)
{
    const size_t mi = child.deviceId.rfind("&MI_");
    if (mi != std::string::npos && mi + 6 <= child.deviceId.size()) {
        return uint8_t(std::stoul(child.deviceId.substr(mi + 4, 2), nullptr, 16));
    }
    return child.interfaceNumbers.empty() ? 0 : child.interfaceNumbers.front();
}

// Word 0 is skipped, since it carries the association's offset. Words 1 to 8 form a bitmap of 256
// interface numbers: bit 3 of word 2 is (2 - 1) * 32 + 3 = 35. The numbers come out ascending,
// ready to compare with a sorted list.
std::vector<uint8_t> SetFromDump(const std::vector<uint32_t>& dump)
{
    std::vector<uint8_t> numbers;
    for (size_t word = 1; word < dump.size() && word <= 8; ++word) {
        for (unsigned bit = 0; bit < 32; ++bit) {
            if (dump[word] & (1u << bit)) {
                numbers.push_back(uint8_t((word - 1) * 32 + bit));
            }
        }
    }
    return numbers;
}

// Empty when no number below 256 can be read; Explain then counts the entry among those it cannot
// account for.
std::optional<unsigned> RepeatedNumberOf(const std::string& text)
{
    // "Interface N described twice; repeat ignored."
    unsigned number = 0;
    if (std::sscanf(text.c_str(), "Interface %u described twice", &number) == 1 && number < 256) {
        return number;
    }
    return std::nullopt;
}

}  // namespace

// Compares prediction and record step by step, adding a line to `disagreements` for a mismatch and
// carrying on. Without a configuration read by the driver there is nothing to compare children
// with, and it returns early.
Explanation Explain(const RunReport& report)
{
    Explanation explanation;
    const StartRecord& start = report.start;
    explanation.startSucceeded = report.driverLoaded && NT_SUCCESS(report.startStatus);
    explanation.errorLog = start.errorLog;
    explanation.orderRule =
        "children with a CDC ACM interface (class 02/02) alternate: first the one whose protocol is ff (vendor), "
        "then 01 (AT commands), and so on while both kinds are left; every other child follows in the order its "
        "function was formed (associations first, in descriptor order, then the other interfaces in descriptor "
        "order)";

    // The configuration choice.
    ConfigurationChoice& choice = explanation.choice;
    choice.hubSelfPowered = report.hub == HubPower::Self;
    // `registry` is used by position: entry 0 applies to a self-powered hub and entry 1 otherwise,
    // while entries 2 and 3 are read further down. An absent value counts as 0.
    const size_t valueIndex = choice.hubSelfPowered ? 0 : 1;
    choice.valueName = RegistryValueNames[valueIndex];
    choice.value = report.registry[valueIndex].value_or(0);
    choice.lowByte = choice.value & 0xFF;
    choice.numConfigurations = report.numConfigurations;
    // With no configurations this wraps to 0xFFFFFFFF, so the low byte is below it and remains the
    // expected index. The bounds checks before each descriptor lookup then keep that index from
    // being used.
    const uint32_t last = uint32_t(report.numConfigurations) - 1;
    // With three configurations `last` is 2. A registry value of 0x105 has low byte 5, which is
    // clamped to index 2; a low byte of 2 gives the same index without being marked as clamped.
    choice.expectedIndex = choice.lowByte;
    if (!(choice.lowByte < last)) {
        if (report.numConfigurations != 0 && choice.lowByte != last) {
            choice.clamped = true;
        }
        if (report.numConfigurations != 0) {
            choice.expectedIndex = last;
        }
    }
    choice.index = report.configurationIndex;
    choice.read = start.configuration.has_value();
    if (choice.index && *choice.index < report.descriptors.ConfigurationCount()) {
        const Bytes& configuration = report.descriptors.Configuration(*choice.index);
        // bConfigurationValue is byte 5, so at least six bytes are needed; otherwise the value
        // stays unset and the comparison with the selected one is skipped.
        if (configuration.size() >= 6) {
            choice.configurationValue = configuration[5];
        }
    }
    choice.selectedValue = start.selectedValue;
    choice.configInPnpId = report.registry[2].value_or(0) != 0;
    choice.usbConfiguration = report.registry[3].value_or(0);
    if (choice.index && *choice.index != choice.expectedIndex) {
        explanation.disagreements.push_back("the driver read configuration index " + std::to_string(*choice.index) +
                                            ", the registry and the hub give " + std::to_string(choice.expectedIndex));
    }
    if (choice.selectedValue && choice.configurationValue && *choice.selectedValue != *choice.configurationValue) {
        explanation.disagreements.push_back("the driver selected bConfigurationValue " +
                                            std::to_string(*choice.selectedValue) + ", index " +
                                            std::to_string(*choice.index) + " has " +
                                            std::to_string(*choice.configurationValue));
    }

    if (!start.configuration) {
        // Nothing was divided: every interface of the configuration the
        // registry points at goes without a child.
        if (choice.expectedIndex < report.descriptors.ConfigurationCount()) {
            // Only the list of interfaces is used from this division, so an interface the rules
            // would have given to a function is reported like the rest.
            const Division division = DivideConfiguration(report.descriptors.Configuration(choice.expectedIndex));
            for (const auto& [number, offset] : division.interfacesAtZero) {
                explanation.withoutChild.push_back(
                    {number, offset, TripleAt(report.descriptors.Configuration(choice.expectedIndex), offset),
                     explanation.startSucceeded ? NoChildReason::NotInSelectedConfiguration : NoChildReason::StartFailed,
                     {}});
            }
        }
        if (!start.children.empty()) {
            explanation.disagreements.push_back("the driver made children without reading a configuration");
        }
        return explanation;
    }

    // Divides the bytes recorded from the driver's own read, not the report's descriptors, so the
    // model and the driver work on the same input.
    const Division division = DivideConfiguration(*start.configuration);
    // The first interface number identifies a function: repeats are gone before functions form and
    // a taken span is removed, so no two functions share one.
    std::map<uint8_t, size_t> functionByFirst;
    for (size_t i = 0; i < division.functions.size(); ++i) {
        functionByFirst.emplace(division.functions[i].firstInterface, i);
    }
    std::map<uint8_t, StringAnswer> strings;
    // If a string was asked for more than once, its last answer counts.
    for (const StringAnswer& answer : start.strings) {
        strings[answer.index] = answer;
    }
    // The length is counted in UTF-16 units, so a character outside the basic plane uses two of
    // the 127.
    const bool descriptionReadable = Utf16FromUtf8(report.description).size() <= PropertyCharacters;
    const bool locationReadable = Utf16FromUtf8(report.location).size() <= PropertyCharacters;

    // The children the driver made, each held against the function the rules form.
    std::set<size_t> matched;
    std::vector<size_t> madeOrder;
    for (size_t i = 0; i < start.children.size(); ++i) {
        const ChildSnapshot& child = start.children[i];
        ChildExplanation entry;
        entry.deviceId = child.deviceId;
        entry.position = i + 1;
        entry.approximate = child.approximate;
        const uint8_t first = FirstInterfaceOf(child);
        auto found = functionByFirst.find(first);
        if (found == functionByFirst.end()) {
            explanation.disagreements.push_back(child.deviceId + ": the rules form no function that begins with interface " +
                                                std::to_string(first));
            // The entry is kept even without a matching function, so `explanation.children` stays
            // index for index with the recorded children.
            explanation.children.push_back(std::move(entry));
            continue;
        }
        entry.predicted = true;
        entry.function = division.functions[found->second];
        // `matched` answers which functions got a child, `madeOrder` keeps the order in which they
        // appeared. Should two children match the same function, `madeOrder` becomes longer than
        // the expected order and the order check reports it.
        matched.insert(found->second);
        madeOrder.push_back(found->second);
        if (child.configDescriptor != entry.function.configuration) {
            explanation.disagreements.push_back(child.deviceId + ": its configuration descriptor (" +
                                                std::to_string(child.configDescriptor.size()) +
                                                " bytes) is not the one the rules build (" +
                                                std::to_string(entry.function.configuration.size()) + " bytes)");
        }
        // The lists are compared only when the descriptors agree, so one differing descriptor does
        // not give two messages.
        if (InterfacesOf(child) != entry.function.interfaces &&
            child.configDescriptor == entry.function.configuration) {
            explanation.disagreements.push_back(child.deviceId + ": its interfaces differ from the rules'");
        }

        // Texts: the first interface's string when it was read and is not
        // empty, else the PDO's properties.
        entry.stringIndex = entry.function.interfaceString;
        std::string expectedDescription, expectedLocation;
        bool fromString = false;
        if (entry.stringIndex != 0) {
            auto answer = strings.find(entry.stringIndex);
            if (answer == strings.end()) {
                entry.textNote = "string " + std::to_string(entry.stringIndex) + " was not asked for";
            } else if (!answer->second.succeeded) {
                entry.textNote = "the device failed string " + std::to_string(entry.stringIndex);
                if (std::find(report.unknownStrings.begin(), report.unknownStrings.end(), entry.stringIndex) !=
                    report.unknownStrings.end()) {
                    entry.textNote += " (its text is unknown (" + report.unknownReason +
                                      "), and the simulated device stalls it)";
                }
            } else if (answer->second.text.empty()) {
                entry.textNote = "string " + std::to_string(entry.stringIndex) + " is empty";
            } else {
                fromString = true;
                // One string serves as both description and location, so neither property is
                // consulted in this case.
                expectedDescription = expectedLocation = answer->second.text;
            }
        } else {
            entry.textNote = "the first interface names no string (iInterface 0)";
        }
        if (fromString) {
            entry.descriptionSource = entry.locationSource = "interfaceString";
        } else {
            // A property that is too long is not truncated: its source becomes "none" and the
            // expected text stays empty.
            entry.descriptionSource = descriptionReadable ? "deviceDescriptionProperty" : "none";
            entry.locationSource = locationReadable ? "locationProperty" : "none";
            if (descriptionReadable) {
                expectedDescription = report.description;
            }
            if (locationReadable) {
                expectedLocation = report.location;
            }
            if (!descriptionReadable) {
                entry.textNote += std::string(entry.textNote.empty() ? "" : "; ") +
                                  "the device description is longer than the driver reads (127 characters)";
            }
            if (!locationReadable) {
                entry.textNote += std::string(entry.textNote.empty() ? "" : "; ") +
                                  "the location is longer than the driver reads (127 characters)";
            }
        }
        if (child.description != expectedDescription) {
            explanation.disagreements.push_back(child.deviceId + ": description " + Quote(child.description) +
                                                ", the rules give " + Quote(expectedDescription));
        }
        if (child.location != expectedLocation) {
            explanation.disagreements.push_back(child.deviceId + ": location " + Quote(child.location) +
                                                ", the rules give " + Quote(expectedLocation));
        }
        explanation.children.push_back(std::move(entry));
    }

    // The order: the rules' order of the functions that became children,
    // so that a function the driver could not make shifts no reason.
    {
        // Indexes are gathered in ascending order, which is creation order; OrderFunctions depends
        // on that when it falls back to the first one left.
        std::vector<size_t> made;
        for (size_t index = 0; index < division.functions.size(); ++index) {
            if (matched.count(index)) {
                made.push_back(index);
            }
        }
        std::vector<size_t> expected;
        const std::vector<std::pair<size_t, OrderReason>> order = OrderFunctions(division.functions, made);
        for (size_t i = 0; i < order.size(); ++i) {
            expected.push_back(order[i].first);
            if (i < explanation.children.size()) {
                // The reason goes to the child standing at that position. If function 1 of 0, 1
                // and 2 got no child, the list {0, 2} fills positions 1 and 2, and no gap is left
                // for the missing one.
                explanation.children[i].order = order[i].second;
            }
        }
        if (expected != madeOrder) {
            explanation.disagreements.push_back("the children's order is not the one the rules give");
        }
    }

    // Interfaces without a child, each reason held against the driver's log.
    std::set<unsigned> loggedRepeats;
    std::optional<LoggedEntry> associationEntry;
    size_t otherEntries = 0;
    size_t creationFailures = 0;
    // An entry that is recognized leaves through `continue`; whatever reaches the end of the body
    // is counted as unexplained. That includes a repeat entry whose text gives no number.
    for (const LoggedEntry& entry : start.errorLog) {
        if (entry.uniqueValue == RepeatedInterfaceEntry) {
            if (std::optional<unsigned> number = RepeatedNumberOf(entry.text)) {
                loggedRepeats.insert(*number);
                continue;
            }
        } else if (entry.uniqueValue == AssociationEntry && !entry.dump.empty()) {
            // The entry is accepted only with a non-empty dump, because its word 0 is read below
            // without another check. If there are several, the last one is used.
            associationEntry = entry;
            continue;
        } else if (entry.text == "Unable to create device object.") {
            ++creationFailures;
            continue;
        }
        ++otherEntries;
    }
    std::set<unsigned> predictedRepeats(division.repeatedNumbers.begin(), division.repeatedNumbers.end());
    // Both sides are sets, so it matters which numbers were logged, not how often or in what
    // order.
    if (loggedRepeats != predictedRepeats) {
        explanation.disagreements.push_back("the driver logged repeated interfaces " +
                                            InterfaceRanges(std::vector<uint8_t>(loggedRepeats.begin(), loggedRepeats.end())) +
                                            ", the rules find " + InterfaceRanges(division.repeatedNumbers));
    }
    if (division.endingAssociation) {
        if (!associationEntry) {
            explanation.disagreements.push_back("the association at offset " +
                                                std::to_string(division.endingAssociation->offset) +
                                                " ends discovery, but the driver logged no entry for it");
        } else {
            std::vector<uint8_t> predicted = division.leftAtEnd;
            std::sort(predicted.begin(), predicted.end());
            // Word 0 must be the offset of the association that ended discovery, and the bitmap
            // must name exactly the interfaces left without a child by it.
            if (associationEntry->dump[0] != division.endingAssociation->offset ||
                SetFromDump(associationEntry->dump) != predicted) {
                explanation.disagreements.push_back(
                    "the driver logged the association at offset " + std::to_string(associationEntry->dump[0]) +
                    " leaving interfaces " + InterfaceRanges(SetFromDump(associationEntry->dump)) + ", the rules give " +
                    std::to_string(division.endingAssociation->offset) + " and " + InterfaceRanges(predicted));
            }
        }
    } else if (associationEntry) {
        explanation.disagreements.push_back("the driver logged an association that ended discovery at offset " +
                                            std::to_string(associationEntry->dump[0]) + "; the rules find none");
    }
    explanation.withoutChild = division.withoutChild;
    explanation.endingCause = division.endingCause;
    // Functions the rules form that did not become children.
    for (size_t index = 0; index < division.functions.size(); ++index) {
        if (matched.count(index)) {
            continue;
        }
        const ModelFunction& function = division.functions[index];
        NoChildReason reason = NoChildReason::StartFailed;
        if (explanation.startSucceeded) {
            // A single logged creation failure is enough to account for the missing children,
            // since the entry's text does not tell which function it concerns.
            if (creationFailures == 0) {
                explanation.disagreements.push_back("the rules form a function of interfaces " +
                                                    InterfaceRanges(function.interfaces) + " that has no child");
            }
            reason = NoChildReason::ChildNotCreated;
        }
        for (uint8_t number : function.interfaces) {
            size_t offset = 0;
            // The first entry with the number is the right one: a repeat stands later in the list,
            // and functions are built from the first occurrence.
            for (const auto& [n, at] : division.interfacesAtZero) {
                if (n == number) {
                    offset = at;
                    break;
                }
            }
            explanation.withoutChild.push_back(
                {number, offset, TripleAt(*start.configuration, offset), reason,
                 function.association ? std::optional<size_t>(function.association->offset) : std::nullopt});
        }
    }
    // Entries were added by reason, from the division and then from the functions without a child;
    // sorting by offset puts them in descriptor order.
    std::stable_sort(explanation.withoutChild.begin(), explanation.withoutChild.end(),
                     [](const ModelNoChild& a, const ModelNoChild& b) { return a.offset < b.offset; });
    // After a failed start, other log entries are not held against the model.
    if (otherEntries != 0 && explanation.startSucceeded) {
        explanation.disagreements.push_back(std::to_string(otherEntries) +
                                            " error-log entries the explanation does not account for");
    }
    return explanation;
}

}  // namespace cbsim

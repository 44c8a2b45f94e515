/*
 * Reads a Windows INF file into sections of keyed lines and finds the models line that fits a
 * device best. ParseInf decodes the bytes, joins and cuts physical lines, gathers them into
 * sections, and only then replaces %key%, since the strings may stand anywhere in the file.
 * ChooseModels takes that document and picks a models section per manufacturer line for one
 * Windows version. MatchModels takes the document and those choices and ranks the identifiers on
 * each line against the device's own. Section names, string keys and identifiers compare without
 * regard to case throughout.
 */
#include "inf.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace cbsim {
namespace {

// Works byte by byte. In the C locale only A to Z change, so the bytes of longer UTF-8 characters
// stay whole.
std::string Lower(std::string text)
{
    for (char& c : text) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string Trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) {
        ++begin;
    }
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Windows-1252 of 0x80-0x9F; the rest of the upper half is Latin-1.
const char16_t Windows1252[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                  0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Tells UTF-8 from ANSI text. The lead byte gives the number of bytes that must follow, each of
// the form 10xxxxxx: 0xC3 asks for one, 0xE2 for two, 0xF0 for three. The value 9 marks a byte
// that cannot lead. 0xC0 and 0xC1 are refused because they could only encode ASCII in two bytes.
bool IsValidUtf8(const Bytes& data, size_t from)
{
    for (size_t i = from; i < data.size();) {
        const uint8_t c = data[i];
        size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        if (extra == 9 || (extra == 1 && c < 0xC2) || data.size() - i <= extra) {
            return extra == 0;
        }
        for (size_t k = 1; k <= extra; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

// The text as UTF-8, from whichever encoding the bytes are in.
std::optional<std::string> Decode(const Bytes& data, std::string* encoding, std::string* problem)
{
    // A byte-order mark settles UTF-16 and is not copied into the text. Without one, the bytes are
    // tried as UTF-8, which plain ASCII also satisfies, and what fails that is read as
    // Windows-1252, where every byte has some reading. That last step therefore cannot fail and
    // has to come last.
    if (data.size() >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF))) {
        const bool little = data[0] == 0xFF;
        *encoding = little ? "UTF-16LE" : "UTF-16BE";
        if (data.size() % 2 != 0) {
            *problem = "UTF-16 text of an odd number of bytes (" + std::to_string(data.size()) + ")";
            return std::nullopt;
        }
        std::u16string text;
        for (size_t i = 2; i + 1 < data.size(); i += 2) {
            // The bytes 5B 00 give 0x005B, "[", in little-endian order; big-endian text has them
            // as 00 5B.
            text += little ? char16_t(data[i] | (data[i + 1] << 8)) : char16_t((data[i] << 8) | data[i + 1]);
        }
        return Utf8FromUtf16(text);
    }
    size_t from = 0;
    if (data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        from = 3;
    }
    if (IsValidUtf8(data, from)) {
        *encoding = "UTF-8";
        return std::string(data.begin() + from, data.end());
    }
    *encoding = "ANSI (Windows-1252)";
    std::u16string text;
    for (uint8_t c : data) {
        text += c >= 0x80 && c < 0xA0 ? Windows1252[c - 0x80] : char16_t(c);
    }
    return Utf8FromUtf16(text);
}

// A logical line after joining; the number is that of the physical line it began on.
struct RawLine {
    size_t number;
    std::string text;
};

}  // namespace

// The pointer leads into this document's sections, so it holds only while they are neither changed
// nor destroyed. ParseInf merges sections of the same name, so a parsed document has one candidate
// at most.
const InfSection* InfDocument::Find(const std::string& name) const
{
    const std::string wanted = Lower(name);
    for (const InfSection& section : sections) {
        if (Lower(section.name) == wanted) {
            return &section;
        }
    }
    return nullptr;
}

// Returns nullopt with *error set to the file name, the line where there is one, and the cause.
// Parsing stops at the first error, so no half-read document reaches the caller.
std::optional<InfDocument> ParseInf(const Bytes& data, const std::string& fileName, std::string* error)
{
    InfDocument inf;
    inf.fileName = fileName;
    std::string problem;
    std::optional<std::string> text = Decode(data, &inf.encoding, &problem);
    if (!text) {
        *error = fileName + ": " + problem;
        return std::nullopt;
    }
    // Returning nullopt from the lambda lets each check report and leave ParseInf in one
    // statement.
    auto fail = [&](size_t line, const std::string& message) {
        *error = fileName + ":" + std::to_string(line) + ": " + message;
        return std::nullopt;
    };

    // Physical lines, joined where one ends in a backslash; comments cut
    // outside quotes.
    std::vector<RawLine> lines;
    {
        size_t number = 0;
        size_t start = 0;
        std::string pending;
        size_t pendingLine = 0;
        // The bound includes the size itself, so text that ends in a newline yields one more,
        // empty line, which the section pass skips.
        while (start <= text->size()) {
            size_t end = text->find('\n', start);
            const bool last = end == std::string::npos;
            std::string line = text->substr(start, last ? std::string::npos : end - start);
            ++number;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            // ASCII characters in UTF-16 have a zero byte each. Without the mark such a file
            // passes as UTF-8, and this is where it shows.
            if (line.find('\0') != std::string::npos) {
                return fail(number, "a NUL character in the text (a UTF-16 file needs its byte-order mark)");
            }
            std::string kept;
            bool quoted = false;
            // A doubled quote inside a string flips the flag twice and so changes nothing. The
            // quotes themselves are kept for the later splitting into fields.
            for (char c : line) {
                if (c == '"') {
                    quoted = !quoted;
                } else if (c == ';' && !quoted) {
                    break;
                }
                kept += c;
            }
            // Tested per physical line, before joining: a quoted string cannot run across a
            // backslash.
            if (quoted) {
                return fail(number, "a quoted string is not closed");
            }
            kept = Trim(kept);
            if (pending.empty()) {
                pendingLine = number;
            }
            // The comment and the outer blanks are gone by now, so a backslash counts even with a
            // comment after it. "a, \" followed by "  b" becomes "a, b": the blank before the
            // backslash stays, the indentation of the next line goes.
            if (!kept.empty() && kept.back() == '\\') {
                kept.pop_back();
                pending += kept;
            } else {
                lines.push_back({pendingLine, pending + kept});
                pending.clear();
            }
            if (last) {
                break;
            }
            start = end + 1;
        }
        // The text ended on a line with a backslash; what was gathered still counts as a line.
        if (!pending.empty()) {
            lines.push_back({pendingLine, pending});
        }
    }

    // Sections; the same name twice adds to the first.
    std::map<std::string, size_t> byName;
    // Adding a section may move the whole vector. The pointer stays good because it is set again
    // right after each header, the one place that adds; entries outlive later headers and so keep
    // an index instead.
    InfSection* current = nullptr;
    struct Pending {
        size_t section;
        RawLine line;
    };
    // Entries wait here until all strings are known, because a %key% may be used long before its
    // [Strings] section.
    std::vector<Pending> entries;
    for (const RawLine& line : lines) {
        if (line.text.empty()) {
            continue;
        }
        if (line.text[0] == '[') {
            const size_t close = line.text.find(']');
            if (close == std::string::npos) {
                return fail(line.number, "a section header without its closing bracket");
            }
            if (!Trim(line.text.substr(close + 1)).empty()) {
                return fail(line.number, "text after the section header");
            }
            const std::string name = Trim(line.text.substr(1, close - 1));
            if (name.empty()) {
                return fail(line.number, "a section header without a name");
            }
            // emplace does nothing when the name is there already, so a repeated header leads back
            // to the first section, which keeps its own spelling and line number.
            auto [it, inserted] = byName.emplace(Lower(name), inf.sections.size());
            if (inserted) {
                inf.sections.push_back({name, line.number, {}});
            }
            current = &inf.sections[it->second];
            continue;
        }
        if (current == nullptr) {
            return fail(line.number, "an entry before the first section header");
        }
        entries.push_back({byName[Lower(current->name)], line});
    }

    // String keys: [Strings] first, then any [Strings.<language>].
    std::map<std::string, std::string> strings;
    std::vector<const InfSection*> stringSections;
    for (const InfSection& section : inf.sections) {
        const std::string name = Lower(section.name);
        if (name == "strings" || name.rfind("strings.", 0) == 0) {
            stringSections.push_back(&section);
        }
    }
    std::stable_sort(stringSections.begin(), stringSections.end(),
                     [](const InfSection* a, const InfSection* b) { return Lower(a->name) == "strings" && Lower(b->name) != "strings"; });
    // Drops the quotes and turns a doubled quote inside them into one: "a ""b""" with its outer
    // quotes becomes a "b". Outside quotes, two quotes in a row are just an empty string.
    auto unquote = [](const std::string& value) {
        std::string out;
        bool quoted = false;
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '"') {
                if (quoted && i + 1 < value.size() && value[i + 1] == '"') {
                    out += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
            } else {
                out += value[i];
            }
        }
        return Trim(out);
    };
    // First pass, over string entries only. The second pass relies on it having refused any string
    // entry without "=".
    for (const Pending& entry : entries) {
        const std::string sectionName = Lower(inf.sections[entry.section].name);
        if (sectionName != "strings" && sectionName.rfind("strings.", 0) != 0) {
            continue;
        }
        const size_t equals = entry.line.text.find('=');
        if (equals == std::string::npos) {
            return fail(entry.line.number, "a [" + inf.sections[entry.section].name + "] entry without \"key = text\"");
        }
        const std::string key = Lower(Trim(entry.line.text.substr(0, equals)));
        const std::string value = unquote(entry.line.text.substr(equals + 1));
        // A [Strings] entry overwrites, a language section only fills keys still unset. The result
        // is the same whichever section comes first in the file. For a key given twice, the last
        // one counts within [Strings], the first one among the language sections.
        if (sectionName == "strings" || strings.count(key) == 0) {
            strings[key] = value;
        }
    }

    // %key% of every other line, then its fields.
    for (const Pending& entry : entries) {
        InfSection& section = inf.sections[entry.section];
        const std::string sectionName = Lower(section.name);
        InfLine parsed;
        parsed.line = entry.line.number;
        // String entries are stored without replacing %key%, so a percent sign in them stays as
        // written.
        if (sectionName == "strings" || sectionName.rfind("strings.", 0) == 0) {
            const size_t equals = entry.line.text.find('=');
            parsed.key = Trim(entry.line.text.substr(0, equals));
            parsed.values = {unquote(entry.line.text.substr(equals + 1))};
            section.lines.push_back(std::move(parsed));
            continue;
        }
        std::string substituted;
        const std::string& raw = entry.line.text;
        // "%%" has an empty key and gives one "%". Replaced text is not searched again, so a
        // string that holds %other% is not expanded further.
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '%') {
                substituted += raw[i];
                continue;
            }
            const size_t close = raw.find('%', i + 1);
            if (close == std::string::npos) {
                return fail(entry.line.number, "a %key% without its closing %");
            }
            const std::string key = raw.substr(i + 1, close - i - 1);
            if (key.empty()) {
                substituted += '%';
            } else {
                auto found = strings.find(Lower(key));
                if (found == strings.end()) {
                    return fail(entry.line.number, "%" + key + "% is not defined in a [Strings] section");
                }
                substituted += found->second;
            }
            i = close;
        }
        // Fields: key = a, b, "c, d"
        size_t valuesFrom = 0;
        bool quoted = false;
        // The first "=" outside quotes ends the key. Without one the key stays empty and the whole
        // line is read as values.
        for (size_t i = 0; i < substituted.size(); ++i) {
            if (substituted[i] == '"') {
                quoted = !quoted;
            } else if (substituted[i] == '=' && !quoted) {
                parsed.key = unquote(substituted.substr(0, i));
                valuesFrom = i + 1;
                break;
            }
        }
        std::string field;
        quoted = false;
        // Runs one step past the end to store the last field, so values holds at least one entry
        // here. Empty fields are kept, "a,,b" giving three, because the readers below go by
        // position.
        for (size_t i = valuesFrom; i <= substituted.size(); ++i) {
            if (i == substituted.size() || (substituted[i] == ',' && !quoted)) {
                parsed.values.push_back(unquote(field));
                field.clear();
                continue;
            }
            if (substituted[i] == '"') {
                quoted = !quoted;
            }
            field += substituted[i];
        }
        section.lines.push_back(std::move(parsed));
    }
    return inf;
}

namespace {

// The other fields mean something only when applies is true; ReadDecoration may return early with
// them partly filled.
struct Decoration {
    bool applies = false;
    bool architecture = false;  // names x86
    unsigned major = 0, minor = 0;
};

// "NTx86.6.1" for 32-bit x86 Windows `version`.
Decoration ReadDecoration(const std::string& text, WindowsVersion version)
{
    Decoration decoration;
    const std::string lower = Lower(text);
    // Anything that does not start with "nt" is left with applies false.
    if (lower.rfind("nt", 0) != 0) {
        return decoration;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = lower.find('.', start);
        parts.push_back(lower.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    const std::string platform = parts[0].substr(2);
    if (!platform.empty() && platform != "x86") {
        return decoration;  // another architecture
    }
    decoration.architecture = !platform.empty();
    // An absent number leaves 0, the lowest version, so plain "NT" fits any Windows. Five digits
    // at most keep stoul within range.
    auto number = [](const std::string& part, unsigned* value) {
        if (part.empty()) {
            return true;
        }
        if (part.size() > 5 || !std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            return false;
        }
        *value = unsigned(std::stoul(part));
        return true;
    };
    if ((parts.size() > 1 && !number(parts[1], &decoration.major)) ||
        (parts.size() > 2 && !number(parts[2], &decoration.minor))) {
        return decoration;
    }
    // Product type, suite mask and build number narrow it further; only
    // the version is weighed here.
    decoration.applies = decoration.major < version.major ||
                         (decoration.major == version.major && decoration.minor <= version.minor);
    return decoration;
}

// Empty fields are kept by the parser, so two empty identifiers must not count as a match.
bool SameId(const std::string& a, const std::string& b)
{
    return !a.empty() && Lower(a) == Lower(b);
}

}  // namespace

std::optional<std::vector<ModelsChoice>> ChooseModels(const InfDocument& inf, WindowsVersion version,
                                                      std::string* error)
{
    const InfSection* manufacturers = inf.Find("Manufacturer");
    if (manufacturers == nullptr) {
        *error = inf.fileName + ": no [Manufacturer] section: the file installs no device";
        return std::nullopt;
    }
    // One choice per manufacturer line, in file order, which later decides between equal matches.
    std::vector<ModelsChoice> choices;
    for (const InfLine& line : manufacturers->lines) {
        ModelsChoice choice;
        choice.line = line.line;
        if (line.values.empty() || line.values[0].empty()) {
            *error = inf.fileName + ":" + std::to_string(line.line) +
                     ": a manufacturer line without its models section (\"name = models-section[, decorations]\")";
            return std::nullopt;
        }
        choice.manufacturer = line.key.empty() ? line.values[0] : line.key;
        const std::string base = line.values[0];
        Decoration best;
        for (size_t i = 1; i < line.values.size(); ++i) {
            const Decoration decoration = ReadDecoration(line.values[i], version);
            if (!decoration.applies) {
                continue;
            }
            // The higher version wins, and the architecture only breaks a tie. For version 6.1,
            // "NT.6.1" beats "NTx86.6.0", but "NTx86.6.1" beats "NT.6.1". Of two that are wholly
            // equal the first stays.
            const bool better = !best.applies || decoration.major > best.major ||
                                (decoration.major == best.major && decoration.minor > best.minor) ||
                                (decoration.major == best.major && decoration.minor == best.minor &&
                                 decoration.architecture && !best.architecture);
            if (better) {
                best = decoration;
                choice.decoration = line.values[i];
            }
        }
        // When no decoration applies, the undecorated section is named. When one does, there is no
        // way back to the undecorated section: if the named one does not exist, present is false
        // and MatchModels passes the manufacturer over.
        choice.section = choice.decoration.empty() ? base : base + "." + choice.decoration;
        choice.present = inf.Find(choice.section) != nullptr;
        choices.push_back(std::move(choice));
    }
    return choices;
}

InfMatch MatchModels(const InfDocument& inf, const std::vector<ModelsChoice>& models,
                     const std::vector<std::string>& hardwareIds, const std::vector<std::string>& compatibleIds)
{
    // A lower rank is a better match. With no match at all, matched stays false and the other
    // fields keep their initial values.
    InfMatch best;
    for (const ModelsChoice& choice : models) {
        const InfSection* section = choice.present ? inf.Find(choice.section) : nullptr;
        if (section == nullptr) {
            continue;
        }
        for (const InfLine& line : section->lines) {
            if (line.values.size() < 2) {
                continue;  // no identifier on the line
            }
            auto consider = [&](unsigned rank, const std::string& deviceId, bool hardware, size_t devicePosition,
                                size_t modelPosition) {
                // Equal ranks do not replace, so the earlier manufacturer, and within it the
                // earlier line, wins a tie.
                if (best.matched && rank >= best.rank) {
                    return;
                }
                best.matched = true;
                best.rank = rank;
                best.manufacturer = choice.manufacturer;
                best.section = section->name;
                best.line = line.line;
                best.description = line.key;
                best.installSection = line.values[0];
                best.deviceId = deviceId;
                best.deviceIdIsHardware = hardware;
                best.deviceIdPosition = devicePosition;
                best.modelId = line.values[1 + modelPosition];
                best.modelIdPosition = modelPosition;
            };
            // values[0] is the install section, so the identifiers start at 1, the line's hardware
            // ID first and its compatible IDs after it.
            for (size_t m = 1; m < line.values.size(); ++m) {
                const size_t k = m - 1;  // 0: the hardware ID
                // Positions count within their digits of the score.
                for (size_t i = 0; i < hardwareIds.size(); ++i) {
                    if (SameId(line.values[m], hardwareIds[i])) {
                        // A device hardware ID ranks from 0x0000 against the line's hardware ID
                        // and from 0x1000 against its compatible IDs. The third device ID on a
                        // compatible ID gives 0x1002. The cap at 0xFFF keeps a long list from
                        // running into the next range.
                        consider(unsigned((k == 0 ? 0x0000 : 0x1000) + std::min<size_t>(i, 0xFFF)), hardwareIds[i],
                                 true, i, k);
                    }
                }
                for (size_t j = 0; j < compatibleIds.size(); ++j) {
                    if (SameId(line.values[m], compatibleIds[j])) {
                        // Compatible IDs of the device rank below all its hardware IDs: from
                        // 0x2000 against the line's hardware ID, from 0x3000 against its
                        // compatible IDs, where the line's position weighs more than the device's.
                        // The device's second one (j = 1) on the line's second (k = 2) gives
                        // 0x3000 + 0x100 + 1 = 0x3101.
                        const unsigned score =
                            k == 0 ? unsigned(0x2000 + std::min<size_t>(j, 0xFFF))
                                   : unsigned(0x3000 + 0x100 * std::min<size_t>(k - 1, 0xF) + std::min<size_t>(j, 0xFF));
                        consider(score, compatibleIds[j], false, j, k);
                    }
                }
            }
        }
    }
    return best;
}

}  // namespace cbsim

// A small strict JSON reader for the tool's tests: the whole text must be one
// value; anything malformed fails the parse, so a test sees invalid output.
#pragma once

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cbsim::test {

// Holds one parsed JSON value as a tree and builds it by recursive descent over a string. The
// reader keeps a single position that every step moves forward. Value looks at the next character
// and hands over to the step for that kind, while arrays and objects call Value again for what
// they contain. Failure travels up as false, with the position left where reading stopped. Lookups
// on the finished tree return references into it, so the tree must outlive them.
struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    // Tells which of the fields below holds the value; the others keep their defaults, so reading
    // the wrong one gives false, 0 or empty.
    Kind kind = Kind::Null;
    bool boolean = false;
    // Integers share this double, so they are exact only up to 2^53.
    double number = 0;
    std::string text;
    std::vector<Json> items;
    // In the order written; keys must be unique.
    std::vector<std::pair<std::string, Json>> members;

    // Tells a missing key from one written as null, which operator[] cannot. Anything but an
    // object has no members and gives false.
    bool Has(const std::string& key) const
    {
        for (const auto& [name, value] : members) {
            if (name == key) {
                return true;
            }
        }
        return false;
    }
    // A missing key reads as null.
    const Json& operator[](const std::string& key) const
    {
        // Static, so the returned reference stays valid and lookups can be chained through missing
        // keys.
        static const Json null;
        for (const auto& [name, value] : members) {
            if (name == key) {
                return value;
            }
        }
        return null;
    }
    // Unlike a missing key, an index past the end throws std::out_of_range, as does any index into
    // a value that is not an array.
    const Json& operator[](size_t index) const { return items.at(index); }
    std::vector<std::string> Keys() const
    {
        std::vector<std::string> keys;
        for (const auto& member : members) {
            keys.push_back(member.first);
        }
        return keys;
    }
    // An item that is not a string still takes its place, as an empty text, so positions match
    // those of items.
    std::vector<std::string> Strings() const
    {
        std::vector<std::string> values;
        for (const Json& item : items) {
            values.push_back(item.text);
        }
        return values;
    }
};

class JsonReader {
public:
    // The value, or nothing with *error naming the offset.
    static std::optional<Json> Parse(const std::string& text, std::string* error)
    {
        JsonReader reader(text);
        Json value;
        // The value alone is not enough: after trailing space the position must be at the end. For
        // "true x" the literal ends at 4, the space is skipped, and 5 is not the size 6, so offset
        // 5 is reported.
        if (!reader.Value(value) || (reader.SkipSpace(), reader.at != text.size())) {
            *error = "invalid JSON at offset " + std::to_string(reader.at);
            return std::nullopt;
        }
        return value;
    }

private:
    explicit JsonReader(const std::string& text) : text(text) {}

    void SkipSpace()
    {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' ||
                                    text[at] == '\r')) {
            ++at;
        }
    }
    // Near the end of the text compare sees fewer characters than the word has, so a cut-off "tru"
    // is unequal rather than read past the end.
    bool Literal(const char* word)
    {
        const std::string w(word);
        if (text.compare(at, w.size(), w) != 0) {
            return false;
        }
        at += w.size();
        return true;
    }
    // Expects a freshly made Json: the null case sets no kind and relies on the default.
    bool Value(Json& value)
    {
        SkipSpace();
        if (at >= text.size()) {
            return false;
        }
        const char c = text[at];
        if (c == '{') {
            return Object(value);
        }
        if (c == '[') {
            return Array(value);
        }
        if (c == '"') {
            value.kind = Json::Kind::String;
            return String(value.text);
        }
        if (c == 't' || c == 'f') {
            value.kind = Json::Kind::Bool;
            value.boolean = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            return Literal("null");
        }
        // Every other character ends up here, so Number is also what rejects stray ones, such as
        // the bracket after the comma in "[1,]".
        return Number(value);
    }
    bool Number(Json& value)
    {
        const size_t start = at;
        if (at < text.size() && text[at] == '-') {
            ++at;
        }
        if (at >= text.size() || !isdigit(static_cast<unsigned char>(text[at]))) {
            return false;
        }
        // Refuses "01" and "-01"; "0" and "0.5" go on.
        if (text[at] == '0' && at + 1 < text.size() && isdigit(static_cast<unsigned char>(text[at + 1]))) {
            return false;  // no leading zeros
        }
        while (at < text.size() && (isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.' ||
                                    text[at] == 'e' || text[at] == 'E' || text[at] == '+' ||
                                    text[at] == '-')) {
            ++at;
        }
        value.kind = Json::Kind::Number;
        value.number = std::stod(text.substr(start, at - start));
        return true;
    }
    // Called with the position on the opening quote; on success it is just past the closing one.
    // The text is appended to out, which callers pass empty.
    bool String(std::string& out)
    {
        ++at;  // the opening quote
        while (at < text.size()) {
            // Unsigned, because bytes of 0x80 and above would be negative in a signed char and
            // fail the control character check below. They are copied unchanged.
            const unsigned char c = static_cast<unsigned char>(text[at++]);
            if (c == '"') {
                return true;
            }
            if (c < 0x20) {
                return false;  // control characters must be escaped
            }
            if (c != '\\') {
                out += char(c);
                continue;
            }
            if (at >= text.size()) {
                return false;
            }
            const char e = text[at++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (at + 4 > text.size()) {
                    return false;
                }
                const unsigned long code = std::stoul(text.substr(at, 4), nullptr, 16);
                at += 4;
                if (code >= 0x80) {
                    return false;  // the tool writes only ASCII escapes
                }
                out += char(code);
                break;
            }
            default:
                return false;
            }
        }
        // The text ended before a closing quote.
        return false;
    }
    bool Array(Json& value)
    {
        value.kind = Json::Kind::Array;
        ++at;
        SkipSpace();
        // An empty array is handled before the loop, because the loop demands a value first and
        // after each comma.
        if (at < text.size() && text[at] == ']') {
            ++at;
            return true;
        }
        for (;;) {
            Json item;
            if (!Value(item)) {
                return false;
            }
            value.items.push_back(std::move(item));
            SkipSpace();
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            if (at < text.size() && text[at] == ']') {
                ++at;
                return true;
            }
            return false;
        }
    }
    bool Object(Json& value)
    {
        value.kind = Json::Kind::Object;
        ++at;
        SkipSpace();
        if (at < text.size() && text[at] == '}') {
            ++at;
            return true;
        }
        for (;;) {
            SkipSpace();
            std::string key;
            // Has runs before the new member is added, so it sees only earlier keys. In
            // {"a":1,"a":2} the second key ends the parse at offset 10, just past its closing
            // quote.
            if (at >= text.size() || text[at] != '"' || !String(key) || value.Has(key)) {
                return false;
            }
            SkipSpace();
            if (at >= text.size() || text[at] != ':') {
                return false;
            }
            ++at;
            Json member;
            if (!Value(member)) {
                return false;
            }
            value.members.emplace_back(std::move(key), std::move(member));
            SkipSpace();
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            if (at < text.size() && text[at] == '}') {
                ++at;
                return true;
            }
            return false;
        }
    }

    // A reference, not a copy: the text must outlive the reader, which lives only inside Parse.
    const std::string& text;
    size_t at = 0;
};

}  // namespace cbsim::test

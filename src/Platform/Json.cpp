/*
 * Parses JSON text into nlohmann values, converts single values to C++ types strictly, and builds
 * flat JSON objects as text. On input, ParseJson settles the byte-order mark and turns marked
 * UTF-16 or UTF-32 into UTF-8 before nlohmann sees it; a JsonObjectReader then borrows the parsed
 * object, finds a key and hands its value to a JsonTo function. On output, the JsonObjectWriter
 * methods append key and value to a shared body, and Finish adds the braces. Bad input surfaces as
 * JsonException, while a non-finite double given to the writer raises ArgumentException. The
 * parsed value must outlive its reader, which holds only a reference.
 */
#include "Platform/Json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "Platform/Errors.h"
#include "Platform/Text.h"

namespace halvern::platform {

namespace {

// Being noreturn, this lets the JsonTo functions end in a call to it without a return value. The
// name serves only the message.
[[noreturn]] void ThrowKind(std::string_view name, const char* kind) {
    throw JsonException("The JSON value of '" + std::string(name) + "' could not be converted to " + kind + ".");
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string ReadableMessage(const nlohmann::json::exception& error) {
    std::string text = error.what();
    if (!text.empty() && text.front() == '[') {
        // A message without the closing "] " is kept whole rather than cut at a guess.
        const size_t end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return "Invalid JSON: " + text;
}

// Expects a valid code point and checks nothing; both callers reject surrogates and values above
// U+10FFFF first. U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Decodes one UTF-8 sequence at text[i]; none for an ill-formed one
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<uint32_t> DecodeUtf8(std::string_view text, size_t& i) {
    // Needs i < text.size(). On success i moves past the sequence; on failure it stays put, so the
    // caller must advance it itself.
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    size_t length;
    uint32_t codePoint;
    // The smallest value that needs this length, used below to reject overlong forms: C0 80
    // decodes to 0, which is under 0x80.
    uint32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte (80 to BF) or F8 to FF cannot start a sequence.
        return std::nullopt;
    }
    // Catches a sequence cut off by the end of the text before the loop reads past it.
    if (text.size() - i < length) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return std::nullopt;
    }
    i += length;
    return codePoint;
}

// Expects the mark to be removed already. The reserve is only a first estimate, since one two-byte
// unit can grow to three UTF-8 bytes.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 2 != 0) throw JsonException("Invalid JSON: the UTF-16 text has an odd number of bytes.");
    std::string out;
    out.reserve(bytes.size());
    // Reads bytes i and i + 1; the even length checked above keeps the second one in range.
    auto unitAt = [&](size_t i) -> uint32_t {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    for (size_t i = 0; i < bytes.size(); i += 2) {
        uint32_t unit = unitAt(i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 2 >= bytes.size()) throw JsonException("Invalid JSON: unpaired UTF-16 surrogate.");
            const uint32_t low = unitAt(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) throw JsonException("Invalid JSON: unpaired UTF-16 surrogate.");
            // Joins the pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra
            // step of i then skips the low half, which would otherwise be reported as unpaired.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            throw JsonException("Invalid JSON: unpaired UTF-16 surrogate.");
        }
        AppendUtf8(out, unit);
    }
    return out;
}

std::string Utf32ToUtf8(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 4 != 0) throw JsonException("Invalid JSON: the UTF-32 text is not a whole number of units.");
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t unit = 0;
        for (size_t k = 0; k < 4; ++k) {
            // Takes the most significant byte first in either order, so the little-endian bytes 41
            // 00 00 00 are read from the back and give 0x41.
            const auto b = static_cast<unsigned char>(bytes[i + (bigEndian ? k : 3 - k)]);
            unit = (unit << 8) | b;
        }
        if (unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF)) {
            throw JsonException("Invalid JSON: invalid UTF-32 character.");
        }
        AppendUtf8(out, unit);
    }
    return out;
}

bool StartsWith(std::string_view bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace

// With Reject, UTF-16 and UTF-32 marks get no special treatment: their bytes reach the parser,
// which fails on them as invalid JSON.
nlohmann::json ParseJson(std::string_view bytes, ByteOrderMarkRule bomRule) {
    using namespace std::string_view_literals;
    // Owns the converted text that the view below may point into, so it has to live until parsing
    // is done.
    std::string decoded;
    std::string_view text = bytes;
    if (bomRule == ByteOrderMarkRule::Reject) {
        // nlohmann skips a UTF-8 mark silently; this mode must not.
        if (StartsWith(text, kUtf8Bom)) throw JsonException("Invalid JSON: a byte-order mark is not allowed.");
    } else if (StartsWith(text, "\xFF\xFE\x00\x00"sv)) {
        // The UTF-32 little-endian mark begins with the UTF-16 one (FF FE), so it must be tested
        // first. The sv suffix on these prefixes keeps their zero bytes, where a plain C string
        // would end.
        decoded = Utf32ToUtf8(text.substr(4), false);
        text = decoded;
    } else if (StartsWith(text, "\x00\x00\xFE\xFF"sv)) {
        decoded = Utf32ToUtf8(text.substr(4), true);
        text = decoded;
    } else if (StartsWith(text, "\xFF\xFE"sv)) {
        decoded = Utf16ToUtf8(text.substr(2), false);
        text = decoded;
    } else if (StartsWith(text, "\xFE\xFF"sv)) {
        decoded = Utf16ToUtf8(text.substr(2), true);
        text = decoded;
    } else if (StartsWith(text, kUtf8Bom)) {
        text.remove_prefix(kUtf8Bom.size());
    }
    // Only one mark is dropped; a second one is text, and nlohmann would skip it.
    if (bomRule == ByteOrderMarkRule::Decode && StartsWith(text, kUtf8Bom)) {
        // The test runs on the converted UTF-8, so a doubled UTF-16 mark is caught too: its second
        // copy has become EF BB BF by now.
        throw JsonException("Invalid JSON: unexpected character U+FEFF.");
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                                     /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& error) {
        // Catching nlohmann's base exception covers more than syntax errors: a number too large
        // for a double, such as 1e999, raises out_of_range and is translated as well.
        throw JsonException(ReadableMessage(error));
    }
}

JsonObjectReader::JsonObjectReader(const nlohmann::json& object) : object_(object) {
    // ParseJson accepts any kind of top-level value, so an array, a number or null is turned away
    // here.
    if (!object.is_object()) throw JsonException("Invalid JSON: expected an object.");
}

const nlohmann::json* JsonObjectReader::Find(std::string_view name) const {
    // A linear scan, because the map's own lookup is case-sensitive. Keys come in the map's byte
    // order, not the order of the text, so if both "name" and "Name" exist, "Name" wins.
    for (auto it = object_.begin(); it != object_.end(); ++it) {
        if (EqualsIgnoreAsciiCase(it.key(), name)) return &it.value();
    }
    return nullptr;
}

// A key holding JSON null counts as present, so it throws instead of keeping the default. The
// conversion finishes before the assignment, so target is also unchanged when it throws. The other
// readers follow the same pattern.
bool JsonObjectReader::ReadBool(std::string_view name, bool& target) const {
    const nlohmann::json* value = Find(name);
    if (!value) return false;
    target = JsonToBool(*value, name);
    return true;
}

bool JsonObjectReader::ReadInt32(std::string_view name, int32_t& target) const {
    const nlohmann::json* value = Find(name);
    if (!value) return false;
    target = JsonToInt32(*value, name);
    return true;
}

bool JsonObjectReader::ReadInt64(std::string_view name, int64_t& target) const {
    const nlohmann::json* value = Find(name);
    if (!value) return false;
    target = JsonToInt64(*value, name);
    return true;
}

bool JsonObjectReader::ReadDouble(std::string_view name, double& target) const {
    const nlohmann::json* value = Find(name);
    if (!value) return false;
    target = JsonToDouble(*value, name);
    return true;
}

bool JsonObjectReader::ReadNullableString(std::string_view name, std::optional<std::string>& target) const {
    const nlohmann::json* value = Find(name);
    if (!value) return false;
    // Here null is a real value: it clears target, whereas a missing key leaves the old string in
    // place.
    target = JsonToNullableString(*value, name);
    return true;
}

bool JsonObjectReader::ReadDateTimeOffset(std::string_view name, DateTimeOffset& target) const {
    const nlohmann::json* value = Find(name);
    if (!value) return false;
    target = JsonToDateTimeOffset(*value, name);
    return true;
}

int64_t JsonToInt64(const nlohmann::json& value, std::string_view name) {
    // The parser stores negative integers as signed and the others as unsigned, hence two paths.
    // Only the unsigned one can exceed the range: 9223372036854775808 falls through to the throw.
    // A literal such as 1.0 is a float and fails both tests.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(number);
    }
    ThrowKind(name, "Int64");
}

int32_t JsonToInt32(const nlohmann::json& value, std::string_view name) {
    if (value.is_number_integer()) {
        // Unsigned values are compared as unsigned. Read as int64_t, 18446744073709551615 would
        // turn into -1 and pass the range check below.
        if (value.is_number_unsigned()) {
            const uint64_t number = value.get<uint64_t>();
            if (number <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
                return static_cast<int32_t>(number);
            }
        } else {
            const int64_t number = value.get<int64_t>();
            if (number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()) {
                return static_cast<int32_t>(number);
            }
        }
    }
    ThrowKind(name, "Int32");
}

bool JsonToBool(const nlohmann::json& value, std::string_view name) {
    if (!value.is_boolean()) ThrowKind(name, "Boolean");
    return value.get<bool>();
}

double JsonToDouble(const nlohmann::json& value, std::string_view name) {
    // Integers are accepted too and converted, so those beyond 2^53 may be rounded:
    // 9007199254740993 becomes 9007199254740992.
    if (!value.is_number()) ThrowKind(name, "Double");
    return value.get<double>();
}

std::optional<std::string> JsonToNullableString(const nlohmann::json& value, std::string_view name) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) ThrowKind(name, "String");
    return value.get<std::string>();
}

DateTimeOffset JsonToDateTimeOffset(const nlohmann::json& value, std::string_view name) {
    if (!value.is_string()) ThrowKind(name, "DateTimeOffset");
    // get_ref borrows the stored string instead of copying it. Text that does not parse as a date
    // gives the same error as a value of the wrong kind.
    const std::optional<DateTimeOffset> parsed = DateTimeOffset::TryParseIso8601(value.get_ref<const std::string&>());
    if (!parsed) ThrowKind(name, "DateTimeOffset");
    return *parsed;
}

JsonObjectWriter::JsonObjectWriter(Style style) : style_(style) {}

// Writes the separator and the name but no value, so the caller must append exactly one value
// next. Names are not checked for duplicates.
void JsonObjectWriter::Key(std::string_view name) {
    if (!first_) body_ += ',';
    // Besides placing commas, this flag tells Finish whether the object has any property.
    first_ = false;
    if (style_ == Style::Indented) body_ += "\r\n  ";
    body_ += '"';
    body_ += JsonEscapeString(name);
    body_ += style_ == Style::Indented ? "\": " : "\":";
}

JsonObjectWriter& JsonObjectWriter::Bool(std::string_view name, bool value) {
    Key(name);
    body_ += value ? "true" : "false";
    return *this;
}

JsonObjectWriter& JsonObjectWriter::Int64(std::string_view name, int64_t value) {
    Key(name);
    body_ += std::to_string(value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::Double(std::string_view name, double value) {
    // Format first, so a rejected value leaves no dangling key.
    const std::string text = JsonFormatDouble(value);
    Key(name);
    body_ += text;
    return *this;
}

JsonObjectWriter& JsonObjectWriter::String(std::string_view name, const std::optional<std::string>& value) {
    Key(name);
    // None is written as null, while an empty string is written as a pair of quotes.
    if (!value) {
        body_ += "null";
    } else {
        body_ += '"';
        body_ += JsonEscapeString(*value);
        body_ += '"';
    }
    return *this;
}

JsonObjectWriter& JsonObjectWriter::DateTime(std::string_view name, const DateTimeOffset& value) {
    // A date is a string like any other, so its "+" is escaped too.
    return String(name, value.ToRoundTripTrimmed());
}

// Leaves body_ untouched, so it can be called again, even after more properties were added. An
// empty object is "{}" in both styles, with no line break.
std::string JsonObjectWriter::Finish() const {
    if (first_) return "{}";
    return "{" + body_ + (style_ == Style::Indented ? "\r\n}" : "}");
}

std::string JsonEscapeString(std::string_view utf8) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(utf8.size() + 8);
    auto unitEscape = [&](uint32_t unit) {
        out += "\\u";
        out += kHex[(unit >> 12) & 0xF];
        out += kHex[(unit >> 8) & 0xF];
        out += kHex[(unit >> 4) & 0xF];
        out += kHex[unit & 0xF];
    };
    size_t i = 0;
    while (i < utf8.size()) {
        // An ill-formed byte becomes U+FFFD, as everywhere text is converted.
        std::optional<uint32_t> decoded = DecodeUtf8(utf8, i);
        uint32_t c;
        if (decoded) {
            c = *decoded;
        } else {
            c = 0xFFFD;
            // The decoder did not move i, so without this step the loop would never end. Decoding
            // resumes at the very next byte, so a truncated E2 82 yields two replacement
            // characters.
            ++i;
        }
        // Inside this switch, continue moves on to the next character of the while loop; only the
        // default case reaches the range tests below.
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '"': case '&': case '\'': case '+': case '<': case '>': case '`': unitEscape(c); continue;
            default: break;
        }
        if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
        } else if (c >= 0x10000) {
            // Beyond the basic plane a character needs two escapes: U+1F600 leaves 0xF600, which
            // splits into D83D and DE00.
            unitEscape(0xD800 + ((c - 0x10000) >> 10));
            unitEscape(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            // Control characters without a short form, DEL and non-ASCII characters up to U+FFFF.
            // The decoder lets no surrogate through, so a lone one is never written.
            unitEscape(c);
        }
    }
    return out;
}

// Shortest round-trip digits, laid out the way .NET (Core 3.0 and later)
// prints a double: plain decimals from 0.0001 up to the larger of 15 and the
// digit count in integer digits (so 1E-05 and 1E+15 take exponent form), else
// "E", a sign and at least two exponent digits.
std::string JsonFormatDouble(double value) {
    if (!std::isfinite(value)) throw ArgumentException("NaN and infinity are not valid JSON numbers.");
    // Ample room: the longest shortest-form double, such as -1.7976931348623157e+308, takes 24
    // characters.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (result.ec != std::errc()) throw ArgumentException("The number could not be formatted.");
    const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));

    // text: [-]d[.ddd]e(+|-)xx
    const bool negative = text.front() == '-';
    const size_t ePos = text.find('e');
    std::string digits;
    // Collects the digits without sign and point, so 1.25e+02 gives "125".
    for (char c : text.substr(negative ? 1 : 0, ePos - (negative ? 1 : 0))) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so only the plus is skipped.
    std::from_chars(text.data() + ePos + (text[ePos + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    // The sign survives for negative zero, which prints as "-0".
    if (digits == "0") return out + "0";
    // .NET's scale: value = 0.d1d2... x 10^scale.
    const int scale = exponent + 1;
    // 1234567890123456 has 16 digits and scale 16, so it stays plain, while 1E+15 has one digit
    // and the same scale, which exceeds 15.
    const int maxDigits = std::max(static_cast<int>(digits.size()), 15);
    if (scale > maxDigits || scale < -3) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'E';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        // Pads to two exponent digits, as in 1.5E-07; three-digit exponents stay as they are.
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (scale <= 0) {
        out += "0.";
        // 0.00125 has digits "125" and scale -2, so two zeros go between the point and the digits.
        out.append(static_cast<size_t>(-scale), '0');
        out += digits;
    } else if (static_cast<size_t>(scale) >= digits.size()) {
        out += digits;
        // 1200 has digits "12" and scale 4, so two zeros are added. Whole numbers get no ".0": 3.0
        // prints as "3", which JsonToDouble accepts when read back.
        out.append(static_cast<size_t>(scale) - digits.size(), '0');
    } else {
        // The point falls inside the digits: 12.5 has "125" and scale 2, giving "12", the point
        // and "5".
        out.append(digits, 0, static_cast<size_t>(scale));
        out += '.';
        out.append(digits, static_cast<size_t>(scale));
    }
    return out;
}

}  // namespace halvern::platform

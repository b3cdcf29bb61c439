#pragma once
// JSON reading on nlohmann-json with the rules of the product's mappings, and
// the exact writer of the job and status files.
//
// Reading: keys are matched ignoring (ASCII) case, unknown keys are ignored,
// a missing key keeps the caller's default, and value kinds are strict: no
// string for a number, no fraction for an integer, no null for a boolean,
// number or date. Every violation is a JsonException.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/DateTime.h"

namespace halvern::platform {

enum class ByteOrderMarkRule {
    Reject,  // a leading UTF-8 byte-order mark is a JSON error
    Decode,  // a leading UTF-8/UTF-16/UTF-32 mark names the encoding and is dropped
};

// Parses exactly one JSON value (no comments, no trailing commas).
nlohmann::json ParseJson(std::string_view bytes, ByteOrderMarkRule bomRule);

// Typed access to one JSON object's properties.
class JsonObjectReader {
public:
    // JsonException unless the value is an object.
    explicit JsonObjectReader(const nlohmann::json& object);
    // The reader keeps a reference: a temporary would dangle.
    explicit JsonObjectReader(nlohmann::json&&) = delete;

    // The value of the first key equal to name ignoring ASCII case, or nullptr.
    const nlohmann::json* Find(std::string_view name) const;

    // Each returns false (leaving target alone) when the key is missing.
    bool ReadBool(std::string_view name, bool& target) const;
    bool ReadInt32(std::string_view name, int32_t& target) const;
    bool ReadInt64(std::string_view name, int64_t& target) const;
    bool ReadDouble(std::string_view name, double& target) const;
    // A string, or JSON null (target becomes none).
    bool ReadNullableString(std::string_view name, std::optional<std::string>& target) const;
    bool ReadDateTimeOffset(std::string_view name, DateTimeOffset& target) const;

private:
    const nlohmann::json& object_;
};

// Strict conversions of one JSON value (JsonException on the wrong kind).
int64_t JsonToInt64(const nlohmann::json& value, std::string_view name);
int32_t JsonToInt32(const nlohmann::json& value, std::string_view name);
bool JsonToBool(const nlohmann::json& value, std::string_view name);
double JsonToDouble(const nlohmann::json& value, std::string_view name);
std::optional<std::string> JsonToNullableString(const nlohmann::json& value, std::string_view name);
DateTimeOffset JsonToDateTimeOffset(const nlohmann::json& value, std::string_view name);

// Writes one flat JSON object. Indented: "{", one property per line indented
// by two spaces, "}", lines ended by CR LF, no line end after "}". Compact:
// one line, no blanks. Strings escape everything outside printable ASCII and
// " & ' + < > ` as \uXXXX (upper-case hex, UTF-16 units), and \\ \n \r \t \b
// \f by their short forms. Dates are strings too ("\u002B00:00"). Doubles
// take the shortest form that reads back.
class JsonObjectWriter {
public:
    enum class Style { Indented, Compact };
    explicit JsonObjectWriter(Style style = Style::Indented);

    JsonObjectWriter& Bool(std::string_view name, bool value);
    JsonObjectWriter& Int64(std::string_view name, int64_t value);
    JsonObjectWriter& Double(std::string_view name, double value);
    JsonObjectWriter& String(std::string_view name, const std::optional<std::string>& value);
    JsonObjectWriter& DateTime(std::string_view name, const DateTimeOffset& value);
    // The finished text.
    std::string Finish() const;

private:
    void Key(std::string_view name);
    Style style_;
    std::string body_;
    bool first_ = true;
};

// The escaped content of a JSON string, without the enclosing quotes.
std::string JsonEscapeString(std::string_view utf8);
std::string JsonFormatDouble(double value);

}  // namespace halvern::platform

#include <gtest/gtest.h>

#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "Platform/Errors.h"
#include "Platform/Json.h"

namespace halvern::platform {
namespace {

using namespace std::string_literals;

DateTimeOffset Date(std::string_view text) {
    const auto parsed = DateTimeOffset::TryParseIso8601(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(DateTimeOffset());
}

TEST(JsonWriter, IndentedObjectWithEveryValueKind) {
    const std::string text = JsonObjectWriter()
                                 .Bool("prepareOnly", true)
                                 .Bool("keep", false)
                                 .Int64("targetBuild", -9223372036854775807LL - 1)
                                 .Int64("schemaVersion", 1)
                                 .Double("progress", 33.3)
                                 .String("version", "1.2.3")
                                 .String("factoryReleaseId", std::nullopt)
                                 .String("message", "正在准备下载")
                                 .String("error", "")
                                 .DateTime("createdAtUtc", DateTimeOffset())
                                 .DateTime("updatedAtUtc", Date("2026-01-31T08:05:09.1234567+08:00"))
                                 .Finish();
    EXPECT_EQ(text,
              "{\r\n"
              "  \"prepareOnly\": true,\r\n"
              "  \"keep\": false,\r\n"
              "  \"targetBuild\": -9223372036854775808,\r\n"
              "  \"schemaVersion\": 1,\r\n"
              "  \"progress\": 33.3,\r\n"
              "  \"version\": \"1.2.3\",\r\n"
              "  \"factoryReleaseId\": null,\r\n"
              "  \"message\": \"\\u6B63\\u5728\\u51C6\\u5907\\u4E0B\\u8F7D\",\r\n"
              "  \"error\": \"\",\r\n"
              "  \"createdAtUtc\": \"0001-01-01T00:00:00\\u002B00:00\",\r\n"
              "  \"updatedAtUtc\": \"2026-01-31T08:05:09.1234567\\u002B08:00\"\r\n"
              "}");
    // The writer's text reads back through the reader.
    const nlohmann::json document = ParseJson(text, ByteOrderMarkRule::Reject);
    const JsonObjectReader reader(document);
    std::optional<std::string> message;
    ASSERT_TRUE(reader.ReadNullableString("message", message));
    EXPECT_EQ(message, "正在准备下载");
    DateTimeOffset updated;
    ASSERT_TRUE(reader.ReadDateTimeOffset("updatedAtUtc", updated));
    EXPECT_EQ(updated.OffsetMinutes(), 480);
    EXPECT_EQ(updated.ToRoundTripTrimmed(), "2026-01-31T08:05:09.1234567+08:00");
}

TEST(JsonWriter, CompactObjectIsOneLine) {
    const std::string text = JsonObjectWriter(JsonObjectWriter::Style::Compact)
                                 .Int64("schema", 1)
                                 .String("backend", "managed-http")
                                 .String("uri", "https://h.example/packages/sha256/ab?x=1&y=2")
                                 .Int64("size", 1048576)
                                 .Int64("confirmed", 0)
                                 .String("validator", std::nullopt)
                                 .Bool("complete", false)
                                 .Finish();
    EXPECT_EQ(text,
              "{\"schema\":1,\"backend\":\"managed-http\","
              "\"uri\":\"https://h.example/packages/sha256/ab?x=1\\u0026y=2\",\"size\":1048576,"
              "\"confirmed\":0,\"validator\":null,\"complete\":false}");
}

TEST(JsonWriter, EmptyObject) {
    EXPECT_EQ(JsonObjectWriter().Finish(), "{}");
    EXPECT_EQ(JsonObjectWriter(JsonObjectWriter::Style::Compact).Finish(), "{}");
}

TEST(JsonWriter, EscapesKeysLikeValues) {
    EXPECT_EQ(JsonObjectWriter(JsonObjectWriter::Style::Compact).Bool("a<b", true).Finish(),
              "{\"a\\u003Cb\":true}");
}

TEST(JsonEscape, EachCharacterClass) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"plain text ~ [] {} / 0-9 A-Z !#$%()*,-.:;=?@^_|", "plain text ~ [] {} / 0-9 A-Z !#$%()*,-.:;=?@^_|"},
        {"\"", "\\u0022"},
        {"&", "\\u0026"},
        {"'", "\\u0027"},
        {"+", "\\u002B"},
        {"<", "\\u003C"},
        {">", "\\u003E"},
        {"`", "\\u0060"},
        {"\\", "\\\\"},
        {"\n", "\\n"},
        {"\r", "\\r"},
        {"\t", "\\t"},
        {"\b", "\\b"},
        {"\f", "\\f"},
        {"\0"s, "\\u0000"},
        {"\x01\x1F", "\\u0001\\u001F"},
        {"\x7F", "\\u007F"},
        {"é", "\\u00E9"},
        {"中文", "\\u4E2D\\u6587"},
        {"用户已取消下载", "\\u7528\\u6237\\u5DF2\\u53D6\\u6D88\\u4E0B\\u8F7D"},
        {"\U0001F600", "\\uD83D\\uDE00"},
        {"\U0010FFFF", "\\uDBFF\\uDFFF"},
        {"C:\\Users\\名\\a.exe", "C:\\\\Users\\\\\\u540D\\\\a.exe"},
        // Ill-formed UTF-8 becomes U+FFFD, never raw bytes.
        {"a\xFF" "b", "a\\uFFFDb"},
        {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonEscapeString(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(JsonFormatDouble, ShortestRoundTripForm) {
    const struct {
        double value;
        const char* expected;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {12.5, "12.5"},
        {100.0, "100"},
        {33.3, "33.3"},
        {6.2, "6.2"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456789.125, "123456789.125"},
        {1e14, "100000000000000"},
        {999999999999999.0, "999999999999999"},
        {1e15, "1E+15"},
        {1e16, "1E+16"},
        {1.5e300, "1.5E+300"},
        {123456789012345680.0, "1.2345678901234568E+17"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {0.00001, "1E-05"},
        {1e-7, "1E-07"},
        {-2.5e-9, "-2.5E-09"},
        {DBL_MAX, "1.7976931348623157E+308"},
        {5e-324, "5E-324"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonFormatDouble(c.value), c.expected);
    }
}

TEST(JsonFormatDouble, ReadsBackToTheSameBits) {
    std::mt19937_64 random(20260131);
    for (int i = 0; i < 20000; ++i) {
        const uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        const std::string text = JsonFormatDouble(value);
        double back = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(result.ec, std::errc()) << text;
        ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    }
}

TEST(JsonFormatDouble, NonFiniteIsAnArgumentError) {
    for (double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(JsonFormatDouble(value), ArgumentException);
    }
    JsonObjectWriter writer(JsonObjectWriter::Style::Compact);
    writer.Int64("a", 1);
    EXPECT_THROW(writer.Double("b", std::numeric_limits<double>::quiet_NaN()), ArgumentException);
    EXPECT_EQ(writer.Finish(), "{\"a\":1}");
}

// What one read gives, as text, or none for a JsonException.
enum class Kind { Int32, Int64, Bool, Double, String, Date };

std::optional<std::string> ReadAs(Kind kind, const std::string& json) {
    try {
        const nlohmann::json document = ParseJson(json, ByteOrderMarkRule::Reject);
        const JsonObjectReader reader(document);
        switch (kind) {
            case Kind::Int32: {
                int32_t v = -7;
                return reader.ReadInt32("n", v) ? std::to_string(v) : "missing";
            }
            case Kind::Int64: {
                int64_t v = -7;
                return reader.ReadInt64("n", v) ? std::to_string(v) : "missing";
            }
            case Kind::Bool: {
                bool v = false;
                return reader.ReadBool("n", v) ? (v ? "true" : "false") : "missing";
            }
            case Kind::Double: {
                double v = -7;
                return reader.ReadDouble("n", v) ? JsonFormatDouble(v) : "missing";
            }
            case Kind::String: {
                std::optional<std::string> v = "default";
                return reader.ReadNullableString("n", v) ? v.value_or("<null>") : "missing";
            }
            case Kind::Date: {
                DateTimeOffset v;
                return reader.ReadDateTimeOffset("n", v) ? v.ToRoundTripTrimmed() : "missing";
            }
        }
    } catch (const JsonException&) {
        return std::nullopt;
    }
    return "unreachable";
}

TEST(JsonReader, StrictValueKinds) {
    const std::optional<std::string> kError;
    const struct {
        Kind kind;
        const char* json;
        std::optional<std::string> expected;
    } cases[] = {
        {Kind::Int64, R"({"n": 5})", "5"},
        {Kind::Int64, R"({"n": -0})", "0"},
        {Kind::Int64, R"({"n": "5"})", kError},
        {Kind::Int64, R"({"n": 1.0})", kError},
        {Kind::Int64, R"({"n": 1e3})", kError},
        {Kind::Int64, R"({"n": null})", kError},
        {Kind::Int64, R"({"n": true})", kError},
        {Kind::Int64, R"({"n": 9223372036854775807})", "9223372036854775807"},
        {Kind::Int64, R"({"n": -9223372036854775808})", "-9223372036854775808"},
        {Kind::Int64, R"({"n": 9223372036854775808})", kError},
        {Kind::Int64, R"({"n": 18446744073709551616})", kError},
        {Kind::Int32, R"({"n": 2147483647})", "2147483647"},
        {Kind::Int32, R"({"n": -2147483648})", "-2147483648"},
        {Kind::Int32, R"({"n": 2147483648})", kError},
        {Kind::Int32, R"({"n": -2147483649})", kError},
        {Kind::Int32, R"({"n": 1.5})", kError},
        {Kind::Int32, R"({"n": "1"})", kError},
        {Kind::Int32, R"({"n": null})", kError},
        {Kind::Bool, R"({"n": true})", "true"},
        {Kind::Bool, R"({"n": false})", "false"},
        {Kind::Bool, R"({"n": null})", kError},
        {Kind::Bool, R"({"n": 0})", kError},
        {Kind::Bool, R"({"n": "true"})", kError},
        {Kind::Double, R"({"n": 7})", "7"},
        {Kind::Double, R"({"n": 12.5})", "12.5"},
        {Kind::Double, R"({"n": 1e-7})", "1E-07"},
        {Kind::Double, R"({"n": "7"})", kError},
        {Kind::Double, R"({"n": null})", kError},
        {Kind::String, R"({"n": "a\u0026b\/c\n"})", "a&b/c\n"},
        {Kind::String, R"({"n": null})", "<null>"},
        {Kind::String, R"({"n": 5})", kError},
        {Kind::String, R"({"n": false})", kError},
        {Kind::String, R"({"n": {}})", kError},
        {Kind::Date, R"({"n": "2026-01-31T08:05:09.5+00:00"})", "2026-01-31T08:05:09.5+00:00"},
        {Kind::Date, R"({"n": "2026-01-31T08:05:09Z"})", "2026-01-31T08:05:09+00:00"},
        {Kind::Date, R"({"n": "yesterday"})", kError},
        {Kind::Date, R"({"n": 20260131})", kError},
        {Kind::Date, R"({"n": null})", kError},
        // Keys in another letter case match; other keys are ignored.
        {Kind::Int64, R"({"N": 3})", "3"},
        {Kind::Int64, R"({"other": "x", "n": 4, "nn": "y"})", "4"},
        {Kind::Int64, R"({"other": 1})", "missing"},
        {Kind::String, R"({"n ": "x"})", "missing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadAs(c.kind, c.json), c.expected) << c.json;
    }
}

TEST(JsonReader, KeysIgnoreAsciiCaseOnly) {
    const nlohmann::json document = ParseJson(R"({"StatusPath": "a", "İd": 1})", ByteOrderMarkRule::Reject);
    const JsonObjectReader reader(document);
    for (const char* name : {"statusPath", "STATUSPATH", "statuspath", "StatusPath"}) {
        ASSERT_NE(reader.Find(name), nullptr) << name;
        EXPECT_EQ(*reader.Find(name), "a");
    }
    EXPECT_EQ(reader.Find("statusPat"), nullptr);
    EXPECT_EQ(reader.Find("id"), nullptr);  // no culture rules for non-ASCII letters
}

TEST(JsonReader, RequiresAnObject) {
    for (const char* json : {"[1]", "null", "5", "\"x\""}) {
        const nlohmann::json document = ParseJson(json, ByteOrderMarkRule::Reject);
        EXPECT_THROW(JsonObjectReader{document}, JsonException) << json;
    }
}

TEST(JsonParse, SyntaxRules) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"{}", true},
        {" \r\n\t{ \"a\" : [1, 2.5, \"x\", null] } \r\n", true},
        {"null", true},
        {"{\"a\":1,}", false},
        {"[1,]", false},
        {"{\"a\":1 /* note */}", false},
        {"// note\n{}", false},
        {"{} {}", false},
        {"{}x", false},
        {"", false},
        {"   ", false},
        {"{'a':1}", false},
        {"{\"a\":01}", false},
        {"{\"a\":NaN}", false},
        {"{\"a\":1e400}", false},
        {"{\"a\":\"tab\there\"}", false},
        {"{\"a\":\"\xC3\x28\"}", false},          // broken sequence
        {"{\"a\":\"\xC0\xAF\"}", false},          // overlong form
        {"{\"a\":\"\xED\xA0\x80\"}", false},      // encoded surrogate
        {"{\"a\":\"\xE4\xB8\xAD\"}", true},       // 中
        {"\xEF\xBB\xBF{}", false},                // mark refused in this mode
    };
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(ParseJson(c.bytes, ByteOrderMarkRule::Reject)) << c.bytes;
        } else {
            EXPECT_THROW(ParseJson(c.bytes, ByteOrderMarkRule::Reject), JsonException) << c.bytes;
        }
    }
}

TEST(JsonParse, ErrorsAreReadableJsonExceptions) {
    try {
        ParseJson("{\"a\": tru}", ByteOrderMarkRule::Reject);
        FAIL() << "no error";
    } catch (const JsonException& error) {
        const std::string message = error.Message();
        EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
        EXPECT_NE(message.find("line 1"), std::string::npos) << message;
    }
}

std::string Utf16Bytes(std::u16string_view text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        out += bigEndian ? high : low;
        out += bigEndian ? low : high;
    }
    return out;
}

std::string Utf32LeBytes(std::u32string_view text) {
    std::string out("\xFF\xFE\x00\x00", 4);
    for (char32_t c : text) {
        for (int k = 0; k < 4; ++k) out += static_cast<char>((c >> (8 * k)) & 0xFF);
    }
    return out;
}

TEST(JsonParse, ByteOrderMarkRules) {
    const std::u16string utf16 = u"{\"version\": \"中\U0001F600\", \"n\": 1}";
    const struct {
        const char* name;
        std::string bytes;
        ByteOrderMarkRule rule;
        bool valid;
    } cases[] = {
        {"utf-8 mark, reject", "\xEF\xBB\xBF{\"version\": \"中\U0001F600\"}", ByteOrderMarkRule::Reject, false},
        {"utf-8 mark, decode", "\xEF\xBB\xBF{\"version\": \"中\U0001F600\"}", ByteOrderMarkRule::Decode, true},
        {"no mark, decode", "{\"version\": \"中\U0001F600\"}", ByteOrderMarkRule::Decode, true},
        {"two utf-8 marks, decode", "\xEF\xBB\xBF\xEF\xBB\xBF{\"version\": \"\"}", ByteOrderMarkRule::Decode, false},
        {"utf-16 le, decode", Utf16Bytes(utf16, false), ByteOrderMarkRule::Decode, true},
        {"utf-16 be, decode", Utf16Bytes(utf16, true), ByteOrderMarkRule::Decode, true},
        {"utf-32 le, decode", Utf32LeBytes(U"{\"version\": \"中\U0001F600\"}"), ByteOrderMarkRule::Decode, true},
        {"utf-16 le, reject", Utf16Bytes(utf16, false), ByteOrderMarkRule::Reject, false},
        {"utf-16 odd length", Utf16Bytes(utf16, false) + "x", ByteOrderMarkRule::Decode, false},
        {"utf-16 lone surrogate", Utf16Bytes(u"{\"version\": \"\xD83D\"}", false), ByteOrderMarkRule::Decode, false},
        {"utf-16 without mark", Utf16Bytes(utf16, false).substr(2), ByteOrderMarkRule::Decode, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.valid) {
            EXPECT_THROW(ParseJson(c.bytes, c.rule), JsonException);
            continue;
        }
        const nlohmann::json document = ParseJson(c.bytes, c.rule);
        std::optional<std::string> version;
        ASSERT_TRUE(JsonObjectReader(document).ReadNullableString("version", version));
        EXPECT_EQ(version, "中\U0001F600");
    }
}

}  // namespace
}  // namespace halvern::platform

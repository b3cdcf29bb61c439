/*
 * Checks that two JSON documents are linked into the test executable as raw-data resources, that
 * both parse with a byte-order mark refused, and that the catalog holds one exact set of error
 * codes.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <string>

#include "Platform/Json.h"

namespace halvern::transfers {
namespace {

// The null module handle makes the lookup search the running executable. A missing resource and an
// empty one both give an empty string, so the caller asserts on that before parsing.
std::string Resource(const wchar_t* name) {
    HRSRC found = FindResourceW(nullptr, name, MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(nullptr, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    return data ? std::string(static_cast<const char*>(data), SizeofResource(nullptr, found)) : std::string();
}

TEST(TransferDocuments, BothDocumentsAreEmbeddedAsJson) {
    const std::string catalog = Resource(L"Halvern.Transfer.api-catalog.json");
    const std::string schema = Resource(L"Halvern.Transfer.protocol.schema.json");
    ASSERT_FALSE(catalog.empty());
    ASSERT_FALSE(schema.empty());
    const nlohmann::json catalogJson = platform::ParseJson(catalog, platform::ByteOrderMarkRule::Reject);
    const nlohmann::json schemaJson = platform::ParseJson(schema, platform::ByteOrderMarkRule::Reject);
    EXPECT_EQ(schemaJson.at("type"), "object");
    // Sets ignore order and repeats, so only an added, removed or renamed code fails the
    // comparison.
    std::set<std::string> codes;
    for (const auto& entry : catalogJson.at("errorCodes")) codes.insert(entry.at("code").get<std::string>());
    const std::set<std::string> expected = {"CONTENT_ENCODING_UNSUPPORTED", "RESUME_VALIDATOR_REQUIRED",
                                            "RANGE_NOT_HONORED", "REMOTE_CHANGED", "RANGE_INVALID", "HTTP_ERROR",
                                            "SIZE_MISMATCH", "REMOTE_TRUNCATED"};
    EXPECT_EQ(codes, expected);
}

}  // namespace
}  // namespace halvern::transfers

#include <gtest/gtest.h>

#include "HalvernBrowser.Update/FactoryUpdateCatalog.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "support/TestSupport.h"

namespace halvern::update {
namespace {

namespace Catalog = FactoryUpdateCatalog;
using test::ChildProcess;
using test::HelperPath;
using test::TempDirectory;

TEST(FactorySettingsFile, HoldTable) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        bool held;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"null", std::string("null"), false},
        {"empty object", std::string("{}"), false},
        {"hold false", std::string(R"({"holdAutomaticUpdates": false, "server": "x"})"), false},
        {"hold true", std::string(R"({"holdAutomaticUpdates": true})"), true},
        {"hold true, other case", std::string("{\r\n\"HoldAutomaticUpdates\":true}\r\n"), true},
        {"syntax error", std::string(R"({"holdAutomaticUpdates": fals})"), true},
        {"byte-order mark", std::string("\xEF\xBB\xBF{\"holdAutomaticUpdates\": false}"), true},
        {"wrong kind", std::string(R"({"holdAutomaticUpdates": "false"})"), true},
        {"wrong nested kind", std::string(R"({"selected": {"size": "1"}})"), true},
        {"empty file", std::string(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        if (c.content) platform::WriteAllBytes(dir / "factory-update.json", *c.content);
        EXPECT_EQ(Catalog::IsAutomaticUpdateHeld(dir.Path()), c.held);
    }
}

TEST(FactorySettingsFile, OpenElsewhere) {
    // Read with read sharing only: another reader is fine, a writer or an
    // opener that shares nothing makes the read fail with an I/O error.
    struct Case {
        const char* access;
        const char* share;
        bool readable;
    };
    const Case cases[] = {
        {"r", "r", true},
        {"r", "rwd", true},
        {"rw", "none", false},
        {"r", "none", false},
        {"w", "rwd", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.access) + " shared " + c.share);
        TempDirectory dir;
        const std::string path = dir / "factory-update.json";
        platform::WriteAllBytes(path, R"({"holdAutomaticUpdates": false, "server": " https://f.example.test "})");
        ChildProcess holder(HelperPath("file-holder.exe"), {path, c.access, c.share, "60000"});
        ASSERT_EQ(holder.ReadLine(), "HOLDING");

        EXPECT_EQ(Catalog::IsAutomaticUpdateHeld(dir.Path()), !c.readable);
        try {
            const FactoryUpdateSettings settings = Catalog::LoadSettings(dir.Path());
            EXPECT_TRUE(c.readable);
            EXPECT_EQ(settings.Server, " https://f.example.test ");  // values are not judged on load
        } catch (const IOException& error) {
            EXPECT_FALSE(c.readable);
            EXPECT_TRUE(IsHeldLockCode(error.ErrorCode())) << error.ErrorCode();
        }

        holder.WriteLine("");
        EXPECT_EQ(holder.ReadLine(), "RELEASED");
        EXPECT_EQ(holder.Wait(), 0);
        EXPECT_FALSE(Catalog::IsAutomaticUpdateHeld(dir.Path()));
    }
}

TEST(FactorySettingsFile, MissingAndNullGiveTheDefaults) {
    TempDirectory dir;
    const FactoryUpdateSettings defaults = Catalog::LoadSettings(dir.Path());
    EXPECT_EQ(defaults.Server, std::string());
    EXPECT_FALSE(defaults.HoldAutomaticUpdates);
    EXPECT_FALSE(defaults.Selected.has_value());
    EXPECT_EQ(Catalog::LoadSettings(dir / "no-such-folder"), defaults);

    platform::WriteAllBytes(dir / "factory-update.json", "null");
    EXPECT_EQ(Catalog::LoadSettings(dir.Path()), defaults);

    // A folder under the file's name cannot be read as the file: defaults.
    TempDirectory other;
    platform::CreateDirectories(other / "factory-update.json");
    EXPECT_EQ(Catalog::LoadSettings(other.Path()), defaults);
}

TEST(FactorySettingsFile, JsonErrorsPropagateFromTheLoad) {
    TempDirectory dir;
    platform::WriteAllBytes(dir / "factory-update.json", "\xEF\xBB\xBF{}");
    EXPECT_THROW(Catalog::LoadSettings(dir.Path()), JsonException);
}

}  // namespace
}  // namespace halvern::update

#include "Platform/Paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Platform/Errors.h"
#include "Platform/System.h"

namespace halvern::platform {
namespace {

TEST(PathsFullPath, NormalisesSeparatorsAndDots) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
        {"C:/a/b/c.txt", "C:\\a\\b\\c.txt"},
        {"C:\\a\\\\b", "C:\\a\\b"},
        {"C:\\a\\b\\", "C:\\a\\b\\"},  // trailing separator stays
        {"C:\\..\\..\\x", "C:\\x"},
        {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
        {"C:\\Ünïcødé\\名前\\..\\файл", "C:\\Ünïcødé\\файл"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetFullPath(c.input), c.expected) << c.input;
    }
}

TEST(PathsFullPath, ResolvesAgainstTheCurrentDirectory) {
    const std::string current = GetCurrentDirectoryUtf8();
    EXPECT_EQ(GetFullPath("x\\y.txt"), CombinePath(current, "x\\y.txt"));
    EXPECT_EQ(GetFullPath("."), current);
    EXPECT_TRUE(IsPathFullyQualified(GetFullPath("..")));
}

TEST(PathsFullPath, RefusesEmptyTextAndEmbeddedNul) {
    try {
        GetFullPath("");
        FAIL() << "no error";
    } catch (const ArgumentException& e) {
        EXPECT_EQ(e.Message(), "The path is empty.");
    }
    EXPECT_THROW(GetFullPath(std::string("C:\\a\0b", 6)), ArgumentException);
}

TEST(PathsRules, FullyQualified) {
    struct Case {
        const char* path;
        bool expected;
    };
    const Case cases[] = {
        {"C:\\x", true},   {"c:/x", true},      {"C:\\", true},       {"\\\\server\\share\\x", true},
        {"\\\\?\\C:\\x", true}, {"//server/share", true}, {"C:x", false}, {"C:", false},
        {"\\x", false},    {"/x", false},       {"x\\y", false},      {"", false},
        {"1:\\x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsPathFullyQualified(c.path), c.expected) << c.path;
}

TEST(PathsRules, DirectoryName) {
    struct Case {
        const char* path;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"C:\\a\\b.txt", "C:\\a"},
        {"C:\\a", "C:\\"},
        {"C:\\a\\", "C:\\a"},
        {"C:/a/b/c", "C:\\a\\b"},
        {"C:\\a\\\\b", "C:\\a"},
        {"\\\\server\\share\\x", "\\\\server\\share"},
        {"\\x", "\\"},
        {"rel\\name", "rel"},
        {"C:\\", std::nullopt},
        {"C:", std::nullopt},
        {"\\\\server\\share", std::nullopt},
        {"name", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(GetDirectoryName(c.path), c.expected) << c.path;
}

TEST(PathsRules, FileNameAndRoot) {
    struct Case {
        const char* path;
        const char* fileName;
        const char* root;
    };
    const Case cases[] = {
        {"C:\\a\\b.txt", "b.txt", "C:\\"},
        {"C:/a/b.txt", "b.txt", "C:\\"},
        {"C:b.txt", "b.txt", "C:"},
        {"C:\\a\\", "", "C:\\"},
        {"\\\\server\\share\\f", "f", "\\\\server\\share"},
        {"\\\\server\\share", "", "\\\\server\\share"},
        {"\\x\\y", "y", "\\"},
        {"plain", "plain", ""},
        {"dir\\名前.exe", "名前.exe", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetFileName(c.path), c.fileName) << c.path;
        EXPECT_EQ(GetPathRoot(c.path), c.root) << c.path;
    }
}

TEST(PathsRules, TrimTrailingSeparatorsKeepsRootsWhole) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\a\\", "C:\\a"},
        {"C:\\a\\\\/", "C:\\a"},
        {"C:/a/", "C:/a"},
        {"C:\\a", "C:\\a"},
        // A drive root never becomes "C:", the current folder of drive C.
        {"C:\\", "C:\\"},
        {"C:\\\\\\", "C:\\"},
        {"C:/", "C:/"},
        {"C:", "C:"},
        {"\\\\server\\share\\", "\\\\server\\share"},
        {"\\\\server\\share\\a\\\\", "\\\\server\\share\\a"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"\\\\?\\C:\\", "\\\\?\\C:\\"},
        {"\\\\?\\C:\\a\\", "\\\\?\\C:\\a"},
        {"\\\\?\\UNC\\server\\share\\", "\\\\?\\UNC\\server\\share"},
        {"\\\\?\\UNC\\server\\share\\a\\", "\\\\?\\UNC\\server\\share\\a"},
        {"\\", "\\"},
        {"a\\b\\", "a\\b"},
        {"名前\\", "名前"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrimTrailingSeparators(c.path), c.expected) << c.path;
    }
}
TEST(PathsRules, Combine) {
    EXPECT_EQ(CombinePath("C:\\a", "b"), "C:\\a\\b");
    EXPECT_EQ(CombinePath("C:\\a\\", "b"), "C:\\a\\b");
    EXPECT_EQ(CombinePath("C:\\a/", "b"), "C:\\a/b");
    EXPECT_EQ(CombinePath("C:\\a", "D:\\b"), "D:\\b");
    EXPECT_EQ(CombinePath("C:\\a", "\\b"), "\\b");
    EXPECT_EQ(CombinePath("C:\\a", "C:b"), "C:b");
    EXPECT_EQ(CombinePath("", "b"), "b");
    EXPECT_EQ(CombinePath("C:\\a", ""), "C:\\a");
}

TEST(PathsRelative, Cases) {
    struct Case {
        const char* from;
        const char* to;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\Foo", "C:\\Bar", "..\\Bar"},
        {"C:\\Foo", "C:\\Foo\\Bar", "Bar"},
        {"C:\\Foo\\Bar", "C:\\Bar\\Bar", "..\\..\\Bar\\Bar"},
        {"C:\\Foo\\Foo", "C:\\Foo\\Bar", "..\\Bar"},
        {"C:\\Foodie", "C:\\Foobar", "..\\Foobar"},   // a shared prefix is no shared name
        {"C:\\Foo", "C:\\Foobar", "..\\Foobar"},
        {"C:\\Foobar", "C:\\Foo", "..\\Foo"},
        {"C:\\a\\b", "C:\\", "..\\.."},
        {"C:\\a", "C:\\a\\b\\", "b\\"},
        // Equal paths, ignoring case and a trailing separator.
        {"C:\\Foo", "C:\\Foo", "."},
        {"C:\\foo", "C:\\FOO", "."},
        {"C:\\Foo\\", "C:\\foo", "."},
        {"c:\\ÄPFEL", "C:\\äpfel\\Kern", "Kern"},
        {"C:\\Root", "c:\\root\\Sub\\File.txt", "Sub\\File.txt"},
        // Made full first.
        {"C:\\a", "C:\\a\\..\\b", "..\\b"},
        {"C:\\a\\.\\", "C:/a/x/./y", "x\\y"},
        {"C:\\a", "C:\\a\\..b", "..b"},
        // Different roots: the target itself.
        {"C:\\a", "D:\\a\\b", "D:\\a\\b"},
        {"\\\\server\\share\\a", "\\\\SERVER\\Share\\a\\b", "b"},
        {"\\\\server\\share\\a", "\\\\other\\share\\a", "\\\\other\\share\\a"},
        {"C:\\a", "\\\\server\\share\\a", "\\\\server\\share\\a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetRelativePath(c.from, c.to), c.expected) << c.from << " -> " << c.to;
    }
}

TEST(PathsRelative, EmptyArgumentIsRefused) {
    EXPECT_THROW(GetRelativePath("", "C:\\a"), ArgumentException);
    EXPECT_THROW(GetRelativePath("C:\\a", ""), ArgumentException);
}

}  // namespace
}  // namespace halvern::platform

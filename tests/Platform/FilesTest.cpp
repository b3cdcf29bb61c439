#include "Platform/Files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/Errors.h"
#include "Platform/Paths.h"
#include "Platform/System.h"
#include "Platform/Text.h"
#include "support/SymbolicLinks.h"
#include "support/TestSupport.h"

namespace halvern::platform {
namespace {

using test::ChildProcess;
using test::HelperPath;
using test::TempDirectory;

// Runs an open and answers what it raised: "ok", or the kind and the code.
template <class Action>
std::string Outcome(Action action) {
    try {
        action();
        return "ok";
    } catch (const FileNotFoundException& e) {
        return "FileNotFoundException " + std::to_string(e.ErrorCode());
    } catch (const IOException& e) {
        return std::string(IsHeldLockCode(e.ErrorCode()) ? "held " : "IOException ") + std::to_string(e.ErrorCode());
    } catch (const UnauthorizedAccessException&) {
        return "UnauthorizedAccessException";
    } catch (const Exception& e) {
        return e.KindName();
    }
}

std::string OpenOutcome(const std::string& path, FileMode mode, FileAccess access, FileShare share) {
    return Outcome([&] { File::Open(path, mode, access, share); });
}

bool RunsUnderWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A file holder in another process; "HOLDING" means the handle is open.
struct Holder {
    ChildProcess child;
    Holder(const std::string& path, const char* access, const char* share)
        : child(HelperPath("file-holder.exe"), {path, access, share, "60000"}) {
        const auto line = child.ReadLine();
        EXPECT_EQ(line.value_or("<none>"), "HOLDING");
    }
    void Release() {
        child.WriteLine("");
        EXPECT_EQ(child.ReadLine().value_or("<none>"), "RELEASED");
        child.Wait();
    }
};

TEST(FilesOpen, ModesCreateTruncateAndAppend) {
    TempDirectory dir;
    const std::string path = dir / "f.bin";
    EXPECT_EQ(OpenOutcome(path, FileMode::Open, FileAccess::Read, FileShare::Read), "FileNotFoundException 2");
    EXPECT_EQ(OpenOutcome(path, FileMode::Truncate, FileAccess::Write, FileShare::None), "FileNotFoundException 2");

    WriteAllBytes(path, "hello");
    EXPECT_EQ(OpenOutcome(path, FileMode::CreateNew, FileAccess::Write, FileShare::None), "IOException 80");
    { File::Open(path, FileMode::OpenOrCreate, FileAccess::ReadWrite, FileShare::None); }
    EXPECT_EQ(ReadAllBytes(path), "hello");

    AppendAllBytes(path, " world");
    {
        File file = File::Open(path, FileMode::Append, FileAccess::Write, FileShare::None);
        EXPECT_EQ(file.Position(), 11);
        file.Write("!", 1);
    }
    EXPECT_EQ(ReadAllBytes(path), "hello world!");

    { File::Open(path, FileMode::Truncate, FileAccess::Write, FileShare::None); }
    EXPECT_EQ(ReadAllBytes(path), "");
    WriteAllBytes(path, "long content");
    WriteAllBytes(path, "short");
    EXPECT_EQ(ReadAllBytes(path), "short");

    // Modes that write need write access.
    EXPECT_EQ(OpenOutcome(path, FileMode::Append, FileAccess::ReadWrite, FileShare::None), "ArgumentException");
    EXPECT_EQ(OpenOutcome(path, FileMode::Create, FileAccess::Read, FileShare::None), "ArgumentException");
    EXPECT_EQ(ReadAllBytes(path), "short");

    AppendAllBytes(dir / "new.log", "a");
    AppendAllBytes(dir / "new.log", "b");
    EXPECT_EQ(ReadAllBytes(dir / "new.log"), "ab");
}

TEST(FilesOpen, ReadWriteSeekAndLength) {
    TempDirectory dir;
    File file = File::Open(dir / "data.bin", FileMode::CreateNew, FileAccess::ReadWrite, FileShare::None);
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Path(), dir / "data.bin");

    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    file.Write(big.data(), big.size());
    EXPECT_EQ(file.Length(), static_cast<int64_t>(big.size()));
    EXPECT_EQ(file.Position(), static_cast<int64_t>(big.size()));

    file.Seek(1000);
    char four[4];
    ASSERT_EQ(file.Read(four, 4), 4u);
    EXPECT_EQ(std::string(four, 4), big.substr(1000, 4));
    EXPECT_EQ(file.Position(), 1004);

    // Shortening moves a position past the new end to the end.
    file.Seek(2000);
    file.SetLength(1500);
    EXPECT_EQ(file.Length(), 1500);
    EXPECT_EQ(file.Position(), 1500);
    EXPECT_EQ(file.Read(four, 4), 0u);
    // Lengthening keeps the position.
    file.Seek(10);
    file.SetLength(4096);
    EXPECT_EQ(file.Position(), 10);
    EXPECT_EQ(file.Length(), 4096);
    file.Flush();

    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_THROW(file.Length(), ObjectDisposedException);
    EXPECT_THROW(file.Write("x", 1), ObjectDisposedException);
    EXPECT_EQ(ReadAllBytes(dir / "data.bin").substr(0, 1500), big.substr(0, 1500));
}

TEST(FilesOpen, MovedHandleStaysOpen) {
    TempDirectory dir;
    File first = File::Open(dir / "m", FileMode::Create, FileAccess::Write, FileShare::None);
    File second = std::move(first);
    EXPECT_FALSE(first.IsOpen());
    second.Write("abc", 3);
    second = File();
    EXPECT_EQ(ReadAllBytes(dir / "m"), "abc");  // the move assignment closed it
}

TEST(FilesOpen, DeleteOnCloseRemovesTheFile) {
    TempDirectory dir;
    const std::string path = dir / "temp.bin";
    {
        File file = File::Open(path, FileMode::CreateNew, FileAccess::Write, FileShare::Read | FileShare::Delete,
                               FileOptions::DeleteOnClose | FileOptions::WriteThrough);
        file.Write("x", 1);
        EXPECT_TRUE(FileExists(path));
    }
    EXPECT_FALSE(FileExists(path));
}

// A held lock, an access denial and a missing folder are three different
// answers; the lock taker relies on telling them apart.
TEST(FilesOpen, HeldLockAccessDeniedAndMissingFolderDiffer) {
    TempDirectory dir;
    const std::string path = dir / "lock";
    {
        File holder = File::Open(path, FileMode::OpenOrCreate, FileAccess::ReadWrite, FileShare::None);
        EXPECT_EQ(OpenOutcome(path, FileMode::OpenOrCreate, FileAccess::ReadWrite, FileShare::None), "held 32");
        EXPECT_EQ(OpenOutcome(path, FileMode::Open, FileAccess::Read, FileShare::ReadWrite), "held 32");
        EXPECT_EQ(Outcome([&] { ReadAllBytes(path); }), "held 32");
    }
    {
        // Read-shared: readers pass, a writer is held off.
        File reader = File::Open(path, FileMode::Open, FileAccess::Read, FileShare::Read);
        EXPECT_EQ(OpenOutcome(path, FileMode::Open, FileAccess::Read, FileShare::ReadWrite), "ok");
        EXPECT_EQ(OpenOutcome(path, FileMode::Open, FileAccess::Write, FileShare::ReadWrite), "held 32");
    }
    EXPECT_EQ(OpenOutcome(path, FileMode::OpenOrCreate, FileAccess::ReadWrite, FileShare::None), "ok");

    CreateDirectories(dir / "folder");
    EXPECT_EQ(OpenOutcome(dir / "folder", FileMode::OpenOrCreate, FileAccess::ReadWrite, FileShare::None),
              "UnauthorizedAccessException");

    const std::string readOnly = dir / "readonly.txt";
    WriteAllBytes(readOnly, "r");
    ASSERT_TRUE(SetFileAttributesW(ToWide(readOnly).c_str(), FILE_ATTRIBUTE_READONLY));
    const std::string readOnlyWrite = OpenOutcome(readOnly, FileMode::Open, FileAccess::Write, FileShare::None);
    if (RunsUnderWine() && readOnlyWrite == "ok") {
        // Wine maps the read-only attribute to Unix mode bits, which root ignores.
        RecordProperty("ReadOnlyFileWritableUnderWine", "true");
    } else {
        EXPECT_EQ(readOnlyWrite, "UnauthorizedAccessException");
    }
    EXPECT_EQ(ReadAllBytes(readOnly), "r");

    // A missing folder is a plain I/O error, not a missing file.
    try {
        File::Open(dir / "no\\such\\lock", FileMode::OpenOrCreate, FileAccess::ReadWrite, FileShare::None);
        FAIL() << "no error";
    } catch (const IOException& e) {
        EXPECT_TRUE(IsExactly<IOException>(e)) << e.KindName();
        EXPECT_EQ(e.ErrorCode(), 3);
        EXPECT_FALSE(IsHeldLockCode(e.ErrorCode()));
        EXPECT_NE(e.Message().find("lock"), std::string::npos) << e.Message();
    }
}

TEST(FilesOpen, LockHeldByAnotherProcess) {
    TempDirectory dir;
    const std::string path = dir / "update-operation.lock";
    {
        Holder holder(path, "rw", "none");
        EXPECT_EQ(OpenOutcome(path, FileMode::OpenOrCreate, FileAccess::ReadWrite, FileShare::None), "held 32");
        EXPECT_EQ(OpenOutcome(path, FileMode::Open, FileAccess::Read, FileShare::ReadWrite), "held 32");
        holder.Release();
    }
    EXPECT_EQ(OpenOutcome(path, FileMode::OpenOrCreate, FileAccess::ReadWrite, FileShare::None), "ok");

    {
        // The other process reads and shares reading only.
        Holder holder(path, "r", "r");
        EXPECT_EQ(OpenOutcome(path, FileMode::Open, FileAccess::Read, FileShare::ReadWrite), "ok");
        EXPECT_EQ(OpenOutcome(path, FileMode::Open, FileAccess::Read, FileShare::None), "held 32");
        EXPECT_EQ(OpenOutcome(path, FileMode::Open, FileAccess::Write, FileShare::ReadWrite), "held 32");
        holder.Release();
    }

    // And the other way round: our exclusive handle keeps the child out.
    File mine = File::Open(path, FileMode::Open, FileAccess::ReadWrite, FileShare::None);
    ChildProcess child(HelperPath("file-holder.exe"), {path, "r", "rwd", "100"});
    EXPECT_EQ(child.ReadLine().value_or("<none>"), "FAILED 32");
}

TEST(FilesMove, ReplacesAnExistingTarget) {
    TempDirectory dir;
    WriteAllBytes(dir / "new.exe", "new content");
    WriteAllBytes(dir / "target.exe", "old");
    MoveFileReplace(dir / "new.exe", dir / "target.exe");
    EXPECT_FALSE(FileExists(dir / "new.exe"));
    EXPECT_EQ(ReadAllBytes(dir / "target.exe"), "new content");

    CreateDirectories(dir / "sub");
    MoveFileReplace(dir / "target.exe", dir / "sub\\moved.exe");
    EXPECT_EQ(ReadAllBytes(dir / "sub\\moved.exe"), "new content");

    EXPECT_EQ(Outcome([&] { MoveFileReplace(dir / "missing", dir / "x"); }), "FileNotFoundException 2");
    EXPECT_FALSE(FileExists(dir / "x"));

    CopyFileReplace(dir / "sub\\moved.exe", dir / "copy.exe");
    WriteAllBytes(dir / "sub\\moved.exe", "changed");
    CopyFileReplace(dir / "sub\\moved.exe", dir / "copy.exe");
    EXPECT_EQ(ReadAllBytes(dir / "copy.exe"), "changed");
    EXPECT_EQ(ReadAllBytes(dir / "sub\\moved.exe"), "changed");
}

TEST(FilesMove, TargetHeldOpenElsewhere) {
    TempDirectory dir;
    WriteAllBytes(dir / "from", "new");
    WriteAllBytes(dir / "to", "old");
    Holder holder(dir / "to", "r", "rwd");
    // Windows lets a delete-sharing reader stay; Wine refuses any open target
    // (access denied). Either way a failure leaves both files as they were.
    const std::string outcome = Outcome([&] { MoveFileReplace(dir / "from", dir / "to"); });
    if (outcome != "ok") {
        EXPECT_EQ(outcome, "UnauthorizedAccessException");
        EXPECT_EQ(ReadAllBytes(dir / "from"), "new");
        holder.Release();
        EXPECT_EQ(ReadAllBytes(dir / "to"), "old");
    } else {
        EXPECT_FALSE(FileExists(dir / "from"));
    }
}

// Bytes that differ from place to place, so a cut or shifted copy shows.
std::string Pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 251);
    return bytes;
}

std::vector<std::string> SortedNames(const std::string& directory) {
    std::vector<std::string> names;
    for (const DirectoryEntry& entry : ListDirectory(directory)) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Across volumes the move copies. A copy that fails half-way (the target's
// volume is full) leaves the older target whole and the source in place; one
// that succeeds replaces the target whole. Nothing else stays beside it.
TEST(FilesMove, AcrossVolumesTheTargetIsTheOldFileOrTheWholeNewOne) {
    const auto volume = GetEnvironmentVariableUtf8("HALVERN_TEST_VOLUME");
    if (!volume) GTEST_SKIP() << "HALVERN_TEST_VOLUME is not set: ctest's fixture test_volume_mount names the volume";
    if (!FileExists(*volume + "\\volume.ready")) {
        GTEST_SKIP() << "no test volume is mounted at " << *volume
                     << " (mounting its tmpfs needs root; see the output of test_volume_mount)";
    }
    TempDirectory sources;
    // The volume's own folder is a mount point; the target lies below it.
    const std::string folder = *volume + "\\installers";
    CreateDirectories(folder);
    struct RemoveFolder {
        const std::string& path;
        ~RemoveFolder() {
            try {
                DeleteDirectory(path, true);
            } catch (const std::exception&) {
            }
        }
    } removeFolder{folder};
    const std::string target = folder + "\\setup.exe";
    const std::string older = Pattern(300 * 1024, 1);
    WriteAllBytes(target, older);

    // More than the whole 1 MiB volume.
    const std::string tooBig = Pattern(1536 * 1024, 2);
    WriteAllBytes(sources / "too-big.exe", tooBig);
    EXPECT_EQ(Outcome([&] { MoveFileReplace(sources / "too-big.exe", target); }), "IOException 112");
    const std::string afterFailure = ReadAllBytes(target);
    EXPECT_TRUE(afterFailure == older) << "the target holds " << afterFailure.size() << " bytes";
    EXPECT_EQ(SortedNames(folder), std::vector<std::string>{"setup.exe"});
    EXPECT_TRUE(ReadAllBytes(sources / "too-big.exe") == tooBig) << "the source stays";

    // With room for the copy beside the older file.
    const std::string fits = Pattern(400 * 1024, 3);
    WriteAllBytes(sources / "fits.exe", fits);
    MoveFileReplace(sources / "fits.exe", target);
    const std::string afterSuccess = ReadAllBytes(target);
    EXPECT_TRUE(afterSuccess == fits) << "the target holds " << afterSuccess.size() << " bytes";
    EXPECT_FALSE(FileExists(sources / "fits.exe"));
    EXPECT_EQ(SortedNames(folder), std::vector<std::string>{"setup.exe"});
}

TEST(FilesAttributes, FilesDirectoriesAndNothing) {
    TempDirectory dir;
    WriteAllBytes(dir / "file.txt", "x");
    CreateDirectories(dir / "sub");

    EXPECT_TRUE(FileExists(dir / "file.txt"));
    EXPECT_FALSE(DirectoryExists(dir / "file.txt"));
    EXPECT_FALSE(FileExists(dir / "file.txt\\"));
    EXPECT_TRUE(DirectoryExists(dir / "sub"));
    EXPECT_TRUE(DirectoryExists(dir / "sub\\"));
    EXPECT_FALSE(FileExists(dir / "sub"));
    EXPECT_FALSE(FileExists(""));
    EXPECT_FALSE(DirectoryExists(""));

    const auto fileAttributes = TryGetAttributes(dir / "file.txt");
    ASSERT_TRUE(fileAttributes.has_value());
    EXPECT_EQ(*fileAttributes & kDirectoryAttribute, 0u);
    EXPECT_FALSE(IsReparsePoint(*fileAttributes));
    EXPECT_NE(GetAttributes(dir / "sub") & kDirectoryAttribute, 0u);

    EXPECT_EQ(TryGetAttributes(dir / "missing"), std::nullopt);
    EXPECT_EQ(TryGetAttributes(dir / "missing\\deeper\\x"), std::nullopt);
    EXPECT_EQ(Outcome([&] { GetAttributes(dir / "missing"); }), "FileNotFoundException 2");
    EXPECT_EQ(Outcome([&] { GetAttributes(dir / "missing\\deeper"); }), "IOException 3");
}

TEST(FilesDirectories, CreateListAndDelete) {
    TempDirectory dir;
    const std::string deep = dir / "a\\b\\c";
    CreateDirectories(deep);
    CreateDirectories(deep);  // existing is fine
    CreateDirectories(dir / "a\\b\\");
    EXPECT_TRUE(DirectoryExists(deep));

    WriteAllBytes(dir / "a\\one.txt", "1");
    WriteAllBytes(dir / "a\\b\\two.txt", "22");
    WriteAllBytes(dir / "a\\b\\c\\three.txt", "333");

    auto entries = ListDirectory(dir / "a\\b");
    ASSERT_EQ(entries.size(), 2u);
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
    EXPECT_EQ(entries[0].name, "c");
    EXPECT_TRUE(entries[0].IsDirectory());
    EXPECT_EQ(entries[0].fullPath, dir / "a\\b\\c");
    EXPECT_EQ(entries[1].name, "two.txt");
    EXPECT_FALSE(entries[1].IsDirectory());
    EXPECT_EQ(entries[1].size, 2);
    EXPECT_EQ(ListDirectory(dir / "a\\b\\").at(0).fullPath.find(dir / "a\\b\\"), 0u);
    EXPECT_TRUE(ListDirectory(dir / "a\\b\\c\\..\\..\\b\\c").size() == 1);
    EXPECT_EQ(Outcome([&] { ListDirectory(dir / "nowhere"); }), "IOException 3");

    // A file in the way of a directory.
    EXPECT_EQ(Outcome([&] { CreateDirectories(dir / "a\\one.txt"); }), "IOException 183");
    EXPECT_EQ(Outcome([&] { CreateDirectories(dir / "a\\one.txt\\below"); }).substr(0, 11), "IOException");

    // A drive that does not exist (Wine maps only C: and Z: here).
    EXPECT_EQ(Outcome([&] { CreateDirectories("Q:\\"); }), "IOException 3");
    EXPECT_THROW(CreateDirectories("Q:\\x\\y"), IOException);  // Wine answers 2, Windows 3

    // Non-recursive deletion needs an empty directory.
    EXPECT_EQ(Outcome([&] { DeleteDirectory(dir / "a", false); }), "IOException 145");
    DeleteDirectory(dir / "a", true);
    EXPECT_FALSE(DirectoryExists(dir / "a"));
    CreateDirectories(dir / "empty");
    DeleteDirectory(dir / "empty", false);
    EXPECT_FALSE(DirectoryExists(dir / "empty"));

    DeleteFileIfExists(dir / "never-there");
    DeleteFileIfExists(dir / "no-folder\\never-there");
    WriteAllBytes(dir / "gone", "x");
    DeleteFileIfExists(dir / "gone");
    EXPECT_FALSE(FileExists(dir / "gone"));
}

TEST(FilesDirectories, PathsLongerThanMaxPath) {
    TempDirectory dir;
    std::string deep = dir.Path();
    while (deep.size() < 300) deep += "\\" + std::string(40, 'd');
    CreateDirectories(deep);
    const std::string file = deep + "\\" + std::string(64, 'f') + ".hupd.part";
    ASSERT_GT(file.size(), 360u);
    WriteAllBytes(file, "long");
    AppendAllBytes(file, " path");
    EXPECT_EQ(ReadAllBytes(file), "long path");
    EXPECT_TRUE(FileExists(file));
    MoveFileReplace(file, file + ".aria2");
    EXPECT_EQ(ListDirectory(deep).at(0).name, std::string(64, 'f') + ".hupd.part.aria2");
    DeleteDirectory(dir / std::string(40, 'd'), true);
    EXPECT_FALSE(DirectoryExists(deep));
}

// Removes links the test made that Wine cannot remove (it follows them).
struct LinkCleanup {
    std::vector<std::string> links;
    ~LinkCleanup() {
        for (const auto& link : links) test::RemoveSymbolicLink(link);
    }
};

TEST(FilesReparsePoints, LinksAreSeenAndNeverFollowedOnDelete) {
    TempDirectory dir;
    LinkCleanup cleanup;
    const std::string outside = dir / "outside";
    CreateDirectories(outside);
    WriteAllBytes(outside + "\\keep.txt", "precious");
    const std::string tree = dir / "tree";
    CreateDirectories(tree + "\\inner");
    WriteAllBytes(tree + "\\inner\\f.txt", "x");
    CreateDirectories(dir / "links");

    const std::string dirLinkPath = tree + "\\inner\\dirlink", fileLinkPath = dir / "links\\filelink.txt";
    cleanup.links = {dirLinkPath, fileLinkPath, dir / "toplink"};
    if (!test::MakeSymbolicLink(outside, dirLinkPath, true) ||
        !test::MakeSymbolicLink(outside + "\\keep.txt", fileLinkPath, false)) {
        GTEST_SKIP() << "symbolic links cannot be made here";
    }

    const uint32_t dirLink = GetAttributes(dirLinkPath);
    const uint32_t fileLink = GetAttributes(fileLinkPath);
    RecordProperty("DirectoryLinkAttributes", std::to_string(dirLink));
    RecordProperty("FileLinkAttributes", std::to_string(fileLink));
    EXPECT_TRUE(IsReparsePoint(dirLink)) << std::hex << dirLink;  // 0x410 under Wine
    EXPECT_NE(dirLink & kDirectoryAttribute, 0u) << std::hex << dirLink;
    EXPECT_EQ(fileLink & kDirectoryAttribute, 0u) << std::hex << fileLink;
    // Wine 8 shows a link to a file as a plain file (0x20), and its
    // DeleteFileW removes the target: this test never deletes a file link.
    if (!RunsUnderWine()) {
        EXPECT_TRUE(IsReparsePoint(fileLink)) << std::hex << fileLink;
    }
    EXPECT_FALSE(IsReparsePoint(GetAttributes(outside)));
    EXPECT_TRUE(DirectoryExists(dirLinkPath));

    bool listedAsLink = false;
    for (const auto& entry : ListDirectory(tree + "\\inner")) {
        if (entry.name == "dirlink") listedAsLink = IsReparsePoint(entry.attributes) && entry.IsDirectory();
    }
    EXPECT_TRUE(listedAsLink);

    // Windows removes the link itself; Wine's RemoveDirectoryW follows the link
    // and refuses the non-empty target (145). The target is never emptied.
    const std::string outcome = Outcome([&] { DeleteDirectory(tree, true); });
    if (RunsUnderWine() && outcome != "ok") {
        EXPECT_EQ(outcome, "IOException 145");
    } else {
        EXPECT_EQ(outcome, "ok");
        EXPECT_EQ(TryGetAttributes(tree), std::nullopt);
    }
    EXPECT_EQ(ReadAllBytes(outside + "\\keep.txt"), "precious");

    // A link given as the top is never descended either.
    ASSERT_TRUE(test::MakeSymbolicLink(outside, dir / "toplink", true));
    const std::string topOutcome = Outcome([&] { DeleteDirectory(dir / "toplink", true); });
    if (RunsUnderWine() && topOutcome != "ok") {
        EXPECT_EQ(topOutcome, "IOException 145");
    } else {
        EXPECT_EQ(topOutcome, "ok");
        EXPECT_EQ(TryGetAttributes(dir / "toplink"), std::nullopt);
    }
    EXPECT_EQ(ReadAllBytes(outside + "\\keep.txt"), "precious");
}

}  // namespace
}  // namespace halvern::platform

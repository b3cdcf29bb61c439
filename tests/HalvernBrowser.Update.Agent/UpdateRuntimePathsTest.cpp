/*
 * Exercises the digest check, the path arithmetic and the directory creation behind the update
 * runtime's folder tree. The first tests work on strings alone: which digests and roots are
 * accepted, and which path each getter builds from them. The fixture tests then call EnsureCreated
 * on a real temporary directory and look at what it left on disk, including after a refusal.
 * Refusals are compared by exception type and exact message, so changing the wording breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "HalvernBrowser.Update.Agent/DownloadJobV1.h"
#include "HalvernBrowser.Update.Agent/UpdateRuntimePaths.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "support/SymbolicLinks.h"
#include "support/TestSupport.h"

namespace halvern::agent {
namespace {

// Sixty-four characters, the run 0123456789abcdef four times. It holds letters as well as digits,
// so converting it to upper case really changes it.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(DownloadJobV1Digest, AcceptsOnlySixtyFourLowercaseHexDigits) {
    struct Case {
        std::string digest;
        bool accepted;
    };
    // The lengths 63 and 65 sit on either side of the limit. The last three entries keep 64
    // characters and spoil only the alphabet, so a check on length alone would let them through.
    const Case cases[] = {
        {kDigest, true},
        {std::string(64, 'f'), true},
        {"", false},
        {kDigest.substr(1), false},
        {kDigest + "0", false},
        {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
        {"g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", false},
        {" 123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", false},
    };
    for (const Case& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(DownloadJobV1::RequireDigest(c.digest)) << c.digest;
            continue;
        }
        // A plain try block is used instead of EXPECT_THROW because the message is compared too.
        // ADD_FAILURE is reached only when the call returns normally.
        try {
            DownloadJobV1::RequireDigest(c.digest);
            ADD_FAILURE() << "accepted " << c.digest;
        } catch (const DownloadStateException& e) {
            EXPECT_STREQ(e.what(), "Download digest is not lowercase SHA-256.");
        }
    }
}

TEST(UpdateRuntimePathsRoot, RefusesRootsThatAreNotFullyQualified) {
    for (const char* root : {"", "   ", "updates", "\\updates", "C:updates", "C:", ".\\updates"}) {
        try {
            UpdateRuntimePaths paths(root);
            ADD_FAILURE() << "accepted '" << root << "'";
        } catch (const ArgumentException& e) {
            // The catch clause would also take a class derived from ArgumentException, so the
            // exact type is checked separately.
            EXPECT_TRUE(IsExactly<ArgumentException>(e));
            EXPECT_STREQ(e.what(), "Update runtime root must be a fully qualified path.") << root;
        }
    }
}

TEST(UpdateRuntimePathsRoot, StoresTheNormalisedRootWithoutTrailingSeparator) {
    EXPECT_EQ(UpdateRuntimePaths("C:\\data\\updates\\").Root(), "C:\\data\\updates");
    EXPECT_EQ(UpdateRuntimePaths("C:\\data\\.\\x\\..\\updates").Root(), "C:\\data\\updates");
    EXPECT_EQ(UpdateRuntimePaths("C:/data/updates").Root(), "C:\\data\\updates");
    // A drive root must keep its separator, since C: alone names the current directory on that
    // drive and is refused as a root above.
    EXPECT_EQ(UpdateRuntimePaths("C:\\").Root(), "C:\\");
    EXPECT_EQ(UpdateRuntimePaths("\\\\server\\share\\updates\\").Root(), "\\\\server\\share\\updates");
}

TEST(UpdateRuntimePathsLayout, NamesEveryDirectoryAndPackageFile) {
    const UpdateRuntimePaths paths("C:\\r");
    EXPECT_EQ(paths.JobsDirectory(), "C:\\r\\jobs");
    EXPECT_EQ(paths.ObjectsDirectory(), "C:\\r\\objects\\sha256");
    EXPECT_EQ(paths.PartialsDirectory(), "C:\\r\\partials\\sha256");
    EXPECT_EQ(paths.QuarantineDirectory(), "C:\\r\\quarantine");
    EXPECT_EQ(paths.ContentLocksDirectory(), "C:\\r\\.content-locks");
    // The names build on each other: the partial is the digest plus .hupd.part, and the checkpoint
    // and writer lock append their own suffix to that whole name.
    EXPECT_EQ(paths.PartialPath(kDigest), "C:\\r\\partials\\sha256\\" + kDigest + ".hupd.part");
    EXPECT_EQ(paths.CheckpointPath(kDigest), "C:\\r\\partials\\sha256\\" + kDigest + ".hupd.part.aria2");
    EXPECT_EQ(paths.WriterLockPath(kDigest), "C:\\r\\partials\\sha256\\" + kDigest + ".hupd.part.http.lock");
    EXPECT_EQ(UpdateRuntimePaths::PartialFileName(kDigest), kDigest + ".hupd.part");
    // This variant takes a ready file name and does not demand a digest: x.hupd.part is accepted
    // and only gains the .aria2 suffix.
    EXPECT_EQ(paths.CheckpointPathOfFile("x.hupd.part"), "C:\\r\\partials\\sha256\\x.hupd.part.aria2");
    // The root already ends in a separator here, so joining must not add a second one.
    EXPECT_EQ(UpdateRuntimePaths("C:\\").PartialsDirectory(), "C:\\partials\\sha256");
}

TEST(UpdateRuntimePathsLayout, RefusesADigestThatIsNotLowercaseSha256) {
    const UpdateRuntimePaths paths("C:\\r");
    std::string upper = kDigest;
    // The cast to unsigned char matters because std::toupper has undefined behaviour for negative
    // values other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The digest becomes part of a file name, so a value such as ..\..\evil would otherwise lead
    // out of the partials directory. The third value is one digit short.
    for (const std::string& digest : {upper, std::string("..\\..\\evil"), kDigest.substr(0, 63)}) {
        // The index picks one of the four functions that take a digest, so every bad value is
        // tried against each of them.
        for (const int file : {0, 1, 2, 3}) {
            try {
                if (file == 0) (void)paths.PartialPath(digest);
                if (file == 1) (void)paths.CheckpointPath(digest);
                if (file == 2) (void)paths.WriterLockPath(digest);
                if (file == 3) (void)UpdateRuntimePaths::PartialFileName(digest);
                ADD_FAILURE() << "accepted " << digest;
            } catch (const ArgumentException& e) {
                EXPECT_STREQ(e.what(), "Digest must be lowercase SHA-256.");
                // The path functions wrap the digest check's own exception in an ArgumentException
                // with a different message. The pointer has to be asserted first, because
                // rethrowing a null exception_ptr is undefined.
                ASSERT_TRUE(e.Inner());
                try {
                    std::rethrow_exception(e.Inner());
                } catch (const DownloadStateException& inner) {
                    EXPECT_STREQ(inner.what(), "Download digest is not lowercase SHA-256.");
                } catch (...) {
                    ADD_FAILURE() << "inner error of another kind";
                }
            }
        }
    }
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own temp_
// and links or files made by one do not reach another.
class UpdateRuntimePathsCreation : public ::testing::Test {
protected:
    test::TempDirectory temp_;

    static void ExpectRuntimeTree(const UpdateRuntimePaths& paths) {
        for (const std::string& directory :
             {paths.JobsDirectory(), paths.ObjectsDirectory(), paths.PartialsDirectory(),
              paths.QuarantineDirectory(), paths.ContentLocksDirectory()}) {
            EXPECT_TRUE(platform::DirectoryExists(directory)) << directory;
        }
    }

    // Expects EnsureCreated to fail with DownloadStateException and exactly this message. An
    // unrelated exception type is not caught here and fails the calling test as an uncaught
    // exception.
    static void ExpectDownloadStateError(const UpdateRuntimePaths& paths, const char* message) {
        try {
            paths.EnsureCreated();
            ADD_FAILURE() << "EnsureCreated passed";
        } catch (const DownloadStateException& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
};

TEST_F(UpdateRuntimePathsCreation, CreatesTheMissingChainAndTheTreeAndRepeatsQuietly) {
    // Four levels are missing below the temporary directory, so creation has to build the whole
    // chain and not just the last folder.
    const UpdateRuntimePaths paths(temp_ / "a\\b\\c\\root");
    paths.EnsureCreated();
    ExpectRuntimeTree(paths);
    // The helper above checks only the sha256 leaves of these two stores, so their parents are
    // checked here.
    EXPECT_TRUE(platform::DirectoryExists(paths.Root() + "\\objects"));
    EXPECT_TRUE(platform::DirectoryExists(paths.Root() + "\\partials"));
    // The second call finds every directory in place and must treat that as success.
    EXPECT_NO_THROW(paths.EnsureCreated());
    ExpectRuntimeTree(paths);
}

TEST_F(UpdateRuntimePathsCreation, RefusesARootWithoutAnyExistingAncestor) {
    // A drive letter that Wine (and a test machine) leaves unmapped.
    std::string drive;
    // The search stops at the first letter from Q to Y whose root directory does not exist.
    for (char letter = 'Q'; letter <= 'Y' && drive.empty(); ++letter) {
        const std::string candidate = std::string(1, letter) + ":\\";
        if (!platform::DirectoryExists(candidate)) drive = candidate;
    }
    if (drive.empty()) GTEST_SKIP() << "every drive letter is mapped";
    ExpectDownloadStateError(UpdateRuntimePaths(drive + "updates\\root"), "Runtime root has no existing ancestor.");
}

TEST_F(UpdateRuntimePathsCreation, AFileInThePathIsThePlatformError) {
    // The root's parent is an ordinary file, so the failure has to surface as an IOException.
    platform::WriteAllBytes(temp_ / "file", "x");
    const UpdateRuntimePaths paths(temp_ / "file\\root");
    EXPECT_THROW(paths.EnsureCreated(), IOException);
}

TEST_F(UpdateRuntimePathsCreation, ALinkedRootIsRefusedAndNothingIsCreatedThroughIt) {
    platform::CreateDirectories(temp_ / "elsewhere");
    ASSERT_TRUE(test::MakeSymbolicLink(temp_ / "elsewhere", temp_ / "root", true));
    // Without the reparse attribute the link would not exercise the refusal, so the setup is
    // verified before the call.
    ASSERT_TRUE(test::HasReparseAttribute(temp_ / "root"));
    ExpectDownloadStateError(UpdateRuntimePaths(temp_ / "root"), "Runtime root ancestor is reparsed.");
    // An empty target shows that the refusal came before any directory was made through the link.
    EXPECT_TRUE(platform::ListDirectory(temp_ / "elsewhere").empty());
}

TEST_F(UpdateRuntimePathsCreation, ALinkedNearestAncestorIsRefusedBeforeCreatingTheRoot) {
    platform::CreateDirectories(temp_ / "elsewhere");
    ASSERT_TRUE(test::MakeSymbolicLink(temp_ / "elsewhere", temp_ / "parent", true));
    ASSERT_TRUE(test::HasReparseAttribute(temp_ / "parent"));
    // Neither missing nor root exists, so parent is the nearest existing ancestor and is the one
    // that must be examined.
    ExpectDownloadStateError(UpdateRuntimePaths(temp_ / "parent\\missing\\root"),
                             "Runtime root ancestor is reparsed.");
    EXPECT_TRUE(platform::ListDirectory(temp_ / "elsewhere").empty());
}

TEST_F(UpdateRuntimePathsCreation, ALinkedPartialsDirectoryIsRefusedAfterTheEarlierDirectories) {
    const UpdateRuntimePaths paths(temp_ / "root");
    platform::CreateDirectories(paths.Root());
    platform::CreateDirectories(temp_ / "elsewhere");
    // The link replaces the intermediate partials folder, not its sha256 leaf, so intermediate
    // levels need the check too.
    ASSERT_TRUE(test::MakeSymbolicLink(temp_ / "elsewhere", paths.Root() + "\\partials", true));
    ASSERT_TRUE(test::HasReparseAttribute(paths.Root() + "\\partials"));
    ExpectDownloadStateError(paths, "Runtime directory cannot be a reparse point.");
    // These three checks fix the creation order: jobs and objects come before partials, quarantine
    // after it. A refusal halfway leaves the earlier directories in place; nothing is rolled back.
    EXPECT_TRUE(platform::DirectoryExists(paths.JobsDirectory()));
    EXPECT_TRUE(platform::DirectoryExists(paths.ObjectsDirectory()));
    EXPECT_FALSE(platform::DirectoryExists(paths.QuarantineDirectory()));
    // The partials store was not made inside the link's target.
    EXPECT_TRUE(platform::ListDirectory(temp_ / "elsewhere").empty());
}

TEST_F(UpdateRuntimePathsCreation, ARuntimeDirectoryReplacedByALinkLaterIsRefusedOnTheNextCall) {
    const UpdateRuntimePaths paths(temp_ / "root");
    paths.EnsureCreated();
    // The real directory has to go first so that the link can take its name. The earlier
    // successful call must not be remembered: EnsureCreated has to inspect the tree again each
    // time.
    platform::DeleteDirectory(paths.QuarantineDirectory(), false);
    platform::CreateDirectories(temp_ / "elsewhere");
    ASSERT_TRUE(test::MakeSymbolicLink(temp_ / "elsewhere", paths.QuarantineDirectory(), true));
    ASSERT_TRUE(test::HasReparseAttribute(paths.QuarantineDirectory()));
    ExpectDownloadStateError(paths, "Runtime directory cannot be a reparse point.");
}

}  // namespace
}  // namespace halvern::agent

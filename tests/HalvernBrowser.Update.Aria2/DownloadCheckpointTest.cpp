/*
 * Exercises loading and saving of the download checkpoint, a small JSON record kept beside a
 * partial package. For the reading tests, a list of raw JSON members is edited, rendered to text,
 * written to the checkpoint path and loaded again; a record in doubt must come back as an empty
 * optional, not as an exception. The writing tests save records and compare the bytes, the
 * reloaded values and the directory contents. Helper processes hold or read the same file to test
 * sharing, and must report that they are ready before the test goes on.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HalvernBrowser.Update.Agent/UpdateRuntimePaths.h"
#include "HalvernBrowser.Update.Aria2/DownloadCheckpoint.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "support/SymbolicLinks.h"
#include "support/TestSupport.h"

namespace halvern::aria2 {
namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The URI ends in the same digest that names the checkpoint file. Without an origin policy the
// loader refuses a URI carrying another digest, so the two constants must change together.
const std::string kUri = "https://updates.example/packages/sha256/" + kDigest;

// Raw JSON members of a checkpoint file, in order.
using Members = std::vector<std::pair<std::string, std::string>>;

// The values are JSON source text, so strings bring their own quotes. The validator decodes to
// "abc" with the quotes as part of the value. One test alters entries 0 and 4 by index, so the
// order matters.
Members ValidMembers() {
    return {{"schema", "1"},        {"backend", "\"managed-http\""}, {"uri", "\"" + kUri + "\""}, {"size", "1000"},
            {"confirmed", "100"},   {"validator", "\"\\\"abc\\\"\""}, {"complete", "false"}};
}

// Works on its own copy, so the caller's list stays as it was. Text replaces the value or appends
// a new member; nullopt removes the member. The text null and nullopt therefore differ: the first
// gives a key with a null value, the second no key at all.
Members With(Members members, const std::string& key, const std::optional<std::string>& raw) {
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (it->first != key) continue;
        if (raw) {
            it->second = *raw;
        } else {
            members.erase(it);
        }
        // Returning at once also keeps the loop from advancing an iterator that erase has
        // invalidated.
        return members;
    }
    if (raw) members.emplace_back(key, *raw);
    return members;
}

// Nothing is escaped or validated, which lets the tests produce wrong types: the pair schema and
// 1.5 becomes "schema":1.5.
std::string Render(const Members& members) {
    std::string text = "{";
    for (const auto& [key, value] : members) {
        // A length above 1 means a member already follows the opening brace, so the comma goes
        // before every member but the first.
        if (text.size() > 1) text += ",";
        text += "\"" + key + "\":" + value;
    }
    return text + "}";
}

// Confirmed starts at 0 here but is 100 in ValidMembers, so a test comparing the two must set it.
Checkpoint Record(std::optional<std::string> validator = std::nullopt) {
    Checkpoint c;
    c.Schema = 1;
    c.Backend = "managed-http";
    c.Uri = platform::Uri::ParseAbsolute(kUri);
    c.Size = 1000;
    c.Confirmed = 0;
    c.Validator = std::move(validator);
    c.Complete = false;
    return c;
}

void ExpectSameRecord(const Checkpoint& actual, const Checkpoint& expected) {
    EXPECT_EQ(actual.Schema, expected.Schema);
    EXPECT_EQ(actual.Backend, expected.Backend);
    // Stops this helper before an absent Uri is dereferenced. ASSERT leaves only this function;
    // the calling test carries on.
    ASSERT_TRUE(actual.Uri && expected.Uri);
    EXPECT_EQ(actual.Uri->ToString(), expected.Uri->ToString());
    EXPECT_EQ(actual.Size, expected.Size);
    EXPECT_EQ(actual.Confirmed, expected.Confirmed);
    EXPECT_EQ(actual.Validator, expected.Validator);
    EXPECT_EQ(actual.Complete, expected.Complete);
}

class DownloadCheckpointFile : public ::testing::Test {
protected:
    // Creates the partials directory, without which the tests could not write a checkpoint file.
    void SetUp() override { paths_.EnsureCreated(); }

    std::string CheckpointPath() const { return paths_.CheckpointPath(kDigest); }

    // Overwrites the same file on each call, so a loop can run many texts through one path. With
    // the default null policy the loader applies its own rule to the URI.
    std::optional<Checkpoint> LoadText(const std::string& text, const OriginPolicy& policy = nullptr) {
        platform::WriteAllBytes(CheckpointPath(), text);
        return LoadCheckpoint(CheckpointPath(), policy);
    }

    // Names in the partials store other than the checkpoint file itself.
    std::vector<std::string> StrayFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : platform::ListDirectory(paths_.PartialsDirectory())) {
            if (entry.name != platform::GetFileName(CheckpointPath())) names.push_back(entry.name);
        }
        return names;
    }

    // Members are initialised in declaration order and paths_ is built from temp_, so temp_ has to
    // stay first.
    test::TempDirectory temp_;
    agent::UpdateRuntimePaths paths_{temp_ / "runtime"};
};

TEST_F(DownloadCheckpointFile, ReadsTheRecordWhateverTheKeyOrderCaseOrExtraKeys) {
    Checkpoint expected = Record("\"abc\"");
    expected.Confirmed = 100;
    const Members valid = ValidMembers();
    Members reversed(valid.rbegin(), valid.rend());
    Members otherCase = valid;
    // Entries 0 and 4 are schema and confirmed; keys are matched without regard to case, unlike
    // the backend value, which must match exactly.
    otherCase[0].first = "Schema";
    otherCase[4].first = "CONFIRMED";
    const std::string texts[] = {
        Render(valid),
        Render(reversed),
        Render(otherCase),
        Render(With(With(valid, "extra", "{\"nested\":[1,2]}"), "mirror", "null")),
        " \r\n" + Render(valid) + "\r\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::optional<Checkpoint> loaded = LoadText(text);
        ASSERT_TRUE(loaded);
        ExpectSameRecord(*loaded, expected);
    }
}

TEST_F(DownloadCheckpointFile, AcceptsTheEdgesOfAValidRecord) {
    const std::pair<const char*, Members> cases[] = {
        {"no validator yet", With(ValidMembers(), "validator", "null")},
        {"validator key missing", With(ValidMembers(), "validator", std::nullopt)},
        {"complete key missing", With(ValidMembers(), "complete", std::nullopt)},
        {"confirmed equal to size", With(With(ValidMembers(), "confirmed", "1000"), "complete", "true")},
        {"empty package", With(With(ValidMembers(), "size", "0"), "confirmed", "0")},
        {"query on the URI", With(ValidMembers(), "uri", "\"" + kUri + "?sig=a%2Fb\"")},
        {"escaped text", With(ValidMembers(), "backend", "\"managed\\u002dhttp\"")},
        {"512-character validator", With(ValidMembers(), "validator", "\"\\\"" + std::string(510, 'v') + "\\\"\"")},
        {"non-ASCII tag", With(ValidMembers(), "validator", "\"\\\"caf\\u00e9\\\"\"")},
    };
    for (const auto& [name, members] : cases) {
        EXPECT_TRUE(LoadText(Render(members))) << name;
    }
}

TEST_F(DownloadCheckpointFile, EveryDoubtfulCheckpointReadsAsAbsent) {
    const Members v = ValidMembers();
    // Entries built with With start from a valid record, so the edited member is what gets them
    // refused. Some lie just past a limit: confirmed 1001 against size 1000, a validator of 511
    // letters plus two quotes, and a size of 2^64, one more than an unsigned 64-bit integer holds.
    const std::pair<const char*, std::string> cases[] = {
        {"literal null", "null"},
        {"empty file", ""},
        {"not JSON", "schema=1"},
        {"truncated JSON", Render(v).substr(0, 60)},
        {"an array", "[" + Render(v) + "]"},
        {"byte-order mark", "\xEF\xBB\xBF" + Render(v)},
        {"schema 2", Render(With(v, "schema", "2"))},
        {"schema missing", Render(With(v, "schema", std::nullopt))},
        {"schema as text", Render(With(v, "schema", "\"1\""))},
        {"schema as a fraction", Render(With(v, "schema", "1.5"))},
        {"backend in other case", Render(With(v, "backend", "\"Managed-HTTP\""))},
        {"backend missing", Render(With(v, "backend", std::nullopt))},
        {"backend null", Render(With(v, "backend", "null"))},
        {"another backend", Render(With(v, "backend", "\"aria2\""))},
        {"negative size", Render(With(With(v, "size", "-1"), "confirmed", "0"))},
        {"negative confirmed", Render(With(v, "confirmed", "-1"))},
        {"confirmed above size", Render(With(v, "confirmed", "1001"))},
        {"size as text", Render(With(v, "size", "\"1000\""))},
        {"size beyond 64 bits", Render(With(v, "size", "18446744073709551616"))},
        {"complete as a number", Render(With(v, "complete", "1"))},
        {"complete null", Render(With(v, "complete", "null"))},
        {"uri missing", Render(With(v, "uri", std::nullopt))},
        {"uri null", Render(With(v, "uri", "null"))},
        {"relative uri", Render(With(v, "uri", "\"/packages/sha256/" + kDigest + "\""))},
        {"uri as a number", Render(With(v, "uri", "7"))},
        {"uri of another digest", Render(With(v, "uri", "\"https://updates.example/packages/sha256/" +
                                                             std::string(64, 'f') + "\""))},
        {"uri over http", Render(With(v, "uri", "\"http://updates.example/packages/sha256/" + kDigest + "\""))},
        {"uri with user information",
         Render(With(v, "uri", "\"https://u:p@updates.example/packages/sha256/" + kDigest + "\""))},
        {"uri with a fragment", Render(With(v, "uri", "\"" + kUri + "#x\""))},
        {"513-character validator", Render(With(v, "validator", "\"\\\"" + std::string(511, 'v') + "\\\"\""))},
        {"weak validator W/", Render(With(v, "validator", "\"W/\\\"abc\\\"\""))},
        {"weak validator w/", Render(With(v, "validator", "\"w/\\\"abc\\\"\""))},
        {"validator as a number", Render(With(v, "validator", "5"))},
    };
    // A loader that threw on any of these would fail the test as well, since nothing here catches
    // an exception.
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(LoadText(text)) << name;
    }
}

// A validator is sent back in an If-Range header unchanged, so one that is
// not a well-formed entity tag must not survive a reload.
TEST_F(DownloadCheckpointFile, AValidatorThatIsNotAnEntityTagReadsAsAbsent) {
    // The control characters are written as JSON escapes, so the text still parses and they appear
    // only in the decoded value. Raw ones would be refused by the JSON parser and never reach the
    // validator check. Refusing all non-ASCII text would be too strict: U+0085 is rejected here,
    // but the é in the edge cases above must pass.
    const std::pair<const char*, std::string> cases[] = {
        {"CR LF and a header after the tag", "\"\\\"abc\\\"\\r\\nX-Injected: 1\""},
        {"LF inside the tag", "\"\\\"a\\nb\\\"\""},
        {"CR inside the tag", "\"\\\"a\\rb\\\"\""},
        {"NUL inside the tag", "\"\\\"a\\u0000b\\\"\""},
        {"tab inside the tag", "\"\\\"a\\tb\\\"\""},
        {"DEL inside the tag", "\"\\\"a\\u007fb\\\"\""},
        {"C1 control inside the tag", "\"\\\"a\\u0085b\\\"\""},
        {"unquoted", "\"abc\""},
        {"quote inside", "\"\\\"a\\\"b\\\"\""},
        {"missing closing quote", "\"\\\"abc\""},
        {"empty text", "\"\""},
    };
    for (const auto& [name, raw] : cases) {
        EXPECT_FALSE(LoadText(Render(With(ValidMembers(), "validator", raw)))) << name;
    }
}

TEST_F(DownloadCheckpointFile, AFileAboveSixteenKilobytesIsNotRead) {
    const std::string valid = Render(ValidMembers());
    // Trailing spaces are valid JSON, so only the file size differs between the two calls. The
    // total must not be below the length of the record, or the unsigned subtraction wraps. The
    // limit is inclusive: 16384 bytes load, 16385 do not.
    const auto padded = [&](size_t total) { return valid + std::string(total - valid.size(), ' '); };
    EXPECT_TRUE(LoadText(padded(16384)));
    EXPECT_FALSE(LoadText(padded(16385)));
}

TEST_F(DownloadCheckpointFile, TheDigestComesFromTheFileName) {
    const std::string text = Render(ValidMembers());
    // The content is valid each time, so the name alone causes the refusal. In the second name the
    // 64th character is the dot, which is not a hex digit.
    for (const std::string& name : {std::string("checkpoint.aria2"), kDigest.substr(0, 63) + ".aria2",
                                   "g" + kDigest.substr(1) + ".hupd.part.aria2"}) {
        const std::string path = platform::CombinePath(paths_.PartialsDirectory(), name);
        platform::WriteAllBytes(path, text);
        EXPECT_FALSE(LoadCheckpoint(path, nullptr)) << name;
    }
    // The bare digest is enough: nothing after it is looked at.
    const std::string bare = platform::CombinePath(paths_.PartialsDirectory(), kDigest);
    platform::WriteAllBytes(bare, text);
    EXPECT_TRUE(LoadCheckpoint(bare, nullptr));
}

TEST_F(DownloadCheckpointFile, AnOriginPolicyDecidesWhichStoredUriIsAccepted) {
    // This URI breaks the default rule twice, by using http and by lacking the digest, so it can
    // load only if the policy's answer replaces that rule.
    const std::string text = Render(With(ValidMembers(), "uri", "\"http://mirror.example/elsewhere\""));
    std::string seenDigest;
    const OriginPolicy yes = [&](const platform::Uri&, std::string_view digest) {
        // The view is copied because it need not stay valid after the callback returns. The URI
        // contains no digest, so the value seen here must come from the file name.
        seenDigest = std::string(digest);
        return true;
    };
    EXPECT_TRUE(LoadText(text, yes));
    EXPECT_EQ(seenDigest, kDigest);
    EXPECT_FALSE(LoadText(text, [](const platform::Uri&, std::string_view) { return false; }));
    EXPECT_FALSE(LoadText(text));
}

TEST_F(DownloadCheckpointFile, AMissingFileIsAbsentAndAnUnreadableOneIsTheCallersError) {
    EXPECT_FALSE(LoadCheckpoint(CheckpointPath(), nullptr));
    // A directory in the checkpoint's place is no file.
    platform::CreateDirectories(CheckpointPath());
    EXPECT_FALSE(LoadCheckpoint(CheckpointPath(), nullptr));
    // The directory has to be removed before a file can be written under the same name.
    platform::DeleteDirectory(CheckpointPath(), false);

    platform::WriteAllBytes(CheckpointPath(), Render(ValidMembers()));
    test::ChildProcess holder(test::HelperPath("file-holder.exe"), {CheckpointPath(), "rw", "none", "60000"});
    // Until this line arrives the helper may not have opened the file yet, and the load could
    // succeed.
    ASSERT_EQ(holder.ReadLine(), "HOLDING");
    try {
        (void)LoadCheckpoint(CheckpointPath(), nullptr);
        ADD_FAILURE() << "read a file that another process holds exclusively";
    } catch (const IOException& e) {
        // A locked checkpoint does exist, so reporting it as absent would be wrong; the lock error
        // has to reach the caller.
        EXPECT_TRUE(IsHeldLockCode(e.ErrorCode())) << e.what();
    }
    holder.WriteLine("release");
    EXPECT_EQ(holder.Wait(), 0);
}

TEST_F(DownloadCheckpointFile, ALinkedCheckpointFileIsRefusedByReaderAndWriter) {
    const std::string target = temp_ / "outside.json";
    const std::string original = Render(ValidMembers());
    platform::WriteAllBytes(target, original);
    ASSERT_TRUE(test::MakeSymbolicLink(target, CheckpointPath(), false));
    if (!test::HasReparseAttribute(CheckpointPath())) {
        GTEST_SKIP() << "Wine 8.0 shows a linked file without the reparse-point attribute";
    }
    // Loads first, then saves; both must refuse the link with the same message.
    for (const bool save : {false, true}) {
        try {
            if (save) {
                SaveCheckpointAsync(paths_, kDigest, Record());
            } else {
                (void)LoadCheckpoint(CheckpointPath(), nullptr);
            }
            ADD_FAILURE() << (save ? "saved" : "loaded") << " through a link";
        } catch (const IOException& e) {
            EXPECT_TRUE(IsExactly<IOException>(e));
            EXPECT_STREQ(e.what(), "Reparse download file rejected.");
        }
    }
    // Neither call may follow the link: the target keeps its bytes and the partials directory
    // gains no temporary file.
    EXPECT_EQ(platform::ReadAllBytes(target), original);
    EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
}

TEST_F(DownloadCheckpointFile, ASaveWritesOneCompactLineWithTheSevenKeysInOrder) {
    // Despite its name, the save is used as a blocking call: the file is read straight afterwards,
    // and failures are expected as exceptions from the call itself.
    SaveCheckpointAsync(paths_, kDigest, Record());
    // Compares every byte, so key order, the missing line end and the explicit null for an absent
    // validator are all fixed.
    EXPECT_EQ(platform::ReadAllBytes(CheckpointPath()),
              "{\"schema\":1,\"backend\":\"managed-http\",\"uri\":\"" + kUri +
                  "\",\"size\":1000,\"confirmed\":0,\"validator\":null,\"complete\":false}");
    EXPECT_EQ(StrayFiles(), std::vector<std::string>{});

    Checkpoint later = Record("\"abc\"");
    later.Confirmed = 1000;
    later.Complete = true;
    SaveCheckpointAsync(paths_, kDigest, later);
    const std::string text = platform::ReadAllBytes(CheckpointPath());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(text.find(",\"validator\":\"\\u0022abc\\u0022\",\"complete\":true}"), std::string::npos) << text;
    const std::optional<Checkpoint> loaded = LoadCheckpoint(CheckpointPath(), nullptr);
    ASSERT_TRUE(loaded);
    ExpectSameRecord(*loaded, later);
    EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
}

TEST_F(DownloadCheckpointFile, ASaveRefusesADigestThatIsNotLowercase) {
    std::string upper = kDigest;
    // Both replacements are still hex digits and the length stays 64, so letter case is the only
    // reason to refuse.
    upper[0] = 'A';
    upper[10] = 'B';
    EXPECT_THROW(SaveCheckpointAsync(paths_, upper, Record()), ArgumentException);
    // The digest has to be checked before any file, even a temporary one, is created.
    EXPECT_TRUE(platform::ListDirectory(paths_.PartialsDirectory()).empty());
}

TEST_F(DownloadCheckpointFile, AFailedMoveKeepsTheOldContentAndLeavesNoTempFile) {
    SaveCheckpointAsync(paths_, kDigest, Record());
    const std::string before = platform::ReadAllBytes(CheckpointPath());
    // Held without delete sharing, the file cannot be replaced (on Windows and
    // under Wine alike).
    test::ChildProcess holder(test::HelperPath("file-holder.exe"), {CheckpointPath(), "r", "r", "60000"});
    ASSERT_EQ(holder.ReadLine(), "HOLDING");
    Checkpoint changed = Record("\"new\"");
    changed.Confirmed = 500;
    // Only the base Exception is required, so the kind of error from the failed replacement is
    // left open.
    EXPECT_THROW(SaveCheckpointAsync(paths_, kDigest, changed), Exception);
    // Checked while the helper still holds the file, so the failed save itself must have cleaned
    // up.
    EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
    holder.WriteLine("release");
    EXPECT_EQ(holder.Wait(), 0);
    // Read only after the helper has exited, when its share mode can no longer interfere.
    EXPECT_EQ(platform::ReadAllBytes(CheckpointPath()), before);
}

TEST_F(DownloadCheckpointFile, AReaderInAnotherProcessNeverSeesAHalfWrittenFile) {
    // Gives the reader a complete file to open before the concurrent saves begin.
    SaveCheckpointAsync(paths_, kDigest, Record());
    test::ChildProcess reader(test::HelperPath("checkpoint-reader.exe"), {CheckpointPath(), "3000"});
    ASSERT_EQ(reader.ReadLine(), "READY");
    // Alternate a short and a long record so a torn file could not parse.
    Checkpoint shortRecord = Record("\"s\"");
    Checkpoint longRecord = Record("\"" + std::string(500, 'L') + "\"");
    longRecord.Confirmed = 999;
    int saved = 0;
    int refused = 0;
    std::optional<std::string> result;
    const uint64_t start = GetTickCount64();
    // Saves continue for about three seconds, the same 3000 that is passed to the reader, so the
    // two overlap.
    while (GetTickCount64() - start < 6000) {
        try {
            // The parity counts refused attempts too, so the choice alternates on every try: long
            // at 0, short at 1, long at 2.
            SaveCheckpointAsync(paths_, kDigest, (saved + refused) % 2 == 0 ? longRecord : shortRecord);
            ++saved;
        } catch (const Exception&) {
            // Wine refuses to replace a file that any process holds open.
            ++refused;
        }
        if (GetTickCount64() - start > 3000) break;
    }
    result = reader.ReadLine(10000);
    ASSERT_TRUE(result);
    std::printf("saves %d, refused while read %d; reader: %s\n", saved, refused, result->c_str());
    long reads = 0, torn = -1, busy = 0;
    // All three numbers must be parsed. Since torn starts at -1, a line that did not fill it could
    // not pass for zero torn reads.
    ASSERT_EQ(std::sscanf(result->c_str(), "READS %ld TORN %ld BUSY %ld", &reads, &torn, &busy), 3);
    // The second ReadLine runs only if the check fails, and adds the helper's next line to the
    // message.
    EXPECT_EQ(torn, 0) << reader.ReadLine(1000).value_or("");
    // Zero torn reads prove little if hardly anything happened, so both sides must have done more
    // than 50 operations.
    EXPECT_GT(reads, 50);
    EXPECT_GT(saved, 50);
    EXPECT_EQ(reader.Wait(), 0);
    EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
    // Whichever record was saved last must still load as a whole.
    EXPECT_TRUE(LoadCheckpoint(CheckpointPath(), nullptr));
}

}  // namespace
}  // namespace halvern::aria2

/*
 * Checks how the output of rclone's lsjson becomes lists of RemoteEntry, in two layers. The text
 * tests pass strings straight to remote_spec, prefix_remote_path and parse_lsjson_output and start
 * no process. The LsjsonTest cases fill a sandboxed cloud folder and call RcloneBinary through a
 * wrapper, which records its arguments and can be told to print, sleep or fail; they then compare
 * entries, completeness, skipped folders and recorded command lines. A wrapper behaviour stays in
 * force for later calls until the next set_wrapper_behaviour, so its place between the calls
 * matters.
 */
#include "kestrun/rclone/lsjson.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/run.hpp"
#include "support/log_capture.hpp"
#include "support/rclone_remote.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_rclone::CaptureOutput;
using kestrun_rclone::RcloneBinary;
using kestrun_rclone::RcloneError;
using kestrun_rclone::RemoteEntry;
using kestrun_test::LogCapture;

namespace {

// Stands in for a finished rclone run, so that the parser can be tested on exact pairs of text and
// exit code.
CaptureOutput output_of(std::string out, int code, std::string err = {})
{
    CaptureOutput output;
    output.status.code = code;
    output.out = std::move(out);
    output.err = std::move(err);
    return output;
}

// Sorted by bytes, so that comparisons do not depend on the order in which rclone lists. Capitals
// come before small letters: an expected list has to be written as "Docs/b.txt", then "a.txt".
std::vector<std::string> paths_of(const std::vector<RemoteEntry>& entries)
{
    std::vector<std::string> paths;
    for (const auto& entry : entries)
        paths.push_back(entry.path);
    std::ranges::sort(paths);
    return paths;
}

// Gives the whole argument list a listing must be run with: the head, the guards, the caller's
// options, then the filters. Tests compare it with a recorded call element by element, so a change
// of order fails as surely as a missing flag.
std::vector<std::string> with_listing_tail(
    std::vector<std::string> head, const std::vector<std::string>& options)
{
    // Written out: a wrong guard list must fail here, not be copied from the code under test.
    for (const char* arg : { "--retries", "1", "--low-level-retries", "2", "--contimeout", "30s", "--timeout",
             "2m", "--disable", "ListR" })
        head.emplace_back(arg);
    head.insert(head.end(), options.begin(), options.end());
    head.emplace_back("--no-mimetype");
    head.emplace_back("--ignore-case");
    // One brace pattern matches any of the six names, so a single pair of rules covers them all.
    // The names must stay in this order, since the argument is compared as text.
    const std::string vault = "{Cofre Pessoal,Personal Vault,Coffre-fort personnel,Persönlicher Tresor,"
                              "Cassaforte personale,Caja fuerte personal}";
    for (const std::string& rule : { "/" + vault + "/**", "/" + vault }) {
        head.emplace_back("--exclude");
        head.push_back(rule);
    }
    return head;
}

} // namespace

// The colon is added only when the remote does not end in one, and the path is joined as it
// stands: "gd" and "gd:" both give "gd:a/b", while "/a/" keeps both its slashes.
TEST(LsjsonTextTest, RemoteSpec)
{
    struct Row {
        const char* remote;
        const char* path;
        const char* spec;
    };
    static const std::array rows {
        Row { "gd", "", "gd:" },
        Row { "gd", "a/b", "gd:a/b" },
        Row { "gd:", "a/b", "gd:a/b" },
        Row { "gd:", "", "gd:" },
        Row { "gd", "/a/", "gd:/a/" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.remote) + " + " + row.path);
        EXPECT_EQ(kestrun_rclone::remote_spec(row.remote, row.path), row.spec);
    }
}

// Outer slashes are dropped and backslashes become "/". A child that already begins with the
// folder is returned unprefixed and in its own spelling, in any case and beyond ASCII too. The
// match must end at a slash: "Docs" with "docs/a.txt" gives "docs/a.txt", but "Docs" with
// "Docsx/a" gives "Docs/Docsx/a".
TEST(LsjsonTextTest, PrefixRemotePath)
{
    struct Row {
        const char* folder;
        const char* child;
        const char* joined;
    };
    static const std::array rows {
        Row { "/Docs/", "a.txt", "Docs/a.txt" },
        Row { "Docs", "docs/a.txt", "docs/a.txt" },
        Row { "Docs", "", "Docs" },
        Row { "", "a.txt", "a.txt" },
        Row { "Docs", "sub\\x", "Docs/sub/x" },
        Row { "Docs", "Docsx/a", "Docs/Docsx/a" },
        Row { "Ärger", "ärger/x", "ärger/x" },
        Row { "//", "//", "" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.folder) + " + " + row.child);
        EXPECT_EQ(kestrun_rclone::prefix_remote_path(row.folder, row.child), row.joined);
    }
}

// The exit code decides what bad or missing text means. With a failure code, text that is no list
// gives a Command error carrying rclone's stderr; with code 0, malformed text gives a Message
// error. A readable list after a failure is still a value, only marked incomplete, and no text at
// all with code 0 is a complete, empty list.
TEST(LsjsonTextTest, ParseOutcomes)
{
    struct Row {
        const char* name;
        const char* out;
        int code;
        const char* err;
        // Empty means that parsing must succeed; only then are count and complete compared.
        std::optional<RcloneError::Kind> error_kind;
        std::size_t count;
        bool complete;
    };
    // A repeated key fails the parse even for "ID", which no entry keeps. In the vault row the
    // first entry goes because of the top folder in its Path, the second because of its Name
    // alone, with case and outer blanks ignored although its path is "d/y"; only "k" stays, hence
    // a count of 1.
    static const std::array rows {
        Row { "empty success", "", 0, "", std::nullopt, 0, true },
        Row { "empty failure", "", 3, "  boom\n", RcloneError::Kind::Command, 0, false },
        Row { "unparsable failure", "[\n", 3, "directory not found\n", RcloneError::Kind::Command, 0, false },
        Row { "not JSON on success", "hello", 0, "", RcloneError::Kind::Message, 0, false },
        Row { "top level object", R"({"Path":"a","Name":"a"})", 0, "", RcloneError::Kind::Message, 0, false },
        Row { "element not an object", R"([1])", 0, "", RcloneError::Kind::Message, 0, false },
        Row { "missing Name", R"([{"Path":"a"}])", 0, "", RcloneError::Kind::Message, 0, false },
        Row { "missing Path", R"([{"Name":"a"}])", 0, "", RcloneError::Kind::Message, 0, false },
        Row { "duplicate key", R"([{"Path":"a","Name":"a","Path":"b"}])", 0, "", RcloneError::Kind::Message,
            0, false },
        Row { "duplicate ignored key", R"([{"Path":"a","Name":"a","ID":"1","ID":"2"}])", 0, "",
            RcloneError::Kind::Message, 0, false },
        Row { "Size of the wrong type", R"([{"Path":"a","Name":"a","Size":"3"}])", 0, "",
            RcloneError::Kind::Message, 0, false },
        Row { "Size with a fraction", R"([{"Path":"a","Name":"a","Size":1.5}])", 0, "",
            RcloneError::Kind::Message, 0, false },
        Row { "IsDir null", R"([{"Path":"a","Name":"a","IsDir":null}])", 0, "", RcloneError::Kind::Message, 0,
            false },
        Row { "trailing garbage", R"([] x)", 0, "", RcloneError::Kind::Message, 0, false },
        Row { "empty array", "[]", 0, "", std::nullopt, 0, true },
        Row { "partial list", R"([{"Path":"a","Name":"a"}])", 1, "ERROR : b: failed\n", std::nullopt, 1,
            false },
        Row { "vault entries removed",
            R"([{"Path":"Personal Vault/x","Name":"x"},{"Path":"d/y","Name":" cofre pessoal "},{"Path":"k","Name":"k"}])",
            0, "", std::nullopt, 1, true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parsed = kestrun_rclone::parse_lsjson_output("gd:", output_of(row.out, row.code, row.err));
        if (row.error_kind) {
            // A failed ASSERT leaves the whole test, so later rows do not run; the trace above
            // tells which row it was.
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().kind(), *row.error_kind);
            // A Command error carries stderr with the outer white space cut, so "  boom\n" is
            // expected as "boom". For a Message error it is enough that some detail is given,
            // which leaves its wording free to change.
            if (*row.error_kind == RcloneError::Kind::Command)
                EXPECT_EQ(parsed.error().detail(), kestrun_core::trim_white_space(row.err));
            else
                EXPECT_FALSE(parsed.error().detail().empty());
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
        EXPECT_EQ(parsed->entries.size(), row.count);
        EXPECT_EQ(parsed->complete, row.complete);
    }
}

// Fixes the defaults for absent keys: size 0, not a directory, no MIME type and no time. A null
// MimeType counts as absent, and unknown keys are skipped whatever is nested in them.
TEST(LsjsonTextTest, ParseReadsEveryFieldAndIgnoresTheRest)
{
    const auto parsed = kestrun_rclone::parse_lsjson_output("gd:",
        output_of(R"([
{"Path":"Docs","Name":"Docs","Size":-1,"MimeType":"inode/directory","ModTime":"2024-05-01T10:00:00.5Z","IsDir":true,"ID":"x"},
{"Path":"Docs/a b.txt","Name":"a b.txt","Size":9007199254740993,"Hashes":{"md5":"ab","list":[1,{"k":[]}]},"MimeType":null},
{"Path":"n","Name":"n","Metadata":{"Size":"ignored","IsDir":"ignored"}}
])",
            0));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    ASSERT_EQ(parsed->entries.size(), 3U);
    EXPECT_EQ(parsed->entries[0],
        (RemoteEntry { "Docs", "Docs", -1, "inode/directory", "2024-05-01T10:00:00.5Z", true }));
    // The size is 2^53 + 1, the first whole number a double cannot hold: a parser going through
    // double would return 9007199254740992.
    EXPECT_EQ(
        parsed->entries[1], (RemoteEntry { "Docs/a b.txt", "a b.txt", 9007199254740993, {}, {}, false }));
    // "Size" and "IsDir" appear here only inside "Metadata", and as strings. Read as the entry's
    // own keys they would fail the parse for their type, so only keys at the entry's own level may
    // count.
    EXPECT_EQ(parsed->entries[2], (RemoteEntry { "n", "n", 0, {}, {}, false }));
}

// The listing drops the vault as the core's rules say, however the path is spelled, while it folds
// each top-level name once: one listing of many entries, so that an answer kept for one folder meets
// paths of every kind after it.
TEST(LsjsonTextTest, VaultEntriesAreDroppedAsTheCoreRulesSay)
{
    // Pieces to build paths from: vault names in several cases and spacings, ordinary names, both
    // slashes, blanks, characters outside ASCII and a quote. Joined at random they give near
    // misses as well as real vault paths.
    static constexpr std::array<std::string_view, 22> kPieces { "Docs", "/", "a", " ", "Personal Vault",
        "personal vault", "PERSONAL VAULT ", " Cofre Pessoal", "Cofre  Pessoal", "Pers\xC3\xB6nlicher Tresor",
        "PERS\xC3\x96NLICHER TRESOR", "\xEF\xBB\xBF", "\xC2\xA0", "\t", "\\", "Caja fuerte personal", "x.txt",
        "\xC4\xB0", "Pasta 00", "\xE2\x80\x83", "Coffre-fort personnel", "\"" };
    // Escapes just what the pieces above need: the quote, the backslash and the tab. A new piece
    // holding another control character would need its own case here, or the whole listing would
    // stop being valid JSON.
    const auto json_text = [](std::string_view text) {
        std::string quoted = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\')
                quoted += '\\';
            if (c == '\t')
                quoted += "\\t";
            else
                quoted += c;
        }
        return quoted + '"';
    };
    // With a fixed seed, and a generator whose sequence the C++ standard lays down, each run
    // builds the same entries, so a failing index can be reproduced.
    std::mt19937 random(7);
    std::string out = "[";
    std::vector<std::string> kept;
    for (int round = 0; round < 20000; ++round) {
        std::string path;
        // The count is drawn once, before the first piece, and lies between 1 and 5.
        for (std::uint32_t piece = 0, count = 1 + random() % 5; piece < count; ++piece)
            path += kPieces[random() % kPieces.size()];
        // About one name in four is a random piece unrelated to the path, so that the name rule is
        // tested apart from the path rule. Otherwise it is the part after the last "/". Without a
        // slash, rfind returns npos and adding 1 wraps to 0, which takes the whole path; a path
        // ending in "/" gives an empty name.
        const std::string name(random() % 4 == 0 ? kPieces[random() % kPieces.size()]
                                                 : std::string_view(path).substr(path.rfind('/') + 1));
        if (round > 0)
            out += ",\n";
        // Doubled braces are how fmt writes a literal brace; the two single pairs take the quoted
        // path and name.
        out += fmt::format(
            R"({{"Path":{},"Name":{},"Size":1,"IsDir":false}})", json_text(path), json_text(name));
        // Either rule alone is enough to drop an entry, so one is expected back only if both the
        // path and the name pass.
        if (!kestrun_core::is_vault_path(path) && !kestrun_core::is_vault_dir_name(name))
            kept.push_back(path);
    }
    out += "]";
    const auto parsed = kestrun_rclone::parse_lsjson_output("gd:", output_of(out, 0));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    std::vector<std::string> listed;
    for (const RemoteEntry& entry : parsed->entries)
        listed.push_back(entry.path);
    // Comparing the sizes first keeps the index below within both lists. Neither list is sorted:
    // the parser must also keep the order of the input.
    ASSERT_EQ(listed.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i)
        ASSERT_EQ(listed[i], kept[i]) << "entry " << i;
}

namespace {

// The cloud starts with three ordinary files, one at the root and two under "Docs", and two vault
// folders that no listing may show. Tests add their own files on top, so the counts they expect
// build on these.
class LsjsonTest : public kestrun_test::RcloneRemoteTest {
protected:
    // The base class is set up first because cloud() and wrapper() come from it.
    void SetUp() override
    {
        RcloneRemoteTest::SetUp();
        write_file(cloud() / "a.txt", "hello");
        write_file(cloud() / "Docs" / "b.txt", "bb");
        write_file(cloud() / "Docs" / "sub" / "c.txt", "ccc");
        write_file(cloud() / "Personal Vault" / "secret.txt", "s");
        write_file(cloud() / "Cofre Pessoal" / "segredo.txt", "s");
        rclone_ = { wrapper(), "test" };
    }

    // Runs the wrapper in place of rclone, which is what lets a test read the calls back. Tests
    // that need a shorter time limit change a copy.
    RcloneBinary rclone_;
};

} // namespace

TEST_F(LsjsonTest, TopLevelListsFilesAndFoldersButNeverTheVault)
{
    const auto top = rclone_.lsjson_top_level(kRemote);
    ASSERT_TRUE(top.has_value()) << top.error().display();
    ASSERT_EQ(top->size(), 2U);
    EXPECT_EQ(paths_of(*top), (std::vector<std::string> { "Docs", "a.txt" }));
    const auto docs = std::ranges::find(*top, std::string("Docs"), &RemoteEntry::path);
    EXPECT_TRUE(docs->is_dir);
    const auto file = std::ranges::find(*top, std::string("a.txt"), &RemoteEntry::path);
    EXPECT_FALSE(file->is_dir);
    // The length of "hello", as written by SetUp.
    EXPECT_EQ(file->size, 5);
    EXPECT_TRUE(file->mod_time.has_value());

    // One call only, with its depth limited to 1: the top level is not cut out of a recursive
    // listing.
    const auto calls = recorded_calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0], with_listing_tail({ "lsjson", "kestrun-gdrive:" }, { "--max-depth", "1" }));
}

// Paths are relative to the folder that was asked for: listing "Docs" gives "sub/c.txt", while the
// whole remote gives "Docs/sub/c.txt". Anyone joining folder listings has to put the prefix back.
TEST_F(LsjsonTest, WholeListingIsRecursiveFilesOnly)
{
    const auto listing = rclone_.lsjson(kRemote, "");
    ASSERT_TRUE(listing.has_value()) << listing.error().display();
    EXPECT_TRUE(listing->complete);
    EXPECT_TRUE(listing->skipped.empty());
    EXPECT_EQ(
        paths_of(listing->entries), (std::vector<std::string> { "Docs/b.txt", "Docs/sub/c.txt", "a.txt" }));

    const auto folder = rclone_.lsjson(kRemote, "Docs");
    ASSERT_TRUE(folder.has_value()) << folder.error().display();
    EXPECT_EQ(paths_of(folder->entries), (std::vector<std::string> { "b.txt", "sub/c.txt" }));

    const auto calls = recorded_calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(
        calls[0], with_listing_tail({ "lsjson", "kestrun-gdrive:" }, { "--recursive", "--files-only" }));
    EXPECT_EQ(
        calls[1], with_listing_tail({ "lsjson", "kestrun-gdrive:Docs" }, { "--recursive", "--files-only" }));
}

TEST_F(LsjsonTest, PartialListingIsMarkedIncomplete)
{
    // Has to exist before the listing runs, since only lines logged from here on reach the file.
    const LogCapture log(root() / "log.txt");
    // The real listing still runs and prints its three files; only the exit code and stderr are
    // changed afterwards, which makes a full list look partial.
    set_wrapper_behaviour({ .print_stderr = "ERROR : x: fell over\n", .exit_code_after_real = 1 });
    const auto listing = rclone_.lsjson(kRemote, "");
    ASSERT_TRUE(listing.has_value()) << listing.error().display();
    EXPECT_FALSE(listing->complete);
    EXPECT_EQ(listing->entries.size(), 3U);
    const auto text = log.text();
    // The warning says that local files absent from this list will not be deleted. That is the
    // weight of the complete flag: in a partial list, absence does not prove that a file is gone.
    EXPECT_NE(
        text.find("WARN kestrun_rclone::lsjson: lsjson parcial — não vamos apagar arquivos locais ausentes "
                  "nesta lista spec=\"kestrun-gdrive:\" error=\"ERROR : x: fell over\""),
        std::string::npos)
        << text;

    // The top level keeps the list and drops the flag.
    const auto top = rclone_.lsjson_top_level(kRemote);
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(top->size(), 2U);
}

// A missing folder must be an error and not an empty list, which would read as a folder whose
// files are all gone.
TEST_F(LsjsonTest, MissingFolderFailsWithRclonesError)
{
    const auto listing = rclone_.lsjson(kRemote, "missing");
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error().kind(), RcloneError::Kind::Command);
    EXPECT_NE(listing.error().display().find("directory not found"), std::string::npos)
        << listing.error().display();
}

TEST_F(LsjsonTest, TimeLimitAndStartFailure)
{
    RcloneBinary impatient = rclone_;
    // This limit governs lsjson, while the walk's listings of single folders go by
    // limits.folder_listing. One second against a sleep of thirty makes the limit certain to
    // strike first.
    impatient.limits.whole_listing = 1s;
    set_wrapper_behaviour({ .sleep_secs = 30 });
    const auto listing = impatient.lsjson(kRemote, "");
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error().display(),
        "rclone retornou erro: rclone excedeu 1s e foi encerrado (pasta inacessível / Cofre Pessoal?)");
    const pid_t wrapper_pid = last_wrapper_pid();
    ASSERT_GT(wrapper_pid, 0);
    // The whole process group has to empty, not just the wrapper's own process, so a child left
    // running is noticed. It is polled because processes do not vanish at the instant they are
    // killed.
    EXPECT_TRUE(kestrun_test::wait_for([&] { return kestrun_test::process_group_empty(wrapper_pid); }));

    // A program that cannot be started gives an Io error, distinct from the Command error of one
    // that ran and failed.
    const RcloneBinary missing { root() / "no-rclone", "" };
    const auto not_started = missing.lsjson_top_level(kRemote);
    ASSERT_FALSE(not_started.has_value());
    EXPECT_EQ(not_started.error().kind(), RcloneError::Kind::Io);
}

// The remote's name begins the spec argument, so a leading "-" would let rclone read it as an
// option. Such names, and the empty one, are turned down before any process starts, as the empty
// list of calls at the end shows.
TEST_F(LsjsonTest, RemoteNameThatCouldBeAnOptionIsRefused)
{
    for (const char* remote : { "", "-x", "--config=/tmp/evil" }) {
        SCOPED_TRACE(remote);
        const auto listing = rclone_.lsjson(remote, "");
        ASSERT_FALSE(listing.has_value());
        EXPECT_EQ(listing.error().kind(), RcloneError::Kind::Message);
        EXPECT_NE(listing.error().display().find("nome de remoto recusado"), std::string::npos);
        EXPECT_FALSE(rclone_.lsjson_walk_skip_hanging(remote, std::nullopt).has_value());
    }
    EXPECT_TRUE(recorded_calls().empty());
}

TEST_F(LsjsonTest, NamesKeepTheirBytesInWalksAndLookups)
{
    // Blanks at either end, ":" and "\\" are parts of names, and "#" opens no comment.
    const std::vector<std::string> names { " Pasta /report.txt ", " Pasta /report.txt", "Docs/10:30.txt",
        "Docs/back\\slash.txt", "Docs/#hash.txt" };
    for (const auto& name : names)
        write_file(cloud() / name, name);
    const auto walk = rclone_.lsjson_walk_skip_hanging(kRemote, std::nullopt);
    ASSERT_TRUE(walk.has_value()) << walk.error().display();
    for (const auto& name : names)
        EXPECT_NE(std::ranges::find(walk->entries, name, &RemoteEntry::path), walk->entries.end()) << name;

    std::vector<std::string> asked = names;
    // A name that does not exist is simply absent from the answer; it does not make the lookup
    // fail.
    asked.emplace_back("Docs/not there.txt");
    const auto found = rclone_.lsjson_files(kRemote, asked);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    auto paths = paths_of(*found);
    std::ranges::sort(paths);
    auto expected = names;
    std::ranges::sort(expected);
    EXPECT_EQ(paths, expected);
    // A line break goes into the list in rclone's own name encoding; only a name that is not UTF-8
    // cannot be asked for.
    write_file(cloud() / "two\nlines", "two");
    const auto broken = rclone_.lsjson_files(kRemote, { "two\nlines" });
    ASSERT_TRUE(broken.has_value()) << broken.error().display();
    EXPECT_EQ(paths_of(*broken), (std::vector<std::string> { "two\nlines" }));
    // The byte 0xff cannot occur in UTF-8, and one such name fails the whole call.
    EXPECT_FALSE(rclone_.lsjson_files(kRemote, { "bad\xff" }).has_value());
    // Restricts the failure to calls carrying this argument, the one through which a lookup passes
    // its names. The file asked for exists, so the error can only come from rclone's exit code.
    set_wrapper_behaviour({ .when_arg = "--files-from-raw", .print_stderr = "boom", .exit_code = 1 });
    EXPECT_FALSE(rclone_.lsjson_files(kRemote, { "Docs/10:30.txt" }).has_value());
}

// The walk lists the top level, then each folder in a run of its own with its own time limit, so
// one that hangs costs only itself: it is named in skipped and the others are still listed.
TEST_F(LsjsonTest, WalkListsFolderByFolderAndSkipsOneThatHangs)
{
    write_file(cloud() / "Slow" / "never.txt", "n");
    write_file(cloud() / "Music" / "song.mp3", "m");
    // A subfolder that shares its folder's name keeps its full path.
    write_file(cloud() / "Docs" / "Docs" / "inner.txt", "i");
    RcloneBinary impatient = rclone_;
    // Long enough for the real rclone to list a small folder on a busy machine.
    impatient.limits.folder_listing = 8s;
    // Only the call whose spec is this folder sleeps; the top level and the other folders are
    // listed as usual.
    set_wrapper_behaviour({ .when_arg = "kestrun-gdrive:Slow", .sleep_secs = 60 });
    const LogCapture log(root() / "log.txt");

    const auto walk = impatient.lsjson_walk_skip_hanging(kRemote, std::nullopt);
    ASSERT_TRUE(walk.has_value()) << walk.error().display();
    // A skipped folder does not clear complete, which in a walk speaks for the top level. A caller
    // has to look at skipped as well.
    EXPECT_TRUE(walk->complete);
    EXPECT_EQ(walk->skipped, (std::vector<std::string> { "Slow" }));
    // Within "Docs" the nested file is listed as "Docs/inner.txt". Joined by the rule of
    // prefix_remote_path it would stay so, as if already prefixed, and lose a level; the walk must
    // give "Docs/Docs/inner.txt".
    EXPECT_EQ(paths_of(walk->entries),
        (std::vector<std::string> {
            "Docs/Docs/inner.txt", "Docs/b.txt", "Docs/sub/c.txt", "Music/song.mp3", "a.txt" }));
    EXPECT_NE(log.text().find("pasta remota travou ou falhou — ignorada, sem apagar local folder=\"Slow\" "
                              "error=rclone retornou erro: rclone excedeu 8s"),
        std::string::npos)
        << log.text();

    // One listing at a time: the top level, then each folder; the vault never.
    const auto calls = recorded_calls();
    // One call for the top level and one each for "Docs", "Music" and "Slow". In a recorded call,
    // element 0 is "lsjson" and element 1 the spec.
    ASSERT_EQ(calls.size(), 4U);
    EXPECT_EQ(calls[0][1], "kestrun-gdrive:");
    std::vector<std::string> walked;
    for (std::size_t i = 1; i < calls.size(); ++i) {
        walked.push_back(calls[i][1]);
        EXPECT_EQ(calls[i], with_listing_tail({ "lsjson", calls[i][1] }, { "--recursive", "--files-only" }));
    }
    // Sorted because the order in which the folders are visited is not part of what is checked.
    std::ranges::sort(walked);
    EXPECT_EQ(walked,
        (std::vector<std::string> { "kestrun-gdrive:Docs", "kestrun-gdrive:Music", "kestrun-gdrive:Slow" }));
}

// A folder that was listed but ended in failure gives both: its files are returned, and its name
// goes into skipped because the list may lack some.
TEST_F(LsjsonTest, WalkMarksAPartialFolderSkippedButKeepsItsFiles)
{
    write_file(cloud() / "Music" / "song.mp3", "m");
    set_wrapper_behaviour({ .when_arg = "kestrun-gdrive:Music", .exit_code_after_real = 1 });
    const auto walk = rclone_.lsjson_walk_skip_hanging(kRemote, std::nullopt);
    ASSERT_TRUE(walk.has_value()) << walk.error().display();
    EXPECT_EQ(walk->skipped, (std::vector<std::string> { "Music" }));
    EXPECT_TRUE(walk->complete);
    EXPECT_NE(std::ranges::find(walk->entries, std::string("Music/song.mp3"), &RemoteEntry::path),
        walk->entries.end());

    // The bare spec belongs to the top-level call alone. Without that list there are no folders to
    // visit, so the walk fails as a whole instead of skipping something.
    set_wrapper_behaviour({ .when_arg = "kestrun-gdrive:", .print_stderr = "top failed", .exit_code = 5 });
    const auto failed = rclone_.lsjson_walk_skip_hanging(kRemote, std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "rclone retornou erro: top failed");
}

// The behaviour is tied to "--max-depth", which only the top-level call carries; folder listings
// use "--recursive". The list is readable but the exit code is 1, so the walk goes on with what
// was printed and must report itself incomplete.
TEST_F(LsjsonTest, WalkOfACutShortTopLevelIsIncomplete)
{
    write_file(cloud() / "Music" / "song.mp3", "m");
    // rclone failed after printing the root file only: "Docs" and "Music" exist but were not printed.
    set_wrapper_behaviour({ .when_arg = "--max-depth",
        .print_stdout = R"([{"Path":"a.txt","Name":"a.txt","Size":5,"IsDir":false}])",
        .print_stderr = "ERROR : listing cut short",
        .exit_code = 1 });
    struct Row {
        const char* name;
        std::optional<std::vector<std::string>> selection;
        std::vector<std::string> skipped;
    };
    // With no selection nothing tells which folders are lacking, so skipped stays empty and
    // complete alone gives the warning. With a selection, each chosen folder that was not printed
    // is skipped under the name asked for, less its slashes: "Music/" becomes "Music" and "docs"
    // keeps its small letter. The vault is left out of that list too.
    const std::array rows {
        Row { "every folder", std::nullopt, {} },
        Row { "chosen folders not printed", std::vector<std::string> { "docs", "Music/", "Personal Vault" },
            { "docs", "Music" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto walk = rclone_.lsjson_walk_skip_hanging(kRemote, row.selection);
        ASSERT_TRUE(walk.has_value()) << walk.error().display();
        EXPECT_FALSE(walk->complete);
        EXPECT_EQ(walk->skipped, row.skipped);
        EXPECT_EQ(paths_of(walk->entries), (std::vector<std::string> { "a.txt" }));
    }

    // A whole top level keeps the walk complete.
    set_wrapper_behaviour({});
    const auto whole = rclone_.lsjson_walk_skip_hanging(kRemote, std::vector<std::string> { "Docs" });
    ASSERT_TRUE(whole.has_value()) << whole.error().display();
    EXPECT_TRUE(whole->complete);
    // "Music" exists but was not chosen, and that does not count as skipped.
    EXPECT_TRUE(whole->skipped.empty());
}

// An absent selection means every folder, an empty one means none; files at the root are listed
// either way.
TEST_F(LsjsonTest, WalkSelection)
{
    write_file(cloud() / "Music" / "song.mp3", "m");
    struct Row {
        const char* name;
        std::optional<std::vector<std::string>> selection;
        std::vector<std::string> paths;
    };
    // A choice is matched with case, outer blanks and slashes ignored, but the results carry the
    // remote's own spelling: " /docs/ " yields "Docs/b.txt". A vault name in the selection yields
    // no files and no skipped entry.
    const std::array rows {
        Row { "empty selection: root files only", std::vector<std::string> {}, { "a.txt" } },
        Row { "any case, slashes and blanks", std::vector<std::string> { " /docs/ " },
            { "Docs/b.txt", "Docs/sub/c.txt", "a.txt" } },
        Row { "the vault cannot be selected", std::vector<std::string> { "Personal Vault", "MUSIC" },
            { "Music/song.mp3", "a.txt" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto walk = rclone_.lsjson_walk_skip_hanging(kRemote, row.selection);
        ASSERT_TRUE(walk.has_value()) << walk.error().display();
        EXPECT_EQ(paths_of(walk->entries), row.paths);
        EXPECT_TRUE(walk->skipped.empty());
    }
}

// Sends chosen text through a real process, to hold lsjson to the outcomes set for
// parse_lsjson_output. Unfinished JSON with exit code 3 is a Command error, while a finished list
// with the same code is an incomplete value.
TEST_F(LsjsonTest, OutputReadWhileStreamedMatchesTheWholeText)
{
    struct Row {
        const char* name;
        std::string out;
        int code;
        std::optional<RcloneError::Kind> error_kind;
        std::vector<RemoteEntry> entries;
    };
    // In the first row the stray byte is replaced by U+FFFD, three bytes in UTF-8, in both path
    // and name; the entry is kept and its size stays 2.
    const std::array rows {
        Row { "ill-formed UTF-8 replaced", "[{\"Path\":\"a\xFF.txt\",\"Name\":\"a\xFF.txt\",\"Size\":2}]", 0,
            std::nullopt, { RemoteEntry { "a\xEF\xBF\xBD.txt", "a\xEF\xBF\xBD.txt", 2, {}, {}, false } } },
        Row { "not JSON", "hello", 0, RcloneError::Kind::Message, {} },
        Row { "cut short by a failure", "[{\"Path\":\"a\",", 3, RcloneError::Kind::Command, {} },
        Row { "partial", "[{\"Path\":\"a\",\"Name\":\"a\"}]", 3, std::nullopt,
            { RemoteEntry { "a", "a", 0, {}, {}, false } } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        set_wrapper_behaviour(
            { .print_stdout = row.out, .print_stderr = "stderr text", .exit_code = row.code });
        const auto listing = rclone_.lsjson(kRemote, "");
        if (row.error_kind) {
            ASSERT_FALSE(listing.has_value());
            EXPECT_EQ(listing.error().kind(), *row.error_kind);
            continue;
        }
        ASSERT_TRUE(listing.has_value()) << listing.error().display();
        EXPECT_EQ(listing->entries, row.entries);
        EXPECT_EQ(listing->complete, row.code == 0);
    }
}

// The listing leaves out what rclone's own rules, one per vault name and the trash rule, would have:
// the same paths as rclone given those rules, for the whole remote, a folder of it and its top level.
TEST_F(LsjsonTest, ListingLeavesOutWhatRclonesOwnRulesWould)
{
    // Some names differ only in case, so the sandbox needs a case-sensitive file system. "PERSONAL
    // VAULT" is a plain file, which only the bare vault rule can match. ".Trash-9" and
    // "Docs/.Trash-file" are files too and must stay, because the trash rule covers just what lies
    // inside such a folder.
    for (const char* path : { "personal vault/s.txt", "PERSONAL VAULT", "Persönlicher Tresor/t/u.txt",
             "PERSÖNLICHER TRESOR/v.txt", "Caja fuerte personal/w.txt", "Docs/Personal Vault/kept.txt",
             "Personal Vaults/kept.txt", ".Trash-1000/a.txt", "Docs/.trash-2/b.txt", "Docs/.TRASH-/c.txt",
             ".Tra\xC5\xBFh-1/d.txt", "Docs/.Trashy/kept.txt", "Docs/x.Trash-1/kept.txt", ".Trash-9",
             "Docs/.Trash-file" })
        write_file(cloud() / path, "x");
    // An empty folder shows only in a listing that includes folders, so ".Trash-empty" matters for
    // the top-level comparison, the one made without "--files-only".
    fs::create_directories(cloud() / ".Trash-empty");
    fs::create_directories(cloud() / "Docs" / ".Trash-3");

    // Gives the expected paths by running the real rclone directly, past the wrapper, with its
    // filters spelled out rule by rule.
    const auto by_rclone = [&](const std::string& spec, const std::vector<std::string>& options) {
        std::vector<std::string> argv { real_rclone().string(), "lsjson", spec };
        argv.insert(argv.end(), options.begin(), options.end());
        argv.emplace_back("--ignore-case");
        for (const std::string_view name : kestrun_core::kVaultNames) {
            for (const std::string& rule : { "/" + std::string(name) + "/**", "/" + std::string(name) }) {
                argv.emplace_back("--exclude");
                argv.push_back(rule);
            }
        }
        argv.emplace_back("--exclude");
        // Having no leading "/", this rule applies at any depth, and "--ignore-case" extends it to
        // "Docs/.trash-2/b.txt". The star also matches nothing, so "Docs/.TRASH-/c.txt" goes as
        // well.
        argv.emplace_back(".Trash-*/**");
        const auto run = kestrun_rclone::run_captured(argv, { .timeout = std::chrono::minutes(1) });
        // EXPECT and not ASSERT, because ASSERT can only be used where the function returns void.
        // The lambda therefore carries on after a failure, with an empty output in place of a
        // missing run.
        EXPECT_TRUE(run && run->status.success());
        const auto parsed = kestrun_rclone::parse_lsjson_output(spec, run ? *run : CaptureOutput {});
        EXPECT_TRUE(parsed.has_value());
        return parsed ? paths_of(parsed->entries) : std::vector<std::string> {};
    };
    const auto whole = rclone_.lsjson(kRemote, "");
    ASSERT_TRUE(whole.has_value()) << whole.error().display();
    const std::vector<std::string> expected = by_rclone("kestrun-gdrive:", { "--recursive", "--files-only" });
    EXPECT_EQ(paths_of(whole->entries), expected);
    // Two lists that had both dropped too much would still be equal, so these two paths are
    // checked to have survived.
    EXPECT_TRUE(std::ranges::find(expected, ".Trash-9") != expected.end());
    EXPECT_TRUE(std::ranges::find(expected, "Docs/Personal Vault/kept.txt") != expected.end());

    // Rules with a leading "/" start from the folder being listed. "Docs/Personal Vault/kept.txt"
    // stays in the whole listing, but seen from "Docs" it is "Personal Vault/kept.txt" and is left
    // out.
    const auto docs = rclone_.lsjson(kRemote, "Docs");
    ASSERT_TRUE(docs.has_value()) << docs.error().display();
    EXPECT_EQ(paths_of(docs->entries), by_rclone("kestrun-gdrive:Docs", { "--recursive", "--files-only" }));

    const auto top = rclone_.lsjson_top_level(kRemote);
    ASSERT_TRUE(top.has_value()) << top.error().display();
    EXPECT_EQ(paths_of(*top), by_rclone("kestrun-gdrive:", { "--max-depth", "1" }));
}

// Entries handed on one by one, to a taker that keeps only the path as the engine does: a field one
// entry gives and the next one does not is absent from the next one, however the taker left the first.
TEST_F(LsjsonTest, EntriesHandedOnOneByOneCarryOnlyTheirOwnFields)
{
    set_wrapper_behaviour({ .print_stdout = R"([
{"Path":"a.txt","Name":"a.txt","Size":3,"MimeType":"text/plain","ModTime":"2024-05-01T10:00:00Z"},
{"Path":"b.txt","Name":"b.txt","Size":4},
{"Path":"c","Name":"c","IsDir":true,"ModTime":null,"MimeType":"inode/directory"},
{"Path":"d.txt","Name":"d.txt","ModTime":"2024-05-02T10:00:00Z"}
])",
        .exit_code = 0 });
    std::vector<RemoteEntry> seen;
    // Moves out the path alone and copies the rest, so the entry handed over keeps its MIME type
    // and time after the call. If the reader used that object again without clearing it, "b.txt"
    // would show up with the "text/plain" of "a.txt".
    const auto listing = rclone_.lsjson_each(kRemote, "", [&](RemoteEntry&& entry) {
        RemoteEntry kept { std::move(entry.path), entry.name, entry.size, entry.mime_type, entry.mod_time,
            entry.is_dir };
        seen.push_back(std::move(kept));
    });
    ASSERT_TRUE(listing.has_value()) << listing.error().display();
    // The null ModTime and the missing Size of "c" come out as no time and 0, not as values
    // carried over from the entries before it.
    const std::vector<RemoteEntry> expected {
        { "a.txt", "a.txt", 3, "text/plain", "2024-05-01T10:00:00Z", false },
        { "b.txt", "b.txt", 4, {}, {}, false },
        { "c", "c", 0, "inode/directory", {}, true },
        { "d.txt", "d.txt", 0, {}, "2024-05-02T10:00:00Z", false },
    };
    EXPECT_EQ(seen, expected);
}

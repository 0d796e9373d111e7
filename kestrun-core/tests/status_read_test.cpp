/*
 * Tests for the four readers that turn JSON status replies into lists of accounts, sync progress,
 * conflicts and root folders. Reply texts are either written out in full or built from fragments
 * holding a record's required keys, then compared with structs filled in by hand or with an exact
 * error text. The accepting tests pin down defaults, leniency and number limits, while the
 * refusing test fixes both the wording of an error and its line and column. Further tests check
 * that one faulty record fails the whole reply, that writing and reading back loses nothing in
 * either layout, and that a very long list arrives complete.
 */
#include <array>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>

#include "kestrun/core/status.hpp"
#include "kestrun/core/status_read.hpp"

using kestrun_core::AccountStatus;
using kestrun_core::ConflictDto;
using kestrun_core::JsonLayout;
using kestrun_core::Provider;
using kestrun_core::RootFolderDto;
using kestrun_core::StatusWord;
using kestrun_core::SyncMode;
using kestrun_core::SyncProgress;
using kestrun_core::SyncQueueItem;

namespace {

// Picks the reader a table row is meant for. The readers return lists of different record types,
// so a row cannot hold their results directly; error_of maps this value to a call and reduces the
// outcome to plain text.
enum class Reply { Accounts, Progress, Conflicts, Folders };

// The reader's error text, or "" when the text reads.
std::string error_of(Reply reply, std::string_view json)
{
    // A generic lambda, because the result type differs from reader to reader. An empty string
    // stands for success, which lets callers compare accepted and refused texts in the same way.
    auto message = [](const auto& result) { return result ? std::string() : result.error().message(); };
    switch (reply) {
    case Reply::Accounts:
        return message(kestrun_core::read_account_statuses(json));
    case Reply::Progress:
        return message(kestrun_core::read_sync_progress(json));
    case Reply::Conflicts:
        return message(kestrun_core::read_conflicts(json));
    case Reply::Folders:
        return message(kestrun_core::read_root_folders(json));
    }
    // The switch covers the four enumerators, so this is reached only by a value outside them. It
    // still gives the function a return value, and one that cannot be mistaken for the "" of a
    // successful read.
    return "?";
}

// The eight keys an account record cannot do without.
constexpr std::string_view kAccountRequired
    = R"("id":"a1","label":"Meu Drive","provider":"google_drive",)"
      R"("remote":"kestrun-gdrive","mount_path":"/home/u/GoogleDrive",)"
      R"("sync_mode":"mirrored","enabled":true,"mounted":false)";

// The required keys of a progress record, without braces so that record() can append more.
// ProgressAndConflictDefaults repeats these values field by field, and the column expected for a
// queue entry without its state counts these characters, so a change here has to be carried to
// both.
constexpr std::string_view kProgressRequired = R"("account_id":"a1","account_label":"Meu Drive",)"
                                               R"("phase":"syncing","current_file":"a.txt","files_done":1,)"
                                               R"("files_total":2,"bytes_done":3,"bytes_total":4,)"
                                               R"("percent":12.5,"message":"enviando")";

// The required keys of a conflict record. Its length matters too: the refused row with local_size
// given twice expects column 202, which is reached by counting through this text.
constexpr std::string_view kConflictRequired
    = R"("id":7,"account_id":"a1","account_label":"Meu Drive",)"
      R"("relative_path":"doc.odt","local_copy":"/c/l","remote_copy":"/c/r",)"
      R"("created_at":"2025-06-01T10:00:00Z","resolved":false)";

// Wraps a key fragment into a list of one object. For example, required "a":1 with extra "b":2
// gives [{"a":1,"b":2}]. No spaces are added, which keeps the columns in the expected error texts
// easy to count. The required part must not be empty when extra is given, or the object would
// start with a comma.
std::string record(std::string_view required, std::string_view extra = {})
{
    std::string text = "[{";
    text += required;
    // The comma is written only when something follows it, since JSON does not allow a trailing
    // comma before the closing brace.
    if (!extra.empty()) {
        text += ',';
        text += extra;
    }
    text += "}]";
    return text;
}

// The struct that kAccountRequired should read into; the two must be changed together. Fields not
// set here keep the defaults of AccountStatus, so comparing with this value also checks what the
// reader leaves in place for absent keys.
AccountStatus required_account()
{
    AccountStatus account;
    account.id = "a1";
    account.label = "Meu Drive";
    account.provider = Provider::GoogleDrive;
    account.remote = "kestrun-gdrive";
    account.mount_path = "/home/u/GoogleDrive";
    account.sync_mode = SyncMode::Mirrored;
    account.enabled = true;
    account.mounted = false;
    return account;
}

// Reads a text that should hold exactly one account and returns a copy of it. ASSERT macros return
// from the function without a value, so they cannot be used here. A failed read is recorded
// instead and a default account returned, which lets the remaining rows of the table still run.
AccountStatus read_one_account(const std::string& json)
{
    auto read = kestrun_core::read_account_statuses(json);
    EXPECT_TRUE(read) << (read ? "" : read.error().message());
    // Testing the result first matters, as size() may only be asked of a list that was read. A
    // refused text therefore reports two failures, the error message and the missing record.
    if (!read || read->size() != 1) {
        ADD_FAILURE() << "expected one record";
        return {};
    }
    return read->front();
}

} // namespace

// Blanks inside and around the brackets and a trailing newline must not count as content or as
// text after the list.
TEST(StatusRead, EveryReplyKindReadsAnEmptyArray)
{
    for (const auto reply : { Reply::Accounts, Reply::Progress, Reply::Conflicts, Reply::Folders }) {
        // The enumerator is traced as its number, so a failure shows 0 for Accounts up to 3 for
        // Folders.
        SCOPED_TRACE(static_cast<int>(reply));
        EXPECT_EQ(error_of(reply, " [ ] \n"), "");
    }
    // error_of only tells that reading succeeded, so one reader is called directly to see that the
    // list is in fact empty.
    EXPECT_TRUE(kestrun_core::read_root_folders("[]")->empty());
}

// Covers what the account reader accepts beyond the plain record: absent optional keys, null for
// optional texts, unknown keys at any depth shown here, and unknown provider or mode words. The
// leniency for null is limited, since RefusedTextsNameTheFaultAndItsPlace expects null to be
// refused for sync_all and sync_folders.
TEST(StatusRead, AccountDefaultsAndLeniency)
{
    struct Row {
        const char* name;
        std::string json;
        AccountStatus expected;
    };
    // Builds an expected account by applying one change to the required one, so that a row states
    // only how it differs from the defaults. The account is made afresh on each call and rows
    // cannot affect each other.
    auto with = [](auto change) {
        AccountStatus account = required_account();
        change(account);
        return account;
    };
    const std::array rows {
        Row { "required keys only: every default", record(kAccountRequired), required_account() },
        Row { "sync_all false without folders", record(kAccountRequired, R"("sync_all":false)"),
            with([](AccountStatus& a) { a.sync_all = false; }) },
        Row { "null optional texts are none", record(kAccountRequired, R"("rc_addr":null,"last_error":null)"),
            required_account() },
        Row { "optional texts given",
            record(kAccountRequired, R"("rc_addr":"127.0.0.1:5572","last_error":"falhou")"),
            with([](AccountStatus& a) {
                a.rc_addr = "127.0.0.1:5572";
                a.last_error = "falhou";
            }) },
        Row { "keys the record does not know, nested ones too",
            record(kAccountRequired,
                R"("later":{"id":"x","enabled":[1,{"a":null}],"m":{"n":[]}},"also":[[true],"s",-1.5e3],"x":null)"),
            required_account() },
        Row { "provider and mode words this program does not know",
            R"([{"id":"a1","label":"Meu Drive","provider":"dropbox","remote":"kestrun-gdrive",)"
            R"("mount_path":"/home/u/GoogleDrive","sync_mode":"smart","enabled":true,"mounted":false}])",
            with([](AccountStatus& a) {
                // Unknown words are not an error: the record keeps the text itself, so "dropbox"
                // must come back as a StatusWord holding "dropbox".
                a.provider = StatusWord("dropbox");
                a.sync_mode = StatusWord("smart");
            }) },
        Row { "every optional key",
            record(kAccountRequired,
                R"("pin_count":4294967295,"syncing":true,"sync_percent":50,"sync_message":"ok",)"
                R"("sync_folders":["Docs","Fotos ☂"])"),
            with([](AccountStatus& a) {
                // 4294967295 is the largest unsigned 32-bit number and must be accepted. One more,
                // 4294967296, is among the refused texts.
                a.pin_count = 4294967295U;
                a.syncing = true;
                // The text holds the integer 50, which a percentage accepts and stores as a
                // floating-point value.
                a.sync_percent = 50.0;
                a.sync_message = "ok";
                a.sync_folders = { "Docs", "Fotos ☂" };
            }) },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Compares the whole struct, so a key that wrongly changed some other field fails the row
        // as well.
        EXPECT_EQ(read_one_account(row.json), row.expected);
    }
}

TEST(StatusRead, ProgressAndConflictDefaults)
{
    const auto progress = kestrun_core::read_sync_progress(record(kProgressRequired));
    // ASSERT rather than EXPECT, because the lines below look inside the result and may do so only
    // after a successful read.
    ASSERT_TRUE(progress) << progress.error().message();
    ASSERT_EQ(progress->size(), 1U);
    // Fields left unset, such as queue, recent and last_sync_at, must match their defaults, as the
    // text does not mention them.
    SyncProgress expected;
    expected.account_id = "a1";
    expected.account_label = "Meu Drive";
    expected.phase = "syncing";
    expected.current_file = "a.txt";
    expected.files_done = 1;
    expected.files_total = 2;
    expected.bytes_done = 3;
    expected.bytes_total = 4;
    expected.percent = 12.5;
    expected.message = "enviando";
    EXPECT_EQ(progress->front(), expected);

    // One record gathers several edge cases: an integer percentage, the largest 64-bit count,
    // empty required texts, an empty recent list and an unknown key inside a queue entry.
    const auto integer_percent = kestrun_core::read_sync_progress(
        R"([{"account_id":"a","account_label":"b","phase":"c","current_file":"","files_done":0,)"
        R"("files_total":18446744073709551615,"bytes_done":0,"bytes_total":0,"percent":50,"message":"",)"
        R"("queue":[{"path":"p","action":"upload","state":"running","extra":1}],"recent":[]}])");
    ASSERT_TRUE(integer_percent) << integer_percent.error().message();
    EXPECT_EQ(integer_percent->front().percent, 50.0);
    // 18446744073709551615 has to stay an integer all the way. A double cannot hold it and would
    // round it to 18446744073709551616.
    EXPECT_EQ(integer_percent->front().files_total, std::numeric_limits<std::uint64_t>::max());
    // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas inside them would split the macro's arguments.
    EXPECT_EQ(integer_percent->front().queue, (std::vector<SyncQueueItem> { { "p", "upload", "running" } }));

    const auto conflicts = kestrun_core::read_conflicts(record(kConflictRequired));
    ASSERT_TRUE(conflicts) << conflicts.error().message();
    // resolved is not set here although the text gives it as false, so the comparison relies on
    // false being the default.
    ConflictDto conflict;
    conflict.id = 7;
    conflict.account_id = "a1";
    conflict.account_label = "Meu Drive";
    conflict.relative_path = "doc.odt";
    conflict.local_copy = "/c/l";
    conflict.remote_copy = "/c/r";
    conflict.created_at = "2025-06-01T10:00:00Z";
    EXPECT_EQ(conflicts->front(), conflict);

    // The lowest signed 64-bit id. Its magnitude, 9223372036854775808, is one more than the
    // largest positive value, so it cannot be read as a positive signed number and then negated.
    const auto negative
        = kestrun_core::read_conflicts(R"([{"id":-9223372036854775808,"account_id":"a",)"
                                       R"("account_label":"","relative_path":"","local_copy":"",)"
                                       R"("remote_copy":"","created_at":"","resolved":true}])");
    ASSERT_TRUE(negative) << negative.error().message();
    EXPECT_EQ(negative->front().id, std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(negative->front().resolved);
}

// Positions follow a pattern. A wrong scalar is placed at its last character: in [{"id":null}] the
// null fills columns 8 to 11, giving column 11. A wrong list or object is placed at its opening
// bracket, a duplicate key at the closing quote of its second use, and a missing key at the brace
// that closes the record.
TEST(StatusRead, RefusedTextsNameTheFaultAndItsPlace)
{
    // One refused text, the reader it goes to and the complete message expected from it.
    struct Row {
        const char* name;
        Reply reply;
        std::string json;
        const char* error;
    };
    // Many rows hold a single bad key and no required ones, yet expect the error for that key: a
    // bad value is reported when it is met, while missing keys come up only at the closing brace.
    // Integers have two kinds of overflow. 9223372036854775808 still fits an unsigned 64-bit
    // number, so it is an invalid value for i64, whereas 18446744073709551616 fits no 64-bit
    // integer and is reported as a floating point number. Columns count bytes, as the ill-formed
    // UTF-8 rows show.
    const std::array rows {
        Row { "not a list", Reply::Accounts, R"({"id":"a1"})",
            "invalid type: map, expected a sequence at line 1 column 1" },
        Row { "a number instead of a list", Reply::Folders, "5",
            "invalid type: integer `5`, expected a sequence at line 1 column 1" },
        Row { "an element that is not an object", Reply::Accounts, R"([ "a1" ])",
            "invalid type: string \"a1\", expected struct AccountStatus at line 1 column 6" },
        Row { "a null element", Reply::Conflicts, "[null]",
            "invalid type: null, expected struct ConflictDto at line 1 column 5" },
        Row { "a record given by position", Reply::Folders, R"([["Docs","Docs"]])",
            "invalid type: sequence, expected struct RootFolderDto at line 1 column 2" },
        Row { "null for a defaulted bool", Reply::Accounts, record(kAccountRequired, R"("sync_all":null)"),
            "invalid type: null, expected a boolean at line 1 column 188" },
        Row { "a missing required key", Reply::Accounts, R"([{"label":"x"}])",
            "missing field `id` at line 1 column 14" },
        Row { "a key given twice, even with the same value", Reply::Accounts,
            "[\n  {\n    \"id\": \"a1\",\n    \"id\": \"a1\"\n  }\n]",
            "duplicate field `id` at line 4 column 8" },
        Row { "a defaulted key given twice", Reply::Conflicts,
            record(kConflictRequired, R"("local_size":1,"local_size":1)"),
            "duplicate field `local_size` at line 1 column 202" },
        Row { "an id written as a float", Reply::Conflicts, R"([{"id":1.0}])",
            "invalid type: floating point `1.0`, expected i64 at line 1 column 10" },
        Row { "an id written as a text", Reply::Conflicts, R"([{"id":"1"}])",
            "invalid type: string \"1\", expected i64 at line 1 column 10" },
        Row { "an id beyond 64 bits", Reply::Conflicts, R"([{"id":9223372036854775808}])",
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26" },
        Row { "a negative count", Reply::Progress, R"([{"files_done":-1}])",
            "invalid value: integer `-1`, expected u64 at line 1 column 17" },
        Row { "a count past 64 bits", Reply::Progress, R"([{"bytes_done":18446744073709551616}])",
            "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 35" },
        Row { "a pin count past 32 bits", Reply::Accounts, R"([{"pin_count":4294967296}])",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 24" },
        Row { "a number in a folder list", Reply::Accounts, R"([{"sync_folders":["a",1]}])",
            "invalid type: integer `1`, expected a string at line 1 column 23" },
        Row { "a text where a list belongs", Reply::Accounts, R"([{"sync_folders":"Docs"}])",
            "invalid type: string \"Docs\", expected a sequence at line 1 column 23" },
        Row { "an object where a text belongs", Reply::Folders, R"([{"name":{}}])",
            "invalid type: map, expected a string at line 1 column 10" },
        Row { "a queue entry without its state", Reply::Progress,
            record(kProgressRequired, R"("queue":[{"path":"p","action":"upload"}])"),
            "missing field `state` at line 1 column 226" },
        Row { "a progress record without its current file", Reply::Progress,
            R"([{"account_id":"a","account_label":"b","phase":"c","files_done":0,"files_total":0,)"
            R"("bytes_done":0,"bytes_total":0,"percent":0,"message":""}])",
            "missing field `current_file` at line 1 column 138" },
        Row { "a number for a word", Reply::Accounts, R"([{"provider":1}])",
            "invalid type: integer `1`, expected a string at line 1 column 14" },
        Row { "a number for a flag", Reply::Accounts, R"([{"enabled":0}])",
            "invalid type: integer `0`, expected a boolean at line 1 column 13" },
        Row { "a flag for a percentage", Reply::Progress, R"([{"percent":true}])",
            "invalid type: boolean `true`, expected f64 at line 1 column 16" },
        Row { "a text for a percentage", Reply::Progress, R"([{"percent":"50"}])",
            "invalid type: string \"50\", expected f64 at line 1 column 16" },
        Row { "null for an id", Reply::Conflicts, R"([{"id":null}])",
            "invalid type: null, expected i64 at line 1 column 11" },
        Row { "a number for an optional text", Reply::Accounts, R"([{"rc_addr":5572}])",
            "invalid type: integer `5572`, expected a string at line 1 column 16" },
        Row { "a fraction for a pin count", Reply::Accounts, R"([{"pin_count":1.5}])",
            "invalid type: floating point `1.5`, expected u32 at line 1 column 17" },
        Row { "a negative pin count", Reply::Accounts, R"([{"pin_count":-1}])",
            "invalid value: integer `-1`, expected u32 at line 1 column 16" },
        Row { "null for a folder list", Reply::Accounts, R"([{"sync_folders":null}])",
            "invalid type: null, expected a sequence at line 1 column 21" },
        Row { "a list inside the folder list", Reply::Accounts, R"([{"sync_folders":[["a"]]}])",
            "invalid type: sequence, expected a string at line 1 column 19" },
        Row { "an object inside the folder list", Reply::Accounts, R"([{"sync_folders":[{}]}])",
            "invalid type: map, expected a string at line 1 column 19" },
        Row { "an object for a queue", Reply::Progress, R"([{"queue":{}}])",
            "invalid type: map, expected a sequence at line 1 column 11" },
        Row { "a number in a queue", Reply::Progress, R"([{"queue":[1]}])",
            "invalid type: integer `1`, expected struct SyncQueueItem at line 1 column 12" },
        Row { "a list for a text", Reply::Folders, R"([{"name":[]}])",
            "invalid type: sequence, expected a string at line 1 column 10" },
        Row { "a nested list element", Reply::Folders, "[[]]",
            "invalid type: sequence, expected struct RootFolderDto at line 1 column 2" },
        Row { "invalid UTF-8 in a text", Reply::Folders, "[{\"name\":\"caf\xe9\"}]",
            "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
            "'\"caf\xe9\"' at line 1 column 15" },
        Row { "invalid UTF-8 in a key", Reply::Folders, "[{\"\xff\":1}]",
            "syntax error while parsing object key - invalid string: ill-formed UTF-8 byte; last read: "
            "'\"\xff'; expected string literal at line 1 column 4" },
        Row { "text after the list", Reply::Folders, "[] x",
            "syntax error while parsing value - invalid literal; last read: '[] x'; expected end of input at "
            "line 1 column 4" },
        Row { "not JSON at all", Reply::Accounts, "Traceback",
            "syntax error while parsing value - invalid literal; last read: 'T' at line 1 column 1" },
        Row { "cut short", Reply::Folders, R"([{"name":"a")",
            "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 12" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The full text is compared, so any change to wording, quoting or position in the readers
        // must be repeated in the table.
        EXPECT_EQ(error_of(row.reply, row.json), row.error);
    }
}

TEST(StatusRead, OneBadRecordFailsTheWholeReply)
{
    // The first record is complete, and the second lacks path. The error carries no record index,
    // only column 37, where the second object closes, and the good first record is not handed out.
    const auto read = kestrun_core::read_root_folders(R"([{"name":"a","path":"a"},{"name":"b"}])");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "missing field `path` at line 1 column 37");
}

// Writes lists with to_json and reads them back. Besides a filled record, the account, progress
// and conflict lists hold one with mostly or entirely default values, so absent and present
// optional fields both make the trip.
TEST(StatusRead, EveryWrittenRecordReadsBackEqual)
{
    AccountStatus full = required_account();
    full.provider = Provider::OneDrive;
    full.sync_mode = SyncMode::OnlineOnly;
    full.rc_addr = "127.0.0.1:5572";
    // The line break and the quotes must be escaped by the writer and restored by the reader.
    full.last_error = "linha 1\nlinha \"2\"";
    full.pin_count = std::numeric_limits<std::uint32_t>::max();
    full.syncing = true;
    // One third of 100 has no finite decimal form. Exact equality after the trip requires the
    // writer to print enough digits to identify the same double.
    full.sync_percent = 100.0 / 3.0;
    full.sync_message = "Açúcar ☂";
    full.sync_all = false;
    // An empty folder name is an entry of its own and must not be dropped from the list.
    full.sync_folders = { "Docs", "" };
    const std::vector<AccountStatus> accounts { required_account(), full };

    SyncProgress progress;
    progress.account_id = "a1";
    progress.phase = "done";
    progress.bytes_total = std::numeric_limits<std::uint64_t>::max();
    progress.percent = 0.1;
    progress.queue = { { "Docs/a.txt", "upload", "running" } };
    progress.recent = { { "x", "download", "done" }, { "y/z", "upload", "failed" } };
    progress.last_sync_at = "2025-06-01T12:00:00+00:00";
    const std::vector<SyncProgress> progresses { progress, SyncProgress {} };

    ConflictDto conflict;
    conflict.id = -3;
    conflict.relative_path = "a/b.odt";
    conflict.resolved = true;
    conflict.local_exists = true;
    conflict.local_size = 1;
    conflict.local_size_human = "1 B";
    conflict.local_mtime = "01/06/2025 09:30";
    conflict.remote_exists = true;
    // The largest unsigned 64-bit size, to show that the writer and the reader both keep it exact.
    conflict.remote_size = std::numeric_limits<std::uint64_t>::max();
    conflict.remote_size_human = "16.00 EB";
    conflict.remote_mtime = "02/06/2025 10:00";
    const std::vector<ConflictDto> conflicts { conflict, ConflictDto {} };

    const std::vector<RootFolderDto> folders { { "Docs", "Docs" }, { "Fotos 2024", "Fotos 2024" } };

    for (const auto layout : { JsonLayout::Compact, JsonLayout::Pretty }) {
        SCOPED_TRACE(layout == JsonLayout::Pretty ? "pretty" : "compact");
        // The reader's result is compared with the list directly, without a check for success
        // first. to_json needs no using declaration, because it is found through the namespace of
        // its arguments.
        EXPECT_EQ(kestrun_core::read_account_statuses(to_json(accounts, layout)), accounts);
        EXPECT_EQ(kestrun_core::read_sync_progress(to_json(progresses, layout)), progresses);
        EXPECT_EQ(kestrun_core::read_conflicts(to_json(conflicts, layout)), conflicts);
        EXPECT_EQ(kestrun_core::read_root_folders(to_json(folders, layout)), folders);
    }
}

// Builds a long reply in memory and checks its count and both ends; entries in between are not
// compared.
TEST(StatusRead, LongListsReadWhole)
{
    constexpr std::size_t kEntries = 100000;
    std::string json = "[";
    for (std::size_t i = 0; i < kEntries; ++i) {
        if (i > 0)
            json += ',';
        // Doubled braces print as single ones, and {0} reuses the same index, so i = 7 gives
        // {"name":"f7","path":"p/f7","size":7}. The expected records below are built from name and
        // path alone.
        json += fmt::format(R"({{"name":"f{0}","path":"p/f{0}","size":{0}}})", i);
    }
    json += ']';
    const auto read = kestrun_core::read_root_folders(json);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->size(), kEntries);
    EXPECT_EQ(read->front(), (RootFolderDto { "f0", "p/f0" }));
    // Indexes start at 0, so the last of the 100000 entries is number 99999.
    EXPECT_EQ(read->back(), (RootFolderDto { "f99999", "p/f99999" }));
}

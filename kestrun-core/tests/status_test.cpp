/*
 * Fixes the JSON text that to_json writes for the status records, down to key order, spacing,
 * nulls and number forms, by comparing output with literal strings in the pretty or compact
 * layout. Small builder functions supply filled accounts and a progress record by value, so a test
 * can alter its copy without touching another test. Table-driven tests then cover text escaping,
 * floating-point forms and one sample of each record. The last part checks that phases, queue
 * states and queue actions convert to their words and back. Adding, renaming or reordering a field
 * in a record means updating the literals here.
 */
#include <array>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "kestrun/core/resolve.hpp"
#include "kestrun/core/status.hpp"

using kestrun_core::AccountStatus;
using kestrun_core::ConflictDto;
using kestrun_core::DaemonStatus;
using kestrun_core::JsonLayout;
using kestrun_core::PathResolveDto;
using kestrun_core::PinStatus;
using kestrun_core::PinStatusDto;
using kestrun_core::Provider;
using kestrun_core::RootFolderDto;
using kestrun_core::SyncMode;
using kestrun_core::SyncProgress;
using kestrun_core::to_json;

namespace {

// Sets each printed field except rc_addr, which therefore comes out as null.
// EveryRecordTypeExactText fills that one in on its own copy, so both forms of the field are
// covered.
AccountStatus google_account()
{
    AccountStatus account;
    account.id = "a1";
    account.label = "Google Drive";
    account.provider = Provider::GoogleDrive;
    account.remote = "kestrun-gdrive";
    account.mount_path = "/home/u/GoogleDrive";
    account.sync_mode = SyncMode::Mirrored;
    account.enabled = true;
    account.mounted = true;
    account.last_error = "falhou";
    account.pin_count = 1;
    account.syncing = true;
    account.sync_percent = 37.5;
    account.sync_message = "enviando";
    // Has to be set, because a fresh account starts with sync_all true, as the expected text for
    // the OneDrive account shows.
    account.sync_all = false;
    account.sync_folders = { "Docs", "Fotos" };
    return account;
}

// Stops after sync_mode so that the rest keeps its defaults. The expected texts thereby pin those
// defaults too: enabled false, sync_percent 0.0, sync_all true, last_error null, and an empty
// folder list.
AccountStatus onedrive_account()
{
    AccountStatus account;
    account.id = "b2";
    account.label = "OneDrive";
    account.provider = Provider::OneDrive;
    account.remote = "kestrun-onedrive";
    account.mount_path = "/home/u/OneDrive";
    account.sync_mode = SyncMode::OnlineOnly;
    return account;
}

// Leaves current_file and recent unset, so they print as an empty string and an empty list. The
// literals in three tests depend on these values.
SyncProgress progress()
{
    SyncProgress record;
    record.account_id = "a1";
    record.account_label = "Google Drive";
    record.phase = "done";
    record.files_done = 3;
    record.files_total = 3;
    // This is 2^64 - 1, the largest unsigned 64-bit value. A writer that passed it through a
    // signed type or a double would print -1 or 18446744073709551616 instead.
    record.bytes_done = 18446744073709551615ULL;
    record.bytes_total = 18446744073709551615ULL;
    record.percent = 100.0;
    record.message = "concluído";
    // The three values are path, action and state, in that order. The record holds them as plain
    // text: "running" is not among the QueueState words checked further down, yet it is printed
    // unchanged.
    record.queue = { { "Docs/a.txt", "upload", "running" } };
    record.last_sync_at = "2025-06-01T12:00:00+00:00";
    return record;
}

} // namespace

// Covers the pretty layout with records nested in lists inside records. Each level indents by two
// spaces, an empty list stays on one line as [], and no newline follows the last brace.
TEST(StatusRecords, DaemonStatusPrettyText)
{
    DaemonStatus status;
    status.app = "Quillmere";
    status.version = "0.2.8";
    status.paused = true;
    status.rclone = "/usr/bin/rclone (rclone v1.60.1)";
    status.accounts = { google_account(), onedrive_account() };
    PinStatusDto pin;
    // A negative id shows that ids are written as signed numbers.
    pin.id = -7;
    pin.account_id = "a1";
    pin.account_label = "Google Drive";
    pin.remote_path = "Docs";
    pin.local_path = "/home/u/GoogleDrive/Docs";
    pin.status = PinStatus::Ready;
    pin.bytes = 1536;
    // Set by hand, since the writer only copies this text. A default pin prints bytes 0 beside an
    // empty bytes_human, which shows that neither is worked out from the other.
    pin.bytes_human = "2 KB";
    pin.created_at = "2025-06-01T10:00:00.120+00:00";
    status.pins = { pin };
    status.pins_bytes = 1536;
    status.pins_bytes_human = "2 KB";
    status.mirror_interval_secs = 120;
    status.sync_progress = { progress() };

    // The json delimiter is needed because the rclone value ends in a parenthesis followed by a
    // quote, which would close a plain raw string early.
    EXPECT_EQ(to_json(status, JsonLayout::Pretty), R"json({
  "app": "Quillmere",
  "version": "0.2.8",
  "paused": true,
  "rclone": "/usr/bin/rclone (rclone v1.60.1)",
  "accounts": [
    {
      "id": "a1",
      "label": "Google Drive",
      "provider": "google_drive",
      "remote": "kestrun-gdrive",
      "mount_path": "/home/u/GoogleDrive",
      "sync_mode": "mirrored",
      "enabled": true,
      "mounted": true,
      "rc_addr": null,
      "last_error": "falhou",
      "pin_count": 1,
      "syncing": true,
      "sync_percent": 37.5,
      "sync_message": "enviando",
      "sync_all": false,
      "sync_folders": [
        "Docs",
        "Fotos"
      ]
    },
    {
      "id": "b2",
      "label": "OneDrive",
      "provider": "onedrive",
      "remote": "kestrun-onedrive",
      "mount_path": "/home/u/OneDrive",
      "sync_mode": "online_only",
      "enabled": false,
      "mounted": false,
      "rc_addr": null,
      "last_error": null,
      "pin_count": 0,
      "syncing": false,
      "sync_percent": 0.0,
      "sync_message": "",
      "sync_all": true,
      "sync_folders": []
    }
  ],
  "pins": [
    {
      "id": -7,
      "account_id": "a1",
      "account_label": "Google Drive",
      "remote_path": "Docs",
      "local_path": "/home/u/GoogleDrive/Docs",
      "status": "ready",
      "error": null,
      "bytes": 1536,
      "bytes_human": "2 KB",
      "created_at": "2025-06-01T10:00:00.120+00:00",
      "synced_at": null
    }
  ],
  "pins_bytes": 1536,
  "pins_bytes_human": "2 KB",
  "conflicts": [],
  "mirror_interval_secs": 120,
  "sync_progress": [
    {
      "account_id": "a1",
      "account_label": "Google Drive",
      "phase": "done",
      "current_file": "",
      "files_done": 3,
      "files_total": 3,
      "bytes_done": 18446744073709551615,
      "bytes_total": 18446744073709551615,
      "percent": 100.0,
      "message": "concluído",
      "queue": [
        {
          "path": "Docs/a.txt",
          "action": "upload",
          "state": "running"
        }
      ],
      "recent": [],
      "last_sync_at": "2025-06-01T12:00:00+00:00"
    }
  ]
})json");
}

// A default status still prints each of its keys, so a reader never has to handle an absent one.
// The unset rclone becomes null, while unset texts become "" and empty lists [].
TEST(StatusRecords, EmptyDaemonStatusHasEveryKey)
{
    // The compiler joins neighbouring literals, so the breaks between them add nothing to the
    // expected text, and the compact layout itself has no white space between tokens.
    EXPECT_EQ(to_json(DaemonStatus {}, JsonLayout::Compact),
        R"({"app":"","version":"","paused":false,"rclone":null,"accounts":[],"pins":[],"pins_bytes":0,)"
        R"("pins_bytes_human":"","conflicts":[],"mirror_interval_secs":0,"sync_progress":[]})");
}

// The two records complement each other: the first has a queue and no recent items, the second the
// reverse. An unset last_sync_at prints as "", unlike the synced_at of a pin, which prints as
// null.
TEST(StatusRecords, CompactSyncProgressList)
{
    SyncProgress second;
    second.account_id = "b2";
    second.percent = 12.25;
    // Two items in one list check the comma between them and that their order is kept.
    second.recent = { { "x", "download", "done" }, { "y", "upload", "failed" } };
    EXPECT_EQ(to_json(std::vector { progress(), second }, JsonLayout::Compact),
        R"([{"account_id":"a1","account_label":"Google Drive","phase":"done","current_file":"",)"
        R"("files_done":3,"files_total":3,"bytes_done":18446744073709551615,)"
        R"("bytes_total":18446744073709551615,"percent":100.0,"message":"concluído",)"
        R"("queue":[{"path":"Docs/a.txt","action":"upload","state":"running"}],"recent":[],)"
        R"("last_sync_at":"2025-06-01T12:00:00+00:00"},)"
        R"({"account_id":"b2","account_label":"","phase":"","current_file":"","files_done":0,)"
        R"("files_total":0,"bytes_done":0,"bytes_total":0,"percent":12.25,"message":"","queue":[],)"
        R"("recent":[{"path":"x","action":"download","state":"done"},)"
        R"({"path":"y","action":"upload","state":"failed"}],"last_sync_at":""}])");
}

TEST(StatusRecords, ListsAndSmallRecords)
{
    // The element type must be spelled out, since an empty list offers nothing to deduce it from.
    // Even in the pretty layout the result is the bare two characters, with no line break.
    EXPECT_EQ(to_json(std::vector<AccountStatus> {}, JsonLayout::Pretty), "[]");
    EXPECT_EQ(to_json(std::vector<ConflictDto> {}, JsonLayout::Pretty), "[]");
    EXPECT_EQ(to_json(std::vector<RootFolderDto> { { "Docs", "Docs" }, { "Fotos 2024", "Fotos 2024" } },
                  JsonLayout::Compact),
        R"([{"name":"Docs","path":"Docs"},{"name":"Fotos 2024","path":"Fotos 2024"}])");

    // Only the local side is filled in. The remote side must still appear, as false, 0 and empty
    // texts, because a conflict prints no nulls for what is unset.
    ConflictDto conflict;
    conflict.id = 9;
    conflict.account_id = "a1";
    conflict.relative_path = "doc.odt";
    conflict.local_exists = true;
    conflict.local_size = 10;
    conflict.local_size_human = "10 B";
    // The date is ordinary text to the writer, and its slashes are not escaped.
    conflict.local_mtime = "01/06/2025 09:30";
    EXPECT_EQ(to_json(std::vector { conflict }, JsonLayout::Compact),
        R"([{"id":9,"account_id":"a1","account_label":"","relative_path":"doc.odt","local_copy":"",)"
        R"("remote_copy":"","created_at":"","resolved":false,"local_exists":true,"local_size":10,)"
        R"("local_size_human":"10 B","local_mtime":"01/06/2025 09:30","remote_exists":false,)"
        R"("remote_size":0,"remote_size_human":"","remote_mtime":""}])");
}

// A path outside has null for both account_id and label, but an empty string for remote_path, so a
// reader has to tell the two kinds of "nothing" apart.
TEST(StatusRecords, PathResolveOutside)
{
    EXPECT_EQ(to_json(PathResolveDto::outside(), JsonLayout::Compact),
        R"({"account_id":null,"remote_path":"","kind":"outside","pinned":false,"in_conflict":false,)"
        R"("label":null})");
    // The values are matched to fields by position. Since pinned and in_conflict are neighbouring
    // flags, exchanging them would still compile; giving them different values lets the expected
    // text catch it.
    PathResolveDto held { "a1", "Docs/a.txt", "mount", true, false, "Meu Drive" };
    EXPECT_EQ(to_json(held, JsonLayout::Pretty), R"({
  "account_id": "a1",
  "remote_path": "Docs/a.txt",
  "kind": "mount",
  "pinned": true,
  "in_conflict": false,
  "label": "Meu Drive"
})");
}

// Quotes, backslashes and control characters below 0x20 are escaped, and other valid text passes
// through as it is. Each ill-formed byte in these rows becomes one U+FFFD, the bytes EF BF BD, so
// the output stays valid UTF-8.
TEST(StatusRecords, TextEscapingAndReplacement)
{
    struct Row {
        const char* name;
        // Must be a std::string, because one row contains a NUL byte at which a C string would
        // end. The escaped output has no NUL, so a plain pointer is enough for written.
        std::string label;
        const char* written;
    };
    // In the control character row the length 4 keeps the NUL and the z after it. In the invalid
    // row, E9 announces a longer sequence but a space follows, so it is replaced alone and the
    // space survives; FF and FE are then replaced one by one, giving three replacements in all.
    static const std::array rows {
        Row { "quotes and backslash", R"(o "disco" C:\x)", R"("o \"disco\" C:\\x")" },
        Row { "letter escapes", "a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")" },
        Row { "other control characters", std::string("\x01\x1f\0z", 4), R"("\u0001\u001f\u0000z")" },
        Row { "accented letters as they are", "Açúcar é Ñandú ☂", "\"Açúcar é Ñandú ☂\"" },
        Row { "slash and DEL unescaped", "a/b\x7f", "\"a/b\x7f\"" },
        Row {
            "invalid UTF-8 replaced", "caf\xe9 \xff\xfe!", "\"caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd!\"" },
        Row { "truncated sequence at the end", "fim \xc3", "\"fim \xef\xbf\xbd\"" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The fixed path after the label shows that the string is closed properly and that the
        // output goes on normally, even after a truncated sequence.
        RootFolderDto folder { row.label, "p" };
        EXPECT_EQ(to_json(folder, JsonLayout::Compact),
            std::string(R"({"name":)") + row.written + R"(,"path":"p"})");
    }
}

// Numbers use the fewest digits that read back as the same double, so 0.1 stays 0.1 while 100.0 /
// 3.0 needs 33.333333333333336. Whole values keep a ".0", and exponents carry a sign and at least
// two digits. JSON has no form for NaN or infinity, so both become null.
TEST(StatusRecords, FloatingPointForms)
{
    struct Row {
        const char* name;
        double value;
        const char* written;
    };
    static const std::array rows {
        Row { "zero", 0.0, "0.0" },
        Row { "whole", 100.0, "100.0" },
        Row { "half", 37.5, "37.5" },
        Row { "shortest round trip", 0.1, "0.1" },
        Row { "thirds", 100.0 / 3.0, "33.333333333333336" },
        Row { "not a number", std::numeric_limits<double>::quiet_NaN(), "null" },
        Row { "infinite", std::numeric_limits<double>::infinity(), "null" },
        Row { "large", 1e300, "1e+300" },
        Row { "small and negative", -2.5e-7, "-2.5e-07" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SyncProgress record;
        record.percent = row.value;
        const std::string text = to_json(record, JsonLayout::Compact);
        // The comma belongs to the search text: without it, an expected 37.5 would also match
        // 37.51. It can be relied on because message follows percent in the record.
        EXPECT_NE(text.find(std::string(R"("percent":)") + row.written + ","), std::string::npos) << text;
    }
}

// Calls to_json on each record type by itself or in a list, and fills in optional fields that
// other tests leave null, such as rc_addr, a pin's error and synced_at.
TEST(StatusRecords, EveryRecordTypeExactText)
{
    AccountStatus account = google_account();
    account.rc_addr = "127.0.0.1:5572";

    SyncProgress busy = progress();
    busy.phase = "syncing";
    busy.current_file = "Docs/b.txt";
    // A percentage below zero is written as it stands, so the writer does not clamp the value to 0
    // to 100.
    busy.percent = -0.5;
    busy.recent = { { "c.txt", "download", "done" } };

    PinStatusDto pin;
    // The lowest signed 64-bit value has no positive counterpart, so a writer that negated it
    // before printing the digits would overflow. Its local_path stays unset and prints as null.
    pin.id = std::numeric_limits<std::int64_t>::min();
    pin.account_id = "b2";
    pin.account_label = "OneDrive";
    pin.remote_path = "Fotos";
    pin.status = PinStatus::Error;
    pin.error = "sem espaço";
    pin.bytes = 0;
    pin.bytes_human = "0 B";
    pin.created_at = "2025-06-01T10:00:00Z";
    pin.synced_at = "2025-06-02T10:00:00Z";

    ConflictDto conflict;
    conflict.id = 12;
    conflict.account_id = "a1";
    conflict.account_label = "Google Drive";
    conflict.relative_path = "a/doc.odt";
    conflict.local_copy = "/c/l.odt";
    conflict.remote_copy = "/c/r.odt";
    conflict.created_at = "2025-06-01T10:00:00Z";
    conflict.resolved = true;
    conflict.local_exists = true;
    conflict.local_size = 1;
    conflict.local_size_human = "1 B";
    conflict.local_mtime = "01/06/2025 09:30";
    conflict.remote_exists = true;
    // The size at the top of the unsigned range must appear with all its digits, as the byte
    // counts of a progress record do.
    conflict.remote_size = 18446744073709551615ULL;
    conflict.remote_size_human = "16.00 EB";
    conflict.remote_mtime = "02/06/2025 10:00";

    // Nests the same pin and conflict that are also written alone below, so their text must be
    // identical in both places.
    DaemonStatus status;
    status.app = "Quillmere";
    status.conflicts = { conflict };
    status.pins = { pin };

    struct Row {
        const char* name;
        // Owns the text, since to_json has already run for every row by the time the loop starts.
        // The row name from SCOPED_TRACE therefore covers the comparison, not the conversion.
        std::string written;
        const char* expected;
    };
    const std::array rows {
        Row { "account", to_json(account, JsonLayout::Compact),
            R"({"id":"a1","label":"Google Drive","provider":"google_drive","remote":"kestrun-gdrive",)"
            R"("mount_path":"/home/u/GoogleDrive","sync_mode":"mirrored","enabled":true,"mounted":true,)"
            R"("rc_addr":"127.0.0.1:5572","last_error":"falhou","pin_count":1,"syncing":true,)"
            R"("sync_percent":37.5,"sync_message":"enviando","sync_all":false,"sync_folders":["Docs","Fotos"]})" },
        Row { "account list", to_json(std::vector { onedrive_account() }, JsonLayout::Compact),
            R"([{"id":"b2","label":"OneDrive","provider":"onedrive","remote":"kestrun-onedrive",)"
            R"("mount_path":"/home/u/OneDrive","sync_mode":"online_only","enabled":false,"mounted":false,)"
            R"("rc_addr":null,"last_error":null,"pin_count":0,"syncing":false,"sync_percent":0.0,)"
            R"("sync_message":"","sync_all":true,"sync_folders":[]}])" },
        Row { "queue item",
            to_json(kestrun_core::SyncQueueItem { "a b/ç.txt", "upload", "queued" }, JsonLayout::Pretty),
            "{\n  \"path\": \"a b/ç.txt\",\n  \"action\": \"upload\",\n  \"state\": \"queued\"\n}" },
        Row { "progress", to_json(busy, JsonLayout::Compact),
            R"({"account_id":"a1","account_label":"Google Drive","phase":"syncing","current_file":"Docs/b.txt",)"
            R"("files_done":3,"files_total":3,"bytes_done":18446744073709551615,)"
            R"("bytes_total":18446744073709551615,"percent":-0.5,"message":"concluído",)"
            R"("queue":[{"path":"Docs/a.txt","action":"upload","state":"running"}],)"
            R"("recent":[{"path":"c.txt","action":"download","state":"done"}],)"
            R"("last_sync_at":"2025-06-01T12:00:00+00:00"})" },
        Row { "pin", to_json(pin, JsonLayout::Compact),
            R"({"id":-9223372036854775808,"account_id":"b2","account_label":"OneDrive","remote_path":"Fotos",)"
            R"("local_path":null,"status":"error","error":"sem espaço","bytes":0,"bytes_human":"0 B",)"
            R"("created_at":"2025-06-01T10:00:00Z","synced_at":"2025-06-02T10:00:00Z"})" },
        Row { "pin list", to_json(std::vector { PinStatusDto {} }, JsonLayout::Compact),
            R"([{"id":0,"account_id":"","account_label":"","remote_path":"","local_path":null,)"
            R"("status":"pending","error":null,"bytes":0,"bytes_human":"","created_at":"","synced_at":null}])" },
        Row { "conflict", to_json(conflict, JsonLayout::Compact),
            R"({"id":12,"account_id":"a1","account_label":"Google Drive","relative_path":"a/doc.odt",)"
            R"("local_copy":"/c/l.odt","remote_copy":"/c/r.odt","created_at":"2025-06-01T10:00:00Z",)"
            R"("resolved":true,"local_exists":true,"local_size":1,"local_size_human":"1 B",)"
            R"("local_mtime":"01/06/2025 09:30","remote_exists":true,"remote_size":18446744073709551615,)"
            R"("remote_size_human":"16.00 EB","remote_mtime":"02/06/2025 10:00"})" },
        Row { "root folder", to_json(RootFolderDto { "Fotos", "Fotos" }, JsonLayout::Pretty),
            "{\n  \"name\": \"Fotos\",\n  \"path\": \"Fotos\"\n}" },
        Row { "service with a pin and a conflict", to_json(status, JsonLayout::Compact),
            R"({"app":"Quillmere","version":"","paused":false,"rclone":null,"accounts":[],)"
            R"("pins":[{"id":-9223372036854775808,"account_id":"b2","account_label":"OneDrive",)"
            R"("remote_path":"Fotos","local_path":null,"status":"error","error":"sem espaço","bytes":0,)"
            R"("bytes_human":"0 B","created_at":"2025-06-01T10:00:00Z","synced_at":"2025-06-02T10:00:00Z"}],)"
            R"("pins_bytes":0,"pins_bytes_human":"",)"
            R"("conflicts":[{"id":12,"account_id":"a1","account_label":"Google Drive",)"
            R"("relative_path":"a/doc.odt","local_copy":"/c/l.odt","remote_copy":"/c/r.odt",)"
            R"("created_at":"2025-06-01T10:00:00Z","resolved":true,"local_exists":true,"local_size":1,)"
            R"("local_size_human":"1 B","local_mtime":"01/06/2025 09:30","remote_exists":true,)"
            R"("remote_size":18446744073709551615,"remote_size_human":"16.00 EB",)"
            R"("remote_mtime":"02/06/2025 10:00"}],"mirror_interval_secs":0,"sync_progress":[]})" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.written, row.expected);
    }
}

namespace {

// Each word of a vocabulary converts to exactly its text and back; a text differing in any byte is none.
template <class Word, std::size_t N>
void expect_exact_words(const std::array<std::pair<Word, std::string_view>, N>& words,
    std::optional<Word> (*parse)(std::string_view), std::string_view near_miss)
{
    for (const auto& [word, text] : words) {
        SCOPED_TRACE(text);
        // The unqualified to_text is found through the namespace of the word's enum, so this
        // template works for any enum that has such a function beside it.
        EXPECT_EQ(to_text(word), text);
        // Comparing the optional with a plain word also fails when parse returns nothing, so no
        // separate check for a value is needed.
        EXPECT_EQ(parse(text), word);
    }
    EXPECT_EQ(parse(near_miss), std::nullopt);
}

} // namespace

// Phases have a loop of their own because each also has a busy flag; queue states and actions go
// through expect_exact_words.
TEST(StatusWords, EachWordIsItsExactText)
{
    using kestrun_core::QueueAction;
    using kestrun_core::QueueState;
    using kestrun_core::SyncPhase;
    struct PhaseRow {
        SyncPhase phase;
        std::string_view text;
        bool busy;
    };
    static constexpr std::array kPhases {
        PhaseRow { SyncPhase::Scanning, "scanning", true },
        PhaseRow { SyncPhase::Syncing, "syncing", true },
        PhaseRow { SyncPhase::Done, "done", false },
        PhaseRow { SyncPhase::Error, "error", false },
        PhaseRow { SyncPhase::Deleting, "deleting", true },
    };
    for (const auto& row : kPhases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(to_text(row.phase), row.text);
        EXPECT_EQ(kestrun_core::parse_sync_phase(row.text), row.phase);
        EXPECT_EQ(kestrun_core::is_busy(row.phase), row.busy);
        // is_busy takes either the enum or its text, and the two forms must agree for each phase:
        // scanning, syncing and deleting are busy, done and error are not.
        EXPECT_EQ(kestrun_core::is_busy(row.text), row.busy);
    }
    // Parsing neither folds case nor trims, so "Syncing" and "syncing " are both unknown. Unknown
    // text counts as not busy rather than as an error.
    for (const std::string_view other : { "", "Syncing", "syncing ", "idle", "paused" }) {
        SCOPED_TRACE(other);
        EXPECT_EQ(kestrun_core::parse_sync_phase(other), std::nullopt);
        EXPECT_FALSE(kestrun_core::is_busy(other));
    }

    // The count is given because a braced list does not let the compiler deduce it. It must equal
    // the number of pairs: a larger one would add pairs with empty text to the check.
    expect_exact_words<QueueState, 4>({ { { QueueState::Queued, "queued" }, { QueueState::Active, "active" },
                                          { QueueState::Done, "done" }, { QueueState::Error, "error" } } },
        kestrun_core::parse_queue_state, "Done");
    expect_exact_words<QueueAction, 3>({ { { QueueAction::Scan, "scan" }, { QueueAction::Upload, "upload" },
                                           { QueueAction::Download, "download" } } },
        kestrun_core::parse_queue_action, "copy");
    // The parentheses around the expected item are required, since the preprocessor would
    // otherwise split the macro's arguments at the commas inside the braces.
    EXPECT_EQ(kestrun_core::queue_item("a.txt", QueueAction::Upload, QueueState::Queued),
        (kestrun_core::SyncQueueItem { "a.txt", "upload", "queued" }));
}

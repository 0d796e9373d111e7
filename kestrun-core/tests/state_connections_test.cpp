/*
 * Puts the SQLite-backed AppState under shared use: two connections side by side, many threads,
 * several forked processes, and a database file that is deleted or replaced while open. Results
 * are read back through another connection or plain SQLite, so that a write which reached the
 * wrong file, or none, is noticed. The concurrent tests use distinct keys, so the final row count
 * shows whether a write was lost. Forked children report through their exit status, which the
 * parent collects before it counts.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "kestrun/core/state.hpp"
#include "state_fixture.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_core::AppState;
using kestrun_core::MirrorIndexEntry;
using kestrun_core::PinStatus;
using kestrun_test::StateTest;

namespace {

// ---------------------------------------------------------------------------------------------------
// Several connections

TEST_F(StateTest, TwoConnectionsSeeEachOthersWrites)
{
    // Both connections are open before the first write, so neither can have picked the rows up
    // while opening.
    auto first = open_db();
    auto second = open_db();
    ASSERT_TRUE(first.upsert_mirror_index({ "acc", "a.txt", 1, 10 }).has_value());
    ASSERT_TRUE(second.upsert_mirror_index({ "acc", "b.txt", 2, 20 }).has_value());
    EXPECT_EQ(first.list_mirror_index("acc")->size(), 2U);
    EXPECT_EQ(second.list_mirror_index("acc")->size(), 2U);
    // The row is removed through the connection that did not write it, and the other must notice.
    ASSERT_TRUE(second.remove_mirror_index_entry("acc", "a.txt").has_value());
    EXPECT_EQ(first.list_mirror_index("acc")->size(), 1U);
}

// The database deleted or replaced under an open connection: what the connection writes afterwards
// lands in the file now at the path, or the call fails; it never succeeds into a file nobody will read.
TEST_F(StateTest, AFileDeletedOrReplacedUnderTheConnectionIsFollowed)
{
    // SQLite finds the -wal and -shm companions by name, so they go together with the main file.
    // fs::remove merely returns false for a missing one, which lets this run on an empty folder
    // too.
    const auto remove_database = [&] {
        for (const char* suffix : { "", "-wal", "-shm" })
            fs::remove(db_path().string() + suffix);
    };
    // Declared outside the rows because a change below opens this connection and the loop goes on
    // using it afterwards.
    std::optional<AppState> other;
    struct Row {
        const char* name;
        std::function<void()> change;
        // Events that a new connection must find once the first one wrote "after".
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows {
        { "deleted with its journal", remove_database, { "after" } },
        { "replaced by another database",
            [&] {
                const fs::path replacement = root() / "other.db";
                {
                    // The inner scope closes this connection before the rename. In write-ahead
                    // mode the last close moves the journal into the main file, and the rename
                    // carries only the main file.
                    auto restored = AppState::open_path(replacement);
                    // An ASSERT inside a lambda leaves the lambda and not the test, so the row
                    // would go on with the failure recorded.
                    ASSERT_TRUE(restored.has_value());
                    ASSERT_TRUE(restored->log_event(std::nullopt, "restored", "restored").has_value());
                }
                // The old journal must be gone before the new file takes the name, or SQLite would
                // find it beside a database it does not belong to.
                remove_database();
                fs::rename(replacement, db_path());
            },
            { "restored", "after" } },
        // As transfer tasks do with connections of their own: the old connection, when it lets go of the
        // deleted file, must not take the new file's journal with it.
        { "deleted, then made afresh by another connection",
            [&] {
                remove_database();
                other.emplace(open_db());
                ASSERT_TRUE(other->log_event(std::nullopt, "other", "other").has_value());
            },
            { "other", "after", "other-again" } },
        { "untouched", [] {}, { "before", "after" } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Lets go of the previous row's file before the path is cleared for this one.
        other.reset();
        remove_database();
        auto state = open_db();
        ASSERT_TRUE(state.log_event(std::nullopt, "before", "before").has_value());
        // The pin exists only in the original file. If the last check of a changed row still finds
        // it, the connection is reading the deleted file.
        ASSERT_TRUE(state.upsert_pin("acc", "Docs", "/m/Docs", PinStatus::Ready).has_value());
        // Taken after the writes and before the change, so it describes the original file.
        const auto mark = state.write_mark();
        ASSERT_TRUE(mark.has_value());
        row.change();
        // The caller does not reopen anything: this call has to find out by itself that the file
        // at the path is another one.
        ASSERT_TRUE(state.log_event(std::nullopt, "after", "after").has_value());
        // A mark from before the change never vouches for what is there now.
        if (std::string_view(row.name) != "untouched") {
            EXPECT_NE(*state.write_mark(), *mark);
        }

        auto fresh = open_db();
        // By now the first connection has moved over to the new file. Had it removed that file's
        // journal on the way, this write would not show up in the list below.
        if (other) {
            ASSERT_TRUE(other->log_event(std::nullopt, "other-again", "x").has_value());
        }
        std::vector<std::string> kinds;
        SQLite::Database db = raw();
        // Ordering by id gives the order of insertion, so the comparison covers the sequence as
        // well as the set of events.
        SQLite::Statement query(db, "SELECT kind FROM sync_events ORDER BY id");
        while (query.executeStep())
            kinds.push_back(query.getColumn(0).getString());
        EXPECT_EQ(kinds, row.expected);
        // The reads go to the file at the path as well.
        EXPECT_EQ(state.get_pin("acc", "Docs")->has_value(), std::string_view(row.name) == "untouched");
    }

    // The path can no longer hold a database: the call fails and says so.
    remove_database();
    auto state = open_db();
    remove_database();
    // A directory at the path cannot be opened as a database, nor can a new one be created there.
    fs::create_directory(db_path());
    const auto refused = state.log_event(std::nullopt, "lost", "lost");
    ASSERT_FALSE(refused.has_value());
    // The user must learn that the file was deleted or replaced, which is what these words say.
    EXPECT_NE(refused.error().display().find("apagado ou substituído"), std::string::npos)
        << refused.error().display();
}

TEST_F(StateTest, ManyIndexRowsAreWrittenAllOrNone)
{
    auto state = open_db();
    ASSERT_TRUE(state.upsert_mirror_index({ "acc", "a.txt", 1, 10 }).has_value());
    // a.txt already exists and b.txt does not, so one batch has to update and insert. Two rows
    // remain, with the size of a.txt changed from 1 to 5.
    ASSERT_TRUE(
        state.upsert_mirror_index_all({ { "acc", "a.txt", 5, 50 }, { "acc", "b.txt", 2, 20 } }).has_value());
    auto rows = state.list_mirror_index("acc").value();
    ASSERT_EQ(rows.size(), 2U);
    for (const auto& row : rows)
        EXPECT_EQ(row.relative_path == "a.txt" ? 5U : 2U, row.size);
    // An empty batch is a success and not an error.
    ASSERT_TRUE(state.upsert_mirror_index_all({}).has_value());

    // A row the database refuses half-way leaves none of the batch behind.
    SQLite::Database(db_path(), SQLite::OPEN_READWRITE)
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON mirror_index WHEN NEW.relative_path = 'bad.txt' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // c.txt goes in before the refused row and d.txt would come after it. RAISE(ABORT) undoes just
    // the failing statement, so c.txt disappears only if the whole batch is rolled back. The count
    // then stays at two.
    const auto failed = state.upsert_mirror_index_all(
        { { "acc", "c.txt", 3, 30 }, { "acc", "bad.txt", 4, 40 }, { "acc", "d.txt", 5, 50 } });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), kestrun_core::CoreError::Kind::Db);
    EXPECT_EQ(state.list_mirror_index("acc")->size(), 2U);
}

TEST_F(StateTest, WriterWaitsForALockHeldByAnotherConnection)
{
    auto state = open_db();
    SQLite::Database holder(db_path(), SQLite::OPEN_READWRITE);
    // IMMEDIATE takes the write lock at once, so the lock is held before the other thread and the
    // timed write begin.
    holder.exec("BEGIN IMMEDIATE");
    holder.exec("INSERT INTO mounts (account_id, remote, mount_path) VALUES ('held', 'r:', '/m')");
    // While this thread runs, the main thread leaves holder alone, so the connection is not used
    // from two threads at once.
    std::thread release([&] {
        std::this_thread::sleep_for(400ms);
        holder.exec("COMMIT");
    });
    const auto started = std::chrono::steady_clock::now();
    auto written = state.log_event("acc", "mount", "ok");
    const auto waited = std::chrono::steady_clock::now() - started;
    // Joined before the first ASSERT, because returning from the test with a running std::thread
    // would terminate the program.
    release.join();
    ASSERT_TRUE(written.has_value()) << written.error().display();
    // The lock is held for 400 ms, but the clock starts slightly after the thread does, so the
    // bound leaves 100 ms of slack.
    EXPECT_GE(waited, 300ms); // it waited for the lock rather than failing at once
    EXPECT_TRUE(state.get_mount("held")->has_value());
}

TEST_F(StateTest, ManyShortConnectionsWriteAtOnce)
{
    {
        // Creates the file and its tables up front, so the threads compete over writes and not
        // over the first start.
        auto state = open_db();
    }
    constexpr int kThreads = 8;
    constexpr int kRowsEach = 25;
    std::atomic<int> failures { 0 };
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it. The other names are captured by
        // reference and outlive the threads, which are joined below.
        writers.emplace_back([&, t] {
            for (int i = 0; i < kRowsEach; ++i) {
                // One connection per row, as transfers write their index rows.
                auto state = AppState::open_path(db_path());
                // Failures to open and to write are both counted in an atomic, and the main thread
                // judges the total after the joins.
                if (!state
                    || !state->upsert_mirror_index({ "acc", fmt::format("t{}/f{}", t, i), 1, 2 }).has_value())
                    ++failures;
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(failures.load(), 0);
    // The keys t0/f0 to t7/f24 are all different, so 8 * 25 = 200 rows must remain. A smaller
    // number means that a write reported as successful was lost.
    EXPECT_EQ(open_db().list_mirror_index("acc")->size(), static_cast<std::size_t>(kThreads * kRowsEach));
}

TEST_F(StateTest, SeveralProcessesWriteAtOnce)
{
    {
        // The scope closes this connection before the forks, as an SQLite connection must not be
        // carried into a child process.
        auto state = open_db();
    }
    constexpr int kChildren = 3;
    constexpr int kRowsEach = 40;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(30); // a stuck child ends itself
            // The child reports by exit status alone. It leaves with _exit, so it neither returns
            // into the test runner nor flushes output buffers copied from the parent.
            int failed = 0;
            for (int i = 0; i < kRowsEach; ++i) {
                auto state = AppState::open_path(db_path());
                if (!state || !state->upsert_mirror_index({ "acc", fmt::format("p{}/f{}", c, i), 1, 2 }))
                    ++failed;
            }
            ::_exit(failed == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Opened only after the forks, so no child inherits it. The parent then writes events while
    // the children write index rows, which makes it a fourth writer.
    auto state = open_db();
    for (int i = 0; i < kRowsEach; ++i)
        ASSERT_TRUE(state.log_event("acc", "mirror_cycle", fmt::format("{}", i)).has_value());
    for (const pid_t pid : children) {
        int status = 0;
        // waitpid blocks until the child has ended, and the alarm set in the child keeps that wait
        // bounded.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    // Three children with 40 rows each give 120, with the child number in the key to keep them
    // apart.
    EXPECT_EQ(state.list_mirror_index("acc")->size(), static_cast<std::size_t>(kChildren * kRowsEach));
}

// A file of an earlier version, opened by several processes at the same moment (the service and a
// command, or several commands): every one of them opens it, and the file ends up current with its rows.
TEST_F(StateTest, SeveralProcessesOpenAnOldFileAtOnce)
{
    struct Row {
        const char* name;
        const char* journal_mode; // none: no file yet, the first start
        int processes;
    };
    static constexpr std::array kRows {
        Row { "two, write-ahead journal", "WAL", 2 },
        Row { "six, write-ahead journal", "WAL", 6 },
        Row { "six, rollback journal", "DELETE", 6 },
        Row { "six, no file yet", nullptr, 6 },
    };
    // Whether the processes collide depends on timing, so each row is repeated to give a collision
    // more chances.
    constexpr int kRounds = 4;
    for (const Row& row : kRows) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(fmt::format("{}, round {}", row.name, round));
            // Removing the whole folder also takes the journal files of the previous round,
            // whatever mode they came from.
            fs::remove_all(db_path().parent_path());
            fs::create_directories(db_path().parent_path());
            if (row.journal_mode != nullptr) {
                // This connection closes at the end of the block, before the forks, and the
                // children find a file that nobody holds open.
                SQLite::Database db(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
                db.exec(fmt::format("PRAGMA journal_mode = {};", row.journal_mode));
                // These tables have no columns for a pin's status and bytes or for remote_size.
                // The children write those values, so they can succeed only after the file has
                // been brought up to date.
                db.exec("CREATE TABLE pins (id INTEGER PRIMARY KEY AUTOINCREMENT, account_id TEXT NOT NULL, "
                        "remote_path TEXT NOT NULL, local_path TEXT, created_at TEXT NOT NULL, "
                        "UNIQUE(account_id, remote_path));"
                        "INSERT INTO pins (account_id, remote_path, local_path, created_at) "
                        "VALUES ('acc', 'Docs', '/home/u/Docs', '2024-05-01T10:00:00+00:00');"
                        "CREATE TABLE mirror_index (account_id TEXT NOT NULL, relative_path TEXT NOT NULL, "
                        "size INTEGER NOT NULL, mtime_secs INTEGER NOT NULL, "
                        "PRIMARY KEY(account_id, relative_path));"
                        "INSERT INTO mirror_index VALUES ('acc', 'old.txt', 7, 1700000000);");
            }
            // Every child waits on the pipe, so all of them open the file together once it is closed.
            std::array<int, 2> start {};
            // Reading from a pipe blocks until data comes or the last copy of the write end is
            // closed. Nothing is ever written to it, so the close is the starting signal.
            ASSERT_EQ(::pipe(start.data()), 0);
            std::vector<pid_t> children;
            for (int c = 0; c < row.processes; ++c) {
                const pid_t pid = ::fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    ::alarm(30); // a stuck child ends itself
                    ::close(start[1]);
                    // The child has closed its own copy of the write end first. Otherwise that
                    // copy would keep the pipe open and the read would never end.
                    char byte = 0;
                    (void)::read(start[0], &byte, 1);
                    auto state = AppState::open_path(db_path());
                    if (!state) {
                        // Exit status 1 tells the parent only that opening failed, so the reason
                        // goes to standard error. Status 2 stands for a failed write.
                        std::fprintf(stderr, "child %d: %s\n", c, state.error().display().c_str());
                        ::_exit(1);
                    }
                    // The file name carries the child number, so each child adds a row of its own.
                    MirrorIndexEntry entry { "acc", fmt::format("f{}.txt", c), 1, 2 };
                    entry.remote_size = 3;
                    // All children write the same pin with the same values. Each sends its result
                    // after its own upsert, so whichever child finishes last leaves the pin with 5
                    // bytes.
                    const bool wrote = state->upsert_mirror_index(entry).has_value()
                        && state->upsert_pin("acc", "Docs", "/home/u/Docs", PinStatus::Pending)
                        && state->update_pin_result("acc", "Docs", PinStatus::Ready, 5, std::nullopt);
                    ::_exit(wrote ? 0 : 2);
                }
                children.push_back(pid);
            }
            ::close(start[0]);
            ::close(start[1]);
            // The parent has closed its write end by now, which released the children. It opens
            // the database itself only after all of them have ended.
            for (const pid_t pid : children) {
                int status = 0;
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
            }
            auto state = open_db();
            const auto rows = state.list_mirror_index("acc");
            ASSERT_TRUE(rows.has_value()) << rows.error().display();
            // Six processes on an old file give 6 + 1 = 7 rows, because old.txt must survive the
            // upgrade. Without a file at the start there are 6.
            const int old_rows = row.journal_mode != nullptr ? 1 : 0;
            EXPECT_EQ(rows->size(), static_cast<std::size_t>(row.processes + old_rows));
            const auto pin = state.get_pin("acc", "Docs");
            // The outer value says that the query worked and the inner one that the pin was found.
            // Both are needed before the fields are read.
            ASSERT_TRUE(pin.has_value() && pin->has_value());
            EXPECT_EQ((*pin)->bytes, 5U);
            EXPECT_EQ((*pin)->local_path, "/home/u/Docs");
        }
    }
}

} // namespace

/*
 * Checks how sync progress records are turned into the queue page's summary line and rows. Records
 * made by record() go into queue::render(), which merges the accounts, sorts the rows and words
 * the summary; single items go through queue_row(). Whether sync is paused, or resumed without a
 * finished cycle, is passed to render() separately and changes what an empty list may claim. Times
 * depend on TZ, which belongs to the whole process, so the tests that compare them set it
 * themselves. The expected texts are Portuguese, and nothing here selects the language.
 */
#include <array>
#include <cstdlib>
#include <ctime>
#include <glib.h>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

#include "pages/queue_model.hpp"

namespace queue = kestrun_cloud_sync::pages::queue;
using kestrun_core::SyncProgress;
using kestrun_core::SyncQueueItem;

namespace {

SyncProgress record(std::string label, std::string phase, std::string message,
    std::vector<SyncQueueItem> waiting = {}, std::vector<SyncQueueItem> recent = {},
    std::string last_sync_at = "")
{
    SyncProgress progress;
    // The id is built from the label, so this must come before the label is moved from in the next
    // line.
    progress.account_id = label + "-id";
    progress.account_label = std::move(label);
    progress.phase = std::move(phase);
    progress.message = std::move(message);
    progress.queue = std::move(waiting);
    progress.recent = std::move(recent);
    progress.last_sync_at = std::move(last_sync_at);
    return progress;
}

std::vector<std::string> titles(const queue::QueueView& view)
{
    std::vector<std::string> out;
    out.reserve(view.rows.size());
    // Titles are taken in the order of the view, so comparing them checks the sorting along with
    // the names.
    for (const auto& row : view.rows)
        out.push_back(row.title);
    return out;
}

} // namespace

TEST(QueueRow, NameFolderActionAndStateOfAnItem)
{
    struct Row {
        std::string_view name;
        std::string_view path;
        std::string_view action;
        std::string_view state;
        std::string_view title;
        std::string_view subtitle;
        std::string_view icon;
        std::string_view css_class;
        // The sort rank: 0 active, 1 queued, 2 error, 3 done, and 4 for a state that is not known.
        int order;
    };
    // The part after the last separator is the title and the part before it the folder; either
    // slash separates. "Fotos/" has nothing after its separator, so the whole path serves as the
    // title. An unknown state borrows the look of a queued one but keeps rank 4, and an unknown
    // action is shown as "Sync".
    static constexpr std::array<Row, 10> kRows { {
        { "nested upload in flight", "a/b/c.txt", "upload", "active", "c.txt",
            "Drive · a/b · Enviar · Em andamento", "emblem-synchronizing-symbolic", "quillmere-queue-active",
            0 },
        { "top-level download waiting", "c.txt", "download", "queued", "c.txt", "Drive · Baixar · Na fila",
            "view-list-symbolic", "quillmere-queue-queued", 1 },
        { "leading slash has no folder", "/c.txt", "scan", "error", "c.txt", "Drive · Analisar · Falhou",
            "dialog-error-symbolic", "quillmere-queue-error", 2 },
        { "backslashes", "Docs\\Relatório.pdf", "upload", "done", "Relatório.pdf",
            "Drive · Docs · Enviar · Atualizado", "emblem-ok-symbolic", "quillmere-queue-done", 3 },
        { "ends in a separator", "Fotos/", "download", "done", "Fotos/",
            "Drive · Fotos · Baixar · Atualizado", "emblem-ok-symbolic", "quillmere-queue-done", 3 },
        { "empty path", "", "upload", "queued", "", "Drive · Enviar · Na fila", "view-list-symbolic",
            "quillmere-queue-queued", 1 },
        { "unknown state looks queued, sorts last", "x", "upload", "paused", "x", "Drive · Enviar · Na fila",
            "view-list-symbolic", "quillmere-queue-queued", 4 },
        { "state compared exactly", "x", "upload", "Active", "x", "Drive · Enviar · Na fila",
            "view-list-symbolic", "quillmere-queue-queued", 4 },
        { "unknown action", "x", "delete", "queued", "x", "Drive · Sync · Na fila", "view-list-symbolic",
            "quillmere-queue-queued", 1 },
        { "markup-like name kept", "R&D <v2>.txt", "upload", "active", "R&D <v2>.txt",
            "Drive · Enviar · Em andamento", "emblem-synchronizing-symbolic", "quillmere-queue-active", 0 },
    } };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        // The account label leads the subtitle. A folder is added only when there is one, so
        // top-level files have no empty part between the dots.
        const auto view = queue::queue_row("Drive",
            SyncQueueItem { std::string(row.path), std::string(row.action), std::string(row.state) });
        EXPECT_EQ(view.title, row.title);
        EXPECT_EQ(view.subtitle, row.subtitle);
        EXPECT_EQ(view.icon, row.icon);
        EXPECT_EQ(view.css_class, row.css_class);
        EXPECT_EQ(view.order, row.order);
    }
}

TEST(QueueRender, SummaryAndRowsForTheCasesThatMatter)
{
    // The stored times are read in UTC here; local time is its own test.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const SyncQueueItem active { "docs/a.txt", "upload", "active" };
    const SyncQueueItem queued { "b.txt", "download", "queued" };
    const SyncQueueItem failed { "c.txt", "upload", "error" };
    const SyncQueueItem done1 { "d.txt", "download", "done" };
    const SyncQueueItem done2 { "e.txt", "upload", "done" };
    const SyncQueueItem paused { "p.txt", "upload", "paused" };
    struct Row {
        std::string name;
        // When no counts can be given, the message comes from a record whose phase is busy, such
        // as "scanning", even if it is not the first. An "error" phase is not busy, so with "idle"
        // and "error" the first record speaks.
        std::vector<SyncProgress> records;
        // A last sync time is trimmed and cut to the minute, so 2025-03-01T14:05:09Z reads
        // 2025-03-01 14:05. Text that is no full time is shown as it stands, and blank text counts
        // as none.
        std::string summary;
        std::vector<std::string> titles;
    };
    // The counts go by list and not by state alone. In the mixed case one active item is under
    // way, the queued and the failed one both count as waiting, and the two from the recent list
    // are updated, which gives 1, 2 and 2. An active item in the recent list still counts as
    // updated, though its rank puts it first.
    const std::vector<Row> rows {
        { "no records", {}, "Nenhuma conta com espelho ativo. Ative “Manter no PC” em Contas.",
            { "Fila vazia" } },
        { "nothing to do", { record("Drive", "idle", "Nada a atualizar") },
            "Em dia — nenhum arquivo pendente.", { "Nada na fila" } },
        { "empty message", { record("Drive", "idle", "") }, "Em dia — nenhum arquivo pendente.",
            { "Nada na fila" } },
        { "message saying up to date", { record("Drive", "idle", "Tudo em dia") },
            "Em dia — nenhum arquivo pendente.", { "Nada na fila" } },
        { "up-to-date check is case-sensitive", { record("Drive", "idle", "Em Dia") }, "Em Dia",
            { "Nada na fila" } },
        { "the busy record's message wins",
            { record("A", "idle", "parado"), record("B", "scanning", "Analisando 3 arquivos") },
            "Analisando 3 arquivos", { "Nada na fila" } },
        { "first record when none is busy", { record("A", "idle", "parado"), record("B", "error", "falhou") },
            "parado", { "Nada na fila" } },
        { "mixed queue and recent",
            { record("Drive", "syncing", "x", { failed, queued, active }, { done1, done2 }) },
            "1 em andamento · 2 na fila · 2 recém-atualizado(s)",
            { "a.txt", "b.txt", "c.txt", "d.txt", "e.txt" } },
        { "second record's active row first",
            { record("A", "syncing", "x", { queued }), record("B", "syncing", "y", { active }) },
            "1 em andamento · 1 na fila · 0 recém-atualizado(s)", { "a.txt", "b.txt" } },
        { "unknown state counts as waiting and sorts after done",
            { record("A", "syncing", "x", { paused }, { done1 }) },
            "0 em andamento · 1 na fila · 1 recém-atualizado(s)", { "d.txt", "p.txt" } },
        { "recent active item counts as recent, sorts first",
            { record("A", "idle", "x", {}, { done2, active }) },
            "Em dia · 2 arquivo(s) atualizado(s) no último ciclo", { "a.txt", "e.txt" } },
        { "last sync cut and trimmed", { record("A", "idle", "x", {}, {}, "  2025-03-01T14:05:09Z \t") },
            "x · última sync 2025-03-01 14:05", { "Nada na fila" } },
        { "short last sync shown whole", { record("A", "idle", "x", {}, {}, "2025-03-01T14:0") },
            "x · última sync 2025-03-01T14:0", { "Nada na fila" } },
        { "first non-empty last sync",
            { record("A", "idle", "x"), record("B", "idle", "y", {}, {}, "ontem") }, "x · última sync ontem",
            { "Nada na fila" } },
        { "blank last sync is none", { record("A", "idle", "x", {}, {}, "   ") }, "x", { "Nada na fila" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto view = queue::render(row.records);
        EXPECT_EQ(view.summary, row.summary);
        // Rows of equal rank keep the order of their records and lists: "d.txt" stays ahead of
        // "e.txt" because both are done and it came first.
        EXPECT_EQ(titles(view), row.titles);
    }
}

TEST(QueueRender, StepsAndTheInitialDownloadAreNotCountedAsFiles)
{
    // This path marks one item that stands for the whole initial download, so counting it as one
    // file would be misleading in either list.
    const SyncQueueItem whole_running { std::string(queue::kInitialCopyItemPath), "download", "active" };
    const SyncQueueItem whole_done { std::string(queue::kInitialCopyItemPath), "download", "done" };
    // A "scan" item is a step of the cycle and its path is a text for the user, not a file name.
    const SyncQueueItem listing { "Listando arquivos na nuvem…", "scan", "active" };
    const SyncQueueItem file { "a.txt", "upload", "queued" };
    auto finished
        = record("Drive", "done", "Espelho inicial: 9 arquivo(s) atualizado(s)", {}, { whole_done });
    // The single recent item cannot give the number of files; the 9 has to come from the record,
    // which carries it here and in its message.
    finished.files_done = 9;
    struct Row {
        std::string name;
        std::vector<SyncProgress> records;
        std::string summary;
    };
    // Left without files to count, the summary falls back to the record's message. Beside a real
    // file the scan step is left out of the counts: it is active, yet the summary says 0 under way
    // and 1 waiting.
    const std::vector<Row> rows {
        { "initial download running",
            { record("Drive", "syncing", "Baixando espelho inicial (Drive)…", { whole_running }) },
            "Baixando espelho inicial (Drive)…" },
        { "initial download done counts its files", { finished },
            "Em dia · 9 arquivo(s) atualizado(s) no último ciclo" },
        { "a scan step", { record("Drive", "scanning", "Listando nuvem…", { listing }) }, "Listando nuvem…" },
        { "a scan step beside a file", { record("Drive", "syncing", "x", { listing, file }) },
            "0 em andamento · 1 na fila · 0 recém-atualizado(s)" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto view = queue::render(row.records);
        EXPECT_EQ(view.summary, row.summary);
        EXPECT_FALSE(view.rows.empty()) << "the step still shows as a row";
    }
}

// Needs the system's time zone data for São Paulo. UTC is put back at the end because the setting
// outlives the test.
TEST(QueueRender, LastSyncIsShownInLocalTime)
{
    ::setenv("TZ", "America/Sao_Paulo", 1);
    ::tzset();
    // São Paulo is three hours behind UTC, so 14:05 becomes 11:05.
    EXPECT_EQ(queue::local_last_sync_text("2025-03-01T14:05:09Z"), "2025-03-01 11:05");
    // The shift is made on the full time and not on the hour alone: 01:05 on 1 March falls on the
    // evening of 28 February.
    EXPECT_EQ(queue::local_last_sync_text(" 2025-03-01T01:05:09+00:00 "), "2025-02-28 22:05");
    EXPECT_EQ(queue::local_last_sync_text("ontem"), "ontem");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

TEST(QueueRender, RowsOfOneItemKeepOneKeyAcrossRefreshes)
{
    const SyncQueueItem queued { "docs/a.txt", "upload", "queued" };
    const SyncQueueItem active { "docs/a.txt", "upload", "active" };
    // Equal to the queued item in every field, so a key made from the item's contents alone would
    // occur twice in one view.
    const SyncQueueItem twin { "docs/a.txt", "upload", "queued" };
    const auto before = queue::render({ record("Drive", "syncing", "x", { queued }) });
    const auto after = queue::render({ record("Drive", "syncing", "x", { active, twin }) });
    ASSERT_EQ(after.rows.size(), 2U);
    // The file went from queued to active and keeps its key, so the state cannot be part of it.
    // The active row sorts first, which is why both sides look at index 0.
    EXPECT_EQ(before.rows.at(0).key, after.rows.at(0).key);
    EXPECT_NE(after.rows.at(0).key, after.rows.at(1).key);
    // The row for an empty queue stands for no item, so it has no key.
    EXPECT_TRUE(queue::render({}).rows.at(0).key.empty());
}

TEST(QueueRender, EmptyStateRowsHaveTheirSubtitleIconAndNoClass)
{
    const auto none = queue::render({});
    ASSERT_EQ(none.rows.size(), 1U);
    EXPECT_EQ(none.rows[0].subtitle, "Quando o sync começar, os arquivos aparecem aqui.");
    EXPECT_EQ(none.rows[0].icon, "emblem-ok-symbolic");
    // Placeholder rows carry no state class, so the colours of real queue states do not apply to
    // them.
    EXPECT_EQ(none.rows[0].css_class, "");

    const auto idle = queue::render({ record("A", "idle", "Nada a atualizar") });
    ASSERT_EQ(idle.rows.size(), 1U);
    EXPECT_EQ(idle.rows[0].subtitle, "Os arquivos locais estão iguais à nuvem.");
    EXPECT_EQ(idle.rows[0].css_class, "");
}

TEST(QueueRender, RowsOfEachAccountCarryItsLabel)
{
    // Both items are queued and so rank equally; the rows follow the order of the records, which
    // the checks by index below rely on.
    const auto view = queue::render({ record("Conta A", "syncing", "x", { { "a.txt", "upload", "queued" } }),
        record("Conta B", "syncing", "y", { { "b.txt", "download", "queued" } }) });
    ASSERT_EQ(view.rows.size(), 2U);
    EXPECT_EQ(view.rows[0].subtitle, "Conta A · Enviar · Na fila");
    EXPECT_EQ(view.rows[1].subtitle, "Conta B · Baixar · Na fila");
    EXPECT_EQ(queue::error_text("no reply"), "Erro ao ler a fila: no reply");
}

TEST(QueueRender, AFinishedCycleCountsEveryFileItCarriedNotTheRecentListsFew)
{
    // The service lists the newest 40 finished items only.
    std::vector<SyncQueueItem> newest;
    // Enough finished items to fill the recent list, so a count taken from the list would stop at
    // 40.
    for (int i = 0; i < 40; ++i)
        newest.push_back({ "f" + std::to_string(i) + ".txt", "download", "done" });
    struct Row {
        const char* name;
        SyncProgress record;
        const char* summary;
    };
    // Once a cycle is done, the numbers in its message are added up: 1 upload and 300 downloads
    // make 301, although 40 are listed. A number too large to hold makes the message unusable, and
    // the count falls back to the length of the list.
    const std::array rows {
        Row { "301 carried, 40 listed",
            record("Drive", "done", "Atualizado: 1 envio(s), 300 download(s), 0 exclusão(ões)", {}, newest),
            "Em dia · 301 arquivo(s) atualizado(s) no último ciclo" },
        Row { "a few carried, all listed",
            record("Drive", "done", "Atualizado: 0 envio(s), 2 download(s), 0 exclusão(ões)", {},
                { { "a.txt", "download", "done" }, { "b.txt", "download", "done" } }),
            "Em dia · 2 arquivo(s) atualizado(s) no último ciclo" },
        // A cycle still running says nothing of what it will carry: the listed ones count.
        Row { "running", record("Drive", "syncing", "Atualizado: 9 envio(s), 9 download(s)", {}, newest),
            "Em dia · 40 arquivo(s) atualizado(s) no último ciclo" },
        Row { "a message too big to be a count",
            record(
                "Drive", "done", "Atualizado: 99999999999999999999999 envio(s), 1 download(s)", {}, newest),
            "Em dia · 40 arquivo(s) atualizado(s) no último ciclo" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(queue::render({ row.record }).summary, row.summary);
    }
}

TEST(QueueRender, WhilePausedTheSummarySaysSoUnlessFilesAreMoving)
{
    const auto idle = record("Drive", "done", "Nada a atualizar");
    // The second argument says that sync is paused. The same record gives two summaries, so the
    // pause is not read from the record.
    EXPECT_EQ(queue::render({ idle }, true).summary, queue::kPausedSummary);
    EXPECT_EQ(queue::render({ idle }, false).summary, "Em dia — nenhum arquivo pendente.");
    // A cycle the pause refused leaves its record until the next cycle: once resumed it says nothing.
    const auto refused = record("Drive", "error", "sync pausado");
    EXPECT_EQ(queue::render({ refused }, true).summary, queue::kPausedSummary);
    EXPECT_EQ(queue::render({ refused }, false).summary, "Em dia — nenhum arquivo pendente.");
    // Only the refusal caused by the pause is passed over; the message of any other error is still
    // shown.
    EXPECT_EQ(queue::render({ record("Drive", "error", "rclone falhou") }, false).summary, "rclone falhou");
    // A transfer already under way when the pause came is still shown as it is.
    const auto moving = record("Drive", "syncing", "x", { { "a.txt", "upload", "active" } });
    EXPECT_EQ(queue::render({ moving }, true).summary, "1 em andamento · 0 na fila · 0 recém-atualizado(s)");
}

// Nothing is known of the disk against the cloud while paused, nor after a resume until a cycle ended:
// an empty list says so instead of calling the files equal.
TEST(QueueRender, AQuietListClaimsEqualityOnlyAfterACycle)
{
    // Carries a last sync time, which may follow the fixed part of the summary. The rows below
    // therefore give only how the summary starts.
    const auto idle = record("Drive", "done", "Nada a atualizar", {}, {}, "2026-12-18T06:00:00+00:00");
    struct Row {
        const char* name;
        bool paused;
        // True from the resume until a cycle has ended; render() is told this and does not work it
        // out from the records.
        bool resumed;
        const char* summary_start;
        const char* title;
        const char* subtitle;
    };
    static constexpr std::array rows {
        Row { "paused", true, false, queue::kPausedSummary, queue::kPausedTitle, queue::kPausedDescription },
        Row { "resumed, no cycle yet", false, true, queue::kResumedSummary, queue::kResumedTitle,
            queue::kResumedDescription },
        Row { "after a cycle", false, false, "Em dia — nenhum arquivo pendente.", "Nada na fila",
            "Os arquivos locais estão iguais à nuvem." },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto view = queue::render({ idle }, row.paused, row.resumed);
        EXPECT_TRUE(view.summary.starts_with(row.summary_start)) << view.summary;
        ASSERT_EQ(view.rows.size(), 1U);
        EXPECT_EQ(view.rows[0].title, row.title);
        EXPECT_EQ(view.rows[0].subtitle, row.subtitle);
        // The claim that files are equal to the cloud belongs in the subtitle of the last row; the
        // summary must not make it in any of the three states.
        EXPECT_EQ(view.summary.find("iguais"), std::string::npos);
    }
    // Files that wait are listed whatever is known.
    const auto waiting = record("Drive", "idle", "", { { "a.txt", "upload", "queued" } });
    // The resumed flag is set, yet the waiting file is listed: the notice replaces the placeholder
    // row and not real items.
    EXPECT_EQ(titles(queue::render({ waiting }, false, true)), std::vector<std::string> { "a.txt" });

    // A cycle ended at or after the resume ends the wait; one before it does not.
    const double resumed = 1'797'000'000.0; // 2026-12-12T...
    // Writes a Unix time as ISO 8601 in UTC, the form used for last_sync_at. The text is copied
    // into a std::string before GLib's buffer is freed.
    const auto stamp = [](double secs) {
        GDateTime* time = g_date_time_new_from_unix_utc(static_cast<gint64>(secs));
        gchar* text = g_date_time_format_iso8601(time);
        std::string out = text;
        g_free(text);
        g_date_time_unref(time);
        return out;
    };
    EXPECT_FALSE(queue::cycled_since({ record("A", "done", "", {}, {}, stamp(resumed - 60)) }, resumed));
    // One account is enough: A last finished 60 seconds before the resume, but B finished 5
    // seconds after it, so the wait is over.
    EXPECT_TRUE(queue::cycled_since({ record("A", "done", "", {}, {}, stamp(resumed - 60)),
                                        record("B", "done", "", {}, {}, stamp(resumed + 5)) },
        resumed));
    // An empty time means that no cycle has ended, and one that cannot be read counts the same, so
    // neither can end the wait by mistake.
    EXPECT_FALSE(queue::cycled_since({ record("A", "idle", "", {}, {}, "") }, resumed));
    EXPECT_FALSE(queue::cycled_since({ record("A", "idle", "", {}, {}, "not a time") }, resumed));
}

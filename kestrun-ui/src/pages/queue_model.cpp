/*
 * Turns the service's progress records into one summary line and a sorted list of rows, each row
 * carrying its texts, icon, style class and key. render() drives the work: it builds a row per
 * queue and recent item, counts the items on the way, sorts the rows, then picks the summary from
 * the counts and the pause flags. The small table of states feeds both the look and the sort order
 * of a row. Nothing is kept between calls, so a caller that tracks a resume asks cycled_since()
 * first and passes the answer in as a flag.
 */
#include "pages/queue_model.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fmt/format.h>
#include <glib.h>
#include <map>
#include <regex>

#include "pages/page_text.hpp"

namespace kestrun_cloud_sync::pages::queue {

namespace {

    using kestrun_core::QueueAction;
    using kestrun_core::QueueState;

    struct StateLook {
        QueueState state;
        int order;
        const char* icon;
        const char* text;
        const char* css_class;
    };
    // look_of() falls back on index 1, so the queued entry has to stay second.
    constexpr std::array<StateLook, 4> kStates { {
        { QueueState::Active, 0, "emblem-synchronizing-symbolic", "Em andamento", "quillmere-queue-active" },
        { QueueState::Queued, 1, "view-list-symbolic", "Na fila", "quillmere-queue-queued" },
        { QueueState::Error, 2, "dialog-error-symbolic", "Falhou", "quillmere-queue-error" },
        { QueueState::Done, 3, "emblem-ok-symbolic", "Atualizado", "quillmere-queue-done" },
    } };
    // One past the table's last order, so rows of an unknown state sort below the finished ones
    // although they look queued.
    constexpr int kOtherOrder = 4;

    // None for a state the table does not know.
    const StateLook* find_look(std::string_view state)
    {
        // A text that parses to no state matches no entry, and the loop ends in the null return.
        const auto known = kestrun_core::parse_queue_state(state);
        for (const auto& look : kStates) {
            if (look.state == known)
                return &look;
        }
        return nullptr;
    }

    // An unknown state looks like a queued one.
    const StateLook& look_of(std::string_view state)
    {
        const StateLook* look = find_look(state);
        return look != nullptr ? *look : kStates[1];
    }

    // "Sync" stands both for a text that does not parse and for an action outside the three cases.
    const char* action_text(std::string_view action)
    {
        const auto known = kestrun_core::parse_queue_action(action);
        if (!known)
            return "Sync";
        switch (*known) {
        case QueueAction::Scan:
            return "Analisar";
        case QueueAction::Upload:
            return "Enviar";
        case QueueAction::Download:
            return "Baixar";
        }
        return "Sync";
    }

    // The uploads and downloads a finished cycle reports in its message ("Atualizado: 3 envio(s),
    // 298 download(s), ..."); 0 for any other record.
    std::size_t carried_by(const kestrun_core::SyncProgress& record)
    {
        if (kestrun_core::parse_sync_phase(record.phase) != kestrun_core::SyncPhase::Done)
            return 0;
        // Static, so the pattern is compiled once rather than for each record at each refresh. The
        // search accepts the text anywhere in the message, but the wording must match exactly for
        // the counts to be found.
        static const std::regex kCarried(R"(Atualizado: (\d+) envio\(s\), (\d+) download\(s\))");
        std::smatch found;
        if (!std::regex_search(record.message, found, kCarried))
            return 0;
        std::size_t total = 0;
        // Groups 1 and 2 are the uploads and the downloads: "Atualizado: 3 envio(s), 298
        // download(s)" gives 3 + 298 = 301.
        for (const std::size_t part : { 1U, 2U }) {
            std::size_t count = 0;
            const std::string digits = found[part].str();
            // A number too large for size_t drops the whole count to 0; render() then falls back
            // on the number of listed files.
            if (std::from_chars(digits.data(), digits.data() + digits.size(), count).ec != std::errc())
                return 0;
            total += count;
        }
        return total;
    }

    // Needs at least one record, because front() is read when none is busy; render() returns early
    // on an empty list.
    std::string quiet_summary(const std::vector<kestrun_core::SyncProgress>& records)
    {
        // The first busy record speaks for all accounts; with none busy, the first record does.
        const auto busy = std::find_if(records.begin(), records.end(),
            [](const auto& record) { return kestrun_core::is_busy(record.phase); });
        const std::string& message = (busy != records.end() ? *busy : records.front()).message;
        // Only read while not paused: a refusal of the pause that has ended says nothing any more, as on
        // the account's card.
        if (message.empty() || message.starts_with("sync pausado")
            || message.find("em dia") != std::string::npos
            || message.find("Nada a atualizar") != std::string::npos)
            return "Em dia — nenhum arquivo pendente.";
        return message;
    }

} // namespace

int order_key(std::string_view state)
{
    const StateLook* look = find_look(state);
    return look != nullptr ? look->order : kOtherOrder;
}

// Both separators are accepted. "Fotos\2024\a.jpg" gives the title "a.jpg" and the folder
// "Fotos/2024" in the subtitle.
RowView queue_row(std::string_view account_label, const kestrun_core::SyncQueueItem& item)
{
    const std::string& path = item.path;
    const auto cut = path.find_last_of("/\\");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    // A path that ends in a separator leaves no name after the cut, so "Fotos/" is shown whole.
    if (name.empty())
        name = path;

    std::string slashed = path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const auto last = slashed.rfind('/');
    // A separator at position 0 has nothing before it, so "/a.jpg" gets the subtitle without a
    // folder.
    const bool has_folder = last != std::string::npos && last > 0;

    const StateLook& look = look_of(item.state);
    RowView row;
    row.title = std::move(name);
    row.subtitle = has_folder
        ? fmt::format(
            "{} · {} · {} · {}", account_label, slashed.substr(0, last), action_text(item.action), look.text)
        : fmt::format("{} · {} · {}", account_label, action_text(item.action), look.text);
    row.icon = look.icon;
    row.css_class = look.css_class;
    // Taken from order_key() and not from the look, which for an unknown state is the queued one
    // and would sort the row among the queued.
    row.order = order_key(item.state);
    return row;
}

// The key stays empty, and that is how the page tells this row from an item and shows its status
// page instead of the list.
RowView empty_row(std::string title, std::string subtitle)
{
    RowView row;
    row.title = std::move(title);
    row.subtitle = std::move(subtitle);
    row.icon = kEmptyStateIcon;
    return row;
}

std::string last_sync_text(std::string_view last_sync_at)
{
    std::string time = trim_blanks(last_sync_at);
    // Date (10), separator (1) and hour with minutes (5) make 16 bytes; a shorter text cannot be
    // cut that way.
    if (time.size() < 16)
        return time;
    return fmt::format("{} {}", chars(time, 1, 10), chars(time, 12, 5));
}

bool is_pseudo_item(const kestrun_core::SyncQueueItem& item)
{
    return kestrun_core::parse_queue_action(item.action) == QueueAction::Scan
        || item.path == kInitialCopyItemPath;
}

std::string local_last_sync_text(std::string_view last_sync_at)
{
    const std::string time = trim_blanks(last_sync_at);
    // With no default time zone given, GLib returns null for a time without an offset, so such a
    // text is shown as written instead of being shifted.
    GDateTime* parsed = time.empty() ? nullptr : g_date_time_new_from_iso8601(time.c_str(), nullptr);
    if (parsed == nullptr)
        return last_sync_text(time);
    // The conversion returns a new object, so the parsed one is released whether or not it
    // succeeded. On a PC at UTC-3, "2024-05-01T13:45:00Z" ends up as "2024-05-01 10:45".
    GDateTime* local = g_date_time_to_local(parsed);
    g_date_time_unref(parsed);
    if (local == nullptr)
        return last_sync_text(time);
    gchar* text = g_date_time_format(local, "%Y-%m-%d %H:%M");
    g_date_time_unref(local);
    // The text is copied into the string before g_free releases it; g_free accepts null.
    std::string shown = text != nullptr ? text : last_sync_text(time);
    g_free(text);
    return shown;
}

QueueView render(const std::vector<kestrun_core::SyncProgress>& records, bool paused, bool resumed)
{
    QueueView view;
    if (records.empty()) {
        view.summary = "Nenhuma conta com espelho ativo. Ative “Manter no PC” em Contas.";
        view.rows.push_back(empty_row("Fila vazia", "Quando o sync começar, os arquivos aparecem aqui."));
        return view;
    }

    std::size_t active = 0;
    std::size_t waiting = 0;
    std::size_t recent = 0;
    std::map<std::string, int> seen;
    // The same path can occur twice for an account, for instance in its queue and its recent list.
    // The first keeps "account\npath", the second gets "\n1" appended, the third "\n2", so keys
    // stay distinct. Numbers follow the order of building, before the sort.
    const auto keyed = [&seen](RowView row, const std::string& account, const std::string& path) {
        std::string key = account + '\n' + path;
        if (const int repeat = seen[key]++; repeat > 0)
            key += fmt::format("\n{}", repeat);
        row.key = std::move(key);
        return row;
    };
    for (const auto& record : records) {
        for (const auto& item : record.queue) {
            // Whatever is not active counts as waiting, a failed item included. Pseudo items still
            // get a row below.
            if (!is_pseudo_item(item))
                ++(kestrun_core::parse_queue_state(item.state) == QueueState::Active ? active : waiting);
            view.rows.push_back(
                keyed(queue_row(record.account_label, item), record.account_label, item.path));
        }
        std::size_t listed = 0;
        for (const auto& item : record.recent) {
            if (!is_pseudo_item(item))
                ++listed;
            else if (item.path == kInitialCopyItemPath
                && kestrun_core::parse_queue_state(item.state) == QueueState::Done)
                listed += record.files_done;
            view.rows.push_back(
                keyed(queue_row(record.account_label, item), record.account_label, item.path));
        }
        // The recent list holds the newest few only; a finished cycle's message counts all it carried.
        recent += std::max(listed, carried_by(record));
    }
    // Stable: rows of one order keep the order they were built in (their index breaks the ties).
    std::vector<std::size_t> places(view.rows.size());
    for (std::size_t i = 0; i < places.size(); ++i)
        places[i] = i;
    // The indices are sorted rather than the rows: orders 3, 1, 3, 0 give places 3, 1, 0, 2.
    std::sort(places.begin(), places.end(), [&](std::size_t a, std::size_t b) {
        const int first = view.rows[a].order;
        const int second = view.rows[b].order;
        return first != second ? first < second : a < b;
    });
    std::vector<RowView> sorted;
    sorted.reserve(places.size());
    // Each index occurs once, so no row is read after it was moved from.
    for (const std::size_t place : places)
        sorted.push_back(std::move(view.rows[place]));
    view.rows = std::move(sorted);

    // The order of the tests matters: files still listed win over the pause, and the pause wins
    // over a resume and over the recent count.
    if (active + waiting > 0)
        view.summary
            = fmt::format("{} em andamento · {} na fila · {} recém-atualizado(s)", active, waiting, recent);
    else if (paused)
        view.summary = kPausedSummary;
    else if (resumed)
        view.summary = kResumedSummary;
    else if (recent > 0)
        view.summary = fmt::format("Em dia · {} arquivo(s) atualizado(s) no último ciclo", recent);
    else
        view.summary = quiet_summary(records);

    // A text of blanks only says no more than an empty one.
    for (const auto& record : records) {
        // The first record with a time supplies the suffix; the times of later accounts are not
        // compared.
        const std::string last = local_last_sync_text(record.last_sync_at);
        if (!last.empty()) {
            view.summary += fmt::format(" · última sync {}", last);
            break;
        }
    }

    // Equality with the cloud is known only from a cycle that ran: not while paused, nor after a
    // resume before the next one ended.
    if (view.rows.empty() && paused)
        view.rows.push_back(empty_row(kPausedTitle, kPausedDescription));
    else if (view.rows.empty() && resumed)
        view.rows.push_back(empty_row(kResumedTitle, kResumedDescription));
    else if (view.rows.empty())
        view.rows.push_back(empty_row("Nada na fila", "Os arquivos locais estão iguais à nuvem."));
    return view;
}

bool cycled_since(const std::vector<kestrun_core::SyncProgress>& records, double since_unix_secs)
{
    for (const auto& record : records) {
        const std::string time = trim_blanks(record.last_sync_at);
        if (time.empty())
            continue;
        // A time that is blank, malformed or without an offset proves nothing about a cycle, so
        // the record is passed over.
        GDateTime* parsed = g_date_time_new_from_iso8601(time.c_str(), nullptr);
        if (parsed == nullptr)
            continue;
        // The Unix value holds whole seconds only; the microseconds are added back so that a cycle
        // ending at 10.25 s is not taken for one before a limit of 10.2 s.
        const double at = static_cast<double>(g_date_time_to_unix(parsed))
            + static_cast<double>(g_date_time_get_microsecond(parsed)) / 1e6;
        g_date_time_unref(parsed);
        if (at >= since_unix_secs)
            return true;
    }
    return false;
}

std::string error_text(std::string_view message)
{
    return fmt::format("Erro ao ler a fila: {}", message);
}

} // namespace kestrun_cloud_sync::pages::queue

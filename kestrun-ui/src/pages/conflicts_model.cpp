/*
 * Turns conflict records into the Portuguese texts of the Conflicts tab, without touching a
 * widget. card_view is the way in: it takes one record and fills a CardView from the title,
 * subtitle and detection texts and from side, called once for each copy.
 * show_seconds_when_same_minute changes the records themselves, so it has to run before card_view
 * if the seconds are to reach a card.
 */
#include "pages/conflicts_model.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>

#include "pages/page_text.hpp"

namespace kestrun_cloud_sync::pages::conflicts {

namespace {

    // A missing copy still gets a full side, with size and date as the record gives them; the
    // availability text and can_open tell that it is gone.
    SideView side(std::string title, std::string icon, bool exists, const std::string& size,
        const std::string& modified, const std::string& path, std::string button)
    {
        SideView view;
        view.title = std::move(title);
        view.icon = std::move(icon);
        view.availability = exists ? "Arquivo disponível" : "Cópia ausente neste momento";
        view.size = fmt::format("Tamanho: {}", size);
        view.modified = fmt::format("Modificado: {}", modified);
        view.path = path;
        view.button = std::move(button);
        view.can_open = exists;
        return view;
    }

} // namespace

std::string file_title(std::string_view relative_path)
{
    // Without a separator the whole text is the name; a path that ends in a separator gives an
    // empty one.
    const auto cut = relative_path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? relative_path : relative_path.substr(cut + 1));
}

std::string card_subtitle(const kestrun_core::ConflictDto& conflict)
{
    std::string path = conflict.relative_path;
    // Backslashes become slashes first, so that one search finds the folder: "docs\2024\a.txt"
    // gives "docs/2024", while "a.txt" and "/a.txt" both leave it empty and take the short form.
    std::replace(path.begin(), path.end(), '\\', '/');
    const auto cut = path.rfind('/');
    const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut);
    if (folder.empty())
        return fmt::format("{} · #{}", conflict.account_label, conflict.id);
    return fmt::format("{} · {} · #{}", conflict.account_label, folder, conflict.id);
}

namespace {

    std::string format_local(GDateTime* time, const char* format)
    {
        GDateTime* local = g_date_time_to_local(time);
        if (local == nullptr)
            return {};
        // GLib hands over a new string, or null when it cannot format. `time` stays the caller's
        // to release.
        gchar* text = g_date_time_format(local, format);
        std::string shown = text != nullptr ? text : "";
        g_free(text);
        g_date_time_unref(local);
        return shown;
    }

    std::optional<std::int64_t> modified_secs(const std::string& path)
    {
        struct stat info { };
        // A copy that cannot be examined gives no time rather than zero, which would read as 1970.
        if (path.empty() || ::stat(path.c_str(), &info) != 0)
            return std::nullopt;
        return static_cast<std::int64_t>(info.st_mtim.tv_sec);
    }

} // namespace

std::string detected_text(std::string_view created_at)
{
    const std::string time = trim_blanks(created_at);
    std::string shown = time;
    // Without a default zone, parsing fails for a text that has no offset; such a text is cut by
    // position below.
    GDateTime* parsed = time.empty() ? nullptr : g_date_time_new_from_iso8601(time.c_str(), nullptr);
    if (parsed != nullptr) {
        shown = format_local(parsed, "%d/%m/%Y %H:%M");
        g_date_time_unref(parsed);
    } else if (char_count(time) >= 16) {
        // Positions count from 1. "2024-03-07 14:05:09" has its dash at 5, so day "07" comes from
        // 9, month "03" from 6, year "2024" from 1 and "14:05" from 12: "07/03/2024 14:05", with
        // no zone conversion.
        if (chars(time, 5, 1) == "-")
            shown = fmt::format(
                "{}/{}/{} {}", chars(time, 9, 2), chars(time, 6, 2), chars(time, 1, 4), chars(time, 12, 5));
        else
            shown = fmt::format("{} {}", chars(time, 1, 10), chars(time, 12, 5));
    }
    return fmt::format("Detectado em {}", shown);
}

std::string local_time_with_seconds(std::int64_t unix_secs)
{
    GDateTime* time = g_date_time_new_from_unix_utc(unix_secs);
    // Null means a time outside the years GLib can hold; the empty text makes the callers below
    // keep what they had.
    if (time == nullptr)
        return {};
    std::string shown = format_local(time, "%d/%m/%Y %H:%M:%S");
    g_date_time_unref(time);
    return shown;
}

void show_seconds_when_same_minute(kestrun_core::ConflictDto& conflict,
    std::optional<std::int64_t> local_secs, std::optional<std::int64_t> remote_secs)
{
    // The shown texts are compared, not the times behind them.
    if (!conflict.local_exists || !conflict.remote_exists || conflict.local_mtime != conflict.remote_mtime)
        return;
    if (local_secs) {
        if (auto shown = local_time_with_seconds(*local_secs); !shown.empty())
            conflict.local_mtime = std::move(shown);
    }
    if (remote_secs) {
        if (auto shown = local_time_with_seconds(*remote_secs); !shown.empty())
            conflict.remote_mtime = std::move(shown);
    }
}

void show_seconds_when_same_minute(std::vector<kestrun_core::ConflictDto>& conflicts)
{
    for (auto& conflict : conflicts) {
        // Tested here as well, so that files are examined only for the records that need it.
        if (conflict.local_exists && conflict.remote_exists && conflict.local_mtime == conflict.remote_mtime)
            show_seconds_when_same_minute(
                conflict, modified_secs(conflict.local_copy), modified_secs(conflict.remote_copy));
    }
}

CardView card_view(const kestrun_core::ConflictDto& conflict)
{
    CardView card;
    card.id = conflict.id;
    card.title = file_title(conflict.relative_path);
    card.subtitle = card_subtitle(conflict);
    card.detected = detected_text(conflict.created_at);
    card.local = side("Neste computador", "computer-symbolic", conflict.local_exists,
        conflict.local_size_human, conflict.local_mtime, conflict.local_copy, "Abrir local");
    card.remote = side("Online (nuvem)", "network-server-symbolic", conflict.remote_exists,
        conflict.remote_size_human, conflict.remote_mtime, conflict.remote_copy, "Abrir online");
    return card;
}

std::string count_text(std::size_t open_conflicts)
{
    return fmt::format("{} conflito(s) aberto(s)", open_conflicts);
}

std::string error_text(std::string_view message)
{
    return fmt::format("Erro: {}", message);
}

} // namespace kestrun_cloud_sync::pages::conflicts

/*
 * Words the daemon's desktop notifications and sends them in the background. The event functions
 * build a translated title and a body, and pass both to show(), which makes the text valid UTF-8
 * and hands it to a detached thread. That thread runs send(), where a failure ends as a log line,
 * since no caller is left to receive it.
 */
#include "notify.hpp"

#include "kestrun/core/desktop_notify.hpp"
#include "kestrun/core/i18n.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/core/thread.hpp"

namespace kestrun_cloud_syncd::notify {

namespace {

    constexpr const char* kTarget = "kestrun_cloud_syncd::notify";
    constexpr int kExpiryMs = 10000;
    // "quillmere-notify" cut to the 15 bytes Linux keeps for a thread name.
    constexpr const char* kThreadName = "quillmere-notif";

    void send(const std::string& title, const std::string& body)
    {
        // The body goes along both plain and escaped, so that characters such as < or & in a file
        // name are not read as markup where markup is used.
        const auto sent = kestrun_core::desktop_notify::send({ .summary = title,
            .body = body,
            .markup_body = kestrun_core::desktop_notify::escape_markup(body),
            .expire_timeout_ms = kExpiryMs });
        if (!sent) {
            const std::string& message = sent.error().message();
            kestrun_core::log::debug(kTarget, "notificação desktop indisponível",
                { { "error", kestrun_core::log::display(message.empty() ? "erro desconhecido" : message) } });
        }
    }

} // namespace

void show(const std::string& title, const std::string& body)
{
    // D-Bus strings must be UTF-8; a file name that is not still gets its notification.
    std::string safe_title = kestrun_core::to_valid_utf8(title);
    std::string safe_body = kestrun_core::to_valid_utf8(body);
    // The lambda owns its strings, because the caller's may be gone before the detached thread
    // reads them.
    const auto started = kestrun_core::start_detached_thread(
        kThreadName, [title = std::move(safe_title), body = std::move(safe_body)] { send(title, body); });
    // No thread, no notification: it is never worth failing the caller for.
    if (!started)
        kestrun_core::log::warn(kTarget, "notificação não enviada", { { "error", started.error() } });
}

void mount_stale(std::string_view name)
{
    show(kestrun_core::i18n::t("notify.mount_stale.title"),
        std::string(name) + ": " + kestrun_core::i18n::t("notify.mount_stale.body"));
}

void mount_failed(std::string_view name, std::string_view error)
{
    // An error that looks like a sign-in problem gets its own title and text, and the raw message
    // is left out; other errors are shown as they came.
    if (kestrun_core::i18n::looks_like_auth_error(error)) {
        show(kestrun_core::i18n::t("notify.auth.title"),
            std::string(name) + ": " + kestrun_core::i18n::t("notify.auth.body"));
        return;
    }
    show(kestrun_core::i18n::t("notify.mount_failed.title"), std::string(name) + ": " + std::string(error));
}

void conflict(std::string_view path)
{
    show(kestrun_core::i18n::t("notify.conflict.title"),
        std::string(path) + " \u2014 " + kestrun_core::i18n::t("notify.conflict.body"));
}

} // namespace kestrun_cloud_syncd::notify

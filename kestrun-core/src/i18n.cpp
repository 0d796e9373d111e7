/*
 * Looks up interface texts by key in two constant tables, Portuguese and English, and decides
 * which language is in force. The choice is one shared atomic byte that init_from_config() sets
 * from the configured setting. Every lookup through t() reads that byte by way of
 * current_locale(). Until a language is fixed, current_locale() works it out from the environment
 * on each call, so texts are available before initialisation too. en() and pt() go past the choice
 * and read one table directly.
 */
#include "kestrun/core/i18n.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

#include "kestrun/core/text.hpp"

namespace kestrun_core::i18n {

namespace {

    using Entry = std::pair<std::string_view, const char*>;

    // Both tables hold the same keys. A key added to only one of them still shows in either
    // language, because t() tries the other table before giving up.
    constexpr std::array kPortuguese {
        Entry { "about", "Sobre" },
        Entry { "tab.accounts", "Contas" },
        Entry { "tab.conflicts", "Conflitos" },
        Entry { "tab.queue", "Fila" },
        Entry { "tab.releases", "Releases" },
        Entry { "tab.prefs", "Preferências" },
        Entry { "tab.pins", "Offline" },
        Entry { "tab.status", "Status" },
        Entry { "tab.wizard", "Assistente" },
        Entry { "page.conflicts.description",
            "O mesmo arquivo mudou neste computador e na nuvem. Compare tamanho e data das duas versões e "
            "escolha qual deve prevalecer (ou manter ambas)." },
        Entry { "page.queue.description",
            "Arquivos na fila de sincronização e os que acabaram de ser atualizados. Assim você vê se os "
            "dados "
            "já chegaram ao disco ou ainda estão a caminho." },
        Entry { "page.releases.description",
            "O que mudou no Quillmere. A versão em uso aparece primeiro, com os tópicos desta atualização." },
        Entry { "prefs.next_start",
            "O idioma e o caminho do rclone valem a partir da próxima vez que o Quillmere abrir." },
        Entry { "notify.auth.title", "Autorização expirada" },
        Entry { "notify.auth.body", "Reconecte a conta no Assistente do Kestrun Cloud Sync." },
        Entry { "notify.mount_failed.title", "Falha ao montar nuvem" },
        Entry { "notify.mount_failed.body",
            "Não foi possível montar a conta. Verifique a conexão e a autorização." },
        Entry { "notify.mount_stale.title", "Mount interrompido" },
        Entry { "notify.mount_stale.body", "O processo do mount encerrou. Tente montar novamente." },
        Entry { "notify.conflict.title", "Conflito de sincronização" },
        Entry { "notify.conflict.body", "Alterações locais e remotas divergiram. Abra a aba Conflitos." },
        Entry { "notify.pin_failed.title", "Falha ao manter no PC" },
        Entry { "notify.pin_failed.body", "Não foi possível baixar a pasta/arquivo offline." },
        Entry { "nautilus.open_app", "Abrir Kestrun Cloud Sync" },
        Entry { "nautilus.keep_on_pc", "Manter no PC" },
        Entry { "nautilus.remove_pin", "Remover cópia offline" },
    };

    constexpr std::array kEnglish {
        Entry { "about", "About" },
        Entry { "tab.accounts", "Accounts" },
        Entry { "tab.conflicts", "Conflicts" },
        Entry { "tab.queue", "Queue" },
        Entry { "tab.releases", "Releases" },
        Entry { "tab.prefs", "Preferences" },
        Entry { "tab.pins", "Offline" },
        Entry { "tab.status", "Status" },
        Entry { "tab.wizard", "Setup" },
        Entry { "page.conflicts.description",
            "The same file changed on this computer and in the cloud. Compare the size and date of both "
            "versions and choose which one wins (or keep both)." },
        Entry { "page.queue.description",
            "Files waiting to sync and those just updated, so you can see whether your data is already on "
            "disk or still on its way." },
        Entry { "page.releases.description",
            "What changed in Quillmere. The version in use comes first, with the topics of this update." },
        Entry { "prefs.next_start",
            "The language and the rclone path take effect the next time Quillmere opens." },
        Entry { "notify.auth.title", "Authorization expired" },
        Entry { "notify.auth.body", "Reconnect the account in Kestrun Cloud Sync Setup." },
        Entry { "notify.mount_failed.title", "Cloud mount failed" },
        Entry { "notify.mount_failed.body", "Could not mount the account. Check network and authorization." },
        Entry { "notify.mount_stale.title", "Mount stopped" },
        Entry { "notify.mount_stale.body", "The mount process exited. Try mounting again." },
        Entry { "notify.conflict.title", "Sync conflict" },
        Entry { "notify.conflict.body", "Local and remote changes diverged. Open the Conflicts tab." },
        Entry { "notify.pin_failed.title", "Keep on this PC failed" },
        Entry { "notify.pin_failed.body", "Could not download the folder/file for offline use." },
        Entry { "nautilus.open_app", "Open Kestrun Cloud Sync" },
        Entry { "nautilus.keep_on_pc", "Keep on this PC" },
        Entry { "nautilus.remove_pin", "Remove offline copy" },
    };

    // Must differ from every Locale value, since current_locale() takes any byte other than this
    // one as a fixed language.
    constexpr std::uint8_t kNotFixed = 255;

    // The fixed language (a Locale value) or kNotFixed. One byte: readers on any thread see the old or
    // the new language, never a torn value.
    std::atomic<std::uint8_t> g_locale { kNotFixed };

    // Linear scan that returns the first entry with an equal key, or nullptr when there is none.
    // The match is exact and case-sensitive. The pointer refers to a string literal in the table,
    // so callers may keep it and must not free it.
    template <std::size_t N> const char* find(const std::array<Entry, N>& table, std::string_view key)
    {
        for (const auto& [entry_key, text] : table) {
            if (entry_key == key)
                return text;
        }
        return nullptr;
    }

    // Tested before Locale::parse(), which would see only the "au" of "auto", recognise nothing
    // and let init_from_config() settle on Portuguese.
    bool is_auto(std::string_view setting)
    {
        return setting.empty() || ascii_lower_case(setting) == "auto";
    }

    Locale locale_from_environment()
    {
        // A variable that is set but names neither language does not end the search. With LC_ALL=C
        // and LANG=en_US.UTF-8, "C" is too short to parse, LC_MESSAGES is skipped if unset, and
        // LANG gives English. Portuguese results only when none of the three yields a language.
        for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
            const char* value = std::getenv(name);
            if (value == nullptr || !is_valid_utf8(value))
                continue;
            if (const auto locale = Locale::parse(value))
                return *locale;
        }
        return Locale::Portuguese;
    }

} // namespace

// Only the first two bytes count, in any letter case, so "en", "EN_us" and "en_GB.UTF-8" all give
// English and "pt_BR" gives Portuguese. Anything else, such as "de_DE", gives nullopt and leaves
// the default to the caller.
std::optional<Locale> Locale::parse(std::string_view text)
{
    // Keeps a one-letter or empty text from being compared as if it held a language code.
    if (text.size() < 2)
        return std::nullopt;
    const std::string start = ascii_lower_case(text.substr(0, 2));
    if (start == "en")
        return Locale::English;
    if (start == "pt")
        return Locale::Portuguese;
    return std::nullopt;
}

// Fixes the language for later lookups. An automatic setting is resolved once, here, so later
// changes to the environment no longer matter. An explicit setting that names neither language
// becomes Portuguese, without consulting the environment.
void init_from_config(std::string_view setting)
{
    if (is_auto(setting)) {
        // The reset has to come first: current_locale() would otherwise return the language fixed
        // by an earlier call instead of reading the environment. A thread that looks up a text
        // between the two stores gets the environment's language as well.
        g_locale.store(kNotFixed, std::memory_order_relaxed);
        g_locale.store(static_cast<std::uint8_t>(current_locale()), std::memory_order_relaxed);
        return;
    }
    const Locale locale = Locale::parse(setting).value_or(Locale::Portuguese);
    // Relaxed order is enough because the byte stands alone: the tables are constants, so no other
    // data has to become visible along with it.
    g_locale.store(static_cast<std::uint8_t>(locale), std::memory_order_relaxed);
}

Locale current_locale()
{
    const std::uint8_t fixed = g_locale.load(std::memory_order_relaxed);
    if (fixed == Locale::English)
        return Locale::English;
    // Any fixed byte that is not English counts as Portuguese, so a further Locale value would
    // need its own branch here.
    if (fixed != kNotFixed)
        return Locale::Portuguese;
    return locale_from_environment();
}

// Never returns nullptr: the current language is tried first, then the other, then a visible
// placeholder. Callers that must detect a missing key should use en() or pt(), which do return
// nullptr.
const char* t(std::string_view key)
{
    // The language is read once, so both lookups agree on which table is the fallback even if
    // another thread changes it meanwhile.
    const bool english = current_locale() == Locale::English;
    if (const char* text = english ? en(key) : pt(key))
        return text;
    if (const char* text = english ? pt(key) : en(key))
        return text;
    return "???";
}

const char* en(std::string_view key)
{
    return find(kEnglish, key);
}

const char* pt(std::string_view key)
{
    return find(kPortuguese, key);
}

// Guesses from the wording of an error text, by plain substring tests on a lower-cased copy.
// "Token has EXPIRED" matches at "token", and "HTTP 401" matches at "401". An empty text gives
// false.
bool looks_like_auth_error(std::string_view text)
{
    const std::string lowered = ascii_lower_case(text);
    // Needles must be written in lower case, as the text they are compared with has been lowered.
    for (const std::string_view needle : { "token", "oauth", "unauthorized", "401", "expired", "refresh",
             "invalid_grant", "authentication", "auth" }) {
        if (lowered.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace kestrun_core::i18n

/*
 * Checks how the language is chosen, how texts are looked up in it, and which error texts count as
 * authentication failures. init_from_config turns a setting, or for auto the locale environment,
 * into one process-wide language that t() then reads; pt() and en() bypass it. That choice
 * outlives a test, so each catalogue test calls init_from_config before it relies on t().
 * Locale::parse and looks_like_auth_error are tested without the fixture.
 */
#include <array>
#include <gtest/gtest.h>
#include <optional>
#include <string_view>

#include "kestrun/core/i18n.hpp"
#include "support/sandbox.hpp"

namespace i18n = kestrun_core::i18n;
using i18n::Locale;

namespace {

class CatalogueTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // Cleared so that no test starts from the machine's own language.
        set_language_env(std::nullopt, std::nullopt, std::nullopt);
    }

    // Sets all three together; nullopt unsets a variable, so nothing from an earlier row stays
    // behind.
    void set_language_env(const std::optional<std::string>& lc_all,
        const std::optional<std::string>& lc_messages, const std::optional<std::string>& lang)
    {
        set_env("LC_ALL", lc_all);
        set_env("LC_MESSAGES", lc_messages);
        set_env("LANG", lang);
    }
};

} // namespace

TEST_F(CatalogueTest, LanguageFromSettingAndEnvironment)
{
    using Env = std::optional<std::string>;
    struct Row {
        const char* name;
        std::string_view setting;
        // Unset and empty are separate cases: {} leaves the variable out, while an empty string
        // sets it to nothing.
        Env lc_all;
        Env lc_messages;
        Env lang;
        Locale expected;
    };
    // With auto or an empty setting, LC_ALL, LC_MESSAGES and LANG are tried in that order, and a
    // value that is empty, C or not UTF-8 gives way to the next: LC_ALL=C with LANG=en_US.UTF-8
    // gives English. If none decides, the result is Portuguese. Other settings shut the
    // environment out: de gives Portuguese even with LC_ALL=en_US, and so does auto with a blank
    // after it, as settings are not trimmed.
    const std::array rows {
        Row { "auto with LC_MESSAGES English", "auto", {}, "en_US.UTF-8", {}, Locale::English },
        Row { "AUTO in capitals", "AUTO", {}, "en_US.UTF-8", {}, Locale::English },
        Row { "empty setting follows the environment", "", {}, {}, "en", Locale::English },
        Row { "auto with Portuguese LANG", "Auto", {}, {}, "pt_BR.UTF-8", Locale::Portuguese },
        Row { "LC_ALL C is skipped", "auto", "C", {}, "en_US.UTF-8", Locale::English },
        Row { "empty LC_ALL is skipped", "auto", "", {}, "en", Locale::English },
        Row { "LC_ALL comes first", "auto", "en_GB", "pt_BR", "pt_BR", Locale::English },
        Row { "LC_MESSAGES before LANG", "auto", {}, "pt_PT", "en_US", Locale::Portuguese },
        Row { "environment that is not UTF-8 is skipped", "auto", "en\xFF", {}, "pt_BR", Locale::Portuguese },
        Row { "nothing set", "auto", {}, {}, {}, Locale::Portuguese },
        Row { "other language in the environment", "auto", {}, {}, "de_DE.UTF-8", Locale::Portuguese },
        Row { "en-GB", "en-GB", {}, {}, "pt_BR", Locale::English },
        Row { "EN", "EN", {}, {}, "pt_BR", Locale::English },
        Row { "english", "english", {}, {}, {}, Locale::English },
        Row { "pt_BR", "pt_BR", "en_US", {}, {}, Locale::Portuguese },
        Row { "pt", "pt", "en_US", {}, {}, Locale::Portuguese },
        Row { "de", "de", "en_US", {}, {}, Locale::Portuguese },
        Row { "en after a blank", " en", "en_US", {}, {}, Locale::Portuguese },
        Row { "one letter", "e", "en_US", {}, {}, Locale::Portuguese },
        Row { "auto with a blank is no auto", "auto ", "en_US", {}, {}, Locale::Portuguese },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        set_language_env(row.lc_all, row.lc_messages, row.lang);
        i18n::init_from_config(row.setting);
        EXPECT_EQ(i18n::current_locale(), row.expected);
        // Fixed: the environment no longer matters.
        set_language_env(
            std::nullopt, std::nullopt, row.expected == Locale::English ? "pt_BR.UTF-8" : "en_US.UTF-8");
        EXPECT_EQ(i18n::current_locale(), row.expected);
    }
}

TEST_F(CatalogueTest, LaterInitChangesLanguage)
{
    i18n::init_from_config("en");
    EXPECT_STREQ(i18n::t("tab.queue"), "Queue");
    // The new LANG has no effect until the auto setting below makes init_from_config read it.
    set_language_env(std::nullopt, std::nullopt, "pt_BR.UTF-8");
    i18n::init_from_config("AuTo");
    EXPECT_STREQ(i18n::t("tab.queue"), "Fila");
    // A named language wins over LANG, which still says Portuguese.
    i18n::init_from_config("en_US");
    EXPECT_STREQ(i18n::t("tab.queue"), "Queue");
}

TEST_F(CatalogueTest, Lookups)
{
    struct Row {
        std::string_view key;
        const char* portuguese;
        const char* english;
    };
    // tab.releases reads the same in both languages, so that row cannot show which one was used.
    static const std::array rows {
        Row { "about", "Sobre", "About" },
        Row { "tab.accounts", "Contas", "Accounts" },
        Row { "tab.conflicts", "Conflitos", "Conflicts" },
        Row { "tab.queue", "Fila", "Queue" },
        Row { "tab.releases", "Releases", "Releases" },
        Row { "tab.prefs", "Preferências", "Preferences" },
        Row { "notify.auth.title", "Autorização expirada", "Authorization expired" },
        Row { "notify.auth.body", "Reconecte a conta no Assistente do Kestrun Cloud Sync.",
            "Reconnect the account in Kestrun Cloud Sync Setup." },
        Row { "notify.mount_failed.title", "Falha ao montar nuvem", "Cloud mount failed" },
        Row { "notify.mount_stale.title", "Mount interrompido", "Mount stopped" },
        Row { "notify.mount_stale.body", "O processo do mount encerrou. Tente montar novamente.",
            "The mount process exited. Try mounting again." },
        Row { "notify.conflict.title", "Conflito de sincronização", "Sync conflict" },
        Row { "notify.conflict.body", "Alterações locais e remotas divergiram. Abra a aba Conflitos.",
            "Local and remote changes diverged. Open the Conflicts tab." },
        Row { "nautilus.remove_pin", "Remover cópia offline", "Remove offline copy" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        i18n::init_from_config("pt-BR");
        EXPECT_STREQ(i18n::t(row.key), row.portuguese);
        i18n::init_from_config("en");
        EXPECT_STREQ(i18n::t(row.key), row.english);
        // The current language is English here, so this shows that pt() ignores it.
        EXPECT_STREQ(i18n::pt(row.key), row.portuguese);
        EXPECT_STREQ(i18n::en(row.key), row.english);
    }
    // Keys match exactly: another case or a trailing blank is not found. t() then gives a visible
    // placeholder, while en() and pt() return null, which a caller must check for.
    for (const std::string_view missing : { "tab.missing", "TAB.QUEUE", "tab.queue ", "" }) {
        SCOPED_TRACE(missing);
        EXPECT_STREQ(i18n::t(missing), "???");
        EXPECT_EQ(i18n::en(missing), nullptr);
        EXPECT_EQ(i18n::pt(missing), nullptr);
    }
}

TEST(LocaleParse, Table)
{
    struct Row {
        std::string_view text;
        std::optional<Locale> expected;
    };
    // Upper and lower case are equal, and a region or encoding may follow the language. Nothing is
    // trimmed and no default applies: where init_from_config settles on Portuguese for an unknown
    // language, parse gives nullopt.
    static const std::array rows {
        Row { "en", Locale::English },
        Row { "En_us", Locale::English },
        Row { "PT", Locale::Portuguese },
        Row { "pt_BR.UTF-8", Locale::Portuguese },
        Row { "e", std::nullopt },
        Row { "", std::nullopt },
        Row { " en", std::nullopt },
        Row { "C", std::nullopt },
        Row { "fr_FR", std::nullopt },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(Locale::parse(row.text), row.expected);
    }
}

TEST(AuthError, Table)
{
    struct Row {
        std::string_view text;
        bool auth;
    };
    // Words count inside longer ones and in either case: Unauthorized and OAuth2 both contain
    // auth. The last row has the letter O in place of the zero, so it holds no 401.
    static const std::array rows {
        Row { "HTTP error 401 returned", true },
        Row { "couldn't fetch TOKEN", true },
        Row { "Token has been revoked", true },
        Row { "failed to refresh credentials", true },
        Row { "OAuth2 failure", true },
        Row { "invalid_grant", true },
        Row { "Authentication failed", true },
        Row { "AUTH required", true },
        Row { "Unauthorized", true },
        Row { "expired", true },
        Row { "connection reset by peer", false },
        Row { "", false },
        Row { "falha de autenticação", false }, // "aut" and an accented letter, no "auth"
        Row { "error 4O1", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(i18n::looks_like_auth_error(row.text), row.auth);
    }
}

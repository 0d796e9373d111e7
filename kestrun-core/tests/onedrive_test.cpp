/*
 * Exercises the rules for OneDrive's Personal Vault, the rclone arguments that go with them, and
 * the test for trash folders. One shared table of vault names runs through check_vault_rows twice,
 * first in the process's starting locale and then in a Turkish one, so name matching is held to
 * the same answers in both. The other tests compare exact argument lists and a table of listed
 * paths. A change to a vault name shows up both in the matching rows and in the exclude pattern.
 */
#include <array>
#include <clocale>
#include <gtest/gtest.h>
#include <string_view>

#include "kestrun/core/onedrive.hpp"
#include "support/locale.hpp"
#include "support/sandbox.hpp"

namespace {

// The two flags differ because one function judges the whole text as a folder name and the other
// only the first segment of a path. For "PERSONAL VAULT/segredo.txt" the whole text is no vault
// name, yet its first segment is, so dir_name is false and path is true.
struct VaultRow {
    const char* name;
    std::string_view input;
    bool dir_name;
    bool path;
};

// Both tests of every row, so a locale cannot change either.
const std::array kVaultRows {
    VaultRow { "English name", "Personal Vault", true, true },
    VaultRow { "capitals followed by a file", "PERSONAL VAULT/segredo.txt", false, true },
    VaultRow { "byte order mark before the name", "\uFEFFCofre Pessoal", true, true },
    VaultRow { "byte order marks on both sides", "\uFEFF\uFEFFCofre Pessoal\uFEFF", true, true },
    VaultRow { "blanks around the Spanish name", "  Caja fuerte personal\t", true, true },
    VaultRow { "German name in capitals", "PERSÖNLICHER TRESOR", true, true },
    VaultRow { "French name", "Coffre-fort personnel", true, true },
    VaultRow { "Italian name mixed case", "cassaforte Personale", true, true },
    VaultRow { "leading slash and inner file", "/Cofre Pessoal/a/b.txt", false, true },
    VaultRow { "vault as second segment", "Docs/Personal Vault", false, false },
    VaultRow { "extra letter", "Personal Vaults", false, false },
    VaultRow { "name as a prefix of a longer folder", "Personal Vaultx/a", false, false },
    VaultRow { "capital I with a dot above is not plain i", "PERS\u00D6NL\u0130CHER TRESOR", false, false },
    VaultRow { "empty", "", false, false },
    VaultRow { "blank inside the byte order mark stays", "\uFEFF Cofre Pessoal", false, false },
};

void check_vault_rows()
{
    for (const VaultRow& row : kVaultRows) {
        // The row's name is added to any failure below, since the inputs alone can look alike when
        // they hold invisible marks.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_core::is_vault_dir_name(row.input), row.dir_name);
        EXPECT_EQ(kestrun_core::is_vault_path(row.input), row.path);
        // The shortcut may never turn a vault away.
        if (row.dir_name || row.path) {
            // The check goes one way only: text that is no vault may still pass the shortcut, as
            // "Docs/Personal Vault/a" does in a later test.
            EXPECT_TRUE(kestrun_core::may_hold_vault_name(row.input));
        }
    }
}

} // namespace

TEST(Vault, Names)
{
    check_vault_rows();
}

class VaultLocaleTest : public kestrun_test::SandboxTest { };

TEST_F(VaultLocaleTest, TurkishLocaleChangesNothing)
{
    const auto locales = root() / "locale";
    const auto name = kestrun_test::compile_locale(locales, "tr_TR");
    // The locale is built on the spot, so a machine without the tools or sources for it skips the
    // test instead of failing.
    if (!name)
        GTEST_SKIP() << "localedef cannot build tr_TR here";
    // glibc looks in LOCPATH when a locale is set, so this has to come before the ScopedLocale
    // below.
    set_env("LOCPATH", locales.string());
    const kestrun_test::ScopedLocale locale(LC_ALL, *name);
    // Without this the rows would run again in the old locale and pass while proving nothing about
    // Turkish.
    ASSERT_TRUE(locale.active());
    // In this locale the C library lowers "I" to a dotless "ı"; the Personal Vault names hold capital
    // I only when a user types them so.
    check_vault_rows();
    EXPECT_TRUE(kestrun_core::is_vault_dir_name("PERSÖNLICHER TRESOR"));
    EXPECT_TRUE(kestrun_core::is_vault_path("CASSAFORTE PERSONALE/x"));
}

TEST(Vault, OnlyTextWithASpaceMayHoldAVaultName)
{
    // Each known name has to pass the shortcut itself, so a new name without a plain space would
    // fail here.
    for (const std::string_view name : kestrun_core::kVaultNames)
        EXPECT_TRUE(kestrun_core::may_hold_vault_name(name)) << name;
    struct Row {
        std::string_view text;
        bool may;
    };
    // Only the ordinary space counts: a tab or a no-break space gives false. The last row is true
    // although its vault is not the first segment, because the shortcut does not look at position.
    const std::array<Row, 5> rows { {
        { "PersonalVault", false },
        { "Cofre\tPessoal", false },
        { "Cofre\u00A0Pessoal", false },
        { "", false },
        { "Docs/Personal Vault/a", true },
    } };
    for (const Row& row : rows)
        EXPECT_EQ(kestrun_core::may_hold_vault_name(row.text), row.may) << row.text;
}

TEST(Vault, ExcludeArguments)
{
    // The names form one rclone alternatives group. The lists are compared as whole vectors, so
    // the order of names inside the braces matters as well.
    const std::string names = "{Cofre Pessoal,Personal Vault,Coffre-fort personnel,Persönlicher Tresor,"
                              "Cassaforte personale,Caja fuerte personal}";
    // The leading slash ties the pattern to the root of the remote, in line with a vault counting
    // only as first segment. One pattern covers what lies inside the folder, the other the folder
    // entry itself.
    const std::vector<std::string> folder { "--exclude", "/" + names + "/**", "--exclude", "/" + names };
    EXPECT_EQ(kestrun_core::rclone_vault_folder_exclude_args(), folder);
    // The full exclude list is the folder list with the trash rule appended, so the vault patterns
    // stay in front.
    std::vector<std::string> expected = folder;
    expected.emplace_back("--exclude");
    expected.emplace_back(".Trash-*/**");
    EXPECT_EQ(kestrun_core::rclone_vault_exclude_args(), expected);
    EXPECT_EQ(kestrun_core::rclone_onedrive_throttle_args(),
        (std::vector<std::string> { "--tpslimit", "8", "--tpslimit-burst", "4" }));
}

// The trash rule as rclone applies ".Trash-*/**" with --ignore-case to a listed path.
TEST(Vault, TrashRuleReadsAsRclonesFilter)
{
    struct Row {
        const char* path;
        bool is_dir;
        bool out;
    };
    // The pattern starts at any segment but must match it from its first character, hence
    // "x/y.Trash-1/g" stays in. The bytes C5 BF are the long s, which Unicode case folding equates
    // with "s"; a lone C5 is no character and matches nothing. A folder named like a trash folder
    // is out by itself, while a file of that name needs a trash folder above it.
    static const std::array rows {
        Row { ".Trash-1000/a.txt", false, true },
        Row { "x/.Trash-1000/b", false, true },
        Row { "x/.trash-2/c", false, true },
        Row { "x/.TRASH-/d", false, true },
        Row { "z/.Trash-1/q/r/s", false, true },
        Row { ".Trash-ab cd/h", false, true },
        Row { ".Tra\xC5\xBFh-1/e", false, true },
        Row { ".TRA\xC5\xBFH-1/i", false, true },
        Row { ".Trash-empty", true, true },
        Row { "w/.Trash-3", true, true },
        // A file of that name is not in a trash folder.
        Row { ".Trash-9", false, false },
        Row { "y/.Trash-1", false, false },
        Row { "x/.Trashy/f", false, false },
        Row { "x/y.Trash-1/g", false, false },
        Row { "x/Trash-1/g", false, false },
        Row { ".Trash/g", false, false },
        Row { ".Tras-1/g", false, false },
        Row { ".Tra\xC5h-1/g", false, false },
        Row { "", false, false },
        Row { "", true, false },
        Row { "Pasta 00/sub-000/arquivo-000001.txt", false, false },
    };
    for (const Row& row : rows)
        EXPECT_EQ(kestrun_core::in_trash_folder(row.path, row.is_dir), row.out)
            << row.path << (row.is_dir ? " (folder)" : "");
}

/*
 * Turns config.toml into an AppConfig and back into text, and answers questions about the accounts
 * it holds. Loading runs in stages: the file is read under a size limit, parsed as TOML, then
 * copied key by key into the structures, and the first failure stops it with a message naming the
 * key or position. Rendering walks the same keys in the other direction, so a key added to one
 * side needs its counterpart on the other. Reading and writing helpers pass failures along as
 * plain strings, and the outer functions wrap them in a CoreError. Lookups hand out pointers into
 * the account vector itself, so adding or removing an account can leave them dangling.
 */
#include "kestrun/core/config.hpp"

#include "config_render.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <utility>

#include "kestrun/core/files.hpp"
#include "kestrun/core/glib_handles.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_core {

// ---- enumerations ----

std::optional<Provider> Provider::parse(std::string_view text)
{
    // Exact and case-sensitive, but wider than from_config_text: "gdrive" is understood here,
    // while the same word in config.toml is refused.
    if (text == "drive" || text == "gdrive" || text == "google" || text == "google_drive")
        return Provider::GoogleDrive;
    if (text == "onedrive" || text == "one_drive" || text == "onedrive_personal")
        return Provider::OneDrive;
    return std::nullopt;
}

// The stricter reading used for config.toml. It must accept at least what config_text writes, or a
// saved file would not load again. "onedrive" is read too, but goes back out as "one_drive".
std::optional<Provider> Provider::from_config_text(std::string_view text)
{
    if (text == "google_drive")
        return Provider::GoogleDrive;
    if (text == "one_drive" || text == "onedrive")
        return Provider::OneDrive;
    return std::nullopt;
}

std::string_view Provider::config_text() const
{
    return value_ == OneDrive ? "one_drive" : "google_drive";
}

std::string_view Provider::log_text() const
{
    return value_ == OneDrive ? "OneDrive" : "GoogleDrive";
}

std::string_view Provider::default_label() const
{
    return value_ == OneDrive ? "OneDrive" : "Google Drive";
}

// Fixed per provider, so two accounts made by create for one provider start with the same remote
// name. upsert_account matches on that name and would treat the second as an update of the first
// unless it is changed before.
std::string_view Provider::default_remote() const
{
    return value_ == OneDrive ? "kestrun-onedrive" : "kestrun-gdrive";
}

std::optional<SyncMode> SyncMode::parse(std::string_view text)
{
    if (text == "online_only")
        return SyncMode::OnlineOnly;
    if (text == "hybrid")
        return SyncMode::Hybrid;
    if (text == "mirrored")
        return SyncMode::Mirrored;
    return std::nullopt;
}

// The words must stay those parse accepts, since render_account writes this text and read_account
// reads it back with parse.
std::string_view SyncMode::text() const
{
    switch (value_) {
    case OnlineOnly:
        return "online_only";
    case Hybrid:
        return "hybrid";
    case Mirrored:
        return "mirrored";
    }
    // Reached only if the value is none of the enumerators above; the switch has no default, so a
    // compiler can warn when a new mode is left out.
    return "online_only";
}

// ---- scope and lookups ----

namespace {

    bool equals_ascii_ignoring_case(std::string_view a, std::string_view b)
    {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        // The sizes are compared first because std::equal takes no end for `b` and would otherwise
        // read past it. Bytes outside ASCII must match exactly, so "É" and "é" differ.
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
            return lower(x) == lower(y);
        });
    }

} // namespace

// Decides by the first part of the path. With the folders {"Docs"} and sync_all off, "docs/a.txt"
// is in scope, "music/b.mp3" is not, and "note.txt" is, having no folder part.
bool path_in_sync_scope(
    std::string_view remote_path, bool sync_all, const std::vector<std::string>& sync_folders)
{
    const std::string normal = normalize_remote_path(remote_path);
    if (normal.empty())
        return true;
    // Tested before sync_all, so a vault path stays out even when everything else is selected.
    if (is_vault_path(normal))
        return false;
    if (sync_all)
        return true;
    // An entry at the top level is in scope whatever the selection, and that includes the bare
    // name of a folder that was not selected; only what lies below such a folder is left out.
    const std::size_t slash = normal.find('/');
    if (slash == std::string::npos)
        return true;
    // A view into `normal`, which therefore has to outlive the search below.
    const std::string_view first = std::string_view(normal).substr(0, slash);
    // With no folders selected this is false, so nothing below the top level is in scope. The
    // folders are normalised at each call, so they may be stored in the form the user gave.
    return std::any_of(sync_folders.begin(), sync_folders.end(), [&](const std::string& folder) {
        return equals_ascii_ignoring_case(first, normalize_remote_path(folder));
    });
}

std::string default_locale()
{
    return "auto";
}

// A new account starts disabled and with its first mirror not done. It belongs to no configuration
// until it is passed to upsert_account.
AccountConfig AccountConfig::create(Provider provider, std::filesystem::path mount_path)
{
    AccountConfig account;
    // GLib allocates this string and the handle owns it; the id below is a copy that outlives the
    // handle.
    const GCharPtr uuid(g_uuid_string_random());
    account.id = uuid.get();
    account.provider = provider;
    account.rclone_remote = provider.default_remote();
    account.label = provider.default_label();
    account.mount_path = std::move(mount_path);
    account.sync_mode = SyncMode::Mirrored;
    account.enabled = false;
    account.sync_all = true;
    account.sync_folders.clear();
    account.initial_mirror_done = false;
    return account;
}

// The first account with this id, or null. The pointer goes into `accounts`: upsert_account may
// move the elements when it appends, and remove_account shifts them, so look the account up again
// after either.
const AccountConfig* AppConfig::account_by_id(std::string_view id) const
{
    const auto found = std::find_if(
        accounts.begin(), accounts.end(), [&](const AccountConfig& account) { return account.id == id; });
    return found == accounts.end() ? nullptr : &*found;
}

AccountConfig* AppConfig::account_by_id(std::string_view id)
{
    // as_const picks the const overload; without it this function would call itself for ever.
    // Dropping const from the result is allowed because this object is not const here.
    return const_cast<AccountConfig*>(std::as_const(*this).account_by_id(id));
}

const AccountConfig* AppConfig::account_by_remote(std::string_view remote) const
{
    const auto found = std::find_if(accounts.begin(), accounts.end(),
        [&](const AccountConfig& account) { return account.rclone_remote == remote; });
    return found == accounts.end() ? nullptr : &*found;
}

AccountConfig* AppConfig::account_by_remote(std::string_view remote)
{
    return const_cast<AccountConfig*>(std::as_const(*this).account_by_remote(remote));
}

// Matches on the id or the remote name and updates the first account that fits. Only provider,
// remote, label and mount path are taken over; the sync mode, the switches, the folders and the
// mirror mark keep their stored values. After a match by remote name the stored id also stays, so
// the id passed in will not be found by account_by_id.
void AppConfig::upsert_account(AccountConfig account)
{
    for (AccountConfig& existing : accounts) {
        if (existing.id == account.id || existing.rclone_remote == account.rclone_remote) {
            existing.provider = account.provider;
            existing.rclone_remote = std::move(account.rclone_remote);
            existing.label = std::move(account.label);
            existing.mount_path = std::move(account.mount_path);
            return;
        }
    }
    // Nothing matched, so the account is added whole, with its own id, switches and folders.
    accounts.push_back(std::move(account));
}

// True when something was erased, told by the change in size; an unknown id leaves the list as it
// was and gives false.
bool AppConfig::remove_account(std::string_view id)
{
    const std::size_t before = accounts.size();
    std::erase_if(accounts, [&](const AccountConfig& account) { return account.id == id; });
    return accounts.size() != before;
}

// ---- reading ----

namespace {

    using ReadResult = std::expected<void, std::string>;

    // The article is part of the name, so that it fits straight into the sentence wrong_type
    // builds.
    std::string_view type_name(const toml::node& node)
    {
        switch (node.type()) {
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date-time";
        case toml::node_type::none:
            break;
        }
        return "nothing";
    }

    // For autostart = "yes" this gives: invalid type for `autostart`: expected a boolean, found a
    // string.
    std::string wrong_type(std::string_view key, std::string_view expected, const toml::node& node)
    {
        return fmt::format("invalid type for `{}`: expected {}, found {}", key, expected, type_name(node));
    }

    // No conversion takes place: a number where text is expected is an error. `out` is written
    // only on success, so a failed read leaves the value it had.
    ReadResult read_string(const toml::node& node, std::string_view key, std::string& out)
    {
        const auto* value = node.as_string();
        if (value == nullptr)
            return std::unexpected(wrong_type(key, "a string", node));
        out = value->get();
        return {};
    }

    ReadResult read_bool(const toml::node& node, std::string_view key, bool& out)
    {
        const auto* value = node.as_boolean();
        if (value == nullptr)
            return std::unexpected(wrong_type(key, "a boolean", node));
        out = value->get();
        return {};
    }

    // TOML integers are signed, so the sign is checked before the cast; what passes lies between 0
    // and the largest int64 and keeps its value. A float such as 5.0 is a wrong type, not a
    // rounded integer.
    ReadResult read_unsigned(const toml::node& node, std::string_view key, std::uint64_t& out)
    {
        const auto* value = node.as_integer();
        if (value == nullptr)
            return std::unexpected(wrong_type(key, "a non-negative integer", node));
        if (value->get() < 0)
            return std::unexpected(fmt::format(
                "invalid value for `{}`: expected a non-negative integer, found {}", key, value->get()));
        out = static_cast<std::uint64_t>(value->get());
        return {};
    }

    ReadResult read_path(const toml::node& node, std::string_view key, std::filesystem::path& out)
    {
        std::string text;
        KR_TRY(read_string(node, key, text));
        out = std::move(text);
        return {};
    }

    ReadResult read_string_list(const toml::node& node, std::string_view key, std::vector<std::string>& out)
    {
        const auto* array = node.as_array();
        if (array == nullptr)
            return std::unexpected(wrong_type(key, "an array of strings", node));
        // The list in the file replaces what `out` held instead of adding to it.
        out.clear();
        for (const toml::node& element : *array) {
            std::string text;
            // The error carries the key of the list, not the position of the element: a number in
            // the folders of the first account is reported under `accounts[0].sync_folders`.
            KR_TRY(read_string(element, key, text));
            out.push_back(std::move(text));
        }
        return {};
    }

    // Fills one account in place. Keys read through `required` must be present, and the others
    // keep the value `account` came with. Keys not asked for here are ignored. `index` counts from
    // 0 and serves only the messages, as in: accounts[1]: missing field `label`.
    ReadResult read_account(const toml::node& node, std::size_t index, AccountConfig& account)
    {
        const std::string where = fmt::format("accounts[{}]", index);
        const auto* table = node.as_table();
        if (table == nullptr)
            return std::unexpected(wrong_type(where, "a table", node));
        auto name = [&](std::string_view key) { return where + "." + std::string(key); };
        // Reads a key every account must have.
        auto required = [&](std::string_view key, std::string& out) -> ReadResult {
            const toml::node* found = table->get(key);
            if (found == nullptr)
                return std::unexpected(fmt::format("{}: missing field `{}`", where, key));
            return read_string(*found, name(key), out);
        };

        KR_TRY(required("id", account.id));
        std::string provider;
        KR_TRY(required("provider", provider));
        // Uses the strict reading, so "drive" is an unknown variant here although Provider::parse
        // knows it.
        const auto parsed_provider = Provider::from_config_text(provider);
        if (!parsed_provider)
            return std::unexpected(
                fmt::format("unknown variant `{}` for `{}`, expected `google_drive` or `one_drive`", provider,
                    name("provider")));
        account.provider = *parsed_provider;
        KR_TRY(required("rclone_remote", account.rclone_remote));
        KR_TRY(required("label", account.label));
        std::string mount_path;
        KR_TRY(required("mount_path", mount_path));
        account.mount_path = std::move(mount_path);
        std::string mode;
        KR_TRY(required("sync_mode", mode));
        const auto parsed_mode = SyncMode::parse(mode);
        if (!parsed_mode)
            return std::unexpected(
                fmt::format("unknown variant `{}` for `{}`, expected `online_only`, `hybrid` or `mirrored`",
                    mode, name("sync_mode")));
        account.sync_mode = *parsed_mode;

        // From here on an absent key is fine, but a key that is present with the wrong type still
        // fails the whole file.
        if (const toml::node* value = table->get("enabled"))
            KR_TRY(read_bool(*value, name("enabled"), account.enabled));
        if (const toml::node* value = table->get("sync_all"))
            KR_TRY(read_bool(*value, name("sync_all"), account.sync_all));
        if (const toml::node* value = table->get("sync_folders"))
            KR_TRY(read_string_list(*value, name("sync_folders"), account.sync_folders));
        if (const toml::node* value = table->get("initial_mirror_done"))
            KR_TRY(read_bool(*value, name("initial_mirror_done"), account.initial_mirror_done));
        return {};
    }

    // Two blocks with one id would share their rows and their switch: a change meant for one would
    // reach only the first, and the other would never be synchronised as itself.
    ReadResult check_unique_ids(const std::vector<AccountConfig>& accounts)
    {
        // The keys are views of the ids inside `accounts`, which must not change while the map
        // lives.
        std::map<std::string_view, std::size_t> first_of;
        for (std::size_t i = 0; i < accounts.size(); ++i) {
            // try_emplace keeps the index already stored, so for the same id at 0 and 2
            // `found->second` is 0 and `i` is 2, and the message can name both places.
            const auto [found, added] = first_of.try_emplace(accounts[i].id, i);
            if (!added)
                return std::unexpected(fmt::format("id de conta repetido: {} está em `accounts[{}]` e em "
                                                   "`accounts[{}]`; cada conta precisa de um id só seu",
                    quote_text(accounts[i].id), found->second, i));
        }
        return {};
    }

    // Absent keys leave `config` as it came in. After an error it may be partly filled, with some
    // accounts already added, and parse_config then discards it.
    ReadResult read_config(const toml::table& table, AppConfig& config)
    {
        if (const toml::node* value = table.get("accounts")) {
            const auto* array = value->as_array();
            if (array == nullptr)
                return std::unexpected(wrong_type("accounts", "an array of tables", *value));
            for (std::size_t i = 0; i < array->size(); ++i) {
                AccountConfig account;
                KR_TRY(read_account(*array->get(i), i, account));
                config.accounts.push_back(std::move(account));
            }
            // Runs once the vector has its final size, since an append could move the ids the
            // check holds views of.
            KR_TRY(check_unique_ids(config.accounts));
        }
        if (const toml::node* value = table.get("rclone_path")) {
            // Read into a local first, so the optional is set only by a key that is present and
            // valid.
            std::filesystem::path path;
            KR_TRY(read_path(*value, "rclone_path", path));
            config.rclone_path = std::move(path);
        }
        if (const toml::node* value = table.get("autostart"))
            KR_TRY(read_bool(*value, "autostart", config.autostart));
        if (const toml::node* value = table.get("bandwidth_limit")) {
            std::string text;
            KR_TRY(read_string(*value, "bandwidth_limit", text));
            config.bandwidth_limit = std::move(text);
        }
        if (const toml::node* value = table.get("mirror_interval_secs"))
            KR_TRY(read_unsigned(*value, "mirror_interval_secs", config.mirror_interval_secs));
        if (const toml::node* value = table.get("locale"))
            KR_TRY(read_string(*value, "locale", config.locale));
        if (const toml::node* value = table.get("mount_timeout_secs"))
            KR_TRY(read_unsigned(*value, "mount_timeout_secs", config.mount_timeout_secs));
        if (const toml::node* value = table.get("check_updates"))
            KR_TRY(read_bool(*value, "check_updates", config.check_updates));
        if (const toml::node* value = table.get("dismissed_update_version")) {
            std::string text;
            KR_TRY(read_string(*value, "dismissed_update_version", text));
            config.dismissed_update_version = std::move(text);
        }
        return {};
    }

    CoreResult<AppConfig> parse_config(std::string_view text)
    {
        // toml++ reports syntax errors by throwing; they end here as values.
        toml::table table;
        // The try block covers the parse alone, since the reading that follows reports its errors
        // as values. The table is declared outside it to stay usable afterwards.
        try {
            table = toml::parse(text, std::string_view("config.toml"));
        } catch (const toml::parse_error& error) {
            return std::unexpected(CoreError::config(fmt::format("{} at line {} column {}",
                error.description(), error.source().begin.line, error.source().begin.column)));
        }
        // Starts from a default-constructed configuration, whose values stand for the keys the
        // file leaves out.
        AppConfig config;
        if (auto read = read_config(table, config); !read)
            return std::unexpected(CoreError::config(std::move(read).error()));
        return config;
    }

    // Far above any configuration of ours; past it the file is not one.
    constexpr std::size_t kMaxConfigBytes = std::size_t { 1 } << 20U;

    // A Linux file name may hold bytes that are not UTF-8, so the path is made valid before it
    // enters the message.
    std::string too_large_text(const std::filesystem::path& path)
    {
        return fmt::format("{} passa de 1 MiB — não é uma configuração", to_valid_utf8(path.native()));
    }

    CoreResult<std::string> read_whole_file(const std::filesystem::path& path)
    {
        // Non-blocking, so a pipe in place of the file cannot hang the start before the check below.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd.valid())
            return std::unexpected(CoreError::io_errno(errno));
        // Only a regular file: a device or a pipe (a link to /dev/zero, say) would be read without end.
        struct stat info { };
        // Asks the open descriptor rather than the path, so the checks concern the very file that
        // is read below, even if the path is replaced meanwhile.
        if (::fstat(fd.get(), &info) != 0)
            return std::unexpected(CoreError::io_errno(errno));
        // Opening a directory read-only succeeds on Linux, so it has to be caught here; EISDIR is
        // the error a read of it would have given.
        if (S_ISDIR(info.st_mode))
            return std::unexpected(CoreError::io_errno(EISDIR));
        if (!S_ISREG(info.st_mode))
            return std::unexpected(
                CoreError::config(fmt::format("{} não é um arquivo comum", to_valid_utf8(path.native()))));
        // Refuses an oversized file before reading any of it; exactly 1 MiB (1048576 bytes) still
        // passes, here and in the loop.
        if (info.st_size > static_cast<off_t>(kMaxConfigBytes))
            return std::unexpected(CoreError::config(too_large_text(path)));
        std::string text;
        std::array<char, 16384> buffer {};
        while (true) {
            const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
            if (count < 0) {
                // A signal arrived before any data; nothing was consumed, so the read is simply
                // repeated.
                if (errno == EINTR)
                    continue;
                return std::unexpected(CoreError::io_errno(errno));
            }
            if (count == 0)
                break;
            // The size can grow while we read.
            if (text.size() + static_cast<std::size_t>(count) > kMaxConfigBytes)
                return std::unexpected(CoreError::config(too_large_text(path)));
            text.append(buffer.data(), static_cast<std::size_t>(count));
        }
        // Checked over the whole text, not per read, because a character may be split between two
        // 16 KiB buffers.
        if (!is_valid_utf8(text))
            return std::unexpected(CoreError::io("stream did not contain valid UTF-8"));
        return text;
    }

} // namespace

CoreResult<AppConfig> AppConfig::load(const AppPaths& paths)
{
    const std::filesystem::path path = paths.config_file();
    struct stat info { };
    // A file that does not exist yet is not an error and gives the defaults. One that is there but
    // cannot be opened or parsed is an error, so a damaged configuration is not silently taken for
    // a fresh one.
    if (::stat(path.c_str(), &info) != 0)
        return AppConfig::defaults();
    const std::string text = KR_TRY(read_whole_file(path));
    return parse_config(text);
}

// ---- writing ----

namespace {

    using WriteResult = std::expected<void, std::string>;

    // Appends `text` as a quoted TOML basic string. The UTF-8 check comes before the opening
    // quote, so a failure here appends nothing; `key` is used only to name the culprit.
    WriteResult append_string(std::string& out, std::string_view text, std::string_view key)
    {
        if (!is_valid_utf8(text))
            return std::unexpected(fmt::format("`{}` is not valid UTF-8", key));
        out += '"';
        for (const char c : text) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                else
                    out += c;
            }
        }
        out += '"';
        return {};
    }

    // The key is written bare, so it must be a plain TOML key, as the fixed names passed by the
    // callers are. On failure the start of the line stays in `out`.
    WriteResult append_string_line(std::string& out, std::string_view key, std::string_view text)
    {
        out += key;
        out += " = ";
        KR_TRY(append_string(out, text, key));
        out += '\n';
        return {};
    }

    void append_bool_line(std::string& out, std::string_view key, bool value)
    {
        out += fmt::format("{} = {}\n", key, value ? "true" : "false");
    }

    // The counterpart of read_unsigned: 9223372036854775807 is the largest value written, and one
    // more fails the whole rendering.
    WriteResult append_unsigned_line(std::string& out, std::string_view key, std::uint64_t value)
    {
        // A TOML integer is signed 64-bit; a larger one could not be read back.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(fmt::format("`{}` = {} is out of range for a TOML integer", key, value));
        out += fmt::format("{} = {}\n", key, value);
        return {};
    }

    WriteResult append_list_line(
        std::string& out, std::string_view key, const std::vector<std::string>& items)
    {
        out += key;
        out += " = [";
        // An empty list becomes [], a single item stays on one line, and two or more get a line
        // each with a comma after the last, which TOML allows in arrays.
        if (items.size() == 1) {
            KR_TRY(append_string(out, items.front(), key));
        } else if (items.size() > 1) {
            out += '\n';
            for (const std::string& item : items) {
                out += "    ";
                KR_TRY(append_string(out, item, key));
                out += ",\n";
            }
        }
        out += "]\n";
        return {};
    }

    // Writes each key read_account requires, and the optional ones even at their default, so the
    // block does not depend on what the defaults are when it is read again.
    WriteResult render_account(std::string& out, const AccountConfig& account)
    {
        out += "\n[[accounts]]\n";
        KR_TRY(append_string_line(out, "id", account.id));
        KR_TRY(append_string_line(out, "provider", account.provider.config_text()));
        KR_TRY(append_string_line(out, "rclone_remote", account.rclone_remote));
        KR_TRY(append_string_line(out, "label", account.label));
        // The raw bytes of the path; a mount path that is not UTF-8 cannot be held in TOML and
        // makes the rendering fail here.
        KR_TRY(append_string_line(out, "mount_path", account.mount_path.native()));
        KR_TRY(append_string_line(out, "sync_mode", account.sync_mode.text()));
        append_bool_line(out, "enabled", account.enabled);
        append_bool_line(out, "sync_all", account.sync_all);
        KR_TRY(append_list_line(out, "sync_folders", account.sync_folders));
        append_bool_line(out, "initial_mirror_done", account.initial_mirror_done);
        return {};
    }

    WriteResult render_config(std::string& out, const AppConfig& config)
    {
        // Only for an empty list: TOML forbids a key set to a plain array from also being extended
        // by the [[accounts]] blocks below.
        if (config.accounts.empty())
            out += "accounts = []\n";
        // TOML has no null, so an unset optional is left out, and read_config then leaves it
        // unset.
        if (config.rclone_path)
            KR_TRY(append_string_line(out, "rclone_path", config.rclone_path->native()));
        append_bool_line(out, "autostart", config.autostart);
        if (config.bandwidth_limit)
            KR_TRY(append_string_line(out, "bandwidth_limit", *config.bandwidth_limit));
        KR_TRY(append_unsigned_line(out, "mirror_interval_secs", config.mirror_interval_secs));
        KR_TRY(append_string_line(out, "locale", config.locale));
        KR_TRY(append_unsigned_line(out, "mount_timeout_secs", config.mount_timeout_secs));
        append_bool_line(out, "check_updates", config.check_updates);
        if (config.dismissed_update_version)
            KR_TRY(append_string_line(out, "dismissed_update_version", *config.dismissed_update_version));
        // The accounts must come last. In TOML a key after an [[accounts]] header belongs to that
        // block, so a top-level setting written later would be read as part of the last account.
        for (const AccountConfig& account : config.accounts)
            KR_TRY(render_account(out, account));
        return {};
    }

} // namespace

// Gives the complete text or an error, never a part: what was rendered before a failure is dropped
// with `text`, so a caller has no half configuration to save.
CoreResult<std::string> detail::render_config_text(const AppConfig& config)
{
    std::string text;
    if (auto rendered = render_config(text, config); !rendered)
        return std::unexpected(CoreError::config_serialize(std::move(rendered).error()));
    return text;
}

} // namespace kestrun_core

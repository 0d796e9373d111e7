#include "kestrun/core/folder_brand.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gio/gio.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kestrun/core/files.hpp"
#include "kestrun/core/glib_handles.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/proc.hpp"

namespace kestrun_core::embedded {
extern const unsigned char kGoogleDrivePng[];
extern const std::size_t kGoogleDrivePng_size;
extern const unsigned char kOneDrivePng[];
extern const std::size_t kOneDrivePng_size;
} // namespace kestrun_core::embedded

namespace kestrun_core {

namespace fs = std::filesystem;

const CloudBrand& google_drive_brand()
{
    static const CloudBrand brand { "GoogleDrive", "google-drive.png", "Google Drive",
        { embedded::kGoogleDrivePng, embedded::kGoogleDrivePng_size } };
    return brand;
}

const CloudBrand& onedrive_brand()
{
    static const CloudBrand brand { "OneDrive", "onedrive.png", "OneDrive",
        { embedded::kOneDrivePng, embedded::kOneDrivePng_size } };
    return brand;
}

const CloudBrand& cloud_brand(Provider provider)
{
    return provider == Provider::OneDrive ? onedrive_brand() : google_drive_brand();
}

namespace {

    constexpr std::string_view kTarget = "kestrun_core::folder_brand";

    CoreResult<void> create_folder(const fs::path& path)
    {
        std::error_code error;
        fs::create_directories(path, error);
        if (error)
            return std::unexpected(CoreError::io(error));
        if (!fs::is_directory(path, error))
            return std::unexpected(CoreError::io(std::make_error_code(std::errc::file_exists)));
        return {};
    }

    CoreResult<void> write_icon(const fs::path& icon, std::span<const unsigned char> picture)
    {
        std::error_code error;
        const auto size = fs::file_size(icon, error);
        if (!error && size == picture.size())
            return {};
        UniqueFd fd(::open(icon.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd.valid())
            return std::unexpected(CoreError::io_errno(errno));
        KR_TRY(write_all(fd.get(), { reinterpret_cast<const char*>(picture.data()), picture.size() }));
        if (fd.close() != 0)
            return std::unexpected(CoreError::io_errno(errno));
        return {};
    }

    fs::path canonical_or_built(const fs::path& path)
    {
        std::error_code error;
        auto canonical = fs::canonical(path, error);
        return error ? path : canonical;
    }

    // A valid file URI (blanks and accents percent-encoded); a plain path gives "file://" + path.
    std::string file_uri(const fs::path& path)
    {
        GErrorPtr error;
        GError* raw_error = nullptr;
        GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, &raw_error));
        error.reset(raw_error);
        if (uri)
            return uri.get();
        return "file://" + path.native();
    }

    // Sets the folder's custom icon in GIO's metadata store, in this process: what `gio set` does,
    // without a program start. Its answer does not matter: where the store cannot take the icon (no
    // metadata service), a second attempt cannot either.
    void set_custom_icon(const fs::path& folder, const std::string& icon_uri)
    {
        const auto file = GRef<GFile>::adopt(g_file_new_for_path(folder.c_str()));
        GError* raw_error = nullptr;
        g_file_set_attribute_string(file.get(), "metadata::custom-icon", icon_uri.c_str(),
            G_FILE_QUERY_INFO_NONE, nullptr, &raw_error);
        const GErrorPtr error(raw_error);
    }

    // What an icon setting was for: the folder itself (a folder made anew loses its metadata), its path and
    // the icon's address.
    std::optional<std::string> icon_stamp(const fs::path& folder, const std::string& icon_uri)
    {
        struct statx info { };
        if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_INO | STATX_BTIME, &info) != 0)
            return std::nullopt;
        // The birth time, where the file system keeps one, tells a folder made anew from one whose
        // inode number it reuses.
        const bool born = (info.stx_mask & STATX_BTIME) != 0;
        return std::to_string(info.stx_dev_major) + ":" + std::to_string(info.stx_dev_minor) + " "
            + std::to_string(info.stx_ino) + " " + (born ? std::to_string(info.stx_btime.tv_sec) : "-") + "."
            + (born ? std::to_string(info.stx_btime.tv_nsec) : "-") + " " + folder.native() + "\n" + icon_uri
            + "\n";
    }

    std::optional<std::string> read_small_file(const fs::path& path)
    {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid())
            return std::nullopt;
        std::string text(8192, '\0');
        const ssize_t got = ::read(fd.get(), text.data(), text.size());
        if (got < 0)
            return std::nullopt;
        text.resize(static_cast<std::size_t>(got));
        return text;
    }

    void write_stamp(const fs::path& path, const std::string& stamp)
    {
        const fs::path part = path.native() + ".part";
        UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd.valid())
            return;
        if (!write_all(fd.get(), stamp) || fd.close() != 0 || ::rename(part.c_str(), path.c_str()) != 0)
            ::unlink(part.c_str());
    }

    // Replaces ".directory" without following a link planted in its place, and never blocks on a FIFO.
    void write_directory_entry(const fs::path& folder, const fs::path& icon)
    {
        const fs::path entry = folder / ".directory";
        const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        UniqueFd fd(::open(entry.c_str(), flags, 0666));
        if (!fd.valid() && errno == ELOOP && ::unlink(entry.c_str()) == 0)
            fd.reset(::open(entry.c_str(), flags | O_EXCL, 0666));
        struct stat info { };
        if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return;
        const std::string text = "[Desktop Entry]\nType=Directory\nIcon=" + icon.native() + "\n";
        discard(write_all(fd.get(), text), kTarget, "falha ao gravar .directory; a pasta fica sem ícone");
    }

    std::optional<fs::path> bookmarks_file(const fs::path& home)
    {
        if (const char* config_home = std::getenv("XDG_CONFIG_HOME"))
            return fs::path(config_home) / "gtk-3.0/bookmarks";
        // A HOME set but empty means the user database's home, which the paths hold; only an unset one
        // leaves the bookmarks alone.
        if (std::getenv("HOME") != nullptr)
            return home / ".config" / "gtk-3.0/bookmarks";
        return std::nullopt;
    }

    // The whole file, an empty text when it does not exist, nothing when it cannot be read.
    std::optional<std::string> read_existing(const fs::path& path)
    {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid())
            return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
        struct stat info { };
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return std::nullopt;
        std::string text;
        char buffer[8192];
        while (true) {
            const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::nullopt;
            if (got == 0)
                return text;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // A line names the folder when its address, the text before the first blank, is the folder's
    // exactly: a bookmark of "GoogleDrive2" does not count for "GoogleDrive".
    bool has_bookmark(std::string_view text, std::string_view uri)
    {
        while (!text.empty()) {
            const auto end = text.find('\n');
            std::string_view line = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            if (line.substr(0, line.find(' ')) == uri)
                return true;
        }
        return false;
    }

    // Appends, so that a failed write can never cost the user the bookmarks already there.
    void add_bookmark(const fs::path& home, const fs::path& folder, std::string_view label)
    {
        const auto file = bookmarks_file(home);
        if (!file)
            return;
        std::error_code error;
        fs::create_directories(file->parent_path(), error);
        const auto existing = read_existing(*file);
        if (!existing)
            return;
        const std::string uri = file_uri(folder);
        if (has_bookmark(*existing, uri))
            return;
        std::string line;
        if (!existing->empty() && !existing->ends_with('\n'))
            line += '\n';
        line += uri;
        line += ' ';
        line += label;
        line += '\n';
        UniqueFd fd(::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
        if (fd.valid())
            discard(write_all(fd.get(), line), kTarget, "falha ao gravar o favorito da pasta");
    }

    bool mounted(const fs::path& folder)
    {
        std::error_code error;
        fs::path parent = fs::weakly_canonical(folder.parent_path(), error);
        if (error)
            parent = folder.parent_path();
        const fs::path wanted = parent / folder.filename();
        return std::ranges::any_of(
            proc::mount_table(), [&](const proc::MountEntry& entry) { return entry.mount_point == wanted; });
    }

} // namespace

CoreResult<fs::path> prepare_cloud_folder(const AppPaths& paths, const CloudBrand& brand, IconRefresh refresh)
{
    fs::path folder = paths.home() / brand.folder_name;
    // Looking at a mounted folder waits on its file system's server, which may be stopped or cut off:
    // the mount table tells without touching it, and the folder is branded once it is released.
    if (mounted(folder)) {
        log::info(kTarget, "pasta da nuvem montada; o ícone fica para depois", { { "path", folder } });
        return folder;
    }
    // A cloud folder replaced by a link is not the cloud folder: nothing is written through the link.
    if (std::error_code error; fs::is_symlink(folder, error))
        return std::unexpected(CoreError::io(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    KR_TRY(create_folder(folder));
    const fs::path icons = paths.data_dir() / "icons";
    KR_TRY(create_folder(icons));
    const fs::path icon = icons / brand.icon_file_name;
    KR_TRY(write_icon(icon, brand.picture));

    const fs::path canonical_icon = canonical_or_built(icon);
    const fs::path canonical_folder = canonical_or_built(folder);
    const std::string icon_uri = file_uri(canonical_icon);
    // The icon costs a round trip to the metadata service; a one-shot command pays it only the first
    // time.
    const fs::path stamp_file = icons / (std::string(brand.icon_file_name) + ".set");
    const auto stamp = icon_stamp(canonical_folder, icon_uri);
    if (refresh == IconRefresh::Always || !stamp || read_small_file(stamp_file) != stamp) {
        set_custom_icon(canonical_folder, icon_uri);
        if (stamp)
            write_stamp(stamp_file, *stamp);
    }
    write_directory_entry(canonical_folder, canonical_icon);
    add_bookmark(paths.home(), canonical_folder, brand.bookmark_label);
    return folder;
}

CoreResult<fs::path> prepare_cloud_folder(const AppPaths& paths, Provider provider, IconRefresh refresh)
{
    return prepare_cloud_folder(paths, cloud_brand(provider), refresh);
}

} // namespace kestrun_core

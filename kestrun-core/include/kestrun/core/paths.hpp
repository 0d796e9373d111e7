#pragma once

#include <filesystem>

#include "kestrun/core/error.hpp"

namespace kestrun_core {

// The application's directories and fixed paths, derived from the environment.
class AppPaths {
public:
    // Reads HOME, the user database and the XDG variables; creates nothing.
    [[nodiscard]] static CoreResult<AppPaths> resolve();

    [[nodiscard]] const std::filesystem::path& home() const { return home_; }
    [[nodiscard]] const std::filesystem::path& config_dir() const { return config_dir_; }
    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
    [[nodiscard]] const std::filesystem::path& cache_dir() const { return cache_dir_; }
    [[nodiscard]] const std::filesystem::path& logs_dir() const { return logs_dir_; }
    // The legacy folder that held the cloud folders in the old layout.
    [[nodiscard]] const std::filesystem::path& app_root() const { return app_root_; }

    [[nodiscard]] std::filesystem::path config_file() const { return config_dir_ / "config.toml"; }
    [[nodiscard]] std::filesystem::path state_file() const { return data_dir_ / "state.db"; }
    [[nodiscard]] std::filesystem::path google_drive_mount() const { return home_ / "GoogleDrive"; }
    [[nodiscard]] std::filesystem::path onedrive_mount() const { return home_ / "OneDrive"; }
    [[nodiscard]] std::filesystem::path mirror_root() const { return app_root_ / "Mirror"; }
    [[nodiscard]] std::filesystem::path offline_root() const { return app_root_ / "Offline"; }

    // Creates the application directories (configuration and data ones private to the user) and
    // moves cloud folders out of the legacy folder.
    [[nodiscard]] CoreResult<void> ensure_dirs() const;

    // Whether the path is one of the two cloud folders, compared whole component by component after
    // resolving links. A later purge trusts this answer, so a folder inside one is not one.
    [[nodiscard]] bool is_managed_cloud_folder(const std::filesystem::path& path) const;

    // The cloud folder that "open the cloud folder" shows: ~/GoogleDrive when it is a folder (a link
    // to one counts), else ~/OneDrive, else the home folder. Looks at nothing but the disk.
    [[nodiscard]] std::filesystem::path preferred_folder() const;

private:
    AppPaths() = default;

    std::filesystem::path home_;
    std::filesystem::path config_dir_;
    std::filesystem::path data_dir_;
    std::filesystem::path cache_dir_;
    std::filesystem::path logs_dir_;
    std::filesystem::path app_root_;
};

// Moves a legacy folder to its new place unless something already exists there; a failed rename is
// only logged.
void move_dir_if_needed(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace kestrun_core

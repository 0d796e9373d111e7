#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

namespace kestrun_test {

// Gives each test its own temporary HOME, XDG_* folders, RCLONE_CONFIG and a bin/ folder first on
// PATH; the environment is restored and the folder removed afterwards.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] std::filesystem::path home() const { return root_ / "home"; }
    [[nodiscard]] std::filesystem::path bin_dir() const { return root_ / "bin"; }
    [[nodiscard]] std::filesystem::path config_home() const { return home() / ".config"; }
    [[nodiscard]] std::filesystem::path data_home() const { return home() / ".local/share"; }
    [[nodiscard]] std::filesystem::path cache_home() const { return home() / ".cache"; }
    [[nodiscard]] std::filesystem::path rclone_config() const { return config_home() / "rclone/rclone.conf"; }

    // Sets or unsets a variable for this test only.
    void set_env(const std::string& name, const std::optional<std::string>& value);
    void prepend_path(const std::filesystem::path& dir);

    // Writes a file (creating parents) relative to the sandbox root unless the path is absolute.
    std::filesystem::path write_file(const std::filesystem::path& path, const std::string& content);
    // Writes an executable script into bin/, which is first on PATH.
    std::filesystem::path write_script(const std::string& name, const std::string& body);

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_env_;
};

[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Sets a file's modification time to whole seconds since 1970 (negative: before).
void set_mtime(const std::filesystem::path& path, std::int64_t seconds);

// Polls the predicate until it holds or the time runs out.
[[nodiscard]] bool wait_for(const std::function<bool()>& predicate,
    std::chrono::milliseconds timeout = std::chrono::seconds(5),
    std::chrono::milliseconds step = std::chrono::milliseconds(20));

} // namespace kestrun_test

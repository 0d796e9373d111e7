#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "kestrun/core/raii.hpp"
#include "kestrun/core/result.hpp"

// One mirror cycle (or mirror entry) per account across every process of the user: an exclusive `flock`
// on a file per account in the state folder. The kernel lets it go when its holder ends, however it
// ends, so a killed instance never leaves an account locked.
namespace kestrun_cloud_syncd::mirror {

class AccountLock {
public:
    // How long to wait while another holder has it; absent: until it is free.
    using Wait = std::optional<std::chrono::milliseconds>;

    // The lock, or none when another holder kept it for the whole wait. Fails only when the lock file
    // cannot be opened.
    [[nodiscard]] static kestrun_core::Result<std::optional<AccountLock>> acquire(
        const std::filesystem::path& state_folder, const std::string& account_id, Wait wait);

    // The file of an account's lock: a plain name from the id, whatever bytes the id holds.
    [[nodiscard]] static std::filesystem::path file_for(
        const std::filesystem::path& state_folder, const std::string& account_id);

    AccountLock(AccountLock&&) noexcept = default;
    AccountLock& operator=(AccountLock&&) noexcept = default;
    AccountLock(const AccountLock&) = delete;
    AccountLock& operator=(const AccountLock&) = delete;
    ~AccountLock() = default;

private:
    explicit AccountLock(kestrun_core::UniqueFd fd)
        : fd_(std::move(fd))
    {
    }
    kestrun_core::UniqueFd fd_;
};

} // namespace kestrun_cloud_syncd::mirror

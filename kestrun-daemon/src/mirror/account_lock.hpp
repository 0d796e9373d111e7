#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "kestrun/core/raii.hpp"
#include "kestrun/core/result.hpp"

// One mirror cycle (or mirror entry) per account across every process of the user: an exclusive `flock`
// on a file per account in the state folder. The kernel lets it go when its holder ends, however it
// ends, so a killed instance never leaves an account locked. A holder that lets it go itself writes a
// mark into the file, so that the next holder knows whether one before it ended while holding it (and
// may have left children writing into the account's staging).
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

    // Whether an earlier holder may have ended while holding the lock: the file lacks the mark a holder
    // leaves when it lets go (a file made now, or one of an earlier version, counts as such).
    [[nodiscard]] bool earlier_holder_ended_holding() const { return earlier_holder_ended_holding_; }

    AccountLock(AccountLock&&) noexcept = default;
    AccountLock& operator=(AccountLock&&) noexcept = default;
    AccountLock(const AccountLock&) = delete;
    AccountLock& operator=(const AccountLock&) = delete;
    // Writes the mark of a holder that let go, then lets the lock go.
    ~AccountLock();

private:
    AccountLock(kestrun_core::UniqueFd fd, bool earlier_holder_ended_holding)
        : fd_(std::move(fd))
        , earlier_holder_ended_holding_(earlier_holder_ended_holding)
    {
    }
    kestrun_core::UniqueFd fd_;
    bool earlier_holder_ended_holding_ = true;
};

} // namespace kestrun_cloud_syncd::mirror

#include "mirror/account_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <system_error>
#include <thread>

#include "kestrun/core/text.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace fs = std::filesystem;

namespace {

    constexpr auto kRetryPause = std::chrono::milliseconds(100);

    [[nodiscard]] bool plain_name(const std::string& id)
    {
        if (id.empty() || id.size() > 120 || id.front() == '.')
            return false;
        for (const char c : id) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!letter && c != '-' && c != '_' && c != '.')
                return false;
        }
        return true;
    }

} // namespace

fs::path AccountLock::file_for(const fs::path& state_folder, const std::string& account_id)
{
    std::string name;
    if (plain_name(account_id)) {
        name = account_id;
    } else {
        // Any other id (a hand-edited configuration) becomes its bytes in hexadecimal.
        name = "x-";
        for (const char c : account_id.substr(0, 100))
            name += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    return state_folder / "locks" / (name + ".lock");
}

kestrun_core::Result<std::optional<AccountLock>> AccountLock::acquire(
    const fs::path& state_folder, const std::string& account_id, Wait wait)
{
    const fs::path file = file_for(state_folder, account_id);
    std::error_code created;
    fs::create_directories(file.parent_path(), created);
    kestrun_core::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid())
        return std::unexpected(
            kestrun_core::Error(fmt::format("não foi possível abrir a trava da conta {}: {}",
                kestrun_core::to_valid_utf8(file.native()), kestrun_core::io_text(errno))));
    const auto deadline = wait ? std::optional(std::chrono::steady_clock::now() + *wait) : std::nullopt;
    while (true) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return std::optional<AccountLock>(AccountLock(std::move(fd)));
        if (errno != EWOULDBLOCK && errno != EINTR)
            return std::unexpected(kestrun_core::Error(fmt::format("não foi possível travar a conta {}: {}",
                kestrun_core::to_valid_utf8(file.native()), kestrun_core::io_text(errno))));
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return std::optional<AccountLock>();
        std::this_thread::sleep_for(kRetryPause);
    }
}

} // namespace kestrun_cloud_syncd::mirror

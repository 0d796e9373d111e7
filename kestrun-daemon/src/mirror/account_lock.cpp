#include "mirror/account_lock.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <string_view>
#include <sys/file.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "kestrun/core/text.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace fs = std::filesystem;

namespace {

    constexpr auto kRetryPause = std::chrono::milliseconds(100);
    // What a holder that let the lock go leaves in its file.
    constexpr std::string_view kReleased = "released\n";

    // Whether the file held the mark, which it loses now: if this holder ends without letting go, the
    // next one must know. A file that cannot be emptied counts as lacking the mark.
    [[nodiscard]] bool take_release_mark(int fd)
    {
        std::array<char, kReleased.size() + 1> read {};
        const ssize_t got = ::pread(fd, read.data(), read.size(), 0);
        const bool marked = got == static_cast<ssize_t>(kReleased.size())
            && std::string_view(read.data(), kReleased.size()) == kReleased;
        return ::ftruncate(fd, 0) == 0 && marked;
    }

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
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            const bool released = take_release_mark(fd.get());
            return std::optional<AccountLock>(AccountLock(std::move(fd), !released));
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return std::unexpected(kestrun_core::Error(fmt::format("não foi possível travar a conta {}: {}",
                kestrun_core::to_valid_utf8(file.native()), kestrun_core::io_text(errno))));
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return std::optional<AccountLock>();
        std::this_thread::sleep_for(kRetryPause);
    }
}

AccountLock::~AccountLock()
{
    // Not synced: after a crash of the machine nothing this holder started runs any more.
    if (fd_.valid())
        static_cast<void>(::pwrite(fd_.get(), kReleased.data(), kReleased.size(), 0));
}

} // namespace kestrun_cloud_syncd::mirror

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/error.hpp"
#include "kestrun/rclone/name_codec.hpp"
#include "kestrun/rclone/rc.hpp"
#include "kestrun/rclone/run.hpp"
#include "kestrun/rclone/sync.hpp"

// One `rclone rcd` child that copies single files on request, so that a batch of small files pays
// rclone's start once instead of once per file. Each copy is the same operation `copyto` does.
namespace kestrun_rclone {

// Told the bytes a running copy has carried so far.
using ByteSink = std::function<void(std::uint64_t)>;

class CopyServer {
public:
    // Starts the child on a free loopback port with the transfer guard arguments and the bandwidth
    // limit, and returns once it answers. It checks its remote-control password against a hash in a
    // private file (PasswordFile), never the command line: a password given in its environment is
    // hashed again on every request, a third of what each request costs it.
    // The guard's transaction rate is per process: the server, standing in for `parallel` copies, gets
    // that many times the rate of one. The child dies with this process and is ended with the runs of
    // `remote` (the account whose copies it makes), like the copies it stands in for.
    [[nodiscard]] static RcloneResult<std::unique_ptr<CopyServer>> start(const RcloneBinary& rclone,
        const std::optional<std::string>& bandwidth_limit, std::size_t parallel,
        std::string_view remote = {});

    CopyServer(const CopyServer&) = delete;
    CopyServer& operator=(const CopyServer&) = delete;
    // Ends the child (and whatever copy it still runs).
    ~CopyServer();

    // Copies one file within the given time; a copy that outlives it is stopped and fails with the same
    // text as a `copyto` that timed out. Soft OneDrive failures are Tolerated. Safe from several
    // threads at once. Both locations hold real bytes; a name rclone cannot be given fails, naming it.
    // With `ignore_existing` a destination file already there is left as it is (as "--ignore-existing").
    // A file known to be small (`size` up to kWaitedCopyBytes) is one request that answers when its copy
    // ends; any other is started and asked about until it ends, so that one past its time is stopped.
    // While such a copy runs, `on_bytes` (when given) hears how many of its bytes have arrived, about
    // every kBytesReportInterval.
    [[nodiscard]] RcloneResult<CopyOutcome> copy_file(const FileLocation& source,
        const FileLocation& destination, std::chrono::seconds limit, bool ignore_existing = false,
        std::optional<std::uint64_t> size = std::nullopt, const ByteSink& on_bytes = {}) const;

    // Copies up to this size take moments: waiting on the request costs less than asking after a job.
    static constexpr std::uint64_t kWaitedCopyBytes = std::uint64_t { 8 } << 20U;
    static constexpr auto kBytesReportInterval = std::chrono::milliseconds(500);

    // The file or folder at the location as a listing would show it; none when nothing is there.
    [[nodiscard]] RcloneResult<std::optional<RemoteEntry>> stat(const FileLocation& location) const;

    // Whether the child still runs.
    [[nodiscard]] bool alive() const;

    // Only start() makes one.
    class Key {
        friend class CopyServer;
        Key() = default;
    };
    // The file that tells the child which password to accept: private, and removed (with its folder)
    // once the child has ended.
    class PasswordFile {
    public:
        // Holds a hash of the credentials' password in a fresh folder only this user can enter.
        [[nodiscard]] static RcloneResult<PasswordFile> create(const RcCredentials& credentials);
        PasswordFile(PasswordFile&& other) noexcept;
        PasswordFile& operator=(PasswordFile&&) = delete;
        PasswordFile(const PasswordFile&) = delete;
        PasswordFile& operator=(const PasswordFile&) = delete;
        ~PasswordFile();
        [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    private:
        explicit PasswordFile(std::filesystem::path path);
        std::filesystem::path path_;
    };

    CopyServer(Key key, PasswordFile password_file, ChildProcess child, RcClient client, std::string program);

private:
    // The bytes the job has carried so far, as rclone's statistics of its group say; none when they
    // cannot be read.
    [[nodiscard]] std::optional<std::uint64_t> job_bytes(std::int64_t job) const;

    // Declared first, so it outlives the child that reads it.
    PasswordFile password_file_;
    mutable ChildProcess child_;
    RcClient client_;
    std::string program_;
};

} // namespace kestrun_rclone

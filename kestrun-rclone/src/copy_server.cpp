/*
 * Runs one rclone rcd child on a loopback port and sends it file lookups and single-file copies as
 * JSON posts. CopyServer::start() writes the credentials' hash to a private file, spawns the child
 * with that file's path and polls until the child answers; the server object then keeps the
 * password file, the child and the HTTP client together. stat() and copy_file() first turn a
 * location into the fs and path pair rclone expects and check it, then post. A copy known to be
 * small waits on one request, while a larger one or one of unknown size becomes a job that is
 * polled until it finishes or its deadline passes.
 */
#include "kestrun/rclone/copy_server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <utility>

#include "kestrun/core/files.hpp"
#include "kestrun/core/glib_handles.hpp"
#include "kestrun/core/http.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/mount.hpp"
#include "kestrun/rclone/rc_answer.hpp"
#include "kestrun/rclone/rules.hpp"

namespace kestrun_rclone {

namespace log = kestrun_core::log;

namespace {

    constexpr std::string_view kTarget = "kestrun_rclone::sync";
    // How long the child may take to answer after its start.
    constexpr auto kStartLimit = std::chrono::seconds(30);
    // The longest pause between two questions about a running copy: short copies are asked about
    // often, long ones rarely.
    constexpr auto kLongestPoll = std::chrono::milliseconds(100);

    std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline)
    {
        // A deadline already behind us gives 1 ms, and one far ahead is cut to kRequestLimit, so
        // no single request outlasts that limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Zero would mean "no limit" to the HTTP client.
        return std::clamp(left, std::chrono::milliseconds(1), RcClient::kRequestLimit);
    }

    // "user:{SHA}base64(sha1(password))": one hash per request for the child. A salted slow hash
    // protects guessable passwords; this one is 24 random bytes, made for one child's life.
    std::string password_line(const RcCredentials& credentials)
    {
        const kestrun_core::CHandle<GChecksum, g_checksum_free> checksum(g_checksum_new(G_CHECKSUM_SHA1));
        g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(credentials.password.data()),
            static_cast<gssize>(credentials.password.size()));
        // A SHA-1 digest is 20 bytes, which base64 turns into 28 characters. The length goes in as
        // the room in the buffer and comes back as the bytes written.
        std::array<guint8, 20> digest {};
        gsize length = digest.size();
        g_checksum_get_digest(checksum.get(), digest.data(), &length);
        const kestrun_core::GCharPtr encoded(g_base64_encode(digest.data(), length));
        return credentials.user + ":{SHA}" + encoded.get() + "\n";
    }

} // namespace

// Takes charge of the path before the file need exist: from here on the destructor removes both
// the file and its folder.
CopyServer::PasswordFile::PasswordFile(std::filesystem::path path)
    : path_(std::move(path))
{
}

// The exchange empties the source's path for certain, which a plain move of a path does not
// promise. Otherwise the moved-from object could delete the file still in use by the new one.
CopyServer::PasswordFile::PasswordFile(PasswordFile&& other) noexcept
    : path_(std::exchange(other.path_, {}))
{
}

// The file goes before its folder, because rmdir removes only an empty one. An empty path marks a
// moved-from object, which owns nothing.
CopyServer::PasswordFile::~PasswordFile()
{
    if (path_.empty())
        return;
    ::unlink(path_.c_str());
    ::rmdir(path_.parent_path().c_str());
}

RcloneResult<CopyServer::PasswordFile> CopyServer::PasswordFile::create(const RcCredentials& credentials)
{
    // The user's runtime folder (its own) when there is one; the folder made here is 0700 anyway.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute path is taken from the variable; unset, empty or relative values fall back
    // to the system's temporary folder.
    const std::filesystem::path base = runtime != nullptr && *runtime == '/'
        ? std::filesystem::path(runtime)
        : std::filesystem::temp_directory_path();
    // A modifiable string, since mkdtemp writes the unique name over the six X's in place.
    std::string folder = (base / "kestrun-rc-XXXXXX").native();
    if (::mkdtemp(folder.data()) == nullptr)
        return std::unexpected(RcloneError::io(std::error_code(errno, std::generic_category())));
    // The owner exists before the file is opened, so each failing return below also removes the
    // folder just made.
    PasswordFile file(std::filesystem::path(folder) / "htpasswd");
    kestrun_core::UniqueFd fd(
        ::open(file.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid())
        return std::unexpected(RcloneError::io(std::error_code(errno, std::generic_category())));
    if (auto written = kestrun_core::write_all(fd.get(), password_line(credentials)); !written)
        return std::unexpected(RcloneError::io(written.error().display()));
    // The descriptor is released first, or its owner would close it a second time. The result is
    // checked because a write error may show up only at close.
    if (::close(fd.release()) != 0)
        return std::unexpected(RcloneError::io(std::error_code(errno, std::generic_category())));
    return file;
}

CopyServer::CopyServer(
    Key /*key*/, PasswordFile password_file, ChildProcess child, RcClient client, std::string program)
    : password_file_(std::move(password_file))
    , child_(std::move(child))
    , client_(std::move(client))
    , program_(std::move(program))
{
}

CopyServer::~CopyServer() = default;

RcloneResult<std::unique_ptr<CopyServer>> CopyServer::start(const RcloneBinary& rclone,
    const std::optional<std::string>& bandwidth_limit, std::size_t parallel, std::string_view remote)
{
    const auto port = KR_TRY(free_port());
    const std::string address = "127.0.0.1:" + std::to_string(port);
    auto credentials = RcCredentials::generate();
    if (!credentials)
        return std::unexpected(RcloneError::message("não foi possível gerar credenciais para o RC"));
    auto password_file = KR_TRY(PasswordFile::create(*credentials));
    // The command line carries the path of the password file, not the password, as other processes
    // can read a process's arguments.
    std::vector<std::string> argv { rclone.path.native(), "rcd", "--rc-addr", address, "--rc-htpasswd",
        password_file.path().native() };
    // At least 1, so a parallel count of 0 does not turn the rates into zero.
    const auto scale = static_cast<long long>(std::max<std::size_t>(parallel, 1));
    const std::vector<std::string> guard = hang_guard_args();
    for (std::size_t i = 0; i < guard.size(); ++i) {
        argv.push_back(guard[i]);
        const bool rate = guard[i] == "--tpslimit" || guard[i] == "--tpslimit-burst";
        // The guard's rates are multiplied because one child carries what several copies would.
        // With parallel at 4, a pair "--tpslimit", "10" would become "--tpslimit", "40"; the extra
        // step of i skips the value already used. The value has to start with an integer, since
        // stoll throws on anything else.
        if (rate && i + 1 < guard.size()) {
            argv.push_back(std::to_string(std::stoll(guard[i + 1]) * scale));
            ++i;
        }
    }
    // Passed on unscaled, unlike the rates above: it caps the child as a whole, however many
    // copies share it.
    if (bandwidth_limit) {
        argv.emplace_back("--bwlimit");
        argv.push_back(*bandwidth_limit);
    }
    SpawnOptions spawn;
    // Credentials this process may have been given are not the child's.
    spawn.env = { { kRcUserVariable, std::nullopt }, { kRcPasswordVariable, std::nullopt } };
    // Kept so that a child which exits during the start can be reported in its own words.
    spawn.err = OutputTarget::capture();
    // It serves this process's cycle alone: it dies with us, with the cycle's stop and with the
    // account's, as the copies it stands in for would.
    spawn.kind = ChildKind::Run;
    // The name is stored with its colon whether or not it came with one: "fotos" and "fotos:" both
    // give "fotos:". An empty name leaves the field as it was.
    if (!remote.empty())
        spawn.remote = remote.ends_with(':') ? std::string(remote) : std::string(remote) + ":";
    auto child = ChildProcess::spawn(argv, spawn);
    if (!child)
        return std::unexpected(RcloneError::io(child.error().code));
    // Built before the child answers, so the password file stays in place while rclone starts; a
    // failing return below destroys the server and removes the file.
    auto server = std::make_unique<CopyServer>(Key {}, std::move(password_file), std::move(*child),
        RcClient(address, credentials), rclone.path.string());
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    // Pauses double from 2 ms: 2, 4, 8 and so on to 64, then 100 each time.
    auto pause = std::chrono::milliseconds(2);
    while (!server->client_.is_alive()) {
        // Asked in each round, so a child that has exited, over a refused flag say, ends the wait
        // at once instead of after the full 30 seconds.
        if (server->child_.try_wait())
            return std::unexpected(RcloneError::command(
                std::string(kestrun_core::trim_white_space(server->child_.captured_err()))));
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(RcloneError::command(timed_out_text("rclone rcd", kStartLimit)));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPoll);
    }
    log::debug(kTarget, "rclone rcd pronto", { { "rc_addr", address } });
    return server;
}

bool CopyServer::alive() const
{
    // No exit status yet means the process still runs; this says nothing about whether it answers
    // requests.
    return !child_.try_wait().has_value();
}

RcloneResult<std::optional<RemoteEntry>> CopyServer::stat(const FileLocation& location) const
{
    const LocationArguments arguments = KR_TRY(location_arguments(location));
    KR_TRY(check_location(arguments.fs));
    const auto answer = KR_TRY(client_.post_json("/operations/stat",
        { { "fs", arguments.fs }, { "remote", arguments.path } }, RcClient::kRequestLimit));
    if (!answer.is_object() || !answer.contains("item"))
        return std::unexpected(RcloneError::rc("resposta sem item: " + answer.dump()));
    const auto& item = answer["item"];
    // Nothing exists at that path. This is a success with an empty value, so the caller can tell
    // it from a failed lookup.
    if (item.is_null())
        return std::optional<RemoteEntry>();
    if (!item.is_object())
        return std::unexpected(RcloneError::rc("item inválido: " + item.dump()));
    RemoteEntry entry;
    // The path is the caller's own, while the name comes from rclone's answer, converted by the
    // location's encoding and left empty when that fails.
    entry.path = location.path;
    entry.name
        = listed_path_bytes(item.value("Name", std::string()), location.encoding).value_or(std::string());
    // A size that is absent or not an integer leaves the entry's default in place, and so does a
    // time that is not text.
    if (item.contains("Size") && item["Size"].is_number_integer())
        entry.size = item["Size"].get<std::int64_t>();
    if (item.contains("ModTime") && item["ModTime"].is_string())
        entry.mod_time = item["ModTime"].get<std::string>();
    entry.is_dir = item.value("IsDir", false);
    return std::optional<RemoteEntry>(std::move(entry));
}

// rclone keeps the statistics of each job in a group named after it, so job 7 is read from
// "job/7". Any failure gives no value: a missed progress figure must not fail the copy.
std::optional<std::uint64_t> CopyServer::job_bytes(std::int64_t job) const
{
    const auto stats = client_.post_json(
        "/core/stats", { { "group", fmt::format("job/{}", job) } }, RcClient::kRequestLimit);
    if (!stats || !stats->is_object() || !stats->contains("bytes") || !(*stats)["bytes"].is_number_unsigned())
        return std::nullopt;
    return (*stats)["bytes"].get<std::uint64_t>();
}

RcloneResult<CopyOutcome> CopyServer::copy_file(const FileLocation& source, const FileLocation& destination,
    std::chrono::seconds limit, bool ignore_existing, std::optional<std::uint64_t> size,
    const ByteSink& on_bytes) const
{
    // Each location is needed in two forms: the split pair goes into the request, the single text
    // into the log lines.
    const LocationArguments from = KR_TRY(location_arguments(source));
    const LocationArguments to = KR_TRY(location_arguments(destination));
    const std::string source_text = KR_TRY(location_argument(source));
    const std::string destination_text = KR_TRY(location_argument(destination));
    KR_TRY(check_location(from.fs));
    KR_TRY(check_location(to.fs));
    log::info(kTarget, "rclone copyto", { { "source", source_text }, { "dest", destination_text } });
    // One deadline for the whole copy: starting the job and all the polling draw on the same
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json request { { "srcFs", from.fs }, { "srcRemote", from.path }, { "dstFs", to.fs },
        { "dstRemote", to.path } };
    // A copy asked for is made even over a file that shows the same size and time, as a same-size save
    // in the same second does: rclone would take that for done and skip it.
    if (ignore_existing)
        request["_config"] = { { "IgnoreExisting", true } };
    else
        request["_config"] = { { "IgnoreTimes", true } };
    // Errors that is_soft_copy_error recognises become the outcome Tolerated, which is a success
    // to the caller; the others keep rclone's text as an error.
    const auto failed = [&](const std::string& error) -> RcloneResult<CopyOutcome> {
        if (is_soft_copy_error(error)) {
            log::warn(kTarget, "copyto ignorado (Cofre/API)",
                { { "source", source_text }, { "dest", destination_text }, { "error", error } });
            return CopyOutcome::Tolerated;
        }
        return std::unexpected(RcloneError::command(error));
    };
    const auto timed_out = [&] {
        log::warn("kestrun_rclone::run", "rclone excedeu timeout — processo encerrado",
            { { "bin", program_ }, { "secs", limit.count() } });
        return std::unexpected(RcloneError::command(fmt::format(
            "rclone excedeu {}s e foi encerrado (pasta inacessível / Cofre Pessoal?)", limit.count())));
    };
    // A size exactly at the threshold still waits here, and an unknown size takes the polled path.
    // No bytes are reported to on_bytes on this path.
    if (size && *size <= kWaitedCopyBytes) {
        // The answer comes when the copy has ended; its time limit is the copy's own.
        const auto answer = client_.post("/operations/copyfile", request,
            std::max(
                std::chrono::duration_cast<std::chrono::milliseconds>(limit), std::chrono::milliseconds(1)));
        // No answer at all: past the deadline it counts as a timeout, before it the client's own
        // error is returned.
        if (!answer) {
            if (std::chrono::steady_clock::now() >= deadline)
                return timed_out();
            return std::unexpected(answer.error());
        }
        if (answer->success())
            return CopyOutcome::Copied;
        // An error text in the body is rclone's verdict on the copy, so it may still be tolerated.
        // Without one, the status line and the raw answer are all there is to report.
        if (answer->body.is_object() && answer->body.contains("error") && answer->body["error"].is_string())
            return failed(answer->body["error"].get<std::string>());
        return std::unexpected(
            RcloneError::rc(kestrun_core::http::status_line(answer->status) + ": " + answer->text));
    }
    // Makes rclone answer at once with a job number while the copy goes on; the rest of the
    // request is unchanged.
    request["_async"] = true;
    const auto started = KR_TRY(client_.post_json("/operations/copyfile", request, left_until(deadline)));
    if (!started.is_object() || !started.contains("jobid") || !started["jobid"].is_number_integer())
        return std::unexpected(RcloneError::rc("resposta sem jobid: " + started.dump()));
    const auto job = started["jobid"].get<std::int64_t>();

    // Doubles from 1 ms up to kLongestPoll, so a quick copy is noticed soon after it ends.
    auto pause = std::chrono::milliseconds(1);
    auto next_report = std::chrono::steady_clock::now() + kBytesReportInterval;
    while (true) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPoll);
        const auto status
            = KR_TRY(client_.post_json("/job/status", { { "jobid", job } }, left_until(deadline)));
        if (on_bytes && std::chrono::steady_clock::now() >= next_report) {
            // Moved on before the question is asked, so a failed one waits for the next interval
            // instead of being repeated at every poll.
            next_report = std::chrono::steady_clock::now() + kBytesReportInterval;
            if (const auto carried = job_bytes(job))
                on_bytes(*carried);
        }
        // Looked at before the deadline, so a job found finished in the last round keeps its real
        // result. The success flag is read only once the job has finished.
        if (status.is_object() && status.value("finished", false)) {
            if (status.value("success", false))
                return CopyOutcome::Copied;
            return failed(status.contains("error") && status["error"].is_string()
                    ? status["error"].get<std::string>()
                    : std::string("falha desconhecida"));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Without this the job would go on in the child, which outlives this call. Whatever
            // comes back, the caller gets the timeout.
            kestrun_core::discard(client_.post_json("/job/stop", { { "jobid", job } }), "kestrun_rclone::run",
                "o trabalho segue até o rclone encerrar");
            return timed_out();
        }
    }
}

} // namespace kestrun_rclone

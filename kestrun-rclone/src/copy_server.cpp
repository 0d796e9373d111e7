#include "kestrun/rclone/copy_server.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <thread>

#include "kestrun/core/log.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/mount.hpp"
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

    std::string joined(const FileLocation& location)
    {
        if (location.fs.ends_with(':') || location.fs.ends_with('/'))
            return location.fs + location.path;
        return location.fs + "/" + location.path;
    }

    std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Zero would mean "no limit" to the HTTP client.
        return std::clamp(left, std::chrono::milliseconds(1), RcClient::kRequestLimit);
    }

} // namespace

CopyServer::CopyServer(Key /*key*/, ChildProcess child, RcClient client, std::string program)
    : child_(std::move(child))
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
    std::vector<std::string> argv { rclone.path.native(), "rcd", "--rc-addr", address };
    const auto scale = static_cast<long long>(std::max<std::size_t>(parallel, 1));
    const std::vector<std::string> guard = hang_guard_args();
    for (std::size_t i = 0; i < guard.size(); ++i) {
        argv.push_back(guard[i]);
        const bool rate = guard[i] == "--tpslimit" || guard[i] == "--tpslimit-burst";
        if (rate && i + 1 < guard.size()) {
            argv.push_back(std::to_string(std::stoll(guard[i + 1]) * scale));
            ++i;
        }
    }
    if (bandwidth_limit) {
        argv.emplace_back("--bwlimit");
        argv.push_back(*bandwidth_limit);
    }
    SpawnOptions spawn;
    // A command line is readable by every local user; the environment is not.
    spawn.env = { { kRcUserVariable, credentials->user }, { kRcPasswordVariable, credentials->password } };
    spawn.err = OutputTarget::capture();
    // It serves this process's cycle alone: it dies with us, with the cycle's stop and with the
    // account's, as the copies it stands in for would.
    spawn.kind = ChildKind::Run;
    if (!remote.empty())
        spawn.remote = remote.ends_with(':') ? std::string(remote) : std::string(remote) + ":";
    auto child = ChildProcess::spawn(argv, spawn);
    if (!child)
        return std::unexpected(RcloneError::io(child.error().code));
    auto server = std::make_unique<CopyServer>(
        Key {}, std::move(*child), RcClient(address, credentials), rclone.path.string());
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    auto pause = std::chrono::milliseconds(2);
    while (!server->client_.is_alive()) {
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
    return !child_.try_wait().has_value();
}

RcloneResult<std::optional<RemoteEntry>> CopyServer::stat(const FileLocation& location) const
{
    KR_TRY(check_location(location.fs));
    const auto answer = KR_TRY(client_.post_json(
        "/operations/stat", { { "fs", location.fs }, { "remote", location.path } }, RcClient::kRequestLimit));
    if (!answer.is_object() || !answer.contains("item"))
        return std::unexpected(RcloneError::rc("resposta sem item: " + answer.dump()));
    const auto& item = answer["item"];
    if (item.is_null())
        return std::optional<RemoteEntry>();
    if (!item.is_object())
        return std::unexpected(RcloneError::rc("item inválido: " + item.dump()));
    RemoteEntry entry;
    entry.path = location.path;
    entry.name = item.value("Name", std::string());
    if (item.contains("Size") && item["Size"].is_number_integer())
        entry.size = item["Size"].get<std::int64_t>();
    if (item.contains("ModTime") && item["ModTime"].is_string())
        entry.mod_time = item["ModTime"].get<std::string>();
    entry.is_dir = item.value("IsDir", false);
    return std::optional<RemoteEntry>(std::move(entry));
}

RcloneResult<CopyOutcome> CopyServer::copy_file(const FileLocation& source, const FileLocation& destination,
    std::chrono::seconds limit, bool ignore_existing) const
{
    const std::string source_text = joined(source);
    const std::string destination_text = joined(destination);
    KR_TRY(check_location(source.fs));
    KR_TRY(check_location(destination.fs));
    log::info(kTarget, "rclone copyto", { { "source", source_text }, { "dest", destination_text } });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json request { { "srcFs", source.fs }, { "srcRemote", source.path },
        { "dstFs", destination.fs }, { "dstRemote", destination.path }, { "_async", true } };
    if (ignore_existing)
        request["_config"] = { { "IgnoreExisting", true } };
    const auto started = KR_TRY(client_.post_json("/operations/copyfile", request, left_until(deadline)));
    if (!started.is_object() || !started.contains("jobid") || !started["jobid"].is_number_integer())
        return std::unexpected(RcloneError::rc("resposta sem jobid: " + started.dump()));
    const auto job = started["jobid"].get<std::int64_t>();

    auto pause = std::chrono::milliseconds(1);
    while (true) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPoll);
        const auto status
            = KR_TRY(client_.post_json("/job/status", { { "jobid", job } }, left_until(deadline)));
        if (status.is_object() && status.value("finished", false)) {
            if (status.value("success", false))
                return CopyOutcome::Copied;
            const std::string error = status.contains("error") && status["error"].is_string()
                ? status["error"].get<std::string>()
                : std::string("falha desconhecida");
            if (is_soft_onedrive_error(error)) {
                log::warn(kTarget, "copyto ignorado (Cofre/API)",
                    { { "source", source_text }, { "dest", destination_text }, { "error", error } });
                return CopyOutcome::Tolerated;
            }
            return std::unexpected(RcloneError::command(error));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kestrun_core::discard(client_.post_json("/job/stop", { { "jobid", job } }), "kestrun_rclone::run",
                "o trabalho segue até o rclone encerrar");
            log::warn("kestrun_rclone::run", "rclone excedeu timeout — processo encerrado",
                { { "bin", program_ }, { "secs", limit.count() } });
            return std::unexpected(RcloneError::command(fmt::format(
                "rclone excedeu {}s e foi encerrado (pasta inacessível / Cofre Pessoal?)", limit.count())));
        }
    }
}

} // namespace kestrun_rclone

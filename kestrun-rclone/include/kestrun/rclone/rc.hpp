#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/rclone/error.hpp"

// Client of the remote-control HTTP interface that every `rclone mount` child serves on loopback. Only
// the JSON library's declarations come in here: code that holds a client without reading answers (a mount,
// a copy server) does not compile the whole library.
namespace kestrun_rclone {

struct StatsSnapshot; // vfs.hpp

// The user name and password of one mount's remote-control interface. Handed to rclone through its
// environment (never its command line) and sent back as Basic authentication.
struct RcCredentials {
    std::string user;
    std::string password;

    // Fresh random credentials for a new mount; absent only when the system has no randomness to give.
    [[nodiscard]] static std::optional<RcCredentials> generate();
    // RCLONE_RC_USER and RCLONE_RC_PASS, when both are set.
    [[nodiscard]] static std::optional<RcCredentials> from_environment();
};

inline constexpr const char* kRcUserVariable = "RCLONE_RC_USER";
inline constexpr const char* kRcPasswordVariable = "RCLONE_RC_PASS";

class RcClient {
public:
    // A readiness probe must never hang its caller (who may hold the service mutex).
    static constexpr std::chrono::milliseconds kProbeLimit { 2000 };
    // Both requests of a statistics snapshot together.
    static constexpr std::chrono::milliseconds kSnapshotLimit { 10000 };
    // Any other request.
    static constexpr std::chrono::milliseconds kRequestLimit { 10000 };

    // "host:port" gets "http://" in front and is otherwise kept as given; an address with a scheme
    // loses its trailing slashes.
    explicit RcClient(std::string_view address, std::optional<RcCredentials> credentials = std::nullopt);

    [[nodiscard]] const std::string& base_url() const { return base_url_; }

    // True when the address (as the constructor takes it) names this computer: "localhost", 127.x.y.z
    // or [::1], with no user part. Only such an address may be sent the remote control's password.
    [[nodiscard]] static bool is_loopback_address(std::string_view address);

    // POSTs the body as JSON to the base address followed by `path`. A 2xx answer with an empty or
    // blank body is JSON null. Requests reuse the connections earlier ones left open (one per thread
    // asking at the same time), shared by the copies of this client.
    [[nodiscard]] RcloneResult<nlohmann::json> post_json(std::string_view path, const nlohmann::json& body,
        std::chrono::milliseconds limit = kRequestLimit) const;

    // An answer of any status whose body is JSON (null when blank); rc_answer.hpp defines it.
    struct Answer;
    // As post_json, but an answer that is not a success is given back too, as long as its body is JSON:
    // rclone puts a failed call's own error text there.
    [[nodiscard]] RcloneResult<Answer> post(std::string_view path, const nlohmann::json& body,
        std::chrono::milliseconds limit = kRequestLimit) const;

    // True when "/rc/noop" answers successfully within the probe limit.
    [[nodiscard]] bool is_alive() const;

    // "/core/stats" (required) and "/vfs/stats" (null when it fails), within the snapshot limit.
    [[nodiscard]] RcloneResult<StatsSnapshot> snapshot_stats() const;

private:
    struct Sessions;

    std::string base_url_;
    std::optional<RcCredentials> credentials_;
    std::shared_ptr<Sessions> sessions_;
};

} // namespace kestrun_rclone

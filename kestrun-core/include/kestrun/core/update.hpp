#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrun/core/result.hpp"
#include "kestrun/core/version.hpp"

// Asking the download site whether a newer release exists. Nothing is downloaded or run here: the
// result only names addresses for the user's browser.
namespace kestrun_core::update {

// The version of this program.
inline constexpr std::string_view kRunningVersion = kestrun_core::kVersion;

// The download site: scheme and host compiled in (KESTRUN_UPDATE_SITE), the paths fixed.
struct UpdateSite {
    std::string base; // "https://host", no trailing slash

    [[nodiscard]] static UpdateSite built_in();
    [[nodiscard]] std::string manifest_url() const { return base + "/downloads/quillmere/latest.json"; }
    [[nodiscard]] std::string product_page_url() const { return base + "/quillmere"; }
    [[nodiscard]] std::string download_dir_url() const { return base + "/downloads/quillmere"; }
    [[nodiscard]] std::string bundle_url(std::string_view version) const;
};

struct AssetInfo {
    std::string url;
    std::string sha256;
};

struct LatestManifest {
    std::string version;
    std::string channel;
    std::string notes;
    std::string download_page;
    std::optional<AssetInfo> appimage;
    std::optional<AssetInfo> deb;
};

enum class UpdateSource { LatestJson, ProductPage };

[[nodiscard]] std::string_view source_name(UpdateSource source);

struct UpdateInfo {
    std::string version;
    std::string running_version;
    std::string download_url;
    std::string page_url;
    std::string notes;
    UpdateSource source = UpdateSource::LatestJson;
};

using Version = std::array<std::uint64_t, 3>;

[[nodiscard]] Version parse_version(std::string_view text);
[[nodiscard]] bool version_gt(std::string_view a, std::string_view b);
// The version inside a bundle name "Quillmere-<version>-x86_64.AppImage".
[[nodiscard]] std::optional<std::string> extract_appimage_version(std::string_view file_name);
// Every "v1.2"-style mention in a page, in order.
[[nodiscard]] std::vector<std::string> extract_version_mentions(std::string_view text);
// Reads the manifest JSON; a missing `version`, a wrong type or a repeated key is an error.
[[nodiscard]] Result<LatestManifest> parse_manifest(std::string_view json_text);

// Only https addresses are handed to the browser; anything else (javascript:, file:, http:) is
// replaced by the fixed address of the site.
[[nodiscard]] bool is_https_url(std::string_view url);
// True for http addresses whose host is 127.0.0.1, [::1] or localhost.
[[nodiscard]] bool is_loopback_http_url(std::string_view url);
// Whether the client may request the address: https always; loopback http only in a test build.
[[nodiscard]] bool request_allowed(std::string_view url);

// The HTTP answer the check needs.
struct HttpAnswer {
    long status = 0;
    std::string body;
};
// GET with the update user agent, 10 s per request, at most 5 redirects, each hop checked with
// request_allowed.
[[nodiscard]] Result<HttpAnswer> http_get(const std::string& url);

using CheckOutcome = std::optional<UpdateInfo>; // none: no newer release

[[nodiscard]] Result<LatestManifest> fetch_latest_json(const UpdateSite& site);
[[nodiscard]] Result<std::optional<std::string>> discover_from_product_page(const UpdateSite& site);
[[nodiscard]] Result<CheckOutcome> check_for_update_against(
    std::string_view running_version, const UpdateSite& site = UpdateSite::built_in());

// Whether a found release is announced, given the version the user dismissed before.
[[nodiscard]] bool should_announce(const UpdateInfo& info, const std::optional<std::string>& dismissed);

} // namespace kestrun_core::update

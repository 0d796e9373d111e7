/*
 * Finds out whether a newer release has been published than the one running. The check first
 * fetches a JSON manifest; if that cannot be fetched or parsed, or names no version, it searches
 * the product page for bundle file names and then for version mentions. Both fetches go through
 * http_get, which tests the address of each hop before requesting it. Versions are compared as
 * numbers, and the outcome is an UpdateInfo with addresses to download from and to read, or an
 * empty outcome when nothing is newer.
 */
#include "kestrun/core/update.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "curl_handles.hpp"
#include "kestrun/core/http.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"

#ifndef KESTRUN_UPDATE_SITE
#define KESTRUN_UPDATE_SITE "https://downloads.kestrun.com.br"
#endif
#ifndef KESTRUN_UPDATE_MAKER_SITE
#define KESTRUN_UPDATE_MAKER_SITE "https://kestrun.com.br"
#endif
#ifndef KESTRUN_UPDATE_ALLOW_LOOPBACK_HTTP
// At 0, built_in does not read the environment and request_allowed accepts https alone.
#define KESTRUN_UPDATE_ALLOW_LOOPBACK_HTTP 0
#endif

namespace kestrun_core::update {

namespace {

    constexpr std::string_view kTarget = "kestrun_core::update";
    // Prefix and suffix serve both to build a bundle's address and to recognise its name on the
    // product page, so they must match the published names, such as
    // Quillmere-1.4.0-x86_64.AppImage.
    constexpr std::string_view kBundlePrefix = "Quillmere-";
    constexpr std::string_view kBundleSuffix = "-x86_64.AppImage";
    constexpr int kMaxRedirects = 5;
    // Set afresh on each hop's request, so it bounds one hop and not a whole chain of redirects.
    constexpr std::chrono::milliseconds kRequestTimeout { 10'000 };

    bool is_digit(char c)
    {
        return c >= '0' && c <= '9';
    }

    // The best of a list of versions: the first, replaced only by a strictly greater later one.
    std::optional<std::string> best_of(const std::vector<std::string>& versions)
    {
        std::optional<std::string> best;
        for (const auto& version : versions) {
            // Equal versions keep the first spelling: with "1.2" before "1.2.0", the result is
            // "1.2".
            if (!best || version_gt(version, *best))
                best = version;
        }
        return best;
    }

    using CurlUrl = curl::Url;
    using CurlText = curl::Text;

    // Scheme and host as curl reads them, so that tricks like "http://127.0.0.1@evil" are judged right.
    std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view url)
    {
        if (!curl::ready())
            return std::nullopt;
        CurlUrl handle(::curl_url());
        // The temporary string supplies the final zero that curl needs and a string_view does not
        // promise.
        if (!handle || ::curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
            return std::nullopt;
        // Null to begin with, because the host is not asked for when reading the scheme fails.
        char* scheme_text = nullptr;
        char* host_text = nullptr;
        const bool read = ::curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme_text, 0) == CURLUE_OK
            && ::curl_url_get(handle.get(), CURLUPART_HOST, &host_text, 0) == CURLUE_OK;
        // Both strings go to their holders before the result is tested, so a scheme read before
        // the host failed still has an owner.
        const CurlText scheme(scheme_text);
        const CurlText host(host_text);
        if (!read)
            return std::nullopt;
        // Lower case lets callers compare exactly with "https" or "localhost", however the address
        // was typed.
        return std::pair { lower_case(scheme.get()), lower_case(host.get()) };
    }

} // namespace

UpdateSite UpdateSite::built_in()
{
#if KESTRUN_UPDATE_ALLOW_LOOPBACK_HTTP
    // A test build lets a loopback server stand in for the site; nothing else can be named here.
    if (const char* site = std::getenv("QUILLMERE_UPDATE_SITE");
        site != nullptr && is_loopback_http_url(site)) {
        std::string base(site);
        while (base.ends_with('/'))
            base.pop_back();
        return UpdateSite { std::move(base) };
    }
#endif
    return UpdateSite { KESTRUN_UPDATE_SITE };
}

std::string UpdateSite::bundle_url(std::string_view version) const
{
    return download_dir_url() + "/" + std::string(kBundlePrefix) + std::string(version)
        + std::string(kBundleSuffix);
}

std::string_view source_name(UpdateSource source)
{
    return source == UpdateSource::LatestJson ? "LatestJson" : "ProductPage";
}

Version parse_version(std::string_view text)
{
    text = trim_white_space(text);
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    std::size_t run = 0;
    while (run < text.size() && (is_digit(text[run]) || text[run] == '.'))
        ++run;
    text = text.substr(0, run);
    Version version { 0, 0, 0 };
    for (std::size_t index = 0; index < version.size(); ++index) {
        const std::size_t dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        std::uint64_t number = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
        // The piece must be read to its end; an empty one, or a number too large for 64 bits,
        // becomes 0.
        version[index] = (error == std::errc() && end == piece.data() + piece.size()) ? number : 0;
        // Without this stop, npos + 1 would wrap to 0 and the same piece would be read again,
        // turning "2" into 2.2.2.
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    return version;
}

bool version_gt(std::string_view a, std::string_view b)
{
    // Parts compare as numbers and not as text, so 1.10.0 is greater than 1.9.0.
    return parse_version(a) > parse_version(b);
}

std::optional<std::string> extract_appimage_version(std::string_view name)
{
    // The size test matters because one hyphen can serve both ends: "Quillmere-x86_64.AppImage"
    // has the prefix and the suffix, and the subtraction below would wrap.
    if (name.size() < kBundlePrefix.size() + kBundleSuffix.size() || !name.starts_with(kBundlePrefix)
        || !name.ends_with(kBundleSuffix))
        return std::nullopt;
    const std::string_view middle
        = name.substr(kBundlePrefix.size(), name.size() - kBundlePrefix.size() - kBundleSuffix.size());
    if (middle.empty() || !std::ranges::all_of(middle, [](char c) { return is_digit(c) || c == '.'; }))
        return std::nullopt;
    // Dots alone, as in "..", parse as zeros and are refused here, while "0.0.0" passes.
    if (parse_version(middle) == Version { 0, 0, 0 } && !middle.starts_with('0'))
        return std::nullopt;
    return std::string(middle);
}

std::vector<std::string> extract_version_mentions(std::string_view text)
{
    std::vector<std::string> found;
    std::size_t i = 0;
    // Three characters are the least that can hold a "v", a digit and a dot.
    while (i + 2 < text.size()) {
        if (text[i] == 'v' && is_digit(text[i + 1])) {
            std::size_t end = i + 1;
            while (end < text.size() && (is_digit(text[end]) || text[end] == '.'))
                ++end;
            const std::string_view candidate = text.substr(i + 1, end - i - 1);
            // A dot is required, so a bare "v2" in the text is not taken for a version.
            if (candidate.find('.') != std::string_view::npos)
                found.emplace_back(candidate);
            i = end;
        } else {
            ++i;
        }
    }
    return found;
}

Result<LatestManifest> parse_manifest(std::string_view json_text)
{
    using nlohmann::json;
    // One set of keys for each object still open, innermost last. The parsed document holds a
    // single value per key, so a repeat can only be noticed during parsing. The same key in two
    // different objects, such as "url" in both assets, is no repeat.
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    const auto watch = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start)
            open_objects.emplace_back();
        else if (event == json::parse_event_t::object_end && !open_objects.empty())
            open_objects.pop_back();
        else if (event == json::parse_event_t::key && !open_objects.empty()
            && !open_objects.back().insert(parsed.get<std::string>()).second)
            repeated = true;
        // Returning false would make the parser drop the value just read.
        return true;
    };
    // The final false turns exceptions off; a syntax error gives a discarded value instead, which
    // is tested next.
    const json document = json::parse(json_text.begin(), json_text.end(), watch, false);
    if (document.is_discarded())
        return std::unexpected(Error("JSON inválido"));
    if (repeated)
        return std::unexpected(Error("chave repetida no JSON"));
    if (!document.is_object())
        return std::unexpected(Error("o manifesto não é um objeto JSON"));

    // A missing optional field reads as an empty string, but one that is present must be a string:
    // even null is an error.
    const auto text_field = [&](const json& object, const char* key, bool required) -> Result<std::string> {
        const auto found = object.find(key);
        if (found == object.end()) {
            if (required)
                return std::unexpected(Error(std::string("campo ausente: ") + key));
            return std::string();
        }
        if (!found->is_string())
            return std::unexpected(Error(std::string("tipo inválido no campo ") + key));
        return found->get<std::string>();
    };
    const auto asset_field = [&](const char* key) -> Result<std::optional<AssetInfo>> {
        const auto found = document.find(key);
        // Unlike the text fields, an asset set to null counts as absent.
        if (found == document.end() || found->is_null())
            return std::optional<AssetInfo>();
        if (!found->is_object())
            return std::unexpected(Error(std::string("tipo inválido no campo ") + key));
        AssetInfo asset;
        // Once an asset is present, its url is required; only sha256 may be missing.
        asset.url = KR_TRY(text_field(*found, "url", true));
        asset.sha256 = KR_TRY(text_field(*found, "sha256", false));
        return std::optional<AssetInfo>(std::move(asset));
    };

    LatestManifest manifest;
    manifest.version = KR_TRY(text_field(document, "version", true));
    manifest.channel = KR_TRY(text_field(document, "channel", false));
    manifest.notes = KR_TRY(text_field(document, "notes", false));
    manifest.download_page = KR_TRY(text_field(document, "download_page", false));
    manifest.appimage = KR_TRY(asset_field("appimage"));
    manifest.deb = KR_TRY(asset_field("deb"));
    return manifest;
}

bool is_https_url(std::string_view url)
{
    const auto parts = scheme_and_host(url);
    return parts && parts->first == "https" && !parts->second.empty();
}

bool is_loopback_http_url(std::string_view url)
{
    const auto parts = scheme_and_host(url);
    // curl gives an IPv6 host with its brackets, so the comparison includes them.
    return parts && parts->first == "http"
        && (parts->second == "127.0.0.1" || parts->second == "[::1]" || parts->second == "localhost");
}

bool request_allowed(std::string_view url)
{
    return is_https_url(url) || (KESTRUN_UPDATE_ALLOW_LOOPBACK_HTTP && is_loopback_http_url(url));
}

Result<HttpAnswer> http_get(const std::string& first_url)
{
    std::string url = first_url;
    // The first request and up to five redirects; each hop is checked before it is requested.
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        if (!request_allowed(url))
            return std::unexpected(Error("endereço recusado (só https): " + escape_controls(url)));
        http::Request request = http::Request::get(url);
        request.user_agent
            = "Quillmere/" + std::string(kRunningVersion) + " (+" KESTRUN_UPDATE_MAKER_SITE ")";
        request.total_timeout = kRequestTimeout;
        // The site's pages are read whole, however long.
        request.max_body_bytes = http::kNoBodyCap;
        auto answer = http::send(request);
        if (!answer) {
            // A setup failure gets a fixed message; other failures pass on their own text,
            // trimmed.
            if (answer.error().kind() == http::HttpError::Kind::Setup)
                return std::unexpected(Error("cliente HTTP para update"));
            return std::unexpected(Error(std::string(trim_white_space(answer.error().message()))));
        }
        http::Response& response = *answer;
        if (response.redirect_url) {
            url = std::move(*response.redirect_url);
            continue;
        }
        // The status is not judged here: a 404 is an answer too, and callers must test for 200 to
        // 299 themselves.
        return HttpAnswer { response.status, std::move(response.body) };
    }
    return std::unexpected(Error("redirecionamentos demais"));
}

Result<LatestManifest> fetch_latest_json(const UpdateSite& site)
{
    const HttpAnswer answer = KR_TRY(http_get(site.manifest_url()));
    if (answer.status < 200 || answer.status > 299)
        return std::unexpected(Error("HTTP " + std::to_string(answer.status)));
    return with_context(parse_manifest(answer.body), "parse latest.json");
}

// An error means the page could not be had; an empty optional means it was read but names no
// version.
Result<std::optional<std::string>> discover_from_product_page(const UpdateSite& site)
{
    const HttpAnswer answer = KR_TRY(http_get(site.product_page_url()));
    if (answer.status < 200 || answer.status > 299)
        return std::unexpected(Error("HTTP " + std::to_string(answer.status)));
    // Repairing the page first means that an incomplete character in a token can only come from
    // the 80-byte cut below.
    const std::string page = to_valid_utf8(answer.body);

    std::vector<std::string> bundles;
    constexpr std::string_view kStops = " \t\n\r\f\v\"'<>";
    for (std::size_t at = page.find(kBundlePrefix); at != std::string::npos;
         at = page.find(kBundlePrefix, at + 1)) {
        const std::size_t end = page.find_first_of(kStops, at);
        // A token normally ends at a blank, quote or angle bracket, such as the quote closing an
        // href. With none left in the page, it is limited to 80 bytes.
        std::string_view token = std::string_view(page).substr(at, end == std::string::npos ? 80 : end - at);
        // A cut token ends on a whole character.
        while (end == std::string::npos && !token.empty() && !is_valid_utf8(token))
            token.remove_suffix(1);
        if (auto version = extract_appimage_version(token))
            bundles.push_back(std::move(*version));
    }
    // Bundle names take precedence: mentions in the text are looked at only when no name yielded a
    // version.
    if (!bundles.empty())
        return best_of(bundles);
    return best_of(extract_version_mentions(page));
}

Result<CheckOutcome> check_for_update_against(std::string_view running, const UpdateSite& site)
{
    const std::string local(running);
    auto manifest = fetch_latest_json(site);
    if (!manifest) {
        log::debug(kTarget, "latest.json indisponível — tentando página do produto",
            { { "error", manifest.error().message() } });
    } else {
        const std::string version(trim_white_space(manifest->version));
        // A blank version falls through to the product page, as a failed fetch does.
        if (version.empty()) {
            log::debug(kTarget, "latest.json sem versão válida");
        } else if (version_gt(version, local)) {
            log::info(kTarget, "atualização disponível (latest.json)",
                { { "remote", version }, { "local", local } });
            UpdateInfo info;
            info.version = version;
            info.running_version = local;
            const std::optional<AssetInfo>& asset = manifest->appimage;
            // This asks for https itself and not for request_allowed, so a loopback address in the
            // manifest is replaced by the built one even in a test build.
            const bool asset_ok = asset && is_https_url(asset->url);
            info.download_url = asset_ok ? asset->url : site.bundle_url(version);
            const bool page_ok
                = !trim_white_space(manifest->download_page).empty() && is_https_url(manifest->download_page);
            info.page_url = page_ok ? manifest->download_page : site.product_page_url();
            info.notes = manifest->notes;
            info.source = UpdateSource::LatestJson;
            return CheckOutcome(std::move(info));
        } else {
            log::debug(kTarget, "já está na versão publicada", { { "remote", version }, { "local", local } });
            // A manifest that names a version settles the matter: when it is not newer, the
            // product page is not consulted.
            return CheckOutcome();
        }
    }

    auto best = discover_from_product_page(site);
    // The caller gets an error only when the page fails as well; the manifest's failure was merely
    // logged.
    if (!best) {
        log::warn(kTarget, "falha ao verificar atualização", { { "error", best.error().message() } });
        return std::unexpected(std::move(best).error());
    }
    const std::optional<std::string>& found = *best;
    // Covers both a page without versions and one whose best version is not newer than the running
    // one.
    if (!found || !version_gt(*found, local))
        return CheckOutcome();
    log::info(
        kTarget, "atualização disponível (página do produto)", { { "remote", *found }, { "local", local } });
    UpdateInfo info;
    info.version = *found;
    info.running_version = local;
    info.download_url = site.bundle_url(*found);
    info.page_url = site.product_page_url();
    info.source = UpdateSource::ProductPage;
    return CheckOutcome(std::move(info));
}

bool should_announce(const UpdateInfo& info, const std::optional<std::string>& dismissed)
{
    // Dismissing a version silences it and older ones: after "1.5.0" is dismissed, 1.5.0 stays
    // quiet and 1.5.1 is announced.
    return !dismissed || version_gt(info.version, *dismissed);
}

} // namespace kestrun_core::update

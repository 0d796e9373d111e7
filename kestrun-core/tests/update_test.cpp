/*
 * Checks the update check from its small parts up to whole runs. The first tests feed text to the
 * version, manifest, markup and address functions and to the decision to announce. The fixture
 * tests then run the check against a fake HTTP server, where the manifest is asked first and the
 * product page is the fallback. The last one checks which site address an environment variable may
 * put in place of the built-in one.
 */
#include "kestrun/core/update.hpp"

#include <array>
#include <gtest/gtest.h>

#include "kestrun/core/desktop_notify.hpp"
#include "support/http_fake.hpp"
#include "support/sandbox.hpp"

using kestrun_core::desktop_notify::escape_markup;
using kestrun_core::update::check_for_update_against;
using kestrun_core::update::extract_appimage_version;
using kestrun_core::update::extract_version_mentions;
using kestrun_core::update::is_https_url;
using kestrun_core::update::parse_manifest;
using kestrun_core::update::parse_version;
using kestrun_core::update::should_announce;
using kestrun_core::update::UpdateInfo;
using kestrun_core::update::UpdateSite;
using kestrun_core::update::UpdateSource;
using kestrun_core::update::Version;
using kestrun_test::HttpFake;

namespace {

// Both are joined to the site's base address, so they start with a slash and the base must not end
// with one.
constexpr const char* kManifestPath = "/downloads/quillmere/latest.json";
constexpr const char* kPagePath = "/quillmere";

TEST(UpdateVersion, ReadsTheLeadingNumbers)
{
    struct Row {
        const char* name;
        const char* text;
        Version want;
    };
    // A piece that is empty or too large counts as 0 but keeps its place: "1..3" gives 1, 0, 3,
    // and the oversized first piece still leaves 1 as the second. Only a lower-case v is skipped,
    // however often it is repeated. A capital V leaves nothing to read, so not even the 2 of
    // "V1.2" is taken.
    static constexpr std::array rows {
        Row { "suffix and v", "  v1.2.3-beta ", { 1, 2, 3 } },
        Row { "two pieces", "1.2", { 1, 2, 0 } },
        Row { "empty piece", "1..3", { 1, 0, 3 } },
        Row { "fourth ignored", "1.2.3.9", { 1, 2, 3 } },
        Row { "capital V", "V1.2", { 0, 0, 0 } },
        Row { "letters", "abc", { 0, 0, 0 } },
        Row { "too big", "99999999999999999999999.1", { 0, 1, 0 } },
        Row { "several v", "vv0.3.1", { 0, 3, 1 } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_version(row.text), row.want);
    }
    // Compared as text, "0.2.10" would sort below "0.2.9", because 1 comes before 9. Equal
    // versions are not greater, so the running version is no update to itself.
    EXPECT_TRUE(kestrun_core::update::version_gt("0.2.10", "0.2.9"));
    EXPECT_FALSE(kestrun_core::update::version_gt("0.2.8", "0.2.8"));
}

TEST(UpdateVersion, BundleNamesAndMentions)
{
    // What stands between the product name and the architecture must be digits and dots with at
    // least one digit. That lets "0.0" through and refuses "..", an empty piece and "1.0b".
    EXPECT_EQ(extract_appimage_version("Quillmere-0.3.1-x86_64.AppImage"), "0.3.1");
    EXPECT_EQ(extract_appimage_version("Quillmere-0.0-x86_64.AppImage"), "0.0");
    EXPECT_EQ(extract_appimage_version("Quillmere-..-x86_64.AppImage"), std::nullopt);
    EXPECT_EQ(extract_appimage_version("Quillmere--x86_64.AppImage"), std::nullopt);
    EXPECT_EQ(extract_appimage_version("Quillmere-1.0b-x86_64.AppImage"), std::nullopt);
    EXPECT_EQ(extract_appimage_version("Other-1.0-x86_64.AppImage"), std::nullopt);
    // A mention needs a dot, so "v2" and "v1" are passed over, and "v3.1x" is cut where the number
    // ends. The results keep the order of the text.
    EXPECT_EQ(extract_version_mentions("v2 then v0.4.0, v1 and v3.1x"),
        (std::vector<std::string> { "0.4.0", "3.1" }));
}

TEST(UpdateManifest, ReadsKeysStrictly)
{
    // A null asset reads as an absent one, and an unknown key such as "extra" is ignored, so a
    // manifest may gain keys without breaking this reader.
    const auto full
        = parse_manifest(R"j({"version":"0.3.0","channel":"stable","notes":"n","download_page":"p",
        "appimage":{"url":"https://x/a","sha256":"ab"},"deb":null,"extra":1})j");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->version, "0.3.0");
    ASSERT_TRUE(full->appimage);
    EXPECT_EQ(full->appimage->url, "https://x/a");
    EXPECT_FALSE(full->deb);

    struct Row {
        const char* name;
        const char* json;
    };
    // Many JSON readers silently keep one of two equal keys, which would leave it open whether
    // 0.3.0 or 0.1.0 is meant, so repeats are refused at both levels. An asset may be left out,
    // but one that is present needs its url.
    static constexpr std::array bad {
        Row { "no version", R"j({"notes":"x"})j" },
        Row { "repeated key", R"j({"version":"0.3.0","version":"0.1.0"})j" },
        Row { "repeated inner key", R"j({"version":"1","appimage":{"url":"a","url":"b"}})j" },
        Row { "number version", R"j({"version":3})j" },
        Row { "asset without url", R"j({"version":"1","appimage":{}})j" },
        Row { "not json", "<html>" },
        Row { "array", "[]" },
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(parse_manifest(row.json));
    }
}

TEST(UpdateText, NotificationBodiesAreEscapedAndOnlyHttpsIsOpened)
{
    // The ampersand has to be handled before or together with the others: replaced last, it would
    // turn an already escaped "&lt;" into "&amp;lt;".
    EXPECT_EQ(escape_markup("<b>x</b> & \"y\""), "&lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;");
    EXPECT_TRUE(is_https_url("https://host/a"));
    EXPECT_FALSE(is_https_url("javascript:alert(1)"));
    EXPECT_FALSE(is_https_url("http://host/a"));
    EXPECT_FALSE(is_https_url("file:///etc/passwd"));
    EXPECT_TRUE(kestrun_core::update::is_loopback_http_url("http://127.0.0.1:8080/x"));
    // What stands before the @ is a user name and the real host follows it, so comparing only the
    // start of the address would accept a foreign host.
    EXPECT_FALSE(kestrun_core::update::is_loopback_http_url("http://127.0.0.1@evil.example/x"));
}

TEST(UpdateDecision, DismissedVersionSuppressesEqualOrOlder)
{
    // A dismissal covers its own version and everything below it: with 0.4.0 dismissed, 0.3.0
    // stays quiet, while 0.3.1 is announced after 0.3.0 was dismissed.
    UpdateInfo info;
    info.version = "0.3.0";
    EXPECT_TRUE(should_announce(info, std::nullopt));
    EXPECT_FALSE(should_announce(info, std::string("0.3.0")));
    EXPECT_FALSE(should_announce(info, std::string("0.4.0")));
    info.version = "0.3.1";
    EXPECT_TRUE(should_announce(info, std::string("0.3.0")));
}

class UpdateCheckTest : public kestrun_test::SandboxTest { };

// Whether this build lets a loopback server stand in for the download site (test builds only).
constexpr bool kLoopbackBuild = KESTRUN_TEST_UPDATE_LOOPBACK != 0;

// The page is consulted only when the manifest yields no usable version, be it absent, blank or
// behind a refused redirect. A manifest naming the running version settles the matter, even though
// the page in that row offers 9.9.9.
TEST_F(UpdateCheckTest, AgainstTheLoopbackSite)
{
    if (!kLoopbackBuild)
        GTEST_SKIP() << "built without KESTRUN_UPDATE_LOOPBACK_HTTP";
    // Rows without a version are compared only on `page_fetched`; their remaining fields are
    // fillers. An empty `page_path` stands for the page address given in the manifest, not for a
    // missing one.
    struct Row {
        const char* name;
        std::vector<HttpFake::Route> routes;
        std::optional<std::string> version; // none: no update
        UpdateSource source;
        std::string download_path; // relative to the site; empty: an absolute address in `download_abs`
        std::string download_abs;
        std::string page_path;
        std::string notes;
        bool page_fetched;
    };
    const std::string bundle_031 = "/downloads/quillmere/Quillmere-0.3.1-x86_64.AppImage";
    // The long chain makes six hops, from the manifest to /r1 and on to /r6, one over the limit,
    // so the 9.0.0 at its end must not be reported and the page's 0.3.1 wins. Manifest addresses
    // that are not https are replaced by ones built from the site and the version, without
    // rejecting the manifest.
    const std::vector<Row> rows {
        { "manifest newer, blanks, no appimage",
            { HttpFake::Route::answer(kManifestPath, 200, R"j({"version":"  0.3.0 ","notes":"<i>n</i>"})j") },
            "0.3.0", UpdateSource::LatestJson, "/downloads/quillmere/Quillmere-0.3.0-x86_64.AppImage", "",
            kPagePath, "<i>n</i>", false },
        { "manifest https addresses used",
            { HttpFake::Route::answer(kManifestPath, 200,
                R"j({"version":"0.3.0","download_page":"https://site.example/p","appimage":{"url":"https://cdn.example/a.AppImage"}})j") },
            "0.3.0", UpdateSource::LatestJson, "", "https://cdn.example/a.AppImage", "", "", false },
        { "manifest javascript addresses replaced",
            { HttpFake::Route::answer(kManifestPath, 200,
                R"j({"version":"0.3.0","download_page":"javascript:alert(1)","appimage":{"url":"javascript:alert(1)"}})j") },
            "0.3.0", UpdateSource::LatestJson, "/downloads/quillmere/Quillmere-0.3.0-x86_64.AppImage", "",
            kPagePath, "", false },
        { "manifest same version",
            { HttpFake::Route::answer(kManifestPath, 200, R"j({"version":"0.2.8"})j"),
                HttpFake::Route::answer(kPagePath, 200, "Quillmere-9.9.9-x86_64.AppImage") },
            std::nullopt, UpdateSource::LatestJson, "", "", "", "", false },
        { "manifest 404, page bundles",
            { HttpFake::Route::answer(kPagePath, 200,
                R"(<a href="Quillmere-0.3.1-x86_64.AppImage">x</a> <a href='Quillmere-0.2.9-x86_64.AppImage'>)") },
            "0.3.1", UpdateSource::ProductPage, bundle_031, "", kPagePath, "", true },
        { "blank manifest version, page mention",
            { HttpFake::Route::answer(kManifestPath, 200, R"j({"version":"   "})j"),
                HttpFake::Route::answer(kPagePath, 200, "changelog: v2 first, v0.4.0 now") },
            "0.4.0", UpdateSource::ProductPage, "/downloads/quillmere/Quillmere-0.4.0-x86_64.AppImage", "",
            kPagePath, "", true },
        { "redirects within limit",
            { HttpFake::Route::redirect(kManifestPath, "/r1"), HttpFake::Route::redirect("/r1", "/r2"),
                HttpFake::Route::answer("/r2", 200, R"j({"version":"0.3.1"})j") },
            "0.3.1", UpdateSource::LatestJson, bundle_031, "", kPagePath, "", false },
        { "more than five redirects fall back to the page",
            { HttpFake::Route::redirect(kManifestPath, "/r1"), HttpFake::Route::redirect("/r1", "/r2"),
                HttpFake::Route::redirect("/r2", "/r3"), HttpFake::Route::redirect("/r3", "/r4"),
                HttpFake::Route::redirect("/r4", "/r5"), HttpFake::Route::redirect("/r5", "/r6"),
                HttpFake::Route::answer("/r6", 200, R"j({"version":"9.0.0"})j"),
                HttpFake::Route::answer(kPagePath, 200, "Quillmere-0.3.1-x86_64.AppImage") },
            "0.3.1", UpdateSource::ProductPage, bundle_031, "", kPagePath, "", true },
        { "redirect to javascript refused",
            { HttpFake::Route::redirect(kManifestPath, "javascript:alert(1)"),
                HttpFake::Route::answer(kPagePath, 200, "nothing here") },
            std::nullopt, UpdateSource::LatestJson, "", "", "", "", true },
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row gets its own server and folder, so the requests counted below belong to this
        // row alone.
        HttpFake server(row.routes, root() / ("site" + std::to_string(index++)));
        ASSERT_TRUE(server.started());
        const UpdateSite site { server.base_url() };
        const auto outcome = check_for_update_against("0.2.8", site);
        // The result has two layers: the outer one tells failure from success, the inner one
        // whether there is an update. Hence the double dereference below.
        ASSERT_TRUE(outcome) << outcome.error().message();
        // The outcome alone can't show which way was taken: the same-version row and the refused
        // redirect both end without an update, but only the latter may have read the page.
        bool page_fetched = false;
        for (const auto& request : server.requests())
            page_fetched = page_fetched || request.path == kPagePath;
        EXPECT_EQ(page_fetched, row.page_fetched);
        if (!row.version) {
            EXPECT_FALSE(*outcome);
            continue;
        }
        ASSERT_TRUE(*outcome);
        const UpdateInfo& info = **outcome;
        EXPECT_EQ(info.version, *row.version);
        EXPECT_EQ(info.running_version, "0.2.8");
        EXPECT_EQ(info.source, row.source);
        // The server's address is known only once it runs, so rows hold paths and the base is
        // added here.
        EXPECT_EQ(
            info.download_url, row.download_abs.empty() ? site.base + row.download_path : row.download_abs);
        // The literal belongs to the one row whose manifest gives an https page; another such row
        // with a different page would need its own field.
        EXPECT_EQ(
            info.page_url, row.page_path.empty() ? "https://site.example/p" : site.base + row.page_path);
        EXPECT_EQ(info.notes, row.notes);
    }
}

TEST_F(UpdateCheckTest, BothAddressesMissingIsAFailure)
{
    // With no routes neither the manifest nor the page can be had. That must come out as an error,
    // not as "no update", which would look like being up to date.
    HttpFake server({}, root() / "site");
    ASSERT_TRUE(server.started());
    EXPECT_FALSE(check_for_update_against("0.2.8", UpdateSite { server.base_url() }));
    // Plain http to a host that is not loopback is never requested.
    EXPECT_FALSE(check_for_update_against("0.2.8", UpdateSite { "http://example.invalid" }));
}

} // namespace

TEST_F(UpdateCheckTest, OnlyALoopbackServerMayStandInForTheSite)
{
    // The variable is cleared before the built-in address is read; otherwise a value from the
    // caller's environment could become the expected result of the refused rows.
    set_env("QUILLMERE_UPDATE_SITE", std::nullopt);
    const std::string compiled = kestrun_core::update::UpdateSite::built_in().base;
    struct Row {
        const char* name;
        const char* value;
        std::string base;
    };
    // The trailing slash is dropped because the paths added later begin with one. Even https is
    // refused for another host, and an empty value acts like an unset one.
    const std::array rows {
        Row { "loopback", "http://127.0.0.1:8123", "http://127.0.0.1:8123" },
        Row { "trailing slash", "http://localhost:8123/", "http://localhost:8123" },
        Row { "another host", "https://downloads.example.test", compiled },
        Row { "plain http elsewhere", "http://10.0.0.1:8123", compiled },
        Row { "loopback as user name", "http://127.0.0.1@example.test", compiled },
        Row { "empty", "", compiled },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The address is asked for again after each change, so the test relies on the variable
        // being read at every call and not kept from the first.
        set_env("QUILLMERE_UPDATE_SITE", row.value);
        // A shipped build ignores the variable altogether.
        EXPECT_EQ(kestrun_core::update::UpdateSite::built_in().base, kLoopbackBuild ? row.base : compiled);
    }
}

// Names as each backend an account can reach stores them: the engine holds the stored bytes, and
// rclone is handed them so that they arrive as the same bytes, or they are refused by name.
#include <array>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "kestrun/core/text.hpp"
#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/lsjson.hpp"
#include "kestrun/rclone/name_codec.hpp"
#include "kestrun/rclone/remote_encoding.hpp"
#include "support/rclone_remote.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::chrono_literals;

namespace {

using kestrun_rclone::NameEncoding;

// Chooses both the encoding under test, through encoding_of, and the option text for rclone's
// configuration, through option_of. The two functions have to agree for each value, which
// EncodingOptionsAreReadAsRcloneNamesThem checks.
enum class Backend { Local, Drive, OneDrive };

NameEncoding encoding_of(Backend backend)
{
    switch (backend) {
    case Backend::Local:
        return kestrun_rclone::local_name_encoding();
    case Backend::Drive:
        return kestrun_rclone::drive_name_encoding();
    case Backend::OneDrive:
        return kestrun_rclone::onedrive_name_encoding();
    }
    // Reached only by a value outside the enumerators, since each of them returns from the switch.
    return {};
}

// rclone's own text of each default (`rclone help flags`, 1.60.1).
std::string option_of(Backend backend)
{
    switch (backend) {
    case Backend::Local:
        return "Slash,Dot";
    case Backend::Drive:
        return "InvalidUtf8";
    case Backend::OneDrive:
        // Two adjacent literals that the language joins into one, so the comma before the break
        // must stay.
        return "Slash,LtGt,DoubleQuote,Colon,Question,Asterisk,Pipe,BackSlash,Del,Ctl,LeftSpace,LeftTilde,"
               "RightSpace,RightPeriod,InvalidUtf8,Dot";
    }
    return {};
}

// A name the backend stores, and what rclone must be given for it; empty when it cannot be carried
// under those bytes.
struct StoredRow {
    const char* label;
    Backend backend;
    std::string stored;
    std::string argument;
};

// One table drives both the pure conversion test and the test against the real rclone, so a new
// row is checked in both. The list is built on the first call and shared after that.
const std::vector<StoredRow>& stored_rows()
{
    // In the "\x01" rows the escape ends at the full stop. A hex escape takes in every hex digit
    // that follows, so a name going on with a letter from a to f would need a split literal.
    static const std::vector<StoredRow> rows {
        { "local: full-width slash is a slash to rclone", Backend::Local, "fw／slash.txt", "fw／slash.txt" },
        { "local: symbol for NUL is NUL to rclone", Backend::Local, "nul␀.txt", "nul␀.txt" },
        { "local: lone full stop", Backend::Local, "．", "．" },
        { "local: two full stops", Backend::Local, "．．", "．．" },
        { "local: doubled quote", Backend::Local, "q‛‛q.txt", "q‛‛q.txt" },
        { "local: lone quote cannot be opened", Backend::Local, "q‛x.txt", "" },
        { "local: control character", Backend::Local, "ctl\x01.txt", "ctl␁.txt" },
        { "local: literal control picture", Backend::Local, "ctl␁.txt", "ctl‛␁.txt" },
        { "local: blanks at both ends", Backend::Local, " x ", " x " },
        { "drive: full-width slash is itself", Backend::Drive, "fw／slash.txt", "fw‛／slash.txt" },
        // NUL is stored as its symbol everywhere, Google Drive included.
        { "drive: symbol for NUL is NUL to rclone", Backend::Drive, "nul␀.txt", "nul␀.txt" },
        { "drive: lone full stop", Backend::Drive, "．", "‛．" },
        { "drive: doubled quote", Backend::Drive, "q‛‛q.txt", "q‛‛q.txt" },
        { "drive: quote and hex digits would be a byte", Backend::Drive, "x‛41y", "" },
        { "drive: colon", Backend::Drive, "a:b.txt", "a:b.txt" },
        { "drive: control character", Backend::Drive, "ctl\x01.txt", "ctl␁.txt" },
        { "onedrive: full-width colon is a colon to rclone", Backend::OneDrive, "a：b.txt", "a:b.txt" },
        { "onedrive: colon would arrive full-width", Backend::OneDrive, "a:b.txt", "" },
        { "onedrive: trailing blank would arrive as a symbol", Backend::OneDrive, "x.txt ", "" },
        { "onedrive: leading blank would arrive as a symbol", Backend::OneDrive, " x.txt", "" },
        { "onedrive: trailing dot", Backend::OneDrive, "x.", "" },
        { "onedrive: control character", Backend::OneDrive, "ctl\x01.txt", "" },
        { "onedrive: symbol for space inside a name", Backend::OneDrive, "a␠b", "a␠b" },
        { "onedrive: leading tilde would arrive full-width", Backend::OneDrive, "~x", "" },
        { "onedrive: full-width tilde at the start", Backend::OneDrive, "～x", "~x" },
        { "onedrive: plain name", Backend::OneDrive, "Relatório 2024.pdf", "Relatório 2024.pdf" },
    };
    return rows;
}

TEST(BackendNames, EachBackendIsGivenTheNameItStoresUnderTheseBytes)
{
    // Each stored name is put behind "Docs/", which shows that the folder separator stays as it is
    // while the name is converted. For the Drive row "fw／slash.txt" the argument must be
    // "Docs/fw‛／slash.txt", and reading that back must give "Docs/fw／slash.txt".
    for (const StoredRow& row : stored_rows()) {
        SCOPED_TRACE(row.label);
        const NameEncoding encoding = encoding_of(row.backend);
        const auto argument = kestrun_rclone::remote_path_argument("Docs/" + row.stored, encoding);
        if (row.argument.empty()) {
            // The streamed value is evaluated only when the assertion fails, which is when
            // argument holds a value to print.
            ASSERT_FALSE(argument.has_value()) << *argument;
            EXPECT_EQ(argument.error().kind(), kestrun_rclone::RcloneError::Kind::Message);
            // The refusal must name the path, so that a user can tell which file was not carried.
            EXPECT_NE(argument.error().display().find("Docs/"), std::string::npos)
                << argument.error().display();
            continue;
        }
        ASSERT_TRUE(argument.has_value()) << argument.error().display();
        EXPECT_EQ(*argument, "Docs/" + row.argument);
        // What rclone lists for the stored name is the same text, and reads back as the same bytes.
        EXPECT_EQ(kestrun_rclone::listed_path_bytes("Docs/" + row.argument, encoding), "Docs/" + row.stored);
        // decode_listed_path changes its argument, so it gets a copy of its own. It must agree
        // with listed_path_bytes, which returns the result instead.
        std::string in_place = "Docs/" + row.argument;
        ASSERT_TRUE(kestrun_rclone::decode_listed_path(in_place, encoding));
        EXPECT_EQ(in_place, "Docs/" + row.stored);
    }
}

TEST(BackendNames, EncodingOptionsAreReadAsRcloneNamesThem)
{
    for (const Backend backend : { Backend::Local, Backend::Drive, Backend::OneDrive }) {
        const auto parsed = kestrun_rclone::parse_name_encoding(option_of(backend));
        ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
        EXPECT_EQ(*parsed, encoding_of(backend)) << option_of(backend);
    }
    // The fallback differs from the empty encoding on purpose: a failure to parse "None" would
    // otherwise pass as the expected result.
    EXPECT_EQ(kestrun_rclone::parse_name_encoding("None").value_or(NameEncoding { 1 }), NameEncoding {});
    // A known name beside the unknown one does not rescue the text: the whole option is refused,
    // and the error names the part that was not understood.
    const auto unknown = kestrun_rclone::parse_name_encoding("Slash,Sparkles");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().display().find("Sparkles"), std::string::npos);
}

class BackendNamesWithRclone : public kestrun_test::RcloneRemoteTest {
protected:
    [[nodiscard]] kestrun_rclone::RcloneBinary real() const { return { real_rclone(), "test" }; }

    // A local remote that stores names as `backend` does, over its own folder.
    fs::path add_stand_in(const std::string& name, Backend backend)
    {
        const fs::path folder = root() / name;
        fs::create_directories(folder);
        // Opened for appending so that remotes already configured stay. The leading line break
        // keeps the section header on a line of its own, whatever the file ended with.
        std::ofstream(rclone_config(), std::ios::app)
            << "\n[" << name << "-disk]\ntype = local\nencoding = " << option_of(backend) << "\n\n[" << name
            << "]\ntype = alias\nremote = " << name << "-disk:" << folder.string() << "\n";
        return folder;
    }
};

TEST_F(BackendNamesWithRclone, TheRemotesBackendDecidesTheEncoding)
{
    // An alias has no backend kind of its own, so the lookup has to follow it to the remote it
    // points to, here through more than one step.
    add_alias_remote("alias-of-alias", "kestrun-gdrive:");
    std::ofstream(rclone_config(), std::ios::app)
        << "\n[gd]\ntype = drive\nscope = drive\n\n[od]\ntype = onedrive\ndrive_type = personal\n\n"
           "[od-own]\ntype = onedrive\nencoding = Slash,Dot\n\n[odd]\ntype = onedrive\nencoding = "
           "Sparkles\n\n"
           "[crypt]\ntype = crypt\nremote = gd:x\n";
    const kestrun_rclone::RcloneBinary rclone = real();
    struct Row {
        const char* remote;
        NameEncoding expected;
    };
    // "od-own" is a onedrive remote with an encoding option of "Slash,Dot". Expecting the local
    // encoding for it shows that a remote's own option takes precedence over the default of its
    // kind.
    const std::array rows {
        Row { kRemote, kestrun_rclone::local_name_encoding() },
        Row { "alias-of-alias", kestrun_rclone::local_name_encoding() },
        Row { "gd", kestrun_rclone::drive_name_encoding() },
        Row { "od", kestrun_rclone::onedrive_name_encoding() },
        Row { "od-own", kestrun_rclone::local_name_encoding() },
        // Not a kind an account uses, or not configured: the encoding names always had.
        Row { "crypt", kestrun_rclone::drive_name_encoding() },
        Row { "absent", kestrun_rclone::drive_name_encoding() },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.remote);
        const auto found = kestrun_rclone::remote_name_encoding(rclone, row.remote);
        ASSERT_TRUE(found.has_value()) << found.error().display();
        EXPECT_EQ(*found, row.expected);
    }
    // An encoding option that cannot be read is an error and does not fall back to the default of
    // the backend, unlike a remote that is not configured.
    EXPECT_FALSE(kestrun_rclone::remote_name_encoding(rclone, "odd").has_value());
    // Looking up runs no rclone.
    EXPECT_TRUE(recorded_calls().empty());
}

// Against the real rclone: for each backend's encoding (a local remote told to store names that way),
// a name written there is listed back as its bytes, and a name sent there lands as the same bytes.
TEST_F(BackendNamesWithRclone, RcloneListsAndWritesEveryCarriedNameAsTheSameBytes)
{
    const kestrun_rclone::RcloneBinary rclone = real();
    const std::array backends { std::pair { Backend::Local, "as-local" },
        std::pair { Backend::Drive, "as-drive" }, std::pair { Backend::OneDrive, "as-onedrive" } };
    for (const auto& [backend, remote] : backends) {
        SCOPED_TRACE(remote);
        const fs::path folder = add_stand_in(remote, backend);
        // Stored names that must appear in the listing, byte for byte. Rows with an empty argument
        // stay out of it.
        std::set<std::string> carried;
        for (const StoredRow& row : stored_rows()) {
            if (row.backend != backend)
                continue;
            // A name the backend cannot hold may list as another one: those stay apart.
            write_file(folder / (row.argument.empty() ? "refused" : "listed") / row.stored, row.stored);
            if (!row.argument.empty())
                carried.insert(row.stored);
        }
        // Lists only the "listed" folder, so the files under "refused" cannot disturb the
        // comparison.
        const auto listing = rclone.lsjson(remote, "listed");
        ASSERT_TRUE(listing.has_value()) << listing.error().display();
        std::set<std::string> listed;
        for (const auto& entry : listing->entries) {
            listed.insert(entry.name);
            // Each file was written with its own stored name as content. Opening it by the decoded
            // name and finding that name inside proves that the listing led to the right file.
            EXPECT_EQ(kestrun_test::read_file(folder / "listed" / entry.name), entry.name);
        }
        // Comparing whole sets catches a missing name as well as an extra or wrongly decoded one.
        EXPECT_EQ(listed, carried);
        EXPECT_TRUE(listing->refused.empty());

        for (const StoredRow& row : stored_rows()) {
            if (row.backend != backend || row.argument.empty())
                continue;
            SCOPED_TRACE(row.label);
            // The same source file is rewritten for each row with content that includes the stored
            // name, so a file left by an earlier row cannot satisfy the check below.
            write_file(local() / remote / "sent", "sent " + row.stored);
            // The destination is given as stored bytes and not as row.argument, because converting
            // the name for the remote is part of what copyto_location does and what is tested
            // here.
            const auto copied = rclone.copyto_location({ (local() / remote).native(), "sent" },
                { std::string(remote) + ":", "sent/" + row.stored }, {}, 60s);
            // A tolerated failure also holds a value, so this line alone does not prove the copy.
            // Reading the file back under its stored name does.
            ASSERT_TRUE(copied.has_value()) << copied.error().display();
            EXPECT_EQ(kestrun_test::read_file(folder / "sent" / row.stored), "sent " + row.stored);
        }
    }
}

} // namespace

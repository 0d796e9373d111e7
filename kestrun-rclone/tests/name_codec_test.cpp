#include "kestrun/rclone/name_codec.hpp"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/core/text.hpp"
#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/rules.hpp"
#include "support/rclone_remote.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::chrono_literals;

namespace {

// A name as the bytes on disk or in the cloud, and as rclone shows and reads it.
struct NameRow {
    const char* label;
    std::string bytes;
    std::string shown;
};

const std::vector<NameRow>& name_rows()
{
    static const std::vector<NameRow> rows {
        { "plain", "Relatório 2024.pdf", "Relatório 2024.pdf" },
        { "tab", "tab\tx.txt", "tab␉x.txt" },
        { "newline", "a\nb.txt", "a␊b.txt" },
        { "carriage return (a macOS Icon file)", "Icon\r", "Icon␍" },
        { "0x01", "c\x01x", "c␁x" },
        { "0x1f", "c\x1fx", "c␟x" },
        { "DEL", "d\x7fx", "d␡x" },
        { "NUL", "a\0b"s, "a␀b" },
        { "literal control picture", "lit␊x.txt", "lit‛␊x.txt" },
        { "literal symbol for NUL", "␀", "‛␀" },
        { "literal symbol for DEL", "␡", "‛␡" },
        { "literal quote", "q‛x", "q‛‛x" },
        { "quote before a control picture", "‛␊", "‛‛‛␊" },
        { "symbol for space is not a control picture", "a␠b", "a␠b" },
        { "slash inside a cloud name", "a/b", "a／b" },
        { "literal full-width slash", "fw／x", "fw‛／x" },
        { "dot", ".", "．" },
        { "dot dot", "..", "．．" },
        { "literal full stop", "．", "‛．" },
        { "literal full stops", "．．", "‛．‛．" },
        { "full stop inside a name", "a．b", "a．b" },
        { "leading dash", "-dash", "-dash" },
        { "blanks at both ends", " x ", " x " },
    };
    return rows;
}

TEST(NameCodec, StandardEncodingRoundTrips)
{
    for (const NameRow& row : name_rows()) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(kestrun_rclone::encode_standard_name(row.bytes), row.shown);
        EXPECT_EQ(kestrun_rclone::decode_standard_name(row.shown), row.bytes);
    }
    // Quotes rclone never writes still read as rclone reads them: before a character nobody quotes,
    // or at the end, a quote stands for itself.
    EXPECT_EQ(kestrun_rclone::decode_standard_name("q‛x"), "q‛x");
    EXPECT_EQ(kestrun_rclone::decode_standard_name("z‛"), "z‛");
    // Bytes that are not UTF-8 pass through both ways.
    EXPECT_EQ(kestrun_rclone::encode_standard_name("bad\xff\tx"), "bad\xff␉x");
    EXPECT_EQ(kestrun_rclone::decode_standard_name("bad\xff␉x"), "bad\xff\tx");
}

TEST(NameCodec, PathsGivenToRclone)
{
    struct Row {
        const char* label;
        std::string path;
        std::string remote; // empty: refused
        std::string local; // empty: refused
    };
    const std::array rows {
        Row { "controls in every segment", "Do\tcs/a\nb/Icon\r", "Do␉cs/a␊b/Icon␍", "Do␉cs/a␊b/Icon␍" },
        Row { "literal picture", "/m/lit␊x", "/m/lit‛␊x", "/m/lit‛␊x" },
        // rclone opens "q‛x" for no argument at all, on disk as in Google Drive: it reads as "q‛x",
        // which it would store as "q‛‛x".
        Row { "lone quote", "/m/q‛x", "", "" },
        Row { "doubled quote on disk", "/m/q‛‛x", "/m/q‛‛x", "/m/q‛‛x" },
        Row { "full-width slash on disk", "/m/a／b", "/m/a‛／b", "/m/a／b" },
        Row { "not UTF-8", "Docs/bad\xffx", "", "" },
        Row { "leading dash", "-dash", "-dash", "-dash" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto remote
            = kestrun_rclone::remote_path_argument(row.path, kestrun_rclone::drive_name_encoding());
        const auto local = kestrun_rclone::local_path_argument(row.path);
        EXPECT_EQ(remote.value_or(""), row.remote);
        EXPECT_EQ(local.value_or(""), row.local);
        // A refusal names the file, readably.
        for (const auto* refused : { &remote, &local }) {
            if (refused->has_value())
                continue;
            EXPECT_EQ(refused->error().kind(), kestrun_rclone::RcloneError::Kind::Message);
            const std::string shown = refused->error().display();
            EXPECT_TRUE(kestrun_core::is_valid_utf8(shown));
            EXPECT_NE(shown.find(row.path.substr(row.path.find_last_of('/') + 1, 3)), std::string::npos)
                << shown;
        }
    }
}

TEST(NameCodec, ListedPathsBecomeBytesOrAreRefused)
{
    struct Row {
        const char* label;
        std::string listed;
        std::optional<std::string> bytes;
    };
    const std::array rows {
        Row { "controls", "Docs/a␊b/Icon␍", "Docs/a\nb/Icon\r" },
        // Google Drive stores the quote doubled.
        Row { "quoted literals", "lit‛␊x/q‛‛x", "lit␊x/q‛‛x" },
        Row { "root", "", "" },
        Row { "a slash inside a name", "Docs/a／b", std::nullopt },
        // Google Drive stores NUL as its symbol, which rclone lists as NUL.
        Row { "NUL inside a name", "a␀b", "a␀b" },
        Row { "bytes rclone could not show", "Docs/bad\0x"s, std::nullopt },
        Row { "a name that is a dot, left to the path rules", "Docs/．", "Docs/." },
        Row { "a literal full stop", "Docs/‛．", "Docs/．" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(
            kestrun_rclone::listed_path_bytes(row.listed, kestrun_rclone::drive_name_encoding()), row.bytes);
    }
    EXPECT_EQ(kestrun_rclone::refused_listed_name_text("Docs/bad\0x"s),
        "nome na nuvem que não é UTF-8 válido não pode ser baixado: \"Docs/bad\uFFFDx\"");
}

// The codec against the real rclone: what it lists for names on disk, what it opens and where it
// writes, and what the listing reader makes of it.
class NameCodecWithRclone : public kestrun_test::RcloneRemoteTest {
protected:
    [[nodiscard]] kestrun_rclone::RcloneBinary real() const { return { real_rclone(), "test" }; }

    // Every name of the table that can be a file name here, and a few only a disk can hold.
    [[nodiscard]] static std::vector<std::string> disk_names()
    {
        std::vector<std::string> names;
        for (const NameRow& row : name_rows()) {
            if (row.bytes.find_first_of("/\0"s) == std::string::npos && row.bytes != "." && row.bytes != "..")
                names.push_back(row.bytes);
        }
        for (const char* more : { "q‛‛x", "a／b", "z‛" })
            names.emplace_back(more);
        return names;
    }
};

TEST_F(NameCodecWithRclone, AgreesWithWhatRcloneListsOpensAndWrites)
{
    const fs::path folder = local() / "names";
    const auto names = disk_names();
    for (const std::string& name : names)
        write_file(folder / name, "content of " + name);

    // What rclone lists for each name on disk.
    const auto listed = kestrun_rclone::rclone_output(
        real_rclone(), { "lsjson", folder.native(), "--files-only", "--no-mimetype" }, 60s);
    ASSERT_TRUE(listed.has_value());
    ASSERT_TRUE(listed->status.success()) << listed->err;
    std::set<std::string> shown;
    for (const auto& entry : nlohmann::json::parse(listed->out))
        shown.insert(entry.at("Name").get<std::string>());
    std::set<std::string> predicted;
    for (const std::string& name : names)
        predicted.insert(kestrun_rclone::encode_standard_name(kestrun_rclone::decode_local_name(name)));
    EXPECT_EQ(shown, predicted);

    // Every name the codec accepts is opened by rclone as exactly that file, and lands in the cloud
    // where rclone's local backend writes that cloud name.
    const kestrun_rclone::RcloneBinary rclone = real();
    for (const std::string& name : names) {
        SCOPED_TRACE(kestrun_core::quote_text(name));
        const kestrun_rclone::FileLocation source { folder.native(), name };
        const kestrun_rclone::FileLocation target { std::string(kRemote) + ":", "copied/" + name };
        const auto copied = rclone.copyto_location(source, target, {}, 60s);
        if (!kestrun_rclone::local_path_argument(name)) {
            ASSERT_FALSE(copied.has_value());
            EXPECT_EQ(copied.error().kind(), kestrun_rclone::RcloneError::Kind::Message);
            continue;
        }
        ASSERT_TRUE(copied.has_value()) << copied.error().display();
        EXPECT_EQ(*copied, kestrun_rclone::CopyOutcome::Copied);
        // The cloud side is an alias of a local folder: the name arrives as the same bytes.
        EXPECT_EQ(kestrun_test::read_file(cloud() / "copied" / name), "content of " + name);
    }

    // Listed back through the reader, each cloud name comes back as its real bytes.
    auto listing = rclone.lsjson(kRemote, "copied");
    ASSERT_TRUE(listing.has_value()) << listing.error().display();
    std::set<std::string> back;
    for (const auto& entry : listing->entries)
        back.insert(entry.name);
    std::set<std::string> expected;
    for (const std::string& name : names) {
        if (kestrun_rclone::local_path_argument(name))
            expected.insert(name);
    }
    EXPECT_EQ(back, expected);
    EXPECT_TRUE(listing->refused.empty());
}

TEST_F(NameCodecWithRclone, BytesRcloneCannotShowAreRefusedNotRepaired)
{
    // A literal U+FFFD is a name like any other; bytes that are not UTF-8 reach JSON as the same
    // character, which must not be taken for it.
    write_file(cloud() / "Docs/bad\xffx.txt", "lost");
    write_file(cloud() / "Docs/real\uFFFD.txt", "kept");
    const auto listing = real().lsjson(kRemote, "");
    ASSERT_TRUE(listing.has_value()) << listing.error().display();
    ASSERT_EQ(listing->entries.size(), 1U);
    EXPECT_EQ(listing->entries[0].path, "Docs/real\uFFFD.txt");
    ASSERT_EQ(listing->refused.size(), 1U);
    EXPECT_EQ(kestrun_rclone::listed_path_for_display(listing->refused[0]), "Docs/bad\uFFFDx.txt");

    // A file asked for under a name the cloud does not hold is a failed copy, not a tolerated skip.
    const auto missing = real().copyto_location(
        { std::string(kRemote) + ":", "Docs/absent.txt" }, { local().native(), "absent.txt" }, {}, 60s);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), kestrun_rclone::RcloneError::Kind::Command);
    EXPECT_FALSE(kestrun_rclone::is_soft_copy_error("ERROR : x: directory not found"));
    EXPECT_TRUE(kestrun_rclone::is_soft_onedrive_error("ERROR : x: directory not found"));
    EXPECT_TRUE(kestrun_rclone::is_soft_copy_error("Personal Vault locked"));
}

TEST_F(NameCodecWithRclone, AnEscapeCutInTwoByThePipeIsStillRead)
{
    // The listing arrives in two writes, the second well after the first, cut inside each escape.
    write_rclone_stand_in("#!/bin/sh\n"
                          "printf '%s' '[{\"Path\":\"lost\\uff'\n"
                          "sleep 0.3\n"
                          "printf '%s' 'fd.txt\",\"Name\":\"lost\\ufffd.txt\",\"Size\":1,\"IsDir\":false},"
                          "{\"Path\":\"a\\\\'\n"
                          "sleep 0.3\n"
                          "printf '%s' 'ufffd \\u241f.txt\",\"Name\":\"a\\\\ufffd \\u241f.txt\",\"Size\":2,"
                          "\"IsDir\":false}]'\n");
    const kestrun_rclone::RcloneBinary rclone { wrapper(), "test" };
    const auto listing = rclone.lsjson(kRemote, "");
    ASSERT_TRUE(listing.has_value()) << listing.error().display();
    // An escaped backslash before "ufffd" is a backslash and text; the control picture is a control.
    ASSERT_EQ(listing->entries.size(), 1U);
    EXPECT_EQ(listing->entries[0].path, "a\\ufffd \x1f.txt");
    ASSERT_EQ(listing->refused.size(), 1U);
    EXPECT_EQ(kestrun_rclone::listed_path_for_display(listing->refused[0]), "lost\uFFFD.txt");
}

} // namespace

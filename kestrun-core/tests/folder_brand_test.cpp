/*
 * Runs the cloud folder preparation against a sandboxed home and compares what it leaves behind:
 * the icon picture, the folder's .directory file, the GTK bookmarks line and the custom-icon
 * attribute handed to GIO. The attribute is caught by a GIO file system class registered during
 * static initialisation, which passes path and URI lookups to the local layer and logs attribute
 * sets in one process-wide record. The fixture resets that record before each test, then the tests
 * plant files, links or environment values, call the preparation and read the results. The failure
 * tests also pin its order: the folder first, then the icon file, then the rest.
 */
#include <array>
#include <filesystem>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>

#include "kestrun/core/folder_brand.hpp"
#include "kestrun/core/glib_handles.hpp"
#include "kestrun/core/paths.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using kestrun_core::AppPaths;
using kestrun_core::CloudBrand;

namespace {

// A stand-in for the desktop's metadata service (which GIO reaches through its default file system
// layer): it records each attribute set on a local file as its path, name, type and value, one per
// line, and a blank line; every other file operation is the local layer's.
struct MetadataRecord {
    // Guards both fields below; hold it only around direct access, never across a call that can
    // set an attribute, because the recorder takes it too.
    std::mutex mutex;
    std::string calls;
    // A refused set is still written to the log, so the tests count attempts, not successes.
    bool refuse = false;
};

MetadataRecord& metadata_record()
{
    // Built on first use, so it does not depend on the order in which static objects are
    // initialised.
    static MetadataRecord record;
    return record;
}

// GObject needs the parent structure as the first member of both the instance and the class.
// Neither adds fields, as the state lives in the shared record.
struct RecordingVfs {
    GVfs parent;
};

struct RecordingVfsClass {
    GVfsClass parent;
};

// Logs every attribute in the info under one lock, then reports success or refusal for the whole
// set.
gboolean record_attributes(GVfs* /*vfs*/, const char* filename, GFileInfo* info,
    GFileQueryInfoFlags /*flags*/, GCancellable* /*cancellable*/, GError** error)
{
    MetadataRecord& record = metadata_record();
    const std::lock_guard lock(record.mutex);
    // A null namespace lists the attributes of all namespaces. The array ends with a null pointer,
    // which stops the loop, and the handle frees it.
    const kestrun_core::GStrvPtr names(g_file_info_list_attributes(info, nullptr));
    for (char** name = names.get(); *name != nullptr; ++name) {
        // The string getter is meant for string attributes only, so another type is logged as
        // "other" with an empty value instead of being read.
        const bool is_string = g_file_info_get_attribute_type(info, *name) == G_FILE_ATTRIBUTE_TYPE_STRING;
        const char* value = is_string ? g_file_info_get_attribute_string(info, *name) : "";
        record.calls += std::string(filename) + "\n" + *name + "\n" + (is_string ? "string" : "other") + "\n"
            + (value != nullptr ? value : "") + "\n\n";
        if (!record.refuse)
            g_file_info_set_attribute_status(info, *name, G_FILE_ATTRIBUTE_STATUS_SET);
    }
    if (record.refuse) {
        // By GLib convention a FALSE result comes with the error filled in; this call also accepts
        // a null error pointer.
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "metadata refused");
        return FALSE;
    }
    return TRUE;
}

// Lookups go to g_vfs_get_local() and not to the default layer, which would be this very class and
// recurse without end.
void recording_vfs_class_init(gpointer klass, gpointer /*data*/)
{
    auto* vfs = static_cast<GVfsClass*>(klass);
    // GIO passes over an implementation that says it is inactive.
    vfs->is_active = [](GVfs*) -> gboolean { return TRUE; };
    vfs->get_file_for_path
        = [](GVfs*, const char* path) { return g_vfs_get_file_for_path(g_vfs_get_local(), path); };
    vfs->get_file_for_uri
        = [](GVfs*, const char* uri) { return g_vfs_get_file_for_uri(g_vfs_get_local(), uri); };
    vfs->get_supported_uri_schemes = [](GVfs*) { return g_vfs_get_supported_uri_schemes(g_vfs_get_local()); };
    vfs->parse_name = [](GVfs*, const char* name) { return g_vfs_parse_name(g_vfs_get_local(), name); };
    // GIO's local files hand attributes they do not store themselves, such as those in metadata::,
    // to this slot of the default layer. It is the one operation that is recorded instead of
    // forwarded.
    vfs->local_file_set_attributes = record_attributes;
}

// Installed before anything in the process asks GIO for its file system layer, and preferred to the
// local one.
const bool kRecordingVfsInstalled = [] {
    const GType type = g_type_register_static_simple(G_TYPE_VFS, "QuillmereRecordingVfs",
        sizeof(RecordingVfsClass), recording_vfs_class_init, sizeof(RecordingVfs), nullptr, GTypeFlags {});
    // The extension point must exist before it can be implemented; registering it a second time is
    // harmless, so GIO may do so again later.
    g_io_extension_point_register(G_VFS_EXTENSION_POINT_NAME);
    // GIO tries higher priorities first, so 1000 puts this class ahead, unless the GIO_USE_VFS
    // variable names another one.
    g_io_extension_point_implement(G_VFS_EXTENSION_POINT_NAME, type, "quillmere-recording", 1000);
    return true;
}();

class FolderBrandTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        ASSERT_TRUE(kRecordingVfsInstalled);
        // The record outlives each test, so a refusal left by an earlier one must be undone. This
        // call locks the mutex itself and therefore comes before the lock below: std::mutex cannot
        // be locked twice by one thread.
        set_metadata_refused(false);
        const std::lock_guard lock(metadata_record().mutex);
        metadata_record().calls.clear();
    }

    // What the metadata store was asked to set so far.
    [[nodiscard]] static std::string icon_calls()
    {
        const std::lock_guard lock(metadata_record().mutex);
        return metadata_record().calls;
    }

    // Counts the log lines that are exactly the attribute name. The newlines on both sides keep a
    // path that merely contains the name from counting.
    [[nodiscard]] static std::size_t icon_call_count()
    {
        const std::string calls = icon_calls();
        std::size_t count = 0;
        for (auto at = calls.find("\nmetadata::custom-icon\n"); at != std::string::npos;
             at = calls.find("\nmetadata::custom-icon\n", at + 1))
            ++count;
        return count;
    }

    // A store that answers every set with a failure, as where no metadata service runs.
    static void set_metadata_refused(bool refused)
    {
        const std::lock_guard lock(metadata_record().mutex);
        metadata_record().refuse = refused;
    }

    // One line per folder: its URI, then optionally a space and a label.
    [[nodiscard]] fs::path bookmarks() const { return config_home() / "gtk-3.0/bookmarks"; }

    // Resolves anew on each call, so environment changes made before it take effect. Tests that
    // need paths from before a change call it first and keep the result.
    AppPaths resolve()
    {
        auto paths = AppPaths::resolve();
        EXPECT_TRUE(paths.has_value());
        return *paths;
    }

    // A failure is recorded with its message and an empty path is returned; the test then carries
    // on, since a fatal assertion cannot be used in a function that returns a value.
    fs::path brand(const CloudBrand& which = kestrun_core::google_drive_brand())
    {
        auto folder = kestrun_core::prepare_cloud_folder(resolve(), which);
        EXPECT_TRUE(folder.has_value()) << (folder ? "" : folder.error().display());
        return folder.value_or(fs::path());
    }

    [[nodiscard]] fs::path icon(const CloudBrand& which) const
    {
        return data_home() / "kestrun-cloud-sync/icons" / which.icon_file_name;
    }
};

// The size is passed explicitly, so zero bytes inside the picture do not cut the text short.
std::string picture_text(const CloudBrand& brand)
{
    return { reinterpret_cast<const char*>(brand.picture.data()), brand.picture.size() };
}

// Reads four bytes, most significant first: 00 00 00 80 gives 128. The caller must make sure that
// at + 4 lies within the text.
std::uint32_t big_endian(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    // The cast to unsigned char matters where char is signed: byte 0x80 would otherwise widen to a
    // negative number and set all the upper bits.
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

} // namespace

TEST_F(FolderBrandTest, PicturesAreSquareRgbaPngs)
{
    for (const CloudBrand* which : { &kestrun_core::google_drive_brand(), &kestrun_core::onedrive_brand() }) {
        SCOPED_TRACE(which->icon_file_name);
        const std::string bytes = picture_text(*which);
        // The PNG signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13,
        // checksum 4), 33 in all, so the fixed offsets read below are in range.
        ASSERT_GT(bytes.size(), 33U);
        EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(bytes.substr(12, 4), "IHDR");
        // The IHDR data starts at 8 + 4 + 4 = 16 with the width; the height follows at 20.
        EXPECT_EQ(big_endian(bytes, 16), 128U);
        EXPECT_EQ(big_endian(bytes, 20), 128U);
        EXPECT_EQ(bytes[24], 8); // bits per channel
        EXPECT_EQ(bytes[25], 6); // truecolour with alpha
        // IEND carries no data, so its checksum is constant. Finding both at the very end shows
        // that the picture was not cut off.
        EXPECT_TRUE(bytes.ends_with(std::string("IEND\xae\x42\x60\x82", 8)));
    }
    EXPECT_NE(picture_text(kestrun_core::google_drive_brand()), picture_text(kestrun_core::onedrive_brand()));
}

TEST_F(FolderBrandTest, FreshHomeGetsEverything)
{
    struct Row {
        kestrun_core::Provider provider;
        const CloudBrand* brand;
        const char* folder;
        const char* label;
    };
    static const std::array<Row, 2> rows { {
        { kestrun_core::Provider::GoogleDrive, &kestrun_core::google_drive_brand(), "GoogleDrive",
            "Google Drive" },
        { kestrun_core::Provider::OneDrive, &kestrun_core::onedrive_brand(), "OneDrive", "OneDrive" },
    } };
    // Both rows share one home, so the log and the bookmarks are cleared each time for the exact
    // comparisons to hold.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder);
        {
            // The inner block releases the lock before the folder is prepared; the recorder needs
            // the same mutex and would otherwise deadlock.
            const std::lock_guard lock(metadata_record().mutex);
            metadata_record().calls.clear();
        }
        fs::remove(bookmarks());
        const auto built = kestrun_core::prepare_cloud_folder(resolve(), row.provider);
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ(*built, home() / row.folder);
        // The returned path is compared as built from home, but the written files and the
        // attribute carry paths with links resolved, hence canonical here.
        const fs::path folder = fs::canonical(home() / row.folder);
        const fs::path icon_path = fs::canonical(icon(*row.brand));
        EXPECT_EQ(kestrun_test::read_file(icon_path), picture_text(*row.brand));
        EXPECT_EQ(kestrun_test::read_file(folder / ".directory"),
            "[Desktop Entry]\nType=Directory\nIcon=" + icon_path.string() + "\n");
        EXPECT_EQ(kestrun_test::read_file(bookmarks()), "file://" + folder.string() + " " + row.label + "\n");
        EXPECT_EQ(icon_calls(),
            folder.string() + "\nmetadata::custom-icon\nstring\nfile://" + icon_path.string() + "\n\n");
    }
}

TEST_F(FolderBrandTest, SecondCallChangesNothingButSetsTheIconAgain)
{
    const auto& google = kestrun_core::google_drive_brand();
    brand();
    // Same size, other bytes: an icon of the right size is left alone.
    const std::string same_size(google.picture.size(), 'x');
    write_file(icon(google), same_size);
    write_file(home() / "GoogleDrive/.directory", "stale");
    brand();
    EXPECT_EQ(kestrun_test::read_file(icon(google)), same_size);
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(kestrun_test::read_file(home() / "GoogleDrive/.directory").rfind("[Desktop Entry]\n", 0), 0U);
    const std::string marks = kestrun_test::read_file(bookmarks());
    EXPECT_EQ(std::count(marks.begin(), marks.end(), '\n'), 1);
    // With the default refresh mode, each of the two calls sets the icon.
    EXPECT_EQ(icon_call_count(), 2U) << icon_calls();
}

TEST_F(FolderBrandTest, IconSetOnlyWhenChangedSetsItOncePerFolder)
{
    // ASSERT_TRUE returns from the lambda only, so the test goes on to its counts even after a
    // failure here.
    const auto brand_when_changed = [&] {
        const auto folder = kestrun_core::prepare_cloud_folder(
            resolve(), kestrun_core::google_drive_brand(), kestrun_core::IconRefresh::WhenChanged);
        ASSERT_TRUE(folder.has_value()) << folder.error().display();
    };
    brand_when_changed();
    EXPECT_EQ(icon_call_count(), 1U);
    brand_when_changed();
    EXPECT_EQ(icon_call_count(), 1U);
    // The rest of the branding is still checked every time.
    write_file(home() / "GoogleDrive/.directory", "stale");
    brand_when_changed();
    EXPECT_EQ(kestrun_test::read_file(home() / "GoogleDrive/.directory").rfind("[Desktop Entry]\n", 0), 0U);
    EXPECT_EQ(icon_call_count(), 1U);
    // A folder made anew has lost its metadata (the old one kept aside, so its number is not reused).
    fs::rename(home() / "GoogleDrive", home() / "GoogleDrive-old");
    brand_when_changed();
    EXPECT_EQ(icon_call_count(), 2U);
    // A store that refuses is not asked again either: it would refuse again.
    set_metadata_refused(true);
    fs::rename(home() / "GoogleDrive", home() / "GoogleDrive-older");
    // Two calls but one attempt: the count goes from 2 to 3 because the refused set is logged once
    // and not repeated.
    brand_when_changed();
    brand_when_changed();
    EXPECT_EQ(icon_call_count(), 3U);
}

TEST_F(FolderBrandTest, IconOfAnotherSizeIsReplaced)
{
    const auto& onedrive = kestrun_core::onedrive_brand();
    // Nine bytes, unlike the picture's size, which is what triggers the rewrite.
    write_file(icon(onedrive), "too short");
    brand(onedrive);
    EXPECT_EQ(kestrun_test::read_file(icon(onedrive)), picture_text(onedrive));
}

TEST_F(FolderBrandTest, BookmarkCases)
{
    // Only home is made canonical, because the cloud folder does not exist yet and fs::canonical
    // fails on a missing path.
    const std::string address = "file://" + (fs::canonical(home()) / "GoogleDrive").string();
    const std::string added = address + " Google Drive\n";
    struct Row {
        const char* name;
        std::optional<std::string> before;
        std::string after;
    };
    // A line counts as present when its whole URI matches, whatever its label or line ending. In
    // the last row the address followed by "2" merely starts with the wanted one, so the new line
    // is still added.
    const std::array<Row, 8> rows { {
        { "no file", std::nullopt, added },
        { "empty file", "", added },
        { "no final newline", "file:///srv Arquivos", "file:///srv Arquivos\n" + added },
        { "other lines kept", "file:///a A\nfile:///b\n", "file:///a A\nfile:///b\n" + added },
        { "same folder other label", "file:///a A\n" + address + " Meu Drive\n",
            "file:///a A\n" + address + " Meu Drive\n" },
        { "same folder without label", address + "\n", address + "\n" },
        { "CRLF line", address + " Drive\r\nfile:///b B\r\n", address + " Drive\r\nfile:///b B\r\n" },
        { "longer folder does not count", address + "2 GoogleDrive2\n",
            address + "2 GoogleDrive2\n" + added },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removing a missing file is not an error, so the first row needs no special case.
        fs::remove(bookmarks());
        if (row.before)
            write_file(bookmarks(), *row.before);
        brand();
        EXPECT_EQ(kestrun_test::read_file(bookmarks()), row.after);
    }
}

TEST_F(FolderBrandTest, AddressesOfPathsWithBlanksAndAccentsAreValidUris)
{
    const fs::path odd_home = root() / "casa de João";
    fs::create_directories(odd_home);
    set_env("HOME", odd_home.string());
    set_env("XDG_DATA_HOME", (odd_home / "dados").string());
    EXPECT_EQ(brand(), odd_home / "GoogleDrive");
    // A blank becomes %20 and the two UTF-8 bytes of ã become %C3%A3. A raw blank in the bookmarks
    // would end the URI and start the label.
    const std::string encoded_home = "file://" + fs::canonical(root()).string() + "/casa%20de%20Jo%C3%A3o";
    EXPECT_EQ(kestrun_test::read_file(bookmarks()), encoded_home + "/GoogleDrive Google Drive\n");
    // The file being changed is logged as a plain path, while the attribute's value is an encoded
    // URI.
    EXPECT_EQ(icon_calls(),
        fs::canonical(odd_home).string() + "/GoogleDrive\nmetadata::custom-icon\nstring\n" + encoded_home
            + "/dados/kestrun-cloud-sync/icons/google-drive.png\n\n");
    // A second run recognises the encoded line.
    brand();
    EXPECT_EQ(kestrun_test::read_file(bookmarks()), encoded_home + "/GoogleDrive Google Drive\n");
}

TEST_F(FolderBrandTest, FileInTheFolderPlaceFailsAndCreatesNothingElse)
{
    const AppPaths paths = resolve();
    write_file(home() / "GoogleDrive", "a file");
    const auto result = kestrun_core::prepare_cloud_folder(paths, kestrun_core::google_drive_brand());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), kestrun_core::CoreError::Kind::Io);
    // The folder is checked before the icon is written, so not even the icons directory appears.
    EXPECT_FALSE(fs::exists(paths.data_dir() / "icons"));
    EXPECT_FALSE(fs::exists(bookmarks()));
    EXPECT_EQ(icon_calls(), "");
    EXPECT_EQ(kestrun_test::read_file(home() / "GoogleDrive"), "a file");
}

TEST_F(FolderBrandTest, FailedIconWriteStopsBeforeTheRest)
{
    const auto& google = kestrun_core::google_drive_brand();
    fs::create_directories(icon(google)); // a folder where the icon must go
    const auto result = kestrun_core::prepare_cloud_folder(resolve(), google);
    ASSERT_FALSE(result.has_value());
    // The icon file comes before the attribute, the .directory file and the bookmark, none of
    // which may point to an icon that was never written.
    EXPECT_EQ(icon_calls(), "");
    EXPECT_FALSE(fs::exists(home() / "GoogleDrive/.directory"));
    EXPECT_FALSE(fs::exists(bookmarks()));
}

// Setting the attribute is best effort: its refusal leaves the result a success, unlike a failed
// icon write.
TEST_F(FolderBrandTest, WithoutMetadataServiceOrProgramsStillSucceeds)
{
    set_metadata_refused(true);
    set_env("PATH", (root() / "empty").string());
    EXPECT_EQ(brand(), home() / "GoogleDrive");
    EXPECT_TRUE(fs::exists(home() / "GoogleDrive/.directory"));
    EXPECT_TRUE(fs::exists(bookmarks()));
}

TEST_F(FolderBrandTest, WithoutHomeOrConfigHomeNoBookmarksAreTouched)
{
    const AppPaths paths = resolve();
    // The paths resolved above still locate the folder, but the bookmarks location is looked up
    // from the environment during the call. With neither variable set, that step is skipped and
    // the call succeeds.
    set_env("HOME", std::nullopt);
    set_env("XDG_CONFIG_HOME", std::nullopt);
    const auto result = kestrun_core::prepare_cloud_folder(paths, kestrun_core::onedrive_brand());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, home() / "OneDrive");
    EXPECT_FALSE(fs::exists(config_home() / "gtk-3.0"));
    EXPECT_TRUE(fs::exists(home() / "OneDrive/.directory"));
}

TEST_F(FolderBrandTest, EmptyHomeBookmarksInTheUsersHomeNotTheWorkingFolder)
{
    // The paths were resolved from the user's home; a HOME emptied since must not mean "here".
    const AppPaths paths = resolve();
    set_env("HOME", "");
    set_env("XDG_CONFIG_HOME", std::nullopt);
    const fs::path working = root() / "working";
    fs::create_directories(working);
    const fs::path before = fs::current_path();
    fs::current_path(working);
    const auto result = kestrun_core::prepare_cloud_folder(paths, kestrun_core::onedrive_brand());
    // The working folder belongs to the whole process, so it is restored before the assertion,
    // which could leave the test early and affect later ones.
    fs::current_path(before);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // An empty HOME joined with .config would give a relative path and land here.
    EXPECT_FALSE(fs::exists(working / ".config"));
    EXPECT_EQ(kestrun_test::read_file(bookmarks()),
        "file://" + fs::canonical(home() / "OneDrive").string() + " OneDrive\n");
}

TEST_F(FolderBrandTest, AFolderReplacedByALinkIsNotBrandedThroughIt)
{
    fs::create_directories(root() / "elsewhere");
    fs::create_directory_symlink(root() / "elsewhere", home() / "GoogleDrive");
    const auto result = kestrun_core::prepare_cloud_folder(resolve(), kestrun_core::google_drive_brand());
    // The link must make the call fail, with its target left empty and the link itself still in
    // place.
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(fs::is_empty(root() / "elsewhere"));
    EXPECT_TRUE(fs::is_symlink(home() / "GoogleDrive"));
}

TEST_F(FolderBrandTest, PlantedLinksAndUnreadableBookmarksLoseNothing)
{
    const fs::path outside = write_file(root() / "precious.txt", "keep me");
    fs::create_directories(home() / "GoogleDrive");
    fs::create_symlink(outside, home() / "GoogleDrive/.directory");
    fs::create_directories(bookmarks()); // cannot be read as a file
    // Must succeed despite both obstacles: the .directory link is replaced by a regular file
    // instead of being written through, and bookmarks that cannot be read are left as they are.
    brand();
    EXPECT_EQ(kestrun_test::read_file(outside), "keep me");
    EXPECT_FALSE(fs::is_symlink(home() / "GoogleDrive/.directory"));
    EXPECT_EQ(kestrun_test::read_file(home() / "GoogleDrive/.directory").rfind("[Desktop Entry]\n", 0), 0U);
    EXPECT_TRUE(fs::is_directory(bookmarks()));
}

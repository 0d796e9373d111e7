#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/rclone/detect.hpp"
#include "mirror/plan.hpp"

// Whether the two sides of a pair hold the same bytes, asked only for the few pairs whose sizes and times
// cannot tell (ContentCheck): the cloud's own hash where the listing can give one that we can compute
// here too, else the remote file fetched into staging and compared byte by byte.
namespace kestrun_cloud_syncd::mirror {

enum class CompareMethod : bool {
    // Hashes where the remote keeps a common one, bytes for the rest.
    HashThenBytes,
    // Bytes for every pair, as for a remote that keeps no hash we can compute.
    BytesOnly,
};

// What comparing a batch found; pairs that could not be compared (the local file changed meanwhile, the
// remote file could not be fetched) get no verdict and wait for a later cycle.
struct ComparedContents {
    ContentVerdicts verdicts;
    std::size_t by_hash = 0;
    std::size_t by_bytes = 0;
    std::size_t undecided = 0;
};

// Compares each pair's local file with its remote file. Never writes outside the staging folder and
// never fails as a whole. Runs rclone: never call it with the service mutex held.
// The hash asked of the cloud is `hash_kind` alone (see native_hash_kind): a kind the provider must
// compute would make it read every file. The local files are read on several threads while the cloud
// lists; what the hashes leave open is fetched by one copy into staging and compared byte by byte.
// Once `stopped` says so (the user stopped the cycle), nothing more is fetched, a fetch under way is
// cut, and nothing it fetched is compared: those pairs are left undecided.
[[nodiscard]] ComparedContents compare_contents(const kestrun_rclone::RcloneBinary& rclone,
    const std::filesystem::path& root, std::string_view remote, const std::vector<ContentCheck>& checks,
    const std::optional<std::string>& bandwidth_limit, CompareMethod method = CompareMethod::HashThenBytes,
    std::string_view hash_kind = "md5", const std::function<bool()>& stopped = {});

// The hash kind (rclone's name) that the provider's listing carries for every file without reading
// it: MD5 on Google Drive, QuickXorHash on OneDrive.
[[nodiscard]] std::string_view native_hash_kind(kestrun_core::Provider provider);

// The hex digest of a file's bytes for one of "md5", "sha1", "sha256", "quickxor", read from the open
// descriptor's start; none for another kind or a read error.
[[nodiscard]] std::optional<std::string> file_digest(int fd, std::string_view kind);

} // namespace kestrun_cloud_syncd::mirror

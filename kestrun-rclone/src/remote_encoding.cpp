/*
 * Works out how a location's names are encoded, from rclone's configuration file, and remembers
 * the answers for the life of the process. with_remote_encoding settles local locations itself and
 * sends the others to remote_name_encoding, which tries the cache before looked_up goes through
 * the configuration. There aliases are followed first; then the remote's own encoding option wins
 * over its backend's default, and Google Drive's encoding is the last resort. The cache mutex is
 * released during the lookup, so a slow read doesn't hold up other threads.
 */
#include "kestrun/rclone/remote_encoding.hpp"

#include <fmt/format.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <tuple>

#include "config_shared.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/config_cmd.hpp"

namespace kestrun_rclone {

namespace log = kestrun_core::log;

namespace {

    constexpr const char* kTarget = "kestrun_rclone::remote_encoding";
    // Aliases of aliases are followed this far; a loop ends here too.
    constexpr int kMaxAliasHops = 8;

    // What decides whether a remembered answer still holds: the program, the file and its state.
    using CacheKey = std::tuple<std::string, std::string, long long, long long, long long, std::string>;

    struct Cache {
        std::mutex mutex;
        std::map<CacheKey, NameEncoding> answers;
    };

    // The static is built on first use, and C++ makes that safe when several threads arrive
    // together.
    Cache& cache()
    {
        static Cache shared;
        return shared;
    }

    // An edit that changes the file's time or size gives a new key, so the next call misses the
    // cache and reads the file again.
    CacheKey key_of(const RcloneBinary& rclone, std::string_view remote)
    {
        const std::string config = rclone_config_path().native();
        struct stat info { };
        // A file that can't be examined is keyed with zeros; once it appears, its real time and
        // size make a different key.
        if (::stat(config.c_str(), &info) != 0)
            info = {};
        return { rclone.path.native(), config, static_cast<long long>(info.st_mtim.tv_sec),
            static_cast<long long>(info.st_mtim.tv_nsec), static_cast<long long>(info.st_size),
            std::string(remote) };
    }

    // The remote's own section of rclone's configuration file; empty options when it has none.
    RemoteNameOptions section_options(std::string_view text, std::string_view name)
    {
        const std::string header = fmt::format("[{}]", name);
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            const std::string_view line = kestrun_core::trim_white_space(text.substr(start, end - start));
            // The whole line must match, so "[work]" is not found in "[work2]". The text is passed
            // on from the header, and the parser stops at the next one.
            if (line == header)
                return parse_remote_name_options(text.substr(start));
            start = end + 1;
        }
        return {};
    }

    // The remote an alias target names ("other:path" gives "other"); none for a local path.
    std::optional<std::string> aliased_remote(std::string_view target)
    {
        const std::size_t colon = target.find(':');
        if (target.starts_with('/') || colon == std::string_view::npos || colon == 0)
            return std::nullopt;
        // A colon after a slash belongs to a path: "dir/a:b" is local, while "other:dir/a" names
        // "other".
        const std::size_t slash = target.find('/');
        if (slash != std::string_view::npos && slash < colon)
            return std::nullopt;
        return std::string(target.substr(0, colon));
    }

    // If "a" is an alias of "b:music" and "b" has another type, the first pass sets the name to
    // "b" and the second answers from b's section.
    RcloneResult<NameEncoding> looked_up(const std::string& config_text, std::string_view remote)
    {
        std::string name(remote);
        for (int hop = 0; hop < kMaxAliasHops; ++hop) {
            const RemoteNameOptions options = section_options(config_text, name);
            if (options.type == "alias") {
                auto next = aliased_remote(options.alias_target);
                // An alias that names no remote points at a local path, so local rules apply.
                if (!next)
                    return local_name_encoding();
                name = std::move(*next);
                continue;
            }
            // A value that can't be parsed is returned as an error and does not fall back to the
            // default.
            if (!options.encoding.empty())
                return parse_name_encoding(options.encoding);
            if (auto known = backend_default_name_encoding(options.type))
                return *known;
            break;
        }
        // Reached when the type has no known default or the alias hops run out. The log names the
        // remote first asked for, not the last alias reached.
        log::warn(kTarget, "tipo do remote não reconhecido — nomes na codificação do Google Drive",
            { { "remote", std::string(remote) } });
        return drive_name_encoding();
    }

} // namespace

// Lines ahead of the first header are read as options too, and a key given twice keeps its last
// value.
RemoteNameOptions parse_remote_name_options(std::string_view shown)
{
    RemoteNameOptions options;
    bool in_section = false;
    std::size_t start = 0;
    while (start < shown.size()) {
        const std::size_t end = std::min(shown.find('\n', start), shown.size());
        const std::string_view line = kestrun_core::trim_white_space(shown.substr(start, end - start));
        start = end + 1;
        if (line.starts_with('[')) {
            // Only the first section is the remote asked for.
            if (in_section)
                break;
            in_section = true;
            continue;
        }
        // The split is at the first '=', so a value may contain more of them: "remote = x:a=b"
        // gives "x:a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = kestrun_core::trim_white_space(line.substr(0, equals));
        const std::string value(kestrun_core::trim_white_space(line.substr(equals + 1)));
        if (key == "type")
            options.type = value;
        else if (key == "encoding")
            options.encoding = value;
        else if (key == "remote")
            options.alias_target = value;
    }
    // Other types, such as crypt, also have a "remote" option; clearing it keeps the target
    // meaningful for aliases only.
    if (options.type != "alias")
        options.alias_target.clear();
    return options;
}

RcloneResult<NameEncoding> remote_name_encoding(const RcloneBinary& rclone, std::string_view remote)
{
    // The key is taken before the file is read. If the file changes in between, the answer is
    // stored under the old state and the next call looks again.
    const CacheKey key = key_of(rclone, remote);
    {
        const std::scoped_lock lock(cache().mutex);
        if (const auto found = cache().answers.find(key); found != cache().answers.end())
            return found->second;
    }
    // The file is read, not `rclone config show`: a lookup must not add runs of rclone (with their own
    // time limits and failures) to every listing and copy.
    const NameEncoding encoding = KR_TRY(looked_up(detail::read_or_empty(rclone_config_path()), remote));
    // Two threads may have looked up the same key at once; the later one simply overwrites. Failed
    // lookups don't get here, so they are tried again.
    const std::scoped_lock lock(cache().mutex);
    cache().answers.insert_or_assign(key, encoding);
    return encoding;
}

RcloneResult<FileLocation> with_remote_encoding(const RcloneBinary& rclone, FileLocation location)
{
    if (is_local_location(location)) {
        location.encoding = local_name_encoding();
        return location;
    }
    // Section headers have no colon, so "music:" must become "music" to be found.
    std::string_view remote = location.fs;
    if (remote.ends_with(':'))
        remote.remove_suffix(1);
    location.encoding = KR_TRY(remote_name_encoding(rclone, remote));
    return location;
}

} // namespace kestrun_rclone

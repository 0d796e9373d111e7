/*
 * Reads rclone's statistics from JSON into CoreStats and Transferring values, and counts the
 * uploads a VFS disk cache still has pending. The field readers share one policy: an absent key
 * leaves the field as it was, and a value of the wrong type stops the reading with a text that
 * names the type found, the type expected and the field. An error gains a field name at each level
 * it passes on its way out. pending_uploads gives no reason and returns an empty result when a
 * figure cannot be read.
 */
#include "kestrun/rclone/vfs.hpp"

#include <fmt/format.h>
#include <string_view>

namespace kestrun_rclone {

namespace {

    using nlohmann::json;

    // How a value appears in a reading error: its JSON type and, for scalars, the value itself.
    std::string describe(const json& value)
    {
        // The replace handler matters: by default dump throws on invalid UTF-8, and an error text
        // must not fail while describing bad input.
        const std::string shown = value.dump(-1, ' ', false, json::error_handler_t::replace);
        switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean `" + shown + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + shown + "`";
        case json::value_t::number_float:
            return "floating point `" + shown + "`";
        case json::value_t::string:
            // No backquotes here, since dump already puts a string in double quotes: string "x".
            return "string " + shown;
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
        }
    }

    std::string invalid_type(const json& value, std::string_view expected)
    {
        return fmt::format("invalid type: {}, expected {}", describe(value), expected);
    }

    // Calls nest from the inside out. A size of "x" inside a transfer ends as: invalid type:
    // string "x", expected u64 (campo "size") (campo "transferring").
    std::string in_field(std::string_view key, const std::string& error)
    {
        return fmt::format("{} (campo \"{}\")", error, key);
    }

    std::expected<void, std::string> read_unsigned(
        const json& object, std::string_view key, std::uint64_t& out)
    {
        const auto found = object.find(key);
        if (found == object.end())
            return {};
        // Parsed JSON holds 5 as unsigned, but -5 as a signed integer and 5.0 as a float, so both
        // of those are refused. A null is refused as well.
        if (!found->is_number_unsigned())
            return std::unexpected(in_field(key, invalid_type(*found, "u64")));
        out = found->get<std::uint64_t>();
        return {};
    }

    std::expected<void, std::string> read_float(const json& object, std::string_view key, double& out)
    {
        const auto found = object.find(key);
        if (found == object.end())
            return {};
        // Accepts integers too, so a speed written as 0 reads as 0.0.
        if (!found->is_number())
            return std::unexpected(in_field(key, invalid_type(*found, "f64")));
        out = found->get<double>();
        return {};
    }

    std::expected<void, std::string> read_optional_float(
        const json& object, std::string_view key, std::optional<double>& out)
    {
        const auto found = object.find(key);
        // Unlike in read_float, null counts as absent here and leaves out untouched.
        if (found == object.end() || found->is_null())
            return {};
        if (!found->is_number())
            return std::unexpected(in_field(key, invalid_type(*found, "f64")));
        out = found->get<double>();
        return {};
    }

} // namespace

std::expected<Transferring, std::string> read_transferring(const json& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "struct Transferring"));
    Transferring transfer;
    if (const auto name = value.find("name"); name != value.end()) {
        if (!name->is_string())
            return std::unexpected(in_field("name", invalid_type(*name, "a string")));
        transfer.name = name->get<std::string>();
    }
    // Returns at the first field that fails, so the error describes one field even when several
    // are wrong.
    auto read = [&]() -> std::expected<void, std::string> {
        if (auto ok = read_unsigned(value, "size", transfer.size); !ok)
            return ok;
        if (auto ok = read_unsigned(value, "bytes", transfer.bytes); !ok)
            return ok;
        if (auto ok = read_float(value, "percentage", transfer.percentage); !ok)
            return ok;
        return read_float(value, "speed", transfer.speed);
    };
    if (auto ok = read(); !ok)
        return std::unexpected(ok.error());
    return transfer;
}

std::expected<CoreStats, std::string> read_core_stats(const json& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "struct CoreStats"));
    // Filled field by field and returned only at the end, so a caller never gets a partly read
    // value.
    CoreStats stats;
    struct Counter {
        std::string_view key;
        std::uint64_t CoreStats::*field;
    };
    // Ties each JSON key to the member it fills, so a further counter needs just one more row.
    // Keys and members differ in places, as with deletedDirs and deleted_dirs.
    static constexpr Counter counters[] = {
        { "bytes", &CoreStats::bytes },
        { "errors", &CoreStats::errors },
        { "transfers", &CoreStats::transfers },
        { "checks", &CoreStats::checks },
        { "deletedDirs", &CoreStats::deleted_dirs },
        { "deletes", &CoreStats::deletes },
        { "renames", &CoreStats::renames },
    };
    for (const auto& counter : counters) {
        if (auto ok = read_unsigned(value, counter.key, stats.*counter.field); !ok)
            return std::unexpected(ok.error());
    }
    struct Rate {
        std::string_view key;
        double CoreStats::*field;
    };
    static constexpr Rate rates[] = {
        { "transferTime", &CoreStats::transfer_time },
        { "speed", &CoreStats::speed },
        { "elapsedTime", &CoreStats::elapsed_time },
    };
    for (const auto& rate : rates) {
        if (auto ok = read_float(value, rate.key, stats.*rate.field); !ok)
            return std::unexpected(ok.error());
    }
    if (auto ok = read_optional_float(value, "bytesPerSec", stats.bytes_per_sec); !ok)
        return std::unexpected(ok.error());
    // An absent or null list leaves the field at its default, while an empty array goes on and
    // assigns an empty list.
    if (const auto list = value.find("transferring"); list != value.end() && !list->is_null()) {
        if (!list->is_array())
            return std::unexpected(in_field("transferring", invalid_type(*list, "a sequence")));
        std::vector<Transferring> entries;
        entries.reserve(list->size());
        for (const auto& entry : *list) {
            auto transfer = read_transferring(entry);
            // One bad entry fails the whole reading; entries are not skipped.
            if (!transfer)
                return std::unexpected(in_field("transferring", transfer.error()));
            entries.push_back(std::move(*transfer));
        }
        stats.transferring = std::move(entries);
    }
    return stats;
}

// An empty result means the number is unknown, which differs from 0, meaning nothing is pending. A
// caller waiting for uploads to finish must keep the two apart.
std::optional<std::uint64_t> pending_uploads(const nlohmann::json& vfs_stats)
{
    if (!vfs_stats.is_object())
        return std::nullopt;
    const auto cache = vfs_stats.find("diskCache");
    if (cache == vfs_stats.end() || !cache->is_object())
        return std::nullopt;
    std::uint64_t total = 0;
    for (const char* key : { "uploadsInProgress", "uploadsQueued" }) {
        const auto count = cache->find(key);
        // Both counters must be present and unsigned, since a partial sum would understate the
        // work left. With 1 in progress and 3 queued the total is 4; with the queued figure
        // missing there is no total.
        if (count == cache->end() || !count->is_number_unsigned())
            return std::nullopt;
        total += count->get<std::uint64_t>();
    }
    return total;
}

} // namespace kestrun_rclone

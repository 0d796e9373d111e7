/*
 * Turns a PathResolveDto into JSON text in the layout asked for, using a table that pairs keys
 * with members.
 */
#include "kestrun/core/resolve.hpp"

#include "json_text.hpp"

namespace kestrun_core {

// Written only.
template <> struct status_fields::Fields<PathResolveDto> {
    static constexpr std::string_view name = "struct PathResolveDto";
    // The list is written by hand, so a new member needs its own entry here.
    static constexpr std::tuple list {
        field("account_id", &PathResolveDto::account_id),
        field("remote_path", &PathResolveDto::remote_path),
        field("kind", &PathResolveDto::kind),
        field("pinned", &PathResolveDto::pinned),
        field("in_conflict", &PathResolveDto::in_conflict),
        field("label", &PathResolveDto::label),
    };
};

PathResolveDto PathResolveDto::outside()
{
    // Only kind is set; the other members keep their defaults.
    PathResolveDto record;
    record.kind = "outside";
    return record;
}

std::string to_json(const PathResolveDto& record, JsonLayout layout)
{
    return json_text::dump(json_text::value_of(record), layout);
}

} // namespace kestrun_core

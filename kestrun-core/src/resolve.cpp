#include "kestrun/core/resolve.hpp"

#include "json_text.hpp"

namespace kestrun_core {

PathResolveDto PathResolveDto::outside()
{
    PathResolveDto record;
    record.kind = "outside";
    return record;
}

std::string to_json(const PathResolveDto& record, JsonLayout layout)
{
    json_text::Json out = json_text::Json::object();
    out["account_id"] = json_text::optional_text(record.account_id);
    out["remote_path"] = record.remote_path;
    out["kind"] = record.kind;
    out["pinned"] = record.pinned;
    out["in_conflict"] = record.in_conflict;
    out["label"] = json_text::optional_text(record.label);
    return json_text::dump(out, layout);
}

} // namespace kestrun_core

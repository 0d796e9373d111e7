#include "kestrun/core/status.hpp"

#include "json_text.hpp"

namespace kestrun_core {

namespace json_text {

    std::string dump(const Json& value, JsonLayout layout)
    {
        const int indent = layout == JsonLayout::Pretty ? 2 : -1;
        try {
            return value.dump(indent, ' ', false, Json::error_handler_t::replace);
        } catch (const Json::exception&) {
            // Only the strict UTF-8 handler throws; with replacement this cannot happen.
            return "null";
        }
    }

} // namespace json_text

namespace {

    // The status records' word for a provider, which differs from config.toml's "one_drive".
    const char* provider_word(Provider provider)
    {
        return provider == Provider::OneDrive ? "onedrive" : "google_drive";
    }

} // namespace

StatusWord::StatusWord(Provider provider)
    : text_(provider_word(provider))
{
}

StatusWord::StatusWord(SyncMode mode)
    : text_(mode.text())
{
}

std::string to_json(const AccountStatus& record, JsonLayout layout)
{
    return json_text::dump(json_text::value_of(record), layout);
}

std::string to_json(const SyncQueueItem& record, JsonLayout layout)
{
    return json_text::dump(json_text::value_of(record), layout);
}

std::string to_json(const SyncProgress& record, JsonLayout layout)
{
    return json_text::dump(json_text::value_of(record), layout);
}

std::string to_json(const PinStatusDto& record, JsonLayout layout)
{
    return json_text::dump(json_text::value_of(record), layout);
}

std::string to_json(const ConflictDto& record, JsonLayout layout)
{
    return json_text::dump(json_text::value_of(record), layout);
}

std::string to_json(const RootFolderDto& record, JsonLayout layout)
{
    return json_text::dump(json_text::value_of(record), layout);
}

std::string to_json(const DaemonStatus& record, JsonLayout layout)
{
    return json_text::dump(json_text::value_of(record), layout);
}

std::string to_json(const std::vector<AccountStatus>& records, JsonLayout layout)
{
    return json_text::dump(json_text::value_of(records), layout);
}

std::string to_json(const std::vector<SyncProgress>& records, JsonLayout layout)
{
    return json_text::dump(json_text::value_of(records), layout);
}

std::string to_json(const std::vector<PinStatusDto>& records, JsonLayout layout)
{
    return json_text::dump(json_text::value_of(records), layout);
}

std::string to_json(const std::vector<ConflictDto>& records, JsonLayout layout)
{
    return json_text::dump(json_text::value_of(records), layout);
}

std::string to_json(const std::vector<RootFolderDto>& records, JsonLayout layout)
{
    return json_text::dump(json_text::value_of(records), layout);
}

} // namespace kestrun_core

/*
 * Turns status records into JSON text and translates the phase, queue state and queue action
 * enumerators to their wire words and back. Each `to_json` overload builds a JSON value with
 * `json_text::value_of` and hands it to `json_text::dump`, which fixes layout and encoding in one
 * place. The word tables serve both directions, because an enumerator's number is its word's
 * index.
 */
#include "kestrun/core/status.hpp"

#include <array>
#include <cstddef>

#include "json_text.hpp"

namespace kestrun_core {

namespace json_text {

    std::string dump(const Json& value, JsonLayout layout)
    {
        // For the JSON library a negative indent means one line without added whitespace.
        const int indent = layout == JsonLayout::Pretty ? 2 : -1;
        try {
            // Bytes that are not valid UTF-8 become U+FFFD, so one badly encoded file name does
            // not lose the whole reply. With `false`, other non-ASCII text is written as it is and
            // not escaped.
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
        // Any value other than `OneDrive` comes out as "google_drive", so a further provider needs
        // its own branch here.
        return provider == Provider::OneDrive ? "onedrive" : "google_drive";
    }

    // Each word once, in its enumerator's place.
    constexpr std::array<std::string_view, 5> kPhaseTexts { "scanning", "syncing", "done", "error",
        "deleting" };
    constexpr std::array<std::string_view, 4> kQueueStateTexts { "queued", "active", "done", "error" };
    constexpr std::array<std::string_view, 3> kQueueActionTexts { "scan", "upload", "download" };

    // The match is exact and case-sensitive. The index found is cast straight to the enumerator:
    // "upload" stands at index 1, so it gives the `QueueAction` with value 1. Reordering a table
    // without its enumeration would silently change meanings.
    template <class Word, std::size_t N>
    std::optional<Word> parse_word(const std::array<std::string_view, N>& texts, std::string_view text)
    {
        for (std::size_t index = 0; index < N; ++index)
            if (texts[index] == text)
                return static_cast<Word>(index);
        return std::nullopt;
    }

} // namespace

std::string_view to_text(SyncPhase phase)
{
    // `at` throws `std::out_of_range` for an enumerator without a word, so a new enumerator must
    // get its table entry too.
    return kPhaseTexts.at(static_cast<std::size_t>(phase));
}

std::string_view to_text(QueueState state)
{
    return kQueueStateTexts.at(static_cast<std::size_t>(state));
}

std::string_view to_text(QueueAction action)
{
    return kQueueActionTexts.at(static_cast<std::size_t>(action));
}

std::optional<SyncPhase> parse_sync_phase(std::string_view text)
{
    return parse_word<SyncPhase>(kPhaseTexts, text);
}

std::optional<QueueState> parse_queue_state(std::string_view text)
{
    return parse_word<QueueState>(kQueueStateTexts, text);
}

std::optional<QueueAction> parse_queue_action(std::string_view text)
{
    return parse_word<QueueAction>(kQueueActionTexts, text);
}

bool is_busy(SyncPhase phase)
{
    // There is no `default`, which lets compilers warn when a new phase is not sorted into busy or
    // idle.
    switch (phase) {
    case SyncPhase::Scanning:
    case SyncPhase::Syncing:
    case SyncPhase::Deleting:
        return true;
    case SyncPhase::Done:
    case SyncPhase::Error:
        break;
    }
    return false;
}

bool is_busy(std::string_view phase)
{
    // A word that is no known phase counts as not busy.
    const auto parsed = parse_sync_phase(phase);
    return parsed && is_busy(*parsed);
}

// The item carries words and not enumerators, so they are translated here and the record can be
// written out as it stands.
SyncQueueItem queue_item(std::string path, QueueAction action, QueueState state)
{
    return { std::move(path), std::string(to_text(action)), std::string(to_text(state)) };
}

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

// The list is dumped as one value, so a badly encoded string in one record is replaced in place
// and the other records still go out.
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

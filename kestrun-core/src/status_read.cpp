#include "kestrun/core/status_read.hpp"

#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "kestrun/core/text.hpp"

namespace kestrun_core {

namespace {

    using Json = nlohmann::json;

    // What a field holds, and so which JSON values it takes.
    enum class Kind { Text, OptionalText, Word, Bool, U32, U64, I64, F64, TextList, RecordList };

    struct RecordType;

    struct FieldSpec {
        std::string_view name;
        Kind kind;
        bool required;
        // The field inside a record of the owning type.
        void* (*member)(void* record);
        // The element type of a RecordList.
        const RecordType* element;
    };

    struct RecordType {
        // As the messages name it: "struct AccountStatus".
        std::string_view name;
        std::span<const FieldSpec> fields;
        // Appends a default record to a std::vector of this type and returns it.
        void* (*append)(void* list);
    };

    template <class T> constexpr Kind kind_for();
    template <> constexpr Kind kind_for<std::string>()
    {
        return Kind::Text;
    }
    template <> constexpr Kind kind_for<std::optional<std::string>>()
    {
        return Kind::OptionalText;
    }
    template <> constexpr Kind kind_for<StatusWord>()
    {
        return Kind::Word;
    }
    template <> constexpr Kind kind_for<bool>()
    {
        return Kind::Bool;
    }
    template <> constexpr Kind kind_for<std::uint32_t>()
    {
        return Kind::U32;
    }
    template <> constexpr Kind kind_for<std::uint64_t>()
    {
        return Kind::U64;
    }
    template <> constexpr Kind kind_for<std::int64_t>()
    {
        return Kind::I64;
    }
    template <> constexpr Kind kind_for<double>()
    {
        return Kind::F64;
    }
    template <> constexpr Kind kind_for<std::vector<std::string>>()
    {
        return Kind::TextList;
    }
    template <> constexpr Kind kind_for<std::vector<SyncQueueItem>>()
    {
        return Kind::RecordList;
    }

    template <class M> struct MemberTraits;
    template <class R, class T> struct MemberTraits<T R::*> {
        using Record = R;
        using Type = T;
    };

    template <auto Member> void* member_of(void* record)
    {
        using Record = typename MemberTraits<decltype(Member)>::Record;
        return &(static_cast<Record*>(record)->*Member);
    }

    enum class Presence { Required, Optional };

    template <auto Member>
    constexpr FieldSpec field(std::string_view name, Presence presence, const RecordType* element = nullptr)
    {
        using Type = typename MemberTraits<decltype(Member)>::Type;
        return FieldSpec { name, kind_for<Type>(), presence == Presence::Required, &member_of<Member>,
            element };
    }

    template <class Record> void* append_to(void* list)
    {
        return &static_cast<std::vector<Record>*>(list)->emplace_back();
    }

    using enum Presence;

    constexpr std::array kQueueItemFields {
        field<&SyncQueueItem::path>("path", Required),
        field<&SyncQueueItem::action>("action", Required),
        field<&SyncQueueItem::state>("state", Required),
    };
    constexpr RecordType kQueueItem { "struct SyncQueueItem", kQueueItemFields, &append_to<SyncQueueItem> };

    constexpr std::array kAccountFields {
        field<&AccountStatus::id>("id", Required),
        field<&AccountStatus::label>("label", Required),
        field<&AccountStatus::provider>("provider", Required),
        field<&AccountStatus::remote>("remote", Required),
        field<&AccountStatus::mount_path>("mount_path", Required),
        field<&AccountStatus::sync_mode>("sync_mode", Required),
        field<&AccountStatus::enabled>("enabled", Required),
        field<&AccountStatus::mounted>("mounted", Required),
        field<&AccountStatus::rc_addr>("rc_addr", Optional),
        field<&AccountStatus::last_error>("last_error", Optional),
        field<&AccountStatus::pin_count>("pin_count", Optional),
        field<&AccountStatus::syncing>("syncing", Optional),
        field<&AccountStatus::sync_percent>("sync_percent", Optional),
        field<&AccountStatus::sync_message>("sync_message", Optional),
        field<&AccountStatus::sync_all>("sync_all", Optional),
        field<&AccountStatus::sync_folders>("sync_folders", Optional),
    };
    constexpr RecordType kAccount { "struct AccountStatus", kAccountFields, &append_to<AccountStatus> };

    constexpr std::array kProgressFields {
        field<&SyncProgress::account_id>("account_id", Required),
        field<&SyncProgress::account_label>("account_label", Required),
        field<&SyncProgress::phase>("phase", Required),
        field<&SyncProgress::current_file>("current_file", Required),
        field<&SyncProgress::files_done>("files_done", Required),
        field<&SyncProgress::files_total>("files_total", Required),
        field<&SyncProgress::bytes_done>("bytes_done", Required),
        field<&SyncProgress::bytes_total>("bytes_total", Required),
        field<&SyncProgress::percent>("percent", Required),
        field<&SyncProgress::message>("message", Required),
        field<&SyncProgress::queue>("queue", Optional, &kQueueItem),
        field<&SyncProgress::recent>("recent", Optional, &kQueueItem),
        field<&SyncProgress::last_sync_at>("last_sync_at", Optional),
    };
    constexpr RecordType kProgress { "struct SyncProgress", kProgressFields, &append_to<SyncProgress> };

    constexpr std::array kConflictFields {
        field<&ConflictDto::id>("id", Required),
        field<&ConflictDto::account_id>("account_id", Required),
        field<&ConflictDto::account_label>("account_label", Required),
        field<&ConflictDto::relative_path>("relative_path", Required),
        field<&ConflictDto::local_copy>("local_copy", Required),
        field<&ConflictDto::remote_copy>("remote_copy", Required),
        field<&ConflictDto::created_at>("created_at", Required),
        field<&ConflictDto::resolved>("resolved", Required),
        field<&ConflictDto::local_exists>("local_exists", Optional),
        field<&ConflictDto::local_size>("local_size", Optional),
        field<&ConflictDto::local_size_human>("local_size_human", Optional),
        field<&ConflictDto::local_mtime>("local_mtime", Optional),
        field<&ConflictDto::remote_exists>("remote_exists", Optional),
        field<&ConflictDto::remote_size>("remote_size", Optional),
        field<&ConflictDto::remote_size_human>("remote_size_human", Optional),
        field<&ConflictDto::remote_mtime>("remote_mtime", Optional),
    };
    constexpr RecordType kConflict { "struct ConflictDto", kConflictFields, &append_to<ConflictDto> };

    constexpr std::array kRootFolderFields {
        field<&RootFolderDto::name>("name", Required),
        field<&RootFolderDto::path>("path", Required),
    };
    constexpr RecordType kRootFolder { "struct RootFolderDto", kRootFolderFields, &append_to<RootFolderDto> };

    // The seen-set of a record is one bit per field.
    static_assert(
        kAccountFields.size() <= 32 && kConflictFields.size() <= 32 && kProgressFields.size() <= 32);

    std::string_view expected_for(Kind kind)
    {
        switch (kind) {
        case Kind::Text:
        case Kind::OptionalText:
        case Kind::Word:
            return "a string";
        case Kind::Bool:
            return "a boolean";
        case Kind::U32:
            return "u32";
        case Kind::U64:
            return "u64";
        case Kind::I64:
            return "i64";
        case Kind::F64:
            return "f64";
        case Kind::TextList:
        case Kind::RecordList:
            return "a sequence";
        }
        return "a value";
    }

    // Where the parser stands in the text: the characters it has taken so far.
    struct Cursor {
        std::string_view text;
        std::size_t consumed = 0;
    };

    // Feeds the parser one character at a time so the reader always knows the position.
    class CountingIterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        explicit CountingIterator(Cursor* cursor)
            : cursor_(cursor)
        {
        }
        reference operator*() const { return cursor_->text[cursor_->consumed]; }
        CountingIterator& operator++()
        {
            ++cursor_->consumed;
            return *this;
        }
        CountingIterator operator++(int)
        {
            CountingIterator before = *this;
            ++cursor_->consumed;
            return before;
        }
        // Only ever compared with the end.
        bool operator==(const CountingIterator& /*end*/) const
        {
            return cursor_->consumed >= cursor_->text.size();
        }

    private:
        Cursor* cursor_;
    };

    // " at line L column C" for the character before `offset` (column 0 right after a line break).
    std::string position_text(std::string_view text, std::size_t offset)
    {
        offset = std::min(offset, text.size());
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < offset; ++i) {
            if (text[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return fmt::format(" at line {} column {}", line, offset - line_start);
    }

    // Builds records straight from the parser's events, checking each key against the record's table.
    class RecordReader {
    public:
        RecordReader(Cursor* cursor, const RecordType& type, void* records)
            : cursor_(cursor)
            , top_type_(&type)
            , top_records_(records)
        {
        }

        [[nodiscard]] const std::string& error() const { return error_; }

        bool null()
        {
            return scalar(
                "null", [&](const FieldSpec& spec, void* member) { return null_into(spec, member); });
        }
        bool boolean(bool value)
        {
            return scalar(fmt::format("boolean `{}`", value), [&](const FieldSpec& spec, void* member) {
                if (spec.kind != Kind::Bool)
                    return false;
                *static_cast<bool*>(member) = value;
                return true;
            });
        }
        bool number_integer(Json::number_integer_t value)
        {
            const std::string found = fmt::format("integer `{}`", value);
            return scalar(
                found,
                [&](const FieldSpec& spec, void* member) {
                    switch (spec.kind) {
                    case Kind::I64:
                        *static_cast<std::int64_t*>(member) = value;
                        return true;
                    case Kind::F64:
                        *static_cast<double*>(member) = static_cast<double>(value);
                        return true;
                    case Kind::U32:
                    case Kind::U64:
                        return out_of_range(found, spec.kind);
                    default:
                        return false;
                    }
                },
                true);
        }
        bool number_unsigned(Json::number_unsigned_t value)
        {
            const std::string found = fmt::format("integer `{}`", value);
            return scalar(
                found,
                [&](const FieldSpec& spec, void* member) {
                    switch (spec.kind) {
                    case Kind::U32:
                        if (value > std::numeric_limits<std::uint32_t>::max())
                            return out_of_range(found, spec.kind);
                        *static_cast<std::uint32_t*>(member) = static_cast<std::uint32_t>(value);
                        return true;
                    case Kind::U64:
                        *static_cast<std::uint64_t*>(member) = value;
                        return true;
                    case Kind::I64:
                        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                            return out_of_range(found, spec.kind);
                        *static_cast<std::int64_t*>(member) = static_cast<std::int64_t>(value);
                        return true;
                    case Kind::F64:
                        *static_cast<double*>(member) = static_cast<double>(value);
                        return true;
                    default:
                        return false;
                    }
                },
                true);
        }
        bool number_float(Json::number_float_t value, const Json::string_t& text)
        {
            return scalar(
                fmt::format("floating point `{}`", text),
                [&](const FieldSpec& spec, void* member) {
                    if (spec.kind != Kind::F64)
                        return false;
                    *static_cast<double*>(member) = value;
                    return true;
                },
                true);
        }
        bool string(Json::string_t& value)
        {
            if (!stack_.empty() && stack_.back().kind == Frame::Texts) {
                stack_.back().texts->push_back(std::move(value));
                return true;
            }
            return scalar("string " + quote_text(value), [&](const FieldSpec& spec, void* member) {
                switch (spec.kind) {
                case Kind::Text:
                    *static_cast<std::string*>(member) = std::move(value);
                    return true;
                case Kind::OptionalText:
                    *static_cast<std::optional<std::string>*>(member) = std::move(value);
                    return true;
                case Kind::Word:
                    *static_cast<StatusWord*>(member) = StatusWord(std::move(value));
                    return true;
                default:
                    return false;
                }
            });
        }
        bool binary(Json::binary_t& /*value*/) { return fail("invalid type: byte array"); }

        bool start_object(std::size_t /*size*/)
        {
            if (stack_.empty())
                return fail("invalid type: map, expected a sequence");
            Frame& top = stack_.back();
            switch (top.kind) {
            case Frame::Skip:
                ++top.depth;
                return true;
            case Frame::Texts:
                return fail("invalid type: map, expected a string");
            case Frame::Records:
                stack_.push_back(Frame {
                    .kind = Frame::Object, .type = top.type, .target = top.type->append(top.target) });
                return true;
            case Frame::Object:
                if (top.field == nullptr) {
                    stack_.push_back(Frame { .kind = Frame::Skip, .depth = 1 });
                    return true;
                }
                return fail(fmt::format("invalid type: map, expected {}", expected_for(top.field->kind)));
            }
            return false;
        }

        bool key(Json::string_t& name)
        {
            Frame& top = stack_.back();
            if (top.kind != Frame::Object)
                return true; // inside a skipped value
            top.field = nullptr;
            for (std::size_t i = 0; i < top.type->fields.size(); ++i) {
                const FieldSpec& spec = top.type->fields[i];
                if (spec.name != name)
                    continue;
                const std::uint32_t bit = 1U << i;
                if ((top.seen & bit) != 0)
                    return fail(fmt::format("duplicate field `{}`", spec.name));
                top.seen |= bit;
                top.field = &spec;
                break;
            }
            return true;
        }

        bool end_object()
        {
            Frame& top = stack_.back();
            if (top.kind == Frame::Skip)
                return leave_skipped();
            for (std::size_t i = 0; i < top.type->fields.size(); ++i) {
                const FieldSpec& spec = top.type->fields[i];
                if (spec.required && (top.seen & (1U << i)) == 0)
                    return fail(fmt::format("missing field `{}`", spec.name));
            }
            stack_.pop_back();
            return true;
        }

        bool start_array(std::size_t /*size*/)
        {
            if (stack_.empty()) {
                stack_.push_back(Frame { .kind = Frame::Records, .type = top_type_, .target = top_records_ });
                return true;
            }
            Frame& top = stack_.back();
            switch (top.kind) {
            case Frame::Skip:
                ++top.depth;
                return true;
            case Frame::Texts:
                return fail("invalid type: sequence, expected a string");
            case Frame::Records:
                // The service always writes records as objects; a record given by position is refused.
                return fail(fmt::format("invalid type: sequence, expected {}", top.type->name));
            case Frame::Object:
                break;
            }
            if (top.field == nullptr) {
                stack_.push_back(Frame { .kind = Frame::Skip, .depth = 1 });
                return true;
            }
            void* member = top.field->member(top.target);
            switch (top.field->kind) {
            case Kind::TextList:
                stack_.push_back(
                    Frame { .kind = Frame::Texts, .texts = static_cast<std::vector<std::string>*>(member) });
                return true;
            case Kind::RecordList:
                stack_.push_back(
                    Frame { .kind = Frame::Records, .type = top.field->element, .target = member });
                return true;
            default:
                return fail(
                    fmt::format("invalid type: sequence, expected {}", expected_for(top.field->kind)));
            }
        }

        bool end_array()
        {
            if (stack_.back().kind == Frame::Skip)
                return leave_skipped();
            stack_.pop_back();
            return true;
        }

        bool parse_error(
            std::size_t position, const std::string& /*token*/, const nlohmann::detail::exception& ex)
        {
            // The parser's text reads "[json.exception.parse_error.101] parse error at line 1, column 5:
            // syntax error ..."; keep what follows the position, which we write our own way.
            std::string_view what = ex.what();
            if (const auto at = what.find("parse error"); at != std::string_view::npos) {
                if (const auto colon = what.find(": ", at); colon != std::string_view::npos)
                    what.remove_prefix(colon + 2);
            }
            error_ = std::string(what) + position_text(cursor_->text, position);
            return false;
        }

    private:
        struct Frame {
            enum KindOf { Records, Object, Texts, Skip } kind;
            // Records: the element type; Object: the record's type.
            const RecordType* type = nullptr;
            // Records: the std::vector of records; Object: the record being filled.
            void* target = nullptr;
            std::vector<std::string>* texts = nullptr;
            // Object: the field of the current key, none for a key the record does not have.
            const FieldSpec* field = nullptr;
            std::uint32_t seen = 0;
            // Skip: how deep inside the skipped value the parser is.
            int depth = 0;
        };

        // One scalar value where the parser stands. `apply` stores it into a field and says whether the
        // field takes that JSON type. Numbers are seen one character late: the parser has already taken
        // the character after them.
        template <class Apply> bool scalar(const std::string& found, Apply&& apply, bool is_number = false)
        {
            number_lookahead_ = is_number;
            const bool taken = take_scalar(found, std::forward<Apply>(apply));
            number_lookahead_ = false;
            return taken;
        }

        template <class Apply> bool take_scalar(const std::string& found, Apply&& apply)
        {
            if (stack_.empty())
                return fail(fmt::format("invalid type: {}, expected a sequence", found));
            Frame& top = stack_.back();
            switch (top.kind) {
            case Frame::Skip:
                return true;
            case Frame::Texts:
                return fail(fmt::format("invalid type: {}, expected a string", found));
            case Frame::Records:
                return fail(fmt::format("invalid type: {}, expected {}", found, top.type->name));
            case Frame::Object:
                break;
            }
            if (top.field == nullptr)
                return true;
            if (apply(*top.field, top.field->member(top.target)))
                return true;
            if (!error_.empty())
                return false;
            return fail(fmt::format("invalid type: {}, expected {}", found, expected_for(top.field->kind)));
        }

        static bool null_into(const FieldSpec& spec, void* member)
        {
            if (spec.kind != Kind::OptionalText)
                return false;
            static_cast<std::optional<std::string>*>(member)->reset();
            return true;
        }

        bool out_of_range(const std::string& found, Kind kind)
        {
            return fail(fmt::format("invalid value: {}, expected {}", found, expected_for(kind)));
        }

        bool leave_skipped()
        {
            if (--stack_.back().depth == 0)
                stack_.pop_back();
            return true;
        }

        bool fail(std::string message)
        {
            std::size_t at = cursor_->consumed;
            if (number_lookahead_ && at > 0 && at <= cursor_->text.size()) {
                const char last = cursor_->text[at - 1];
                const bool part_of_number = (last >= '0' && last <= '9') || last == '.' || last == 'e'
                    || last == 'E' || last == '+' || last == '-';
                if (!part_of_number)
                    --at;
            }
            error_ = std::move(message) + position_text(cursor_->text, at);
            return false;
        }

        Cursor* cursor_;
        const RecordType* top_type_;
        void* top_records_;
        std::vector<Frame> stack_;
        bool number_lookahead_ = false;
        std::string error_;
    };

    template <class Record>
    Result<std::vector<Record>> read_records(std::string_view json, const RecordType& type)
    {
        std::vector<Record> records;
        Cursor cursor { json };
        RecordReader reader(&cursor, type, &records);
        bool parsed = false;
        try {
            parsed = Json::sax_parse(CountingIterator(&cursor), CountingIterator(&cursor), &reader,
                Json::input_format_t::json, true);
        } catch (const std::exception& ex) {
            return std::unexpected(Error(ex.what()));
        }
        if (!parsed)
            return std::unexpected(
                Error(reader.error().empty() ? std::string("invalid JSON") : reader.error()));
        return records;
    }

} // namespace

Result<std::vector<AccountStatus>> read_account_statuses(std::string_view json)
{
    return read_records<AccountStatus>(json, kAccount);
}

Result<std::vector<SyncProgress>> read_sync_progress(std::string_view json)
{
    return read_records<SyncProgress>(json, kProgress);
}

Result<std::vector<ConflictDto>> read_conflicts(std::string_view json)
{
    return read_records<ConflictDto>(json, kConflict);
}

Result<std::vector<RootFolderDto>> read_root_folders(std::string_view json)
{
    return read_records<RootFolderDto>(json, kRootFolder);
}

} // namespace kestrun_core

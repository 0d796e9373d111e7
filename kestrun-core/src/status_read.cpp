/*
 * Reads a JSON array of status records into typed vectors without building a JSON tree in between.
 * `read_records` runs the parser over a `Cursor`, and the parser calls `RecordReader` for each
 * token. The reader keeps a stack of frames for the open lists, records and skipped values, and
 * uses the field tables to find the member that a key names and to check its type. The first
 * handler that returns false stops the parse, and its message, with line and column, becomes the
 * error. Unknown keys are skipped with all they contain, whereas duplicate known keys and missing
 * required ones are refused.
 */
#include "kestrun/core/status_read.hpp"

#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kestrun/core/char_iterator.hpp"
#include "kestrun/core/text.hpp"
#include "status_fields.hpp"

namespace kestrun_core {

namespace {

    using Json = nlohmann::json;

    using status_fields::Fields;
    using status_fields::Record;
    using status_fields::with_field;

    // Every record type a reply may hold, nested ones too: a frame of the reader points at one of these.
    template <class... Records> struct ReadableRecords {
        using Object = std::variant<Records*...>;
        using List = std::variant<std::vector<Records>*...>;
    };
    using Targets = ReadableRecords<AccountStatus, SyncProgress, SyncQueueItem, ConflictDto, RootFolderDto>;

    // True just for a vector whose element type has a field table, which separates nested record
    // lists from `std::vector<std::string>`.
    template <class T> constexpr bool kIsRecordList = false;
    template <Record R> constexpr bool kIsRecordList<std::vector<R>> = true;

    // These three types are filled from a JSON string and share one wording in messages.
    template <class T>
    constexpr bool kIsText
        = std::is_same_v<T,
              std::string> || std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, StatusWord>;

    // What a field of this type takes, as the messages say it.
    template <class T> constexpr std::string_view expected_for()
    {
        // The final `static_assert` depends on `T`, so it fires only when a field of an unlisted
        // type is used. Giving a readable record a new member type thus stops the build until a
        // branch is added here, and the matching parser event needs one too.
        if constexpr (kIsText<T>)
            return "a string";
        else if constexpr (std::is_same_v<T, bool>)
            return "a boolean";
        else if constexpr (std::is_same_v<T, std::uint32_t>)
            return "u32";
        else if constexpr (std::is_same_v<T, std::uint64_t>)
            return "u64";
        else if constexpr (std::is_same_v<T, std::int64_t>)
            return "i64";
        else if constexpr (std::is_same_v<T, double>)
            return "f64";
        else if constexpr (std::is_same_v<T, std::vector<std::string>> || kIsRecordList<T>)
            return "a sequence";
        else
            static_assert(!sizeof(T), "no JSON form for this type");
    }

    // The record's keys and which of them a record cannot do without, in table order.
    template <Record R>
    constexpr auto kKeys = std::apply(
        [](const auto&... field) { return std::array<std::string_view, sizeof...(field)> { field.key... }; },
        Fields<R>::list);
    // Runs parallel to `kKeys`: the same index means the same field in both arrays and in the
    // `seen` bits.
    template <Record R>
    constexpr auto kRequired = std::apply(
        [](const auto&... field) {
            return std::array<bool, sizeof...(field)> { (field.presence == status_fields::Required)... };
        },
        Fields<R>::list);

    // Where the parser stands in the text: the characters it has taken so far. The parser reads it
    // one character at a time, so the reader always knows the position.
    struct Cursor {
        // A view, so the JSON text must outlive the cursor and the reader that points to it.
        std::string_view text;
        std::size_t consumed = 0;

        // Must not be called once `exhausted()` is true, as the index is not checked.
        [[nodiscard]] const char& current() const { return text[consumed]; }
        void advance() { ++consumed; }
        [[nodiscard]] bool exhausted() const { return consumed >= text.size(); }
    };
    using CountingIterator = kestrun_core::CharIterator<Cursor>;

    // " at line L column C" for the character before `offset` (column 0 right after a line break).
    std::string position_text(std::string_view text, std::size_t offset)
    {
        // At the end of input the parser's count can be one past the text, so the offset is cut to
        // its length.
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
        // Keeps just the pointers. The cursor must be the one the parser's iterators advance, or
        // the reported positions would not fit the text.
        RecordReader(Cursor* cursor, Targets::List records)
            : cursor_(cursor)
            , top_records_(records)
        {
        }

        // Empty until a handler or the parser reports a failure.
        [[nodiscard]] const std::string& error() const { return error_; }

        // Only an optional string takes null. For other members null is a type error even when the
        // key is `Defaulted`, because a default stands in for a missing key and not for a null
        // value.
        bool null()
        {
            return scalar([] { return std::string("null"); },
                []<class T>(T& member) {
                    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                        member.reset();
                        return true;
                    } else {
                        return false;
                    }
                });
        }
        bool boolean(bool value)
        {
            return scalar([&] { return fmt::format("boolean `{}`", value); },
                [&]<class T>(T& member) {
                    if constexpr (std::is_same_v<T, bool>) {
                        member = value;
                        return true;
                    } else {
                        return false;
                    }
                });
        }
        // The parser sends integers written with a minus sign here and the others to
        // `number_unsigned`. An unsigned member therefore gets a range message and not a type
        // message: -5 gives "invalid value: integer `-5`, expected u32".
        bool number_integer(Json::number_integer_t value)
        {
            const auto found = [&] { return fmt::format("integer `{}`", value); };
            return scalar(
                found,
                [&]<class T>(T& member) {
                    if constexpr (std::is_same_v<T, std::int64_t>) {
                        member = value;
                        return true;
                    } else if constexpr (std::is_same_v<T, double>) {
                        member = static_cast<double>(value);
                        return true;
                    } else if constexpr (std::is_same_v<T,
                                             std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
                        return out_of_range<T>(found());
                    } else {
                        return false;
                    }
                },
                true);
        }
        // The width is checked before narrowing. For a `u32` member 4294967295 is stored, while
        // 4294967296 is refused, where a bare cast would have stored 0.
        bool number_unsigned(Json::number_unsigned_t value)
        {
            const auto found = [&] { return fmt::format("integer `{}`", value); };
            return scalar(
                found,
                [&]<class T>(T& member) {
                    if constexpr (std::is_same_v<T, std::uint32_t>) {
                        if (value > std::numeric_limits<std::uint32_t>::max())
                            return out_of_range<T>(found());
                        member = static_cast<std::uint32_t>(value);
                        return true;
                    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                        member = value;
                        return true;
                    } else if constexpr (std::is_same_v<T, std::int64_t>) {
                        // The limit is cast to unsigned so that both sides compare as unsigned;
                        // 9223372036854775807 is the largest value let through.
                        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                            return out_of_range<T>(found());
                        member = static_cast<std::int64_t>(value);
                        return true;
                    } else if constexpr (std::is_same_v<T, double>) {
                        member = static_cast<double>(value);
                        return true;
                    } else {
                        return false;
                    }
                },
                true);
        }
        // Integer members refuse even 1.0. The message quotes `text`, the number as it was
        // written, and not a reformatted double.
        bool number_float(Json::number_float_t value, const Json::string_t& text)
        {
            return scalar([&] { return fmt::format("floating point `{}`", text); },
                [&]<class T>(T& member) {
                    if constexpr (std::is_same_v<T, double>) {
                        member = value;
                        return true;
                    } else {
                        return false;
                    }
                },
                true);
        }
        // The parser passes its own string by non-const reference, which is why it can be moved
        // into the member instead of copied.
        bool string(Json::string_t& value)
        {
            if (!stack_.empty() && stack_.back().kind == Frame::Texts) {
                stack_.back().texts->push_back(std::move(value));
                return true;
            }
            // The message is built only on failure, when the value has not been moved from.
            return scalar([&] { return "string " + quote_text(value); },
                [&]<class T>(T& member) {
                    // Tested before the other text types because `StatusWord` is built from the
                    // string and not assigned from it.
                    if constexpr (std::is_same_v<T, StatusWord>) {
                        member = StatusWord(std::move(value));
                        return true;
                    } else if constexpr (kIsText<T>) {
                        member = std::move(value);
                        return true;
                    } else {
                        return false;
                    }
                });
        }
        // The parser's handler interface requires this, though JSON text has no binary values.
        bool binary(Json::binary_t& /*value*/) { return fail("invalid type: byte array"); }

        bool start_object(std::size_t /*size*/)
        {
            if (stack_.empty())
                return fail("invalid type: map, expected a sequence");
            // This reference is dead after a `push_back` on `stack_`, which may move the frames,
            // so nothing below uses `top` once a frame has been pushed.
            Frame& top = stack_.back();
            switch (top.kind) {
            case Frame::Skip:
                ++top.depth;
                return true;
            case Frame::Texts:
                return fail("invalid type: map, expected a string");
            case Frame::Records: {
                // The new element starts with its defaults, which is how missing `Defaulted` keys
                // get their values. The frame points into the vector, and that holds because the
                // list cannot grow again until this record's frame is popped; the same goes for
                // lists nested in the record.
                const Targets::Object record
                    = std::visit([](auto* list) { return Targets::Object(&list->emplace_back()); }, top.list);
                stack_.push_back(Frame { .kind = Frame::Object, .object = record });
                return true;
            }
            case Frame::Object:
                // The current key is not in the table, so its whole object is passed over.
                if (!top.field) {
                    stack_.push_back(Frame { .kind = Frame::Skip, .depth = 1 });
                    return true;
                }
                return fail(fmt::format("invalid type: map, expected {}", expected_for_field(top)));
            }
            return false;
        }

        bool key(Json::string_t& name)
        {
            Frame& top = stack_.back();
            if (top.kind != Frame::Object)
                return true; // inside a skipped value
            return std::visit(
                [&]<Record R>(R* /*record*/) {
                    // Cleared first, so that an unknown key leaves no field selected and its value
                    // is dropped rather than stored under the previous key.
                    top.field.reset();
                    constexpr auto& keys = kKeys<R>;
                    for (std::size_t i = 0; i < keys.size(); ++i) {
                        if (keys[i] != name)
                            continue;
                        // The bit number is the table index: after the keys at indexes 0 and 2,
                        // `seen` is 0b101. A repeat of either finds its bit set and is refused.
                        // Unknown keys have no bit and may repeat.
                        const std::uint32_t bit = 1U << i;
                        if ((top.seen & bit) != 0)
                            return fail(fmt::format("duplicate field `{}`", keys[i]));
                        top.seen |= bit;
                        top.field = i;
                        break;
                    }
                    return true;
                },
                top.object);
        }

        bool end_object()
        {
            Frame& top = stack_.back();
            if (top.kind == Frame::Skip)
                return leave_skipped();
            // Reports the first missing required key in table order, not in the order of the text.
            // The frame is popped only if the record is complete.
            const bool complete = std::visit(
                [&]<Record R>(R* /*record*/) {
                    for (std::size_t i = 0; i < kKeys<R>.size(); ++i) {
                        if (kRequired<R>[i] && (top.seen & (1U << i)) == 0)
                            return fail(fmt::format("missing field `{}`", kKeys<R>[i]));
                    }
                    return true;
                },
                top.object);
            if (!complete)
                return false;
            stack_.pop_back();
            return true;
        }

        bool start_array(std::size_t /*size*/)
        {
            // The outermost array is the list of records the caller asked for, so the stack is
            // empty only before it opens and after it closes.
            if (stack_.empty()) {
                stack_.push_back(Frame { .kind = Frame::Records, .list = top_records_ });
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
                return fail(fmt::format("invalid type: sequence, expected {}", list_name(top)));
            case Frame::Object:
                break;
            }
            if (!top.field) {
                stack_.push_back(Frame { .kind = Frame::Skip, .depth = 1 });
                return true;
            }
            std::optional<Frame> inner;
            // `inner` stays empty for a member that is no list, which the check below turns into a
            // type error. Elements are appended to the member itself, and since duplicate keys are
            // refused, a list is filled from one array at most.
            with_member(top, [&]<class T>(T& member) {
                if constexpr (std::is_same_v<T, std::vector<std::string>>)
                    inner = Frame { .kind = Frame::Texts, .texts = &member };
                else if constexpr (kIsRecordList<T>)
                    inner = Frame { .kind = Frame::Records, .list = &member };
                return true;
            });
            if (!inner)
                return fail(fmt::format("invalid type: sequence, expected {}", expected_for_field(top)));
            stack_.push_back(*inner);
            return true;
        }

        bool end_array()
        {
            if (stack_.back().kind == Frame::Skip)
                return leave_skipped();
            // The elements are already in their vector, so closing a list just drops the frame.
            stack_.pop_back();
            return true;
        }

        // Called for malformed JSON. When a handler has returned false the parser stops without
        // coming here, so an error set by `fail` is not overwritten.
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
        // One open level of the JSON. `kind` decides which of the other members have meaning.
        struct Frame {
            enum KindOf { Records, Object, Texts, Skip } kind;
            // Records: the list the elements go to.
            Targets::List list {};
            // Object: the record being filled.
            Targets::Object object {};
            // Texts: the string list the elements go to.
            std::vector<std::string>* texts = nullptr;
            // Object: the table index of the current key's field, none for a key the record does not have.
            std::optional<std::size_t> field {};
            std::uint32_t seen = 0;
            // Skip: how deep inside the skipped value the parser is.
            int depth = 0;
        };

        // Calls `apply` with the member of the current key's field in the record of an Object frame.
        template <class Apply> static bool with_member(const Frame& frame, Apply&& apply)
        {
            // Needs an Object frame whose `field` is set, because the optional is dereferenced
            // unchecked. The two run-time choices, record type and field index, are resolved here
            // so that `apply` gets a plain typed reference, and its answer is returned.
            return std::visit(
                [&]<Record R>(R* record) {
                    static_assert(kKeys<R>.size() <= 32, "the seen-set of a record is one bit per field");
                    return with_field<R>(
                        *frame.field, [&](const auto& field) { return apply(record->*field.member); });
                },
                frame.object);
        }

        static std::string_view expected_for_field(const Frame& frame)
        {
            std::string_view expected;
            // Goes through the member just to learn its type; the value is not touched.
            with_member(frame, [&]<class T>(T& /*member*/) {
                expected = expected_for<T>();
                return true;
            });
            return expected;
        }

        static std::string_view list_name(const Frame& frame)
        {
            return std::visit([]<Record R>(std::vector<R>* /*list*/) { return Fields<R>::name; }, frame.list);
        }

        // One scalar value where the parser stands. `apply` stores it into a member and says whether the
        // member takes that JSON type; `found` names the value for a message. Numbers are seen one
        // character late: the parser has already taken the character after them.
        template <class Found, class Apply> bool scalar(Found&& found, Apply&& apply, bool is_number = false)
        {
            // The flag is on only while this value is handled, so errors raised by brackets and
            // keys keep the exact position.
            number_lookahead_ = is_number;
            const bool taken = take_scalar(std::forward<Found>(found), std::forward<Apply>(apply));
            number_lookahead_ = false;
            return taken;
        }

        template <class Found, class Apply> bool take_scalar(Found&& found, Apply&& apply)
        {
            if (stack_.empty())
                return fail(fmt::format("invalid type: {}, expected a sequence", found()));
            Frame& top = stack_.back();
            switch (top.kind) {
            // Values inside a skipped part are accepted unseen, whatever their type.
            case Frame::Skip:
                return true;
            case Frame::Texts:
                return fail(fmt::format("invalid type: {}, expected a string", found()));
            case Frame::Records:
                return fail(fmt::format("invalid type: {}, expected {}", found(), list_name(top)));
            case Frame::Object:
                break;
            }
            // A scalar under an unknown key is dropped without a frame, since it has no closing
            // event to wait for.
            if (!top.field)
                return true;
            if (with_member(top, std::forward<Apply>(apply)))
                return true;
            // A false answer can mean that `apply` has already reported a range error. That
            // message is more exact, so it is kept and not replaced by the type error.
            if (!error_.empty())
                return false;
            return fail(fmt::format("invalid type: {}, expected {}", found(), expected_for_field(top)));
        }

        template <class T> bool out_of_range(const std::string& found)
        {
            return fail(fmt::format("invalid value: {}, expected {}", found, expected_for<T>()));
        }

        bool leave_skipped()
        {
            // For an unknown key holding `{"a": [1]}` the depth goes 1, 2, 1, 0. At 0 the skipped
            // value is closed and the record's frame is on top again.
            if (--stack_.back().depth == 0)
                stack_.pop_back();
            return true;
        }

        // Sets the message with its position and returns false, so a handler can return the call
        // directly and thereby stop the parser.
        bool fail(std::string message)
        {
            std::size_t at = cursor_->consumed;
            // Steps back over the character taken after a number, so the column is that of the
            // last digit. In `[5]` the parser has taken three characters when it reports 5, and
            // the error names column 2. A number that ends the text has nothing after it, hence
            // the test whether the last character belongs to the number.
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
        // Owned by the caller; the frame for the outermost array is made from it.
        Targets::List top_records_;
        std::vector<Frame> stack_;
        bool number_lookahead_ = false;
        std::string error_;
    };

    // `Record` must be one of the types in `Targets`, or `&records` does not convert to the
    // reader's list type.
    template <class Record> Result<std::vector<Record>> read_records(std::string_view json)
    {
        std::vector<Record> records;
        Cursor cursor { json };
        RecordReader reader(&cursor, &records);
        bool parsed = false;
        try {
            // Both iterators stand on the one cursor that the reader consults for positions. The
            // last argument makes the parse strict, so text after the closing bracket is an error.
            parsed = Json::sax_parse(CountingIterator(&cursor), CountingIterator(&cursor), &reader,
                Json::input_format_t::json, true);
        } catch (const std::exception& ex) {
            // Exceptions thrown during the parse are turned into an error result here and do not
            // reach the caller.
            return std::unexpected(Error(ex.what()));
        }
        // Records filled before the failure are discarded, so the caller gets the full list or an
        // error.
        if (!parsed)
            return std::unexpected(
                Error(reader.error().empty() ? std::string("invalid JSON") : reader.error()));
        return records;
    }

} // namespace

// The text `[]` gives an empty list, but an empty text is an error.
Result<std::vector<AccountStatus>> read_account_statuses(std::string_view json)
{
    return read_records<AccountStatus>(json);
}

Result<std::vector<SyncProgress>> read_sync_progress(std::string_view json)
{
    return read_records<SyncProgress>(json);
}

// An entry that stops at `resolved` is still accepted, with the details of both copies at their
// defaults.
Result<std::vector<ConflictDto>> read_conflicts(std::string_view json)
{
    return read_records<ConflictDto>(json);
}

Result<std::vector<RootFolderDto>> read_root_folders(std::string_view json)
{
    return read_records<RootFolderDto>(json);
}

} // namespace kestrun_core

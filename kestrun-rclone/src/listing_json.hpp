#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestrun/core/text.hpp"

// A reader of one JSON text (RFC 8259, nothing but white space after it) that hands its values to a
// handler as events, for rclone's listings. A listing of a large drive is tens of megabytes read while
// rclone lists; a general parser that copies every character one call at a time spent a third of the
// listing thread's time there, so texts are copied here a run of plain characters at a time.
//
// The source hands the input over in pieces: `bool next(std::string_view& piece)` gives the next one
// (empty pieces are skipped) and false at the end of the input. Handler events, each returning false to
// stop the reading there: null(), boolean(bool), number_integer(std::int64_t) for a negative integer,
// number_unsigned(std::uint64_t) for any other integer, number_float(double, const std::string& text)
// for a number with a fraction or exponent or out of 64 bits, string(std::string&), key(std::string&),
// start_object(), end_object(), start_array(), end_array(). Strings arrive decoded, escapes resolved
// (\u0000 is a NUL byte), and are valid UTF-8: a text that is not is an error, as is any control
// character written raw inside one.
namespace kestrun_rclone::listing_json {

template <class Source, class Handler> class Reader {
public:
    Reader(Source& source, Handler& handler)
        : source_(source)
        , handler_(handler)
    {
    }

    // True when the whole input was one JSON text and the handler took every event; otherwise `error()`
    // says why, unless the handler stopped the reading (then it knows why).
    bool read()
    {
        if (!value())
            return false;
        skip_space();
        if (!at_end())
            return fail("conteúdo após o fim do texto JSON");
        return true;
    }

    [[nodiscard]] const std::string& error() const { return error_; }

private:
    enum class Container : char { Array, Object };

    // Whether the input is used up; fetches the next piece when the current one is.
    bool at_end()
    {
        while (position_ == piece_.size()) {
            consumed_before_ += piece_.size();
            piece_ = {};
            position_ = 0;
            if (ended_ || !source_.next(piece_)) {
                ended_ = true;
                piece_ = {};
                return true;
            }
        }
        return false;
    }

    // The next character, not taken; at_end() must be false.
    [[nodiscard]] char peek() const { return piece_[position_]; }

    void skip_space()
    {
        while (!at_end()) {
            const char c = peek();
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
                return;
            ++position_;
        }
    }

    bool fail(std::string text)
    {
        if (error_.empty())
            error_ = fmt::format("JSON inválido após {} byte(s): {}", consumed(), text);
        return false;
    }

    [[nodiscard]] std::size_t consumed() const { return consumed_before_ + position_; }

    // Every value, nesting kept on a stack of our own rather than the call stack, so that no input can
    // run it out.
    bool value()
    {
        std::vector<Container> open;
        while (true) {
            skip_space();
            if (at_end())
                return fail("fim inesperado do texto");
            const char c = peek();
            if (c == '{' || c == '[') {
                const bool object = c == '{';
                ++position_;
                if (!(object ? handler_.start_object() : handler_.start_array()))
                    return false;
                skip_space();
                if (!at_end() && peek() == (object ? '}' : ']')) {
                    ++position_;
                    if (!(object ? handler_.end_object() : handler_.end_array()))
                        return false;
                } else {
                    open.push_back(object ? Container::Object : Container::Array);
                    if (object && !member_key())
                        return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // After a value: a comma goes on in the same container, a closing mark ends it.
            while (true) {
                if (open.empty())
                    return true;
                skip_space();
                if (at_end())
                    return fail("fim inesperado do texto");
                const char after = peek();
                ++position_;
                if (after == ',') {
                    if (open.back() == Container::Object && !member_key())
                        return false;
                    break;
                }
                if (after == (open.back() == Container::Object ? '}' : ']')) {
                    const bool object = open.back() == Container::Object;
                    open.pop_back();
                    if (!(object ? handler_.end_object() : handler_.end_array()))
                        return false;
                    continue;
                }
                return fail(open.back() == Container::Object ? "esperado ',' ou '}'" : "esperado ',' ou ']'");
            }
        }
    }

    // A member's name and its colon.
    bool member_key()
    {
        skip_space();
        if (at_end() || peek() != '"')
            return fail("esperado o nome de um campo");
        ++position_;
        if (!string_body(text_))
            return false;
        if (!handler_.key(text_))
            return false;
        skip_space();
        if (at_end() || peek() != ':')
            return fail("esperado ':'");
        ++position_;
        return true;
    }

    bool scalar()
    {
        const char c = peek();
        if (c == '"') {
            ++position_;
            return string_body(text_) && handler_.string(text_);
        }
        if (c == 't')
            return literal("true") && handler_.boolean(true);
        if (c == 'f')
            return literal("false") && handler_.boolean(false);
        if (c == 'n')
            return literal("null") && handler_.null();
        if (c == '-' || (c >= '0' && c <= '9'))
            return number();
        return fail(fmt::format("valor inesperado '{}'", kestrun_core::escape_controls(std::string(1, c))));
    }

    bool literal(std::string_view word)
    {
        for (const char expected : word) {
            if (at_end() || peek() != expected)
                return fail(fmt::format("literal inválido (esperado {})", word));
            ++position_;
        }
        return true;
    }

    bool take_digits(std::string& into)
    {
        const std::size_t before = into.size();
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            into += peek();
            ++position_;
        }
        return into.size() > before;
    }

    bool number()
    {
        std::string& text = number_text_;
        text.clear();
        if (peek() == '-') {
            text += '-';
            ++position_;
        }
        if (at_end())
            return fail("número incompleto");
        if (peek() == '0') {
            text += '0';
            ++position_;
        } else if (!take_digits(text)) {
            return fail("número inválido");
        }
        bool integral = true;
        if (!at_end() && peek() == '.') {
            integral = false;
            text += '.';
            ++position_;
            if (!take_digits(text))
                return fail("número inválido: dígitos esperados após '.'");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            text += 'e';
            ++position_;
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                text += peek();
                ++position_;
            }
            if (!take_digits(text))
                return fail("número inválido: dígitos esperados no expoente");
        }
        const char* first = text.data();
        const char* last = text.data() + text.size();
        if (integral) {
            if (text.front() == '-') {
                std::int64_t value = 0;
                const auto [end, error] = std::from_chars(first, last, value);
                if (error == std::errc() && end == last)
                    return handler_.number_integer(value);
            } else {
                std::uint64_t value = 0;
                const auto [end, error] = std::from_chars(first, last, value);
                if (error == std::errc() && end == last)
                    return handler_.number_unsigned(value);
            }
        }
        // A fraction, an exponent, or an integer beyond 64 bits.
        return handler_.number_float(std::strtod(text.c_str(), nullptr), text);
    }

    static int hex_value(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // The four hex digits after "\u".
    bool code_unit(unsigned& unit)
    {
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return fail("escape \\u incompleto");
            const int digit = hex_value(peek());
            if (digit < 0)
                return fail("escape \\u com dígito inválido");
            unit = unit * 16U + static_cast<unsigned>(digit);
            ++position_;
        }
        return true;
    }

    bool escape(std::string& into)
    {
        if (at_end())
            return fail("escape incompleto");
        const char c = peek();
        ++position_;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            into += c;
            return true;
        case 'b':
            into += '\b';
            return true;
        case 'f':
            into += '\f';
            return true;
        case 'n':
            into += '\n';
            return true;
        case 'r':
            into += '\r';
            return true;
        case 't':
            into += '\t';
            return true;
        case 'u':
            break;
        default:
            return fail("escape inválido");
        }
        unsigned unit = 0;
        if (!code_unit(unit))
            return false;
        if (unit >= 0xDC00U && unit <= 0xDFFFU)
            return fail("escape \\u: metade baixa de um par sem a alta");
        if (unit >= 0xD800U && unit <= 0xDBFFU) {
            unsigned low = 0;
            for (const char expected : std::string_view("\\u")) {
                if (at_end() || peek() != expected)
                    return fail("escape \\u: metade alta de um par sem a baixa");
                ++position_;
            }
            if (!code_unit(low))
                return false;
            if (low < 0xDC00U || low > 0xDFFFU)
                return fail("escape \\u: metade alta de um par sem a baixa");
            unit = 0x10000U + ((unit - 0xD800U) << 10U) + (low - 0xDC00U);
        }
        kestrun_core::append_utf8(into, unit);
        return true;
    }

    // A string's text after its opening quote, through the closing one.
    bool string_body(std::string& into)
    {
        into.clear();
        unsigned high_bits = 0;
        while (true) {
            if (at_end())
                return fail("texto sem aspas de fecho");
            // The run of plain characters in this piece goes over at once.
            const std::size_t start = position_;
            std::size_t at = start;
            const std::size_t size = piece_.size();
            while (at < size) {
                const auto byte = static_cast<unsigned char>(piece_[at]);
                if (byte == '"' || byte == '\\' || byte < 0x20U)
                    break;
                high_bits |= byte;
                ++at;
            }
            into.append(piece_.data() + start, at - start);
            position_ = at;
            if (at == size)
                continue;
            const char c = piece_[at];
            ++position_;
            if (c == '"')
                break;
            if (c != '\\')
                return fail("caractere de controle dentro de um texto");
            if (!escape(into))
                return false;
        }
        if ((high_bits & 0x80U) != 0 && !kestrun_core::is_valid_utf8(into))
            return fail("texto que não é UTF-8 válido");
        return true;
    }

    Source& source_;
    Handler& handler_;
    std::string_view piece_;
    std::size_t position_ = 0;
    std::size_t consumed_before_ = 0;
    bool ended_ = false;
    std::string text_;
    std::string number_text_;
    std::string error_;
};

// A source of one whole text.
class WholeText {
public:
    explicit WholeText(std::string_view text)
        : text_(text)
    {
    }
    bool next(std::string_view& piece)
    {
        if (given_)
            return false;
        given_ = true;
        piece = text_;
        return true;
    }

private:
    std::string_view text_;
    bool given_ = false;
};

} // namespace kestrun_rclone::listing_json

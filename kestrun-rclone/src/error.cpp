/*
 * Gives rclone failures one shape, a kind and a detail text. The named constructors fix the kind
 * and move the text in. display() puts the kind's Portuguese prefix before it for people, debug()
 * wraps it quoted in the kind's name, and the conversion lets a caller pass it on as a general
 * kestrun_core::Error.
 */
#include "kestrun/rclone/error.hpp"

#include "kestrun/core/text.hpp"

namespace kestrun_rclone {

RcloneError RcloneError::not_found(std::string text)
{
    return RcloneError(Kind::NotFound, std::move(text));
}

RcloneError RcloneError::io(const std::error_code& code)
{
    // The code becomes text here; only its number is passed on, so its category is not kept.
    return RcloneError(Kind::Io, kestrun_core::io_text(code.value()));
}

RcloneError RcloneError::io(std::string text)
{
    return RcloneError(Kind::Io, std::move(text));
}

RcloneError RcloneError::command(std::string text)
{
    return RcloneError(Kind::Command, std::move(text));
}

RcloneError RcloneError::rc(std::string text)
{
    return RcloneError(Kind::Rc, std::move(text));
}

RcloneError RcloneError::http(std::string text)
{
    return RcloneError(Kind::Http, std::move(text));
}

RcloneError RcloneError::message(std::string text)
{
    return RcloneError(Kind::Message, std::move(text));
}

std::string RcloneError::display() const
{
    switch (kind_) {
    case Kind::NotFound:
        return "rclone não encontrado: " + detail_;
    case Kind::Io:
        return "falha ao executar rclone: " + detail_;
    case Kind::Command:
        return "rclone retornou erro: " + detail_;
    case Kind::Rc:
        return "API RC: " + detail_;
    case Kind::Http:
        return "HTTP RC: " + detail_;
    case Kind::Message:
        return detail_;
    }
    // Each case above returns, so only a value with no case gets here; its text goes out without a
    // prefix.
    return detail_;
}

std::string RcloneError::debug() const
{
    const auto quoted = kestrun_core::quote_text(detail_);
    switch (kind_) {
    case Kind::NotFound:
        return "NotFound(" + quoted + ")";
    case Kind::Io:
        return "Io(" + quoted + ")";
    case Kind::Command:
        return "Command(" + quoted + ")";
    case Kind::Rc:
        return "Rc(" + quoted + ")";
    case Kind::Http:
        return "Http(" + quoted + ")";
    case Kind::Message:
        return "Message(" + quoted + ")";
    }
    return "Message(" + quoted + ")";
}

RcloneError::operator kestrun_core::Error() const
{
    if (has_source())
        return kestrun_core::Error(display(), { detail_ });
    return kestrun_core::Error(display());
}

} // namespace kestrun_rclone

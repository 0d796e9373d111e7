/*
 * Builds the core library's error values and turns them into text. Each factory pairs a kind with
 * a detail string; display() puts a Portuguese sentence around the detail, debug() names the kind
 * and quotes the detail, and the conversion to Error uses the first of these.
 */
#include "kestrun/core/error.hpp"

#include <cstring>

#include "kestrun/core/text.hpp"

namespace kestrun_core {

CoreError CoreError::io(std::string detail)
{
    return CoreError(Kind::Io, std::move(detail));
}

CoreError CoreError::io(const std::error_code& code)
{
    // The category is dropped, so the value must be an errno number, as those of std::filesystem
    // are on POSIX.
    return CoreError(Kind::Io, io_text(code.value()));
}

CoreError CoreError::io_errno(int error_number)
{
    return CoreError(Kind::Io, io_text(error_number));
}

CoreError CoreError::config(std::string detail)
{
    return CoreError(Kind::Config, std::move(detail));
}

CoreError CoreError::config_serialize(std::string detail)
{
    return CoreError(Kind::ConfigSerialize, std::move(detail));
}

CoreError CoreError::db(std::string detail)
{
    return CoreError(Kind::Db, std::move(detail));
}

CoreError CoreError::no_config_dir()
{
    return CoreError(Kind::NoConfigDir, {});
}

CoreError CoreError::message(std::string text)
{
    return CoreError(Kind::Message, std::move(text));
}

bool CoreError::has_source() const
{
    // NoConfigDir has no detail, and the detail of Message already is its whole text: a cause
    // would be empty or say the same twice.
    return kind_ != Kind::NoConfigDir && kind_ != Kind::Message;
}

std::string CoreError::display() const
{
    switch (kind_) {
    case Kind::Io:
        return "falha de I/O: " + detail_;
    case Kind::Config:
        return "falha ao serializar/deserializar config: " + detail_;
    case Kind::ConfigSerialize:
        return "falha ao gravar config: " + detail_;
    case Kind::Db:
        return "falha no banco de estado: " + detail_;
    case Kind::NoConfigDir:
        return "diretório de configuração indisponível";
    case Kind::Message:
        return detail_;
    }
    // Every case above returns, so only a kind the switch does not list gets here.
    return detail_;
}

std::string CoreError::debug() const
{
    switch (kind_) {
    case Kind::Io:
        return "Io(" + quote_text(detail_) + ")";
    case Kind::Config:
        return "Config(" + quote_text(detail_) + ")";
    case Kind::ConfigSerialize:
        return "ConfigSerialize(" + quote_text(detail_) + ")";
    case Kind::Db:
        return "Db(" + quote_text(detail_) + ")";
    case Kind::NoConfigDir:
        return "NoConfigDir";
    case Kind::Message:
        return "Message(" + quote_text(detail_) + ")";
    }
    return "Message(" + quote_text(detail_) + ")";
}

CoreError::operator Error() const
{
    // A Db error with the detail "locked" becomes "falha no banco de estado: locked" with "locked"
    // as its cause.
    if (has_source())
        return Error(display(), { detail_ });
    return Error(display());
}

} // namespace kestrun_core

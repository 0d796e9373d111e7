/*
 * Points the log at a file for the lifetime of one object and reads that file back on request.
 */
#include "support/log_capture.hpp"

#include <fcntl.h>

#include "kestrun/core/log.hpp"
#include "support/sandbox.hpp"

namespace kestrun_test {

LogCapture::LogCapture(std::filesystem::path file, std::string_view filter)
    : file_(std::move(file))
    , fd_(::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600))
{
    kestrun_core::log::configure(kestrun_core::log::Filter::parse(filter), false, fd_.get());
}

LogCapture::~LogCapture()
{
    // The destructor body runs before fd_ closes, so the log leaves that descriptor first.
    kestrun_core::log::configure(kestrun_core::log::Filter::parse("info"), false, 1);
}

std::string LogCapture::text() const
{
    return read_file(file_);
}

} // namespace kestrun_test

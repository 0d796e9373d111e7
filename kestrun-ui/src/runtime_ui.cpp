/*
 * Holds the program's one job pool and writes the standard error lines for jobs that ended by an
 * exception or never got a thread.
 */
#include "runtime_ui.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace kestrun_cloud_sync::runtime_ui {

const Runtime& runtime()
{
    // The kernel keeps 15 bytes of a thread name.
    static const Runtime instance(
        "kestrun-ui-asyn", std::max(1U, std::thread::hardware_concurrency()), std::chrono::seconds(30));
    return instance;
}

void report_abnormal_end(const std::exception_ptr& fault)
{
    // An exception_ptr gives access to its exception only by throwing it again, so `fault` must
    // not be null; both handlers end the exception here.
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "kestrun-cloud-sync: a job ended abnormally: %s\n", ex.what());
    } catch (...) {
        std::fprintf(stderr, "kestrun-cloud-sync: a job ended abnormally\n");
    }
}

void report_not_started(const kestrun_core::Error& error)
{
    std::fprintf(stderr, "kestrun-cloud-sync: a job did not start: %s\n", error.message().c_str());
}

} // namespace kestrun_cloud_sync::runtime_ui

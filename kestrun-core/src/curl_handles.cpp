#include "curl_handles.hpp"

#include <mutex>

namespace kestrun_core::curl {

bool ready()
{
    static std::once_flag once;
    static bool ok = false;
    // curl_global_init is not safe to race with itself or with a handle being made: once, first.
    std::call_once(once, [] { ok = ::curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

} // namespace kestrun_core::curl

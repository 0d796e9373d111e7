#pragma once

#include <curl/curl.h>

#include "kestrun/core/raii.hpp"

// Owners for what libcurl hands out, and its one-time global set-up.
namespace kestrun_core::curl {

using Easy = CHandle<CURL, ::curl_easy_cleanup>;
using List = CHandle<curl_slist, ::curl_slist_free_all>;
using Url = CHandle<CURLU, ::curl_url_cleanup>;
using Text = CHandle<char, ::curl_free>;

// libcurl's global set-up, done once by whichever thread asks first, before any handle exists; false when
// it failed (no TLS back end, say), and every request then fails with that reason.
[[nodiscard]] bool ready();

} // namespace kestrun_core::curl

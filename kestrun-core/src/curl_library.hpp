#pragma once

#include <curl/curl.h>
#include <string>

// libcurl, opened the first time a request needs it. Linked in at start-up, it and what it pulls in
// (TLS, Kerberos, LDAP, SSH, RTMP: 30 libraries) cost every process about 4.5 ms before main, and most
// runs of the command line never send a request.
namespace kestrun_core::curl {

// The entry points both programs use, each of the type the header declares.
struct Library {
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_free) free = nullptr;
};

// The library, opened and globally initialised once (from any thread); null when it cannot be opened,
// with the loader's reason in `why` when asked.
[[nodiscard]] const Library* library(std::string* why = nullptr);

// Deleters for the handles the library hands out; only ever called on a handle it made.
void cleanup_easy(CURL* handle);
void free_list(curl_slist* list);
void cleanup_url(CURLU* handle);
void free_text(char* text);

} // namespace kestrun_core::curl

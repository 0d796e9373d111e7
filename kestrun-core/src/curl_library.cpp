/*
 * Opens libcurl at run time and hands out a table of its functions, so that callers reach it
 * through pointers and not link-time symbols. The first call to library() runs load(), which opens
 * the shared object, fills the table and does the global set-up. The outcome, good or bad, stays
 * in a static that later calls read, the deleters below among them.
 */
#include "curl_library.hpp"

#include <dlfcn.h>
#include <mutex>

namespace kestrun_core::curl {

namespace {

    // The ABI the headers we build against describe.
    constexpr const char* kSoname = "libcurl.so.4";

    struct Loaded {
        Library library;
        std::string error;
        bool ok = false;
    };

    // Function is deduced from the field passed in, so the untyped address takes the type the curl
    // header declares.
    template <class Function> bool bind(void* handle, const char* name, Function& out)
    {
        out = reinterpret_cast<Function>(::dlsym(handle, name));
        return out != nullptr;
    }

    Loaded load()
    {
        Loaded loaded;
        // RTLD_NOW makes an unresolved function fail here, as a load error, and not in the middle
        // of a request.
        void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* error = ::dlerror();
            loaded.error = error != nullptr ? error : kSoname;
            return loaded;
        }
        Library& lib = loaded.library;
        decltype(&::curl_global_init) global_init = nullptr;
        // The chain stops at the first name not found; ok then stays false, so library() does not
        // hand out the half-filled table.
        const bool bound = bind(handle, "curl_global_init", global_init)
            && bind(handle, "curl_easy_init", lib.easy_init)
            && bind(handle, "curl_easy_cleanup", lib.easy_cleanup)
            && bind(handle, "curl_easy_reset", lib.easy_reset)
            && bind(handle, "curl_easy_setopt", lib.easy_setopt)
            && bind(handle, "curl_easy_perform", lib.easy_perform)
            && bind(handle, "curl_easy_getinfo", lib.easy_getinfo)
            && bind(handle, "curl_easy_strerror", lib.easy_strerror)
            && bind(handle, "curl_slist_append", lib.slist_append)
            && bind(handle, "curl_slist_free_all", lib.slist_free_all) && bind(handle, "curl_url", lib.url)
            && bind(handle, "curl_url_cleanup", lib.url_cleanup) && bind(handle, "curl_url_set", lib.url_set)
            && bind(handle, "curl_url_get", lib.url_get) && bind(handle, "curl_free", lib.free);
        if (!bound) {
            loaded.error = std::string(kSoname) + " sem as funções esperadas";
            return loaded;
        }
        // Not thread-safe, hence here, once, before any handle exists. The library stays open for the
        // life of the process.
        if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            loaded.error = "curl_global_init falhou";
            return loaded;
        }
        loaded.ok = true;
        return loaded;
    }

} // namespace

const Library* library(std::string* why)
{
    static std::once_flag once;
    static Loaded loaded;
    // A failure is kept too: once load() has returned it is not run again.
    std::call_once(once, [] { loaded = load(); });
    if (!loaded.ok) {
        if (why != nullptr)
            *why = loaded.error;
        return nullptr;
    }
    return &loaded.library;
}

void cleanup_easy(CURL* handle)
{
    library()->easy_cleanup(handle);
}

void free_list(curl_slist* list)
{
    library()->slist_free_all(list);
}

void cleanup_url(CURLU* handle)
{
    library()->url_cleanup(handle);
}

void free_text(char* text)
{
    // With no text there may be no library either, so null must not reach the table.
    if (text != nullptr)
        library()->free(text);
}

} // namespace kestrun_core::curl

#pragma once

#include <glib-object.h>
#include <glib.h>
#include <utility>

#include "kestrun/core/raii.hpp"

// Holders of GLib's own handles and of GObject references, apart from raii.hpp so that code that never
// touches GLib does not compile its headers.
namespace kestrun_core {

using GCharPtr = CHandle<gchar, g_free>;
using GErrorPtr = CHandle<GError, g_error_free>;
using GStrvPtr = CHandle<gchar*, g_strfreev>;
using GVariantPtr = CHandle<GVariant, g_variant_unref>;
using GBytesPtr = CHandle<GBytes, g_bytes_unref>;
using GKeyFilePtr = CHandle<GKeyFile, g_key_file_unref>;
using GMainLoopPtr = CHandle<GMainLoop, g_main_loop_unref>;
using GMainContextPtr = CHandle<GMainContext, g_main_context_unref>;

// A strong reference to a GObject.
template <class T> class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller owns.
    [[nodiscard]] static GRef adopt(T* object)
    {
        GRef ref;
        ref.object_ = object;
        return ref;
    }
    // Takes a new reference (sinking a floating one).
    [[nodiscard]] static GRef ref_sink(T* object)
    {
        GRef ref;
        if (object != nullptr)
            ref.object_ = static_cast<T*>(g_object_ref_sink(object));
        return ref;
    }
    GRef(const GRef& other)
        : object_(other.object_ ? static_cast<T*>(g_object_ref(other.object_)) : nullptr)
    {
    }
    GRef(GRef&& other) noexcept
        : object_(std::exchange(other.object_, nullptr))
    {
    }
    GRef& operator=(GRef other) noexcept
    {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GRef()
    {
        if (object_ != nullptr)
            g_object_unref(object_);
    }

    [[nodiscard]] T* get() const { return object_; }
    [[nodiscard]] explicit operator bool() const { return object_ != nullptr; }
    T* operator->() const { return object_; }

private:
    T* object_ = nullptr;
};

} // namespace kestrun_core

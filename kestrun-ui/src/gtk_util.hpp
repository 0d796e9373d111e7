#pragma once

#include <adwaita.h>
#include <glib-object.h>
#include <memory>
#include <type_traits>
#include <utility>

#include "kestrun/core/glib_handles.hpp"

// Small helpers for using the C API of GTK, libadwaita and GObject from C++.
namespace kestrun_cloud_sync {

using kestrun_core::GRef;

// Ends the process when called off the GTK main thread (the process's first thread, which runs the
// main loop). Widgets and main-loop sources are touched from there only.
void assert_main_thread();

namespace detail {

    template <class Fn> struct SignalTraits : SignalTraits<decltype(&Fn::operator())> {
    };
    template <class Class, class R, class... Args> struct SignalTraits<R (Class::*)(Args...) const> {
        static R call(Args... args, gpointer data) { return (*static_cast<Class*>(data))(args...); }
    };
    template <class Class, class R, class... Args> struct SignalTraits<R (Class::*)(Args...)> {
        static R call(Args... args, gpointer data) { return (*static_cast<Class*>(data))(args...); }
    };

    template <class Fn> void free_handler(gpointer data, GClosure* /*closure*/)
    {
        std::unique_ptr<Fn> owned(static_cast<Fn*>(data));
    }

} // namespace detail

// Connects a lambda to a signal. The lambda takes the signal's C arguments, the emitting instance
// first (for "clicked": `[](GtkButton* button) {}`), and lives as long as the connection. The
// connection ends when `instance` is finalized or, given an `owner`, when the owner is finalized first,
// so a page that connects to a longer-lived object is never called after it is gone.
template <class Fn> gulong connect(gpointer instance, const char* signal, GObject* owner, Fn&& fn)
{
    using Handler = std::decay_t<Fn>;
    // The closure owns the lambda and frees it through free_handler.
    auto handler = std::make_unique<Handler>(std::forward<Fn>(fn));
    GClosure* closure = g_cclosure_new(
        G_CALLBACK(&detail::SignalTraits<Handler>::call), handler.release(), &detail::free_handler<Handler>);
    if (owner != nullptr)
        g_object_watch_closure(owner, closure);
    return g_signal_connect_closure(instance, signal, closure, FALSE);
}

template <class Fn> gulong connect(gpointer instance, const char* signal, Fn&& fn)
{
    return connect(instance, signal, nullptr, std::forward<Fn>(fn));
}

// A preferences row whose title and subtitle are shown as they are: account names, folder names and
// paths come from outside, and "&" or "<" in one must not be read as markup.
void show_plain_text(AdwPreferencesRow* row);

// Removes every row of a GtkListBox, before a page fills it anew.
void clear_list_box(GtkWidget* list);

} // namespace kestrun_cloud_sync

#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <glib-object.h>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "gtk_util.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/core/thread_pool.hpp"

// The desktop program's job runtime and its bridge to the GTK main loop. Everything that waits (a bus
// call, a child process, the network) runs as a job on the runtime's threads; its one result comes
// back to the main thread, where a completion step updates the widgets.
namespace kestrun_cloud_sync::runtime_ui {

// The process-wide pool of job threads, created on first use and never shut down. It keeps one thread
// per processor and adds threads while all of them are busy (ending the extra ones after 30 s without
// work), so a job that waits long (a sign-in, a call the service never answers) never holds back the
// others. Its threads are named "kestrun-ui-asyn" (the kernel keeps 15 bytes of "kestrun-ui-async").
using Runtime = kestrun_core::ThreadPool;

[[nodiscard]] const Runtime& runtime();

// Reports on standard error that a job ended by an exception instead of a result.
void report_abnormal_end(const std::exception_ptr& fault);
// Reports on standard error that a job without a failure of its own to give got no thread.
void report_not_started(const kestrun_core::Error& error);

namespace detail {

    // The hand-over from a job to the main thread. The job thread writes only `value`, then posts the
    // delivery to the main context; everything else is read and written on the main thread alone. While
    // `page` is set the page is alive and watched, so a page that goes away frees the completion (and
    // what it holds) at once, even while the job still runs.
    template <class R, class Done> struct Delivery {
        GObject* page = nullptr;
        std::optional<Done> done;
        std::optional<R> value;

        ~Delivery()
        {
            if (page != nullptr)
                g_object_weak_unref(page, &page_gone, this);
        }

        static void page_gone(gpointer data, GObject* /*page*/)
        {
            auto* delivery = static_cast<Delivery*>(data);
            delivery->page = nullptr;
            delivery->done.reset();
        }
    };

    template <class Page, class R, class Done> gboolean deliver(gpointer data)
    {
        auto* delivery = static_cast<Delivery<R, Done>*>(data);
        if (delivery->page == nullptr || !delivery->done || !delivery->value)
            return G_SOURCE_REMOVE; // the page is gone, or the job ended without a result
        // Held for the call: the completion may close what it updates.
        const auto page = GRef<GObject>::adopt(static_cast<GObject*>(g_object_ref(delivery->page)));
        auto done = std::move(*delivery->done);
        delivery->done.reset();
        done(reinterpret_cast<Page*>(page.get()), std::move(*delivery->value));
        return G_SOURCE_REMOVE;
    }

    template <class R, class Done> void free_delivery(gpointer data)
    {
        std::unique_ptr<Delivery<R, Done>> owned(static_cast<Delivery<R, Done>*>(data));
    }

    // Hands the delivery to the main context, which runs it on a later iteration and then frees it.
    template <class Page, class R, class Done> void post(Delivery<R, Done>* delivery)
    {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, &deliver<Page, R, Done>, delivery, &free_delivery<R, Done>);
        g_source_attach(source, g_main_context_default());
        g_source_unref(source);
    }

} // namespace detail

// Starts `job` on the runtime and hands its result to `done(page, result)` on the main thread, once,
// on a later main-loop iteration (never inside this call): the job posts its result to the main
// context as it ends, so the main loop wakes for nothing while jobs wait. `done` holds the page only
// weakly: once the page is finalized the result is dropped unseen. A job that ends by an exception
// delivers nothing: `done` never runs, so whatever the caller made insensitive stays so. When the
// system gives no thread for the job, a job returning a Result delivers that refusal as its error the
// same way (other jobs deliver nothing, as for an exception). Only the main thread may call this. The
// job must own everything it uses and touch no widget.
template <class Page, class Job, class Done> void spawn_ui(Page* page, Job job, Done done)
{
    using R = std::invoke_result_t<Job&>;
    using DoneType = std::decay_t<Done>;
    using DeliveryType = detail::Delivery<R, DoneType>;
    assert_main_thread();

    auto delivery = std::make_unique<DeliveryType>();
    delivery->page = G_OBJECT(page);
    delivery->done.emplace(std::move(done));
    g_object_weak_ref(delivery->page, &DeliveryType::page_gone, delivery.get());

    // The delivery is freed on the main thread only, by the source that carries it there.
    auto* handed = delivery.release();
    auto started = runtime().try_spawn([job = std::move(job), handed]() mutable {
        try {
            handed->value.emplace(job());
        } catch (...) {
            report_abnormal_end(std::current_exception());
        }
        detail::post<Page>(handed);
    });
    if (started)
        return;
    // No thread for the job: the system's refusal is the job's failure, shown as any other.
    if constexpr (std::is_constructible_v<R, std::unexpected<kestrun_core::Error>>)
        handed->value.emplace(std::unexpected(std::move(started).error()));
    else
        report_not_started(started.error());
    detail::post<Page>(handed);
}

} // namespace kestrun_cloud_sync::runtime_ui

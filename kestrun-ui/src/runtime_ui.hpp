#pragma once

#include <exception>
#include <functional>
#include <glib-object.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "gtk_util.hpp"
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

namespace detail {

    // The hand-over from a job to the main thread: at most one value, and whether the job's side is done.
    template <class R> struct Channel {
        std::mutex mutex;
        std::optional<R> value;
        bool closed = false;
    };

    template <class R, class Done> struct Delivery {
        std::shared_ptr<Channel<R>> channel;
        GWeakRef page;
        std::optional<Done> done;

        ~Delivery() { g_weak_ref_clear(&page); }
    };

    template <class Page, class R, class Done> gboolean poll(gpointer data)
    {
        auto* delivery = static_cast<Delivery<R, Done>*>(data);
        std::optional<R> value;
        bool closed = false;
        {
            const std::lock_guard lock(delivery->channel->mutex);
            value.swap(delivery->channel->value);
            closed = delivery->channel->closed;
        }
        const auto page = GRef<GObject>::adopt(static_cast<GObject*>(g_weak_ref_get(&delivery->page)));
        if (!page)
            return G_SOURCE_REMOVE; // the page is gone: nobody is left to show the result
        if (value && delivery->done) {
            auto done = std::move(*delivery->done);
            delivery->done.reset();
            done(reinterpret_cast<Page*>(page.get()), std::move(*value));
            return G_SOURCE_REMOVE;
        }
        return closed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }

    template <class R, class Done> void free_delivery(gpointer data)
    {
        std::unique_ptr<Delivery<R, Done>> owned(static_cast<Delivery<R, Done>*>(data));
    }

    // How often the main loop looks for a finished job.
    inline constexpr guint kPollMs = 16;

} // namespace detail

// Starts `job` on the runtime and hands its result to `done(page, result)` on the main thread, once,
// on a later main-loop iteration (never inside this call). `done` holds the page only weakly: once the
// page is finalized the result is dropped unseen. A job that ends by an exception delivers nothing:
// `done` never runs, so whatever the caller made insensitive stays so. Only the main thread may call
// this. The job must own everything it uses and touch no widget.
template <class Page, class Job, class Done> void spawn_ui(Page* page, Job job, Done done)
{
    using R = std::invoke_result_t<Job&>;
    using DoneType = std::decay_t<Done>;
    assert_main_thread();

    auto channel = std::make_shared<detail::Channel<R>>();
    auto delivery = std::make_unique<detail::Delivery<R, DoneType>>();
    delivery->channel = channel;
    g_weak_ref_init(&delivery->page, G_OBJECT(page));
    delivery->done.emplace(std::move(done));

    GSource* timer = g_timeout_source_new(detail::kPollMs);
    g_source_set_callback(
        timer, &detail::poll<Page, R, DoneType>, delivery.release(), &detail::free_delivery<R, DoneType>);
    g_source_attach(timer, g_main_context_default());
    g_source_unref(timer);

    runtime().spawn([job = std::move(job), channel = std::move(channel)]() mutable {
        std::optional<R> result;
        try {
            result.emplace(job());
        } catch (...) {
            report_abnormal_end(std::current_exception());
        }
        const std::lock_guard lock(channel->mutex);
        channel->value = std::move(result);
        channel->closed = true;
    });
}

} // namespace kestrun_cloud_sync::runtime_ui

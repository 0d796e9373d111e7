#include "dbus/serve.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gio/gio.h>
#include <glib-unix.h>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "dbus/object.hpp"
#include "dbus/tasks.hpp"
#include "dbus/workers.hpp"
#include "kestrun/core/glib_handles.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/rclone/rules.hpp"
#include "kestrun/rclone/run.hpp"

namespace kestrun_cloud_syncd::dbus {

namespace log = kestrun_core::log;
using kestrun_core::Error;
using kestrun_core::GRef;
using kestrun_core::Result;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::dbus";
    constexpr auto kRetryWait = std::chrono::milliseconds(800);
    // Allow replacement, replace an existing owner, do not queue.
    constexpr guint32 kNameFlags = 7;
    constexpr guint32 kPrimaryOwner = 1;
    constexpr guint32 kAlreadyOwner = 4;
    constexpr std::int64_t kLongestTimerWaitMs = std::int64_t { 24 } * 60 * 60 * 1000;
    // A stop ends the cycles' rclone runs at once, then lets a running tick end for at most this long,
    // ending any run started meanwhile, before it releases the mounts.
    constexpr auto kTickEndWait = std::chrono::seconds(2);
    constexpr guint kSweepMs = 100;
    // However long the mounts take to release, the process ends after this.
    constexpr guint kStopLimitMs = 10000;

    // A set-up failure before the connection is built ends serve at once; a failed build is retried.
    enum class SetupStage { Prepare, Build };

    struct SetupFailure {
        SetupStage stage;
        std::string text;
    };

    struct BusSetup {
        GRef<GDBusConnection> connection;
        std::unique_ptr<CloudSync1> object;
    };

    [[nodiscard]] std::string take_message(GError* raw_error, std::string_view fallback)
    {
        const kestrun_core::GErrorPtr error(raw_error);
        if (!error)
            return std::string(fallback);
        g_dbus_error_strip_remote_error(error.get());
        return error->message;
    }

    [[nodiscard]] std::expected<BusSetup, SetupFailure> set_up_bus(
        const SharedService& service, const SharedProgress& progress)
    {
        GError* raw_error = nullptr;
        const kestrun_core::GCharPtr address(
            g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
        if (!address)
            return std::unexpected(
                SetupFailure { SetupStage::Prepare, take_message(raw_error, "sem endereço") });
        if (!g_dbus_is_supported_address(address.get(), &raw_error))
            return std::unexpected(
                SetupFailure { SetupStage::Prepare, take_message(raw_error, "endereço inválido") });

        BusSetup setup;
        setup.object = std::make_unique<CloudSync1>(service, progress);
        setup.connection = GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw_error));
        if (!setup.connection)
            return std::unexpected(
                SetupFailure { SetupStage::Build, take_message(raw_error, "falha ao conectar") });
        g_dbus_connection_set_exit_on_close(setup.connection.get(), FALSE);
        if (auto registered = setup.object->register_on(setup.connection.get()); !registered)
            return std::unexpected(SetupFailure { SetupStage::Prepare, registered.error().message() });

        const kestrun_core::GVariantPtr reply(g_dbus_connection_call_sync(setup.connection.get(),
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", kBusName, kNameFlags), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, &raw_error));
        if (!reply)
            return std::unexpected(
                SetupFailure { SetupStage::Build, take_message(raw_error, "RequestName falhou") });
        guint32 code = 0;
        g_variant_get(reply.get(), "(u)", &code);
        if (code != kPrimaryOwner && code != kAlreadyOwner)
            return std::unexpected(SetupFailure { SetupStage::Build,
                fmt::format("o nome {} pertence a outra conexão, que não permite substituição", kBusName) });
        return setup;
    }

    // Hands a function to the main loop's thread; safe from any thread.
    void post(GMainContext* context, std::function<void()> function)
    {
        auto boxed = std::make_unique<std::function<void()>>(std::move(function));
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed.release(),
            [](gpointer data) {
                std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data));
            });
    }

    // An attached main-loop source, destroyed with its owner.
    class Source {
    public:
        Source() = default;
        Source(const Source&) = delete;
        Source& operator=(const Source&) = delete;
        ~Source() { reset(); }

        void attach(GSource* source, GMainContext* context)
        {
            reset();
            source_ = source;
            g_source_attach(source_, context);
        }
        void reset()
        {
            if (source_ == nullptr)
                return;
            g_source_destroy(source_);
            g_source_unref(source_);
            source_ = nullptr;
        }

    private:
        GSource* source_ = nullptr;
    };

    // Health check, then one cycle per enabled mirrored account, one after another. On a worker.
    void run_tick(const SharedService& service)
    {
        std::vector<std::string> ids;
        {
            auto locked = service->lock();
            locked->health_check_mounts();
            if (!locked->paused())
                for (const auto& account : locked->config().accounts)
                    if (account.enabled && account.sync_mode == kestrun_core::SyncMode::Mirrored)
                        ids.push_back(account.id);
        }
        for (const auto& id : ids) {
            const auto cycled = run_mirror_cycle_shared(service, id);
            if (cycled)
                continue;
            const std::string message = cycled.error().message();
            log::warn(kTarget, "tick mirror", { { "account_id", id }, { "error", message } });
            service->lock()->set_last_error(id, message);
        }
    }

    // The main loop of a serving process. Everything here runs on the thread that called serve(); the
    // tick and the shutdown's unmounting run on workers and report back through post().
    class ServeLoop {
    public:
        ServeLoop(GMainContext* context, SharedService service, BusSetup bus, std::uint64_t period_secs,
            mirror::SharedCycleCancels cancels, std::optional<std::filesystem::path> rclone)
            : context_(context)
            , loop_(g_main_loop_new(context, FALSE))
            , service_(std::move(service))
            , bus_(std::move(bus))
            , period_us_(static_cast<gint64>(period_secs) * G_USEC_PER_SEC)
            , cancels_(std::move(cancels))
            , rclone_(std::move(rclone))
        {
        }
        ServeLoop(const ServeLoop&) = delete;
        ServeLoop& operator=(const ServeLoop&) = delete;

        ~ServeLoop()
        {
            timer_.reset();
            interrupt_.reset();
            terminate_.reset();
            sweep_.reset();
            stop_limit_.reset();
            GDBusConnection* connection = bus_.connection.get();
            if (name_lost_subscription_ != 0)
                g_dbus_connection_signal_unsubscribe(connection, name_lost_subscription_);
            if (closed_handler_ != 0)
                g_signal_handler_disconnect(connection, closed_handler_);
            bus_.object.reset();
            // Closing gives the name back at once rather than whenever the last reference goes.
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
        }

        void run()
        {
            GDBusConnection* connection = bus_.connection.get();
            name_lost_subscription_ = g_dbus_connection_signal_subscribe(connection, "org.freedesktop.DBus",
                "org.freedesktop.DBus", "NameLost", "/org/freedesktop/DBus", kBusName,
                G_DBUS_SIGNAL_FLAGS_NONE, on_name_lost, this, nullptr);
            closed_handler_ = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), this);
            GSource* interrupt = g_unix_signal_source_new(SIGINT);
            g_source_set_callback(interrupt, on_interrupt, this, nullptr);
            interrupt_.attach(interrupt, context_);
            // A terminate signal (the desktop program replacing us, a session ending) stops the service
            // as the interrupt does, so that no rclone outlives it.
            GSource* terminate = g_unix_signal_source_new(SIGTERM);
            g_source_set_callback(terminate, on_interrupt, this, nullptr);
            terminate_.attach(terminate, context_);
            start_us_ = g_get_monotonic_time();
            start_tick(0);
            g_main_loop_run(loop_.get());
        }

    private:
        enum class StopReason { Interrupt, NameLost, ConnectionClosed };

        static gboolean on_interrupt(gpointer self)
        {
            static_cast<ServeLoop*>(self)->request_stop(StopReason::Interrupt);
            return G_SOURCE_CONTINUE;
        }

        static gboolean on_timer(gpointer self)
        {
            static_cast<ServeLoop*>(self)->wait_for_next_tick();
            return G_SOURCE_REMOVE;
        }

        static void on_name_lost(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant*, gpointer self)
        {
            static_cast<ServeLoop*>(self)->request_stop(StopReason::NameLost);
        }

        static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self)
        {
            static_cast<ServeLoop*>(self)->request_stop(StopReason::ConnectionClosed);
        }

        void start_tick(std::int64_t due_index)
        {
            due_index_ = due_index;
            ticking_ = true;
            const auto spawned = spawn_worker([this, service = service_, context = context_] {
                run_tick(service);
                post(context, [this] { tick_done(); });
            });
            // No worker to be had: this tick is skipped, the next one tries again.
            if (!spawned)
                tick_done();
        }

        static gboolean on_sweep(gpointer self)
        {
            auto* loop = static_cast<ServeLoop*>(self);
            loop->end_cycle_runs();
            if (g_get_monotonic_time() - loop->stop_requested_us_ >= static_cast<gint64>(
                    std::chrono::duration_cast<std::chrono::microseconds>(kTickEndWait).count())) {
                loop->sweep_.reset();
                loop->begin_stop();
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        }

        static gboolean on_stop_limit(gpointer self)
        {
            auto* loop = static_cast<ServeLoop*>(self);
            log::warn(kTarget, "desmontagem demorou demais — encerrando assim mesmo");
            loop->quit();
            return G_SOURCE_REMOVE;
        }

        // The cycles' rclone runs (listings, copies); the mount checks and unmount tools are left be.
        void end_cycle_runs() const
        {
            if (rclone_)
                kestrun_rclone::end_runs_of(*rclone_);
        }

        void quit()
        {
            // Every run that is left (a mount still held after the limit stays, as a killed one would
            // leave a dead FUSE mount behind).
            kestrun_rclone::end_run_children();
            g_main_loop_quit(loop_.get());
        }

        void tick_done()
        {
            ticking_ = false;
            if (stop_requested_) {
                sweep_.reset();
                if (!stopping_)
                    begin_stop();
                return;
            }
            wait_for_next_tick();
        }

        // Starts the tick that is due, or waits for it. A main-loop timer counts in 32-bit milliseconds,
        // so a long period is waited for in steps of at most a day, each checking the time again.
        void wait_for_next_tick()
        {
            // Due times that passed while the tick worked give one tick now, not one each.
            const gint64 now = g_get_monotonic_time();
            const gint64 next_due = start_us_ + (due_index_ + 1) * period_us_;
            if (next_due <= now) {
                start_tick((now - start_us_) / period_us_);
                return;
            }
            GSource* timer = g_timeout_source_new(tick_wait_ms(next_due - now));
            g_source_set_callback(timer, on_timer, this, nullptr);
            timer_.attach(timer, context_);
        }

        void request_stop(StopReason reason)
        {
            if (stopping_ || stop_requested_)
                return;
            switch (reason) {
            case StopReason::Interrupt:
                log::info(kTarget, "sinal de parada");
                break;
            case StopReason::NameLost:
                log::info(
                    kTarget, "nome D-Bus assumido por outra instância — parando", { { "bus", kBusName } });
                break;
            case StopReason::ConnectionClosed:
                log::warn(kTarget, "conexão D-Bus encerrada — parando");
                break;
            }
            stop_requested_ = true;
            stop_requested_us_ = g_get_monotonic_time();
            // The running cycles end now: they start nothing more and their rclone runs are ended, so a
            // tick in progress ends within moments; a cycle of ours must not go on writing once another
            // instance has the name, nor outlive a signal.
            cancels_->stop_all();
            end_cycle_runs();
            GSource* limit = g_timeout_source_new(kStopLimitMs);
            g_source_set_callback(limit, on_stop_limit, this, nullptr);
            stop_limit_.attach(limit, context_);
            if (!ticking_) {
                begin_stop();
                return;
            }
            GSource* sweep = g_timeout_source_new(kSweepMs);
            g_source_set_callback(sweep, on_sweep, this, nullptr);
            sweep_.attach(sweep, context_);
        }

        void begin_stop()
        {
            stopping_ = true;
            timer_.reset();
            end_cycle_runs();
            const auto spawned = spawn_worker([this, service = service_, context = context_] {
                service->lock()->unmount_all();
                post(context, [this] { quit(); });
            });
            // No worker to release the mounts: they stay, as after a kill, and the service still stops.
            if (!spawned)
                quit();
        }

        GMainContext* context_;
        kestrun_core::GMainLoopPtr loop_;
        SharedService service_;
        BusSetup bus_;
        gint64 period_us_;
        gint64 start_us_ = 0;
        std::int64_t due_index_ = 0;
        mirror::SharedCycleCancels cancels_;
        std::optional<std::filesystem::path> rclone_;
        bool ticking_ = false;
        bool stop_requested_ = false;
        bool stopping_ = false;
        gint64 stop_requested_us_ = 0;
        Source timer_;
        Source interrupt_;
        Source terminate_;
        Source sweep_;
        Source stop_limit_;
        guint name_lost_subscription_ = 0;
        gulong closed_handler_ = 0;
    };

    // The serve loop's own main context, the thread default while serve runs, so that the bus object's
    // calls and the loop's sources are dispatched on this thread.
    class ThreadDefaultContext {
    public:
        ThreadDefaultContext()
            : context_(g_main_context_new())
        {
            g_main_context_push_thread_default(context_.get());
        }
        ThreadDefaultContext(const ThreadDefaultContext&) = delete;
        ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;
        ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_.get()); }

        [[nodiscard]] GMainContext* get() const { return context_.get(); }

    private:
        kestrun_core::GMainContextPtr context_;
    };

} // namespace

std::uint64_t tick_period_secs(std::uint64_t mirror_interval_secs)
{
    // Capped too: the period is counted in microseconds by the loop.
    const auto longest = static_cast<std::uint64_t>(kestrun_rclone::kLongestConfiguredLimit.count());
    return std::clamp<std::uint64_t>(mirror_interval_secs, 30, longest);
}

std::uint32_t tick_wait_ms(std::int64_t due_in_us)
{
    const std::int64_t rounded = due_in_us <= 0 ? 0 : (due_in_us - 1) / 1000 + 1;
    return static_cast<std::uint32_t>(std::min(rounded, kLongestTimerWaitMs));
}

Error registration_error(const std::string& bus_error_text)
{
    return Error("não foi possível registrar no D-Bus: " + bus_error_text);
}

Result<void> serve(const SharedService& service)
{
    // Read before any other thread can hold the service: the loop never waits for the mutex later.
    SharedProgress progress;
    std::uint64_t interval = 0;
    mirror::SharedCycleCancels cancels;
    std::optional<std::filesystem::path> rclone;
    {
        auto locked = service->lock();
        progress = locked->progress();
        interval = locked->config().mirror_interval_secs;
        cancels = locked->cycle_cancels();
        if (auto located = locked->rclone())
            rclone = located->path;
    }

    const ThreadDefaultContext context;
    auto bus = set_up_bus(service, progress);
    if (!bus) {
        if (bus.error().stage == SetupStage::Prepare)
            return std::unexpected(Error(bus.error().text));
        log::warn(
            kTarget, "falha ao reivindicar D-Bus — tentando recuperar", { { "error", bus.error().text } });
        std::this_thread::sleep_for(kRetryWait);
        bus = set_up_bus(service, progress);
        if (!bus) {
            if (bus.error().stage == SetupStage::Prepare)
                return std::unexpected(Error(bus.error().text));
            return std::unexpected(registration_error(bus.error().text));
        }
    }
    log::info(kTarget, "D-Bus pronto",
        { { "bus", kBusName }, { "path", kObjectPath }, { "iface", kInterfaceName } });

    kestrun_core::discard(spawn_worker([service] { restore_task(service); }), kTarget,
        "a restauração fica para o próximo ciclo");

    ServeLoop loop(context.get(), service, std::move(*bus), tick_period_secs(interval), std::move(cancels),
        std::move(rclone));
    loop.run();
    return {};
}

} // namespace kestrun_cloud_syncd::dbus

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "dbus_client.hpp"

using kestrun_cloud_sync::ClientSlot;
using kestrun_cloud_sync::CloudSync1Proxy;
using kestrun_cloud_sync::DaemonClient;

namespace {

// A client with no connection: enough to follow who holds which client.
std::shared_ptr<const DaemonClient> unconnected_client()
{
    return std::make_shared<const DaemonClient>(CloudSync1Proxy({}));
}

} // namespace

TEST(ClientSlot, CopiesShareOneSlotAndAJobKeepsTheClientItCopied)
{
    const ClientSlot window_slot;
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested
    const ClientSlot page_slot = window_slot;
    EXPECT_EQ(page_slot.current(), nullptr);

    auto first = unconnected_client();
    window_slot.replace(first);
    EXPECT_EQ(page_slot.current(), first);

    // A job in flight holds its copy; replacing the slot's client does not take it away.
    auto job_copy = page_slot.current();
    const std::weak_ptr<const DaemonClient> watch = first;
    first.reset();
    page_slot.replace(unconnected_client());
    EXPECT_FALSE(watch.expired());
    EXPECT_NE(window_slot.current(), job_copy);
    job_copy.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(ClientSlot, ARestartRequestReachesWhoeverKeepsTheServiceFromAnyCopy)
{
    const ClientSlot window_slot;
    const ClientSlot page_slot = window_slot; // NOLINT(performance-unnecessary-copy-initialization)
    // Nobody listening yet: nothing happens.
    page_slot.request_restart("ignorado");
    std::vector<std::string> asked;
    window_slot.on_restart([&](const std::string& what) { asked.push_back(what); });
    page_slot.request_restart("O rclone foi instalado");
    EXPECT_EQ(asked, std::vector<std::string> { "O rclone foi instalado" });
}

TEST(MapDbusError, ATimeOutIsSaidInTheProgramsOwnWords)
{
    auto error = kestrun_core::GErrorPtr(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached"));
    const auto mapped = kestrun_cloud_sync::map_dbus_err(std::move(error));
    EXPECT_EQ(mapped.message(), "Timeout ao falar com o motor do Quillmere.");
    // The library's text stays for the log only.
    EXPECT_EQ(mapped.causes(), std::vector<std::string> { "Timeout was reached" });
    EXPECT_FALSE(kestrun_cloud_sync::engine_gone(mapped)) << "a busy service is not a dead one";
}

#include <gtest/gtest.h>
#include <memory>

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

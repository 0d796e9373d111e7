/*
 * Exercises connect() on a GCancellable, using a shared_ptr's use count to tell when the connected
 * lambda is destroyed: together with the emitter in one test, ahead of it through a separate owner
 * object in the other.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>

#include "gtk_util.hpp"

using kestrun_cloud_sync::connect;
using kestrun_cloud_sync::GRef;

namespace {

GRef<GCancellable> new_cancellable()
{
    return GRef<GCancellable>::adopt(g_cancellable_new());
}

} // namespace

TEST(SignalConnect, TheLambdaGetsTheInstanceAndGoesWithIt)
{
    auto emitter = new_cancellable();
    auto token = std::make_shared<int>(0);
    GCancellable* seen = nullptr;
    connect(emitter.get(), "cancelled", [token, &seen](GCancellable* from) { seen = from; });
    EXPECT_EQ(token.use_count(), 2);
    g_cancellable_cancel(emitter.get());
    EXPECT_EQ(seen, emitter.get());
    emitter = {};
    EXPECT_EQ(token.use_count(), 1);
}

TEST(SignalConnect, AnOwnerGoneFirstEndsTheConnection)
{
    auto emitter = new_cancellable();
    auto owner = GRef<GObject>::adopt(static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr)));
    auto token = std::make_shared<int>(0);
    int calls = 0;
    connect(emitter.get(), "cancelled", owner.get(), [token, &calls](GCancellable*) { ++calls; });
    // Dropping the owner's last reference must destroy the lambda while the emitter still lives,
    // so the later cancel has nothing to call.
    owner = {};
    EXPECT_EQ(token.use_count(), 1);
    g_cancellable_cancel(emitter.get());
    EXPECT_EQ(calls, 0);
}

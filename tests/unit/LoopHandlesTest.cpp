// The loop's owned handles and a part's own context, on private GLib contexts.
#include "loop/Handles.hpp"
#include "loop/OwnContext.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

using pluvo::helper::OwnContext;
using pluvo::helper::SourceHandle;
using pluvo::helper::UniqueFd;

namespace {

// Turns `context` until `done` or about `seconds` have passed.
void turn(GMainContext* context, const std::function<bool()>& done, double seconds = 1.0) {
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    while (!done() && g_get_monotonic_time() < end) {
        g_main_context_iteration(context, FALSE);
        g_usleep(1000);
    }
}

struct Context {
    GMainContext* context = g_main_context_new();
    ~Context() { g_main_context_unref(context); }
};

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

} // namespace

TEST(SourceHandle, TimersRunOnTheirContextAndGoWithTheirHandle) {
    Context c;
    int once = 0, every = 0, cancelled = 0;
    SourceHandle first = SourceHandle::once(c.context, 0.001, [&] { ++once; });
    SourceHandle repeat = SourceHandle::every(c.context, 0.001, [&] { return ++every < 3; });
    {
        SourceHandle gone = SourceHandle::once(c.context, 0.001, [&] { ++cancelled; });
    }
    SourceHandle reset = SourceHandle::once(c.context, 0.001, [&] { ++cancelled; });
    reset.reset();
    turn(c.context, [&] { return once == 1 && every == 3; });
    turn(
        c.context, [] { return false; }, 0.05);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(every, 3) << "a callback that returns false ends its source";
    EXPECT_EQ(cancelled, 0) << "a handle that goes takes its source with it";
    EXPECT_FALSE(first.active());
    EXPECT_FALSE(repeat.active());
}

TEST(SourceHandle, CallbacksRunUnderTheGuardAndMayEndTheirOwnSource) {
    Context c;
    int ticks = 0;
    // A throwing callback is dropped, not unwound through the loop; its source goes on.
    SourceHandle throwing = SourceHandle::every(c.context, 0.001, [&]() -> bool {
        ++ticks;
        throw std::runtime_error("dropped");
    });
    turn(c.context, [&] { return ticks >= 2; });
    EXPECT_GE(ticks, 2);
    throwing.reset();

    // A callback that destroys its own handle.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd reader(fds[0]), writer(fds[1]);
    SourceHandle watch;
    int seen = 0;
    watch = SourceHandle::watch(c.context, reader.get(), G_IO_IN, [&](GIOCondition condition) {
        seen += (condition & G_IO_IN) ? 1 : 0;
        watch.reset();
        return true;
    });
    ASSERT_EQ(write(writer.get(), "x", 1), 1);
    turn(c.context, [&] { return seen > 0; });
    turn(
        c.context, [] { return false; }, 0.02);
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(watch.active());
}

TEST(UniqueFd, ClosesWhatItHoldsOnce) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        UniqueFd a(fds[0]);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), fds[0]);
        UniqueFd c;
        c = std::move(b);
        EXPECT_TRUE(isOpen(fds[0]));
        const int released = UniqueFd(fds[1]).release();
        EXPECT_TRUE(isOpen(released)) << "a released descriptor stays open";
        close(released);
    }
    EXPECT_FALSE(isOpen(fds[0]));
}

TEST(OwnContext, RunsFromTheParentAndAloneWhileWaitedFor) {
    Context parent;
    OwnContext own(parent.context);
    int ownTicks = 0, parentTicks = 0;
    SourceHandle ownTimer = SourceHandle::once(own.context(), 0.001, [&] { ++ownTicks; });
    SourceHandle parentTimer = SourceHandle::once(parent.context, 0.001, [&] { ++parentTicks; });
    // Turning the parent runs both.
    turn(parent.context, [&] { return ownTicks == 1 && parentTicks == 1; });
    EXPECT_EQ(ownTicks, 1);
    EXPECT_EQ(parentTicks, 1);

    // A wait turns the own context alone, and only until it is done or its time is up.
    SourceHandle parentLater = SourceHandle::once(parent.context, 0.001, [&] { ++parentTicks; });
    SourceHandle ownLater = SourceHandle::once(own.context(), 0.02, [&] { ++ownTicks; });
    EXPECT_TRUE(own.waitUntil([&] { return ownTicks == 2; }, 2.0));
    EXPECT_EQ(parentTicks, 1) << "nothing of the parent ran meanwhile";
    const gint64 start = g_get_monotonic_time();
    EXPECT_FALSE(own.waitUntil([] { return false; }, 0.05));
    EXPECT_GE(g_get_monotonic_time() - start, 45000);
    turn(parent.context, [&] { return parentTicks == 2; });
    EXPECT_EQ(parentTicks, 2);
}

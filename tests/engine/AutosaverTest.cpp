#include "audio/Autosaver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 20ms;

// Changes marked in a burst are written at the next tick; nothing is written without a
// change, and nothing once the saver stopped (the owner's own last write at
// shutdown must not be followed by an older one).
TEST(Autosaver, writesOnceAfterABurstOfChangesAndNeverAfterItStopped) {
    std::atomic<int> writes{0};
    Autosaver saver([&] { writes.fetch_add(1); }, kTick);
    std::this_thread::sleep_for(5 * kTick);
    EXPECT_EQ(writes.load(), 0) << "nothing changed";

    for (int i = 0; i < 100; ++i) {
        saver.markChanged();
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (writes.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(5 * kTick);
    // A tick may fall inside the burst, once.
    const int afterBurst = writes.load();
    EXPECT_GE(afterBurst, 1);
    EXPECT_LE(afterBurst, 2) << "a burst is written once a tick, not once a change";

    saver.stop();
    saver.markChanged();
    std::this_thread::sleep_for(5 * kTick);
    EXPECT_EQ(writes.load(), afterBurst);
}

} // namespace

// The shutdown watchdog: a shutdown that hangs past the limit ends the process
// with a log line; one that finishes in time is left alone.
#include "app/ShutdownWatchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;

TEST(ShutdownWatchdog, aShutdownThatHangsEndsAtTheLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ShutdownWatchdog watchdog(200ms);
            watchdog.arm();
            std::this_thread::sleep_for(30s); // a step that never returns
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "Shutdown did not finish within 200 ms; ending now");
}

TEST(ShutdownWatchdog, aShutdownThatFinishesInTimeIsLeftAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                ShutdownWatchdog watchdog(200ms);
                watchdog.arm();
                std::this_thread::sleep_for(20ms);
            }
            std::this_thread::sleep_for(400ms); // past the limit: the watch has ended
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

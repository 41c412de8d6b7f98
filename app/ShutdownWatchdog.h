#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Bounds the shutdown: once armed, the program ends by itself if the orderly
// shutdown has not finished within the limit (a runtime call or a device that
// never returns). The routing is written early in the shutdown, so what a stuck
// step costs is its own cleanup, not the user's work. One instance, made and
// destroyed on the GUI thread.
class ShutdownWatchdog {
public:
    static constexpr std::chrono::seconds kDefaultLimit{10};

    explicit ShutdownWatchdog(std::chrono::milliseconds limit = kDefaultLimit);
    // The shutdown finished: the watch ends.
    ~ShutdownWatchdog();
    ShutdownWatchdog(const ShutdownWatchdog&) = delete;
    ShutdownWatchdog& operator=(const ShutdownWatchdog&) = delete;

    // GUI thread, when the shutdown begins. Past the limit the watch logs
    // "Shutdown did not finish within <limit> ms; ending now" and ends the
    // process with status 1, without running anything else.
    void arm();

private:
    void watch();

    const std::chrono::milliseconds _limit;
    std::mutex _mutex;
    std::condition_variable _finished;
    bool _done = false;
    std::thread _thread;
};

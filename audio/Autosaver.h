#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Keeps the default file current: after the routing changed, `save` runs on a
// thread of the autosaver's own at the next tick, at most once a tick. The
// owner writes the file itself at shutdown; the autosaver only catches up
// while the program runs.
class Autosaver {
public:
    static constexpr std::chrono::milliseconds kDefaultInterval{1000};

    // Starts the thread. `save` writes the file and logs its own failures.
    explicit Autosaver(std::function<void()> save, std::chrono::milliseconds interval = kDefaultInterval);
    // Stops the thread (see stop()).
    ~Autosaver();
    Autosaver(const Autosaver&) = delete;
    Autosaver& operator=(const Autosaver&) = delete;

    // The routing changed. Any thread, the audio thread included: one atomic store.
    void markChanged() { _changed.store(true, std::memory_order_relaxed); }
    // Ends the writes: a write under way is let finish, none follows. Changes
    // may still be marked. Owner's thread; safe to call more than once.
    void stop();

private:
    void run();

    const std::function<void()> _save;
    const std::chrono::milliseconds _interval;
    std::atomic<bool> _changed{false};
    std::mutex _mutex; // guards _stopping for the tick's wait
    std::condition_variable _wake;
    bool _stopping = false;
    std::thread _thread;
};

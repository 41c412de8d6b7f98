#pragma once

#include "NDIlib.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

// Takes the work a block must not do: the block raises a flag or posts an NDI
// output to close and wakes the worker, without a lock, an allocation or a
// wait; the worker (a thread of its own, not real-time) does the work.
//
// Jobs run in the order of `Job` each round, then the retired outputs close.
// A job asked for again while it runs runs once more.
class EngineWorker {
public:
    enum Job : std::size_t {
        ReportRouting,       // the routing to the listener
        ApplyRestoredDelays, // the delays a load restored
        MakeCaptureTasks,    // spare capture tasks for the next new sources
        FreeRetired,         // what event application and source release took out of the tables
        kJobCount,
    };
    using Jobs = std::array<std::function<void()>, kJobCount>;

    // Every job runs on the worker's thread.
    explicit EngineWorker(Jobs jobs);
    // Stops the worker (see stop()).
    ~EngineWorker();
    EngineWorker(const EngineWorker&) = delete;
    EngineWorker& operator=(const EngineWorker&) = delete;

    // Audio thread (or any other).
    void ask(Job job);
    // Audio thread: the worker destroys `output`. False when the worker has
    // too many waiting already: the caller then destroys it itself.
    bool retire(NDIlib_send_instance_t output);

    // Any thread but the audio thread: returns once every job asked for
    // before the call has run.
    void waitIdle();
    // Shutdown, after the last block: drops the asked-for jobs, closes the
    // retired outputs and ends the thread. Later asks are not run; later
    // retired outputs are closed by the caller.
    void stop();

private:
    void wake();
    void run();
    // Destroys every retired output; the worker's thread (or stop()).
    void closeRetired();

    static constexpr std::size_t kRetiredCapacity = 256;

    Jobs _jobs;
    std::array<std::atomic<bool>, kJobCount> _asked{};
    std::atomic<bool> _stopping{false};
    // Counts every ask; the worker sleeps on it (a futex, so asking takes no
    // lock) and notes in `_done` the count its last round saw.
    std::atomic<uint32_t> _asks{0};
    std::atomic<uint32_t> _done{0};
    // One producer (the audio thread), one consumer (the worker): a ring of
    // outputs, written at `_retiredTail` and read at `_retiredHead`.
    std::array<NDIlib_send_instance_t, kRetiredCapacity> _retired{};
    std::atomic<std::size_t> _retiredHead{0};
    std::atomic<std::size_t> _retiredTail{0};
    std::thread _thread;
};

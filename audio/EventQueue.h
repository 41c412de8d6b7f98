#pragma once

#include "audio/RoutingEvent.h"

#include <deque>
#include <mutex>
#include <vector>

// The routing events waiting for event application, in the order they were
// queued. Any thread queues; event application takes them.
//
// Access: every read and write of `events()` holds `mutex()`. Queuing threads
// take it for as long as they push; the audio thread only tries it.
class EventQueue {
public:
    void push(RoutingEvent event) {
        std::lock_guard lock(_mutex);
        _events.push_back(std::move(event));
    }
    // Queues `events` in order, with nothing queued between them.
    void pushAll(std::vector<RoutingEvent>& events) {
        std::lock_guard lock(_mutex);
        for (RoutingEvent& event : events) {
            _events.push_back(std::move(event));
        }
    }
    std::mutex& mutex() { return _mutex; }
    // Caller holds mutex().
    std::deque<RoutingEvent>& events() { return _events; }

private:
    std::mutex _mutex;
    std::deque<RoutingEvent> _events;
};

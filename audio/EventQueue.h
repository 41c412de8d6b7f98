#pragma once

#include "audio/RoutingEvent.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

// The routing events waiting for event application, in the order they were
// queued, followed by the events already applied. Applied events are not
// destroyed where they were applied (the audio thread): they hold what their
// application took out of the tables, and are freed by the next thread that
// queues, or by the engine's worker (dropApplied()).
//
// Access: every member function but mutex(), push() and pushAll() expects the
// caller to hold mutex(); push() and pushAll() take it themselves. Queuing threads hold it
// for as long as they push; the audio thread only tries it.
class EventQueue {
public:
    void push(RoutingEvent event) {
        std::lock_guard lock(_mutex);
        add(std::move(event));
    }
    // Queues `events` in order, with nothing queued between them.
    void pushAll(std::vector<RoutingEvent>& events) {
        std::lock_guard lock(_mutex);
        for (RoutingEvent& event : events) {
            add(std::move(event));
        }
    }
    // Queues `event` behind the waiting ones, freeing the applied ones first.
    void add(RoutingEvent event) {
        dropApplied();
        _events.push_back(std::move(event));
    }
    std::mutex& mutex() { return _mutex; }

    // The waiting events are the first `waiting()` ones; the rest were applied.
    std::deque<RoutingEvent>& events() { return _events; }
    std::size_t waiting() const { return _events.size() - _applied; }
    // Event application: the events from `index` on have been applied. Only
    // moves a boundary, so it frees nothing.
    void appliedFrom(std::size_t index) { _applied = _events.size() - index; }
    // Frees the applied events. Not on the audio thread.
    void dropApplied() {
        _events.erase(_events.end() - static_cast<std::ptrdiff_t>(_applied), _events.end());
        _applied = 0;
    }

private:
    std::mutex _mutex;
    std::deque<RoutingEvent> _events;
    std::size_t _applied = 0; // applied events at the end of `_events`
};

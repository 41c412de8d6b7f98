/*
 * Classifies an event: source events, the one sender it changes (name for adding or removing,
 * senderName for connection and video events), or every sender for clears and loads.
 */
#include "audio/RoutingEvent.h"

bool RoutingEvent::isSourceEvent() const {
    return kind == SOURCE_ADDED || kind == SOURCE_REMOVED || kind == SOURCE_CHANNELS_CHANGED;
}

const std::string* RoutingEvent::changedSender() const {
    switch (kind) {
    case SENDER_ADDED:
    case SENDER_REMOVED:
        return &name;
    case CONNECTION_SET:
    case VIDEO_SOURCE_SET:
    case VIDEO_SOURCE_CLEARED:
        return &senderName;
    default:
        return nullptr;
    }
}

bool RoutingEvent::changesEverySender() const {
    return kind == SENDERS_CLEARED || kind == MAPPINGS_APPLIED;
}

/*
 * Turns GUI and file requests into routing events on the event queue. It checks names and channel
 * counts against the engine limits, logging and dropping what is refused. It prebuilds what the
 * applying thread splices into the tables: the sender, one-entry map nodes and zero-valued
 * connection-count nodes. A document load becomes one batch: a clear, one sender addition per
 * entry, then a mappings-applied marker, with its nonzero delays handed to the restored-delay
 * store first.
 */
#include "audio/RoutingRequests.h"

#include "core/EngineLimits.h"

#include <QDebug>

#include <algorithm>
#include <deque>
#include <set>
#include <utility>
#include <vector>

RoutingRequests::RoutingRequests(EventQueue& events, RoutingTables& tables, RestoredDelays& restoredDelays,
                                 const std::atomic<int32_t>& sampleRate, const std::atomic<int32_t>& blockSize,
                                 bool videoEnabled)
    : _events(events), _tables(tables), _restoredDelays(restoredDelays), _sampleRate(sampleRate), _blockSize(blockSize),
      _videoEnabled(videoEnabled) {}

// Returns nullopt, already logged, for an empty or overlong name, too many channels, or a sender
// that `prepare` cannot set up from the current sample rate and block size.
std::optional<RoutingEvent> RoutingRequests::makeSenderAdded(const std::string& name, uint32_t numChannels) {
    if (name.empty() || name.size() > EngineLimits::kMaxNameBytes) {
        qWarning() << "Refused a sender whose name is empty or longer than" << EngineLimits::kMaxNameBytes << "bytes";
        return std::nullopt;
    }
    if (numChannels > EngineLimits::kMaxSenderChannels) {
        qWarning() << "Refused sender" << name.c_str() << "with" << numChannels << "channels: at most"
                   << EngineLimits::kMaxSenderChannels;
        return std::nullopt;
    }
    RoutingEvent event;
    event.kind = RoutingEvent::SENDER_ADDED;
    event.name = name;
    event.senderCreation = std::make_unique<SenderCreation>();
    SenderCreation& creation = *event.senderCreation;
    creation.name = name;
    // The creation keeps a pointer to this object's flag, not a copy of its value.
    creation.videoEnabled = &_videoEnabled;
    if (!creation.prepare(static_cast<int32_t>(numChannels), _sampleRate, _blockSize)) {
        qWarning() << "Cannot prepare sender" << name.c_str() << "before the audio device runs";
        return std::nullopt;
    }
    return event;
}

bool RoutingRequests::addSender(const std::string& name, uint32_t numChannels) {
    auto event = makeSenderAdded(name, numChannels);
    if (!event) {
        return false;
    }
    // The nodes are built before the events lock is taken, so their allocations never happen while
    // it is held.
    prepareSenderNodes(*event);
    std::lock_guard events(_events.mutex());
    _events.dropApplied();
    std::deque<RoutingEvent>& queue = _events.events();
    // The senders there will be once the queue is applied, this one included.
    std::set<std::string> names;
    {
        // This takes the tables lock while holding the events lock, the same order `processEvents`
        // uses.
        std::lock_guard tables(_tables.mutex);
        for (const auto& entry : _tables.senders) {
            names.insert(entry.first);
        }
    }
    // This replays the pending queue over the table names. With A and B in the tables and a queue
    // of SENDERS_CLEARED then adding C, the set becomes {C}; with the new name added, that is 2.
    for (const RoutingEvent& queued : queue) {
        if (queued.kind == RoutingEvent::SENDER_ADDED) {
            names.insert(queued.name);
        } else if (queued.kind == RoutingEvent::SENDER_REMOVED) {
            names.erase(queued.name);
        } else if (queued.kind == RoutingEvent::SENDERS_CLEARED) {
            names.clear();
        }
    }
    // A set, so re-adding an existing sender replaces it rather than counting it twice.
    names.insert(name);
    if (names.size() > EngineLimits::kMaxSenders) {
        qWarning() << "Refused sender" << name.c_str() << ": at most" << EngineLimits::kMaxSenders << "senders";
        return false;
    }
    _events.add(std::move(*event));
    return true;
}

void RoutingRequests::removeSender(const std::string& name) {
    RoutingEvent event;
    event.kind = RoutingEvent::SENDER_REMOVED;
    event.name = name;
    _events.push(std::move(event));
}

void RoutingRequests::addConnection(const std::string& sourceName, uint32_t sourceChannel,
                                    const std::string& senderName, uint32_t senderChannel) {
    if (sourceName.size() > EngineLimits::kMaxNameBytes || senderName.size() > EngineLimits::kMaxNameBytes) {
        qWarning() << "Refused a connection with a name longer than" << EngineLimits::kMaxNameBytes << "bytes";
        return;
    }
    RoutingEvent event;
    event.kind = RoutingEvent::CONNECTION_SET;
    event.sourceName = sourceName;
    event.sourceChannel = sourceChannel;
    event.senderName = senderName;
    event.senderChannel = senderChannel;
    // A disconnection feeds from no source and so needs no count node.
    if (sourceChannel != ChannelMapping::kUnconnected) {
        addCountNode(event, sourceName);
    }
    _events.push(std::move(event));
}

// An empty source name with `kUnconnected` is what `applyConnection` stores, so `countMapping`
// ignores the channel afterwards.
void RoutingRequests::removeConnection(const std::string& senderName, uint32_t senderChannel) {
    RoutingEvent event;
    event.kind = RoutingEvent::CONNECTION_SET;
    event.sourceChannel = ChannelMapping::kUnconnected;
    event.senderName = senderName;
    event.senderChannel = senderChannel;
    _events.push(std::move(event));
}

void RoutingRequests::setVideoSource(const std::string& videoSourceName, const std::string& senderName) {
    if (videoSourceName.size() > EngineLimits::kMaxNameBytes) {
        qWarning() << "Refused a video source whose name is longer than" << EngineLimits::kMaxNameBytes << "bytes";
        return;
    }
    RoutingEvent event;
    event.kind = RoutingEvent::VIDEO_SOURCE_SET;
    event.sourceName = videoSourceName;
    event.senderName = senderName;
    // A one-entry map is built and its node extracted, so the applying thread can insert it
    // without allocating. `applyVideoSource` uses the node only when the sender has no entry yet.
    SenderVideoSources entry;
    entry.emplace(senderName, videoSourceName);
    event.videoNode = entry.extract(entry.begin());
    _events.push(std::move(event));
}

void RoutingRequests::clearVideoSource(const std::string& senderName) {
    RoutingEvent event;
    event.kind = RoutingEvent::VIDEO_SOURCE_CLEARED;
    event.senderName = senderName;
    _events.push(std::move(event));
}

// All or nothing: a refused sender returns false before any event is queued or any restored delay
// changes.
bool RoutingRequests::queueDocument(const ChannelMappingDocument& document) {
    std::vector<RoutingEvent> batch;
    // Two extra slots, for the clear event and the applied marker.
    batch.reserve(document.senders.size() + 2);
    RoutingEvent clear;
    clear.kind = RoutingEvent::SENDERS_CLEARED;
    batch.push_back(std::move(clear));
    for (const ChannelMappingDocument::SenderEntry& entry : document.senders) {
        // The channel count is the number of mappings; an entry with 8 mappings makes an 8-channel
        // sender.
        std::optional<RoutingEvent> added = makeSenderAdded(entry.name, static_cast<uint32_t>(entry.mappings.size()));
        if (!added) {
            return false;
        }
        added->senderCreation->mappings = entry.mappings;
        added->senderCreation->videoSource = entry.videoSource;
        prepareSenderNodes(*added);
        batch.push_back(std::move(*added));
    }
    RoutingEvent applied;
    applied.kind = RoutingEvent::MAPPINGS_APPLIED;
    batch.push_back(std::move(applied));

    RestoredDelays::Table delays;
    for (const ChannelMappingDocument::DelayEntry& delay : document.delays) {
        // Zero delays are omitted, and a repeated name keeps its last value. The delays {A:0,
        // B:40, B:25} give {B:25}.
        if (delay.delayMs != 0) {
            delays[delay.senderName] = delay.delayMs;
        }
    }
    {
        // Stored before the batch is pushed, so the delays are in place by the time
        // MAPPINGS_APPLIED can be applied.
        std::lock_guard lock(_restoredDelays.mutex());
        _restoredDelays.loadQueued(std::move(delays));
    }
    _events.pushAll(batch);
    return true;
}

void RoutingRequests::prepareSenderNodes(RoutingEvent& event) {
    SenderCreation& creation = *event.senderCreation;
    for (const ChannelMapping& mapping : creation.mappings) {
        if (mapping.sourceChannel != ChannelMapping::kUnconnected) {
            addCountNode(event, mapping.sourceName);
        }
    }
    SenderTable sender;
    sender.emplace(creation.name, std::move(creation.sender));
    event.senderNode = sender.extract(sender.begin());
    SenderChannelMappings mappings;
    mappings.emplace(creation.name, std::move(creation.mappings));
    event.mappingsNode = mappings.extract(mappings.begin());
    // With no video source, no node is made and `applySenderAdded` leaves the sender without a
    // video entry.
    if (!creation.videoSource.empty()) {
        SenderVideoSources video;
        video.emplace(creation.name, creation.videoSource);
        event.videoNode = video.extract(video.begin());
    }
}

void RoutingRequests::addCountNode(RoutingEvent& event, const std::string& sourceName) {
    // Empty names and sources already carried by this event get no node. The count starts at 0,
    // and `insertCountNodes` inserts it only where the tables have no count yet.
    if (sourceName.empty() || std::any_of(event.countNodes.begin(), event.countNodes.end(),
                                          [&](const auto& node) { return node.key() == sourceName; })) {
        return;
    }
    SourceConnectionCounts count;
    count.emplace(sourceName, 0);
    event.countNodes.push_back(count.extract(count.begin()));
}

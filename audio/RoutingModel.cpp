#include "audio/RoutingModel.h"

#include <algorithm>
#include <array>
#include <deque>
#include <thread>
#include <utility>

namespace {

const std::string kMonitor = "Monitor";
// Sources found or lost in a burst (hundreds at once) are applied over several
// blocks: past this share of a block, at least kSourceEventsPerBlock of them
// per block, the rest wait for the next block in order.
constexpr auto kSourceEventBudget = std::chrono::milliseconds(2);
constexpr size_t kSourceEventsPerBlock = 16;
// Busy senders whose events a block steps over; one more holds every later event.
constexpr size_t kMaxWaitingSenders = 8;

bool feedsFromSource(const ChannelMapping& mapping) {
    return mapping.sourceChannel != ChannelMapping::kUnconnected && !mapping.sourceName.empty();
}

} // namespace

size_t RoutingModel::processEvents(LoadPause pause) {
    _eventsDeferred = false;
    if (pause == LoadPause::Hold && std::chrono::steady_clock::now() < _loadPauseEnd) {
        return 0;
    }
    // A block never waits for a thread that queues, looks up or saves.
    std::unique_lock events(_parts.events.mutex(), std::defer_lock);
    _eventsDeferred = !take(events, pause);
    std::deque<RoutingEvent>& queue = _parts.events.events();
    if (_eventsDeferred || !_parts.finder.running() || _parts.events.waiting() == 0) {
        return 0;
    }
    _parts.rx.waitForCaptures();
    std::unique_lock tables(_parts.tables.mutex, std::defer_lock);
    _eventsDeferred = !take(tables, pause);
    if (_eventsDeferred) {
        return 0;
    }
    const size_t count = _parts.events.waiting();
    const auto budgetEnd = std::chrono::steady_clock::now() + kSourceEventBudget;
    // Senders with an event left for the next block: their later events stay
    // behind it, in order, and every other sender's go ahead. Names point into
    // the kept events, which move once, to their final place, before being
    // noted. Events move by swapping, which frees nothing: the applied ones end
    // up behind the kept ones.
    std::array<const std::string*, kMaxWaitingSenders> waiting{};
    size_t waitingCount = 0;
    // Set once an event for every sender, or one sender too many, has to wait:
    // nothing after it may overtake it.
    bool barrier = false;
    const auto isWaiting = [&](const std::string& name) {
        return std::any_of(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(waitingCount),
                           [&](const std::string* entry) { return *entry == name; });
    };
    size_t applied = 0;
    size_t kept = 0;
    size_t sourceEvents = 0;
    size_t index = 0;
    for (; index < count; ++index) {
        RoutingEvent& event = queue[index];
        if (event.isSourceEvent() && ++sourceEvents > kSourceEventsPerBlock &&
            std::chrono::steady_clock::now() > budgetEnd) {
            break;
        }
        const std::string* sender = event.changedSender();
        const bool everySender = event.changesEverySender();
        const bool mustWait = barrier || (everySender && waitingCount > 0) || (sender != nullptr && isWaiting(*sender));
        if (!mustWait && applyEvent(event, pause)) {
            ++applied;
            continue;
        }
        if (kept != index) {
            std::swap(queue[kept], event);
        }
        const RoutingEvent& stays = queue[kept++];
        // A source event that waits holds every later one, so that a source's
        // events keep their order.
        if (everySender || sender == nullptr || waitingCount == waiting.size()) {
            barrier = true;
        } else if (sender != nullptr && !isWaiting(*sender)) {
            waiting[waitingCount++] = stays.changedSender();
        }
    }
    // What the source budget left over keeps its place behind the kept events.
    for (; index < count; ++index) {
        std::swap(queue[kept++], queue[index]);
    }
    _parts.events.appliedFrom(kept);
    if (applied > 0) {
        _parts.tx.planRouting();
        // What the events took out of the tables is freed off the audio thread.
        if (pause == LoadPause::Hold) {
            _parts.worker.ask(EngineWorker::FreeRetired);
        } else {
            _parts.events.dropApplied();
        }
    }
    return applied;
}

bool RoutingModel::applyEvent(RoutingEvent& event, LoadPause pause) {
    switch (event.kind) {
    case RoutingEvent::SOURCE_REMOVED:
        _parts.sources.applySourceRemoved(event.name);
        return true;
    case RoutingEvent::SOURCE_ADDED:
        return _parts.sources.applySourceAdded(event, pause != LoadPause::Hold);
    case RoutingEvent::SOURCE_CHANNELS_CHANGED:
        _parts.sources.applyChannelsChanged(event);
        return true;
    case RoutingEvent::SENDER_REMOVED:
        return applySenderRemoved(event, pause);
    case RoutingEvent::SENDER_ADDED:
        return applySenderAdded(event, pause);
    case RoutingEvent::CONNECTION_SET:
        return applyConnection(event);
    case RoutingEvent::VIDEO_SOURCE_SET:
        if (event.senderName == kMonitor || event.sourceName.empty()) {
            return true;
        }
        return applyVideoSource(event, true);
    case RoutingEvent::VIDEO_SOURCE_CLEARED:
        return applyVideoSource(event, false);
    case RoutingEvent::SENDERS_CLEARED:
        return applySendersCleared(event, pause);
    case RoutingEvent::MAPPINGS_APPLIED:
        return applyMappingsApplied(pause);
    default:
        return true;
    }
}

bool RoutingModel::applyConnection(RoutingEvent& event) {
    const auto mappings = _parts.tables.senderChannelMappings.find(event.senderName);
    if (mappings == _parts.tables.senderChannelMappings.end() || event.senderChannel >= mappings->second.size()) {
        return true;
    }
    ChannelMapping& mapping = mappings->second[event.senderChannel];
    if (mapping.sourceChannel == event.sourceChannel && mapping.sourceName == event.sourceName) {
        return true;
    }
    countMapping(mapping, -1);
    insertCountNodes(event);
    mapping.sourceChannel = event.sourceChannel;
    // The name the channel had leaves with the event.
    std::swap(mapping.sourceName, event.sourceName);
    countMapping(mapping, +1);
    _parts.autosaver.markChanged();
    return true;
}

bool RoutingModel::applyMappingsApplied(LoadPause pause) {
    RestoredDelays& delays = _parts.restoredDelays;
    std::unique_lock waiting(delays.mutex(), std::defer_lock);
    if (!take(waiting, pause)) {
        return false;
    }
    delays.loadApplied();
    if (pause == LoadPause::Hold) {
        // The report builds messages and a delay change starts a thread: the worker's jobs.
        waiting.unlock();
        _parts.worker.ask(EngineWorker::ReportRouting);
        _parts.worker.ask(EngineWorker::ApplyRestoredDelays);
    } else {
        const std::optional<RestoredDelays::Table> restored = delays.take(_parts.gateOpen.load());
        waiting.unlock();
        if (_parts.listener != nullptr) {
            _parts.listener->sendersChanged(_parts.tables.senderChannelMappings, _parts.tables.senderVideoSources);
        }
        if (restored) {
            _parts.delays.report(_parts.delays.startRestored(*restored));
        }
    }
    _parts.autosaver.markChanged();
    return true;
}

bool RoutingModel::applySenderAdded(RoutingEvent& event, LoadPause pause) {
    if (event.senderCreation == nullptr || event.senderNode.empty() || event.mappingsNode.empty()) {
        return true;
    }
    RoutingTables& tables = _parts.tables;
    const std::string& name = event.senderCreation->name;
    const auto existing = tables.senders.find(name);
    if (existing != tables.senders.end() && !senderIdle(name, existing->second)) {
        return false;
    }
    SenderTable::node_type sender = std::move(event.senderNode);
    SenderChannelMappings::node_type mappings = std::move(event.mappingsNode);
    SenderVideoSources::node_type video = std::move(event.videoNode);
    // What the sender replaces leaves with the event; no output outlives its record.
    const auto oldMappings = tables.senderChannelMappings.find(name);
    if (oldMappings != tables.senderChannelMappings.end()) {
        countMappings(oldMappings->second, -1);
        event.mappingsNode = tables.senderChannelMappings.extract(oldMappings);
    }
    const auto oldVideo = tables.senderVideoSources.find(name);
    if (oldVideo != tables.senderVideoSources.end()) {
        event.videoNode = tables.senderVideoSources.extract(oldVideo);
    }
    if (existing != tables.senders.end()) {
        closeOutput(existing->second, pause);
        event.senderNode = tables.senders.extract(existing);
    }
    insertCountNodes(event);
    countMappings(tables.senderChannelMappings.insert(std::move(mappings)).position->second, +1);
    if (!video.empty()) {
        tables.senderVideoSources.insert(std::move(video));
    }
    tables.senders.insert(std::move(sender));
    _parts.autosaver.markChanged();
    return true;
}

bool RoutingModel::applySenderRemoved(RoutingEvent& event, LoadPause pause) {
    RoutingTables& tables = _parts.tables;
    const auto sender = tables.senders.find(event.name);
    if (sender != tables.senders.end() && !senderIdle(event.name, sender->second)) {
        return false;
    }
    const auto mappings = tables.senderChannelMappings.find(event.name);
    if (mappings != tables.senderChannelMappings.end()) {
        countMappings(mappings->second, -1);
        event.mappingsNode = tables.senderChannelMappings.extract(mappings);
    }
    const auto video = tables.senderVideoSources.find(event.name);
    if (video != tables.senderVideoSources.end()) {
        event.videoNode = tables.senderVideoSources.extract(video);
    }
    if (sender != tables.senders.end()) {
        closeOutput(sender->second, pause);
        event.senderNode = tables.senders.extract(sender);
    }
    _parts.autosaver.markChanged();
    return true;
}

bool RoutingModel::applySendersCleared(RoutingEvent& event, LoadPause pause) {
    RoutingTables& tables = _parts.tables;
    for (const auto& [name, sender] : tables.senders) {
        if (!senderIdle(name, sender)) {
            return false;
        }
    }
    if (!_loadOutputsClosed) {
        for (auto& entry : tables.senders) {
            closeOutput(entry.second, pause);
        }
        _loadOutputsClosed = true;
        const auto end = std::chrono::steady_clock::now() + _loadPause;
        if (pause == LoadPause::Hold && _loadPause.count() > 0) {
            _loadPauseEnd = end;
            return false;
        }
        if (pause == LoadPause::Sleep) {
            std::this_thread::sleep_until(end);
        }
    }
    _loadOutputsClosed = false;
    // The emptied tables leave with the event (swapping maps frees nothing).
    std::swap(tables.senders, event.clearedSenders);
    std::swap(tables.senderChannelMappings, event.clearedMappings);
    std::swap(tables.senderVideoSources, event.clearedVideoSources);
    for (auto& entry : tables.sourceConnectionCounts) {
        entry.second = 0;
    }
    _parts.autosaver.markChanged();
    return true;
}

void RoutingModel::closeOutput(Sender& sender, LoadPause pause) {
    if (sender.sendInstance == nullptr) {
        return;
    }
    if (pause == LoadPause::Hold && _parts.worker.retire(sender.sendInstance)) {
        sender.sendInstance = nullptr;
        return;
    }
    sender.closeOutput();
}

void RoutingModel::reportRouting() {
    std::lock_guard tables(_parts.tables.mutex);
    if (_parts.listener != nullptr) {
        _parts.listener->sendersChanged(_parts.tables.senderChannelMappings, _parts.tables.senderVideoSources);
    }
}

bool RoutingModel::applyVideoSource(RoutingEvent& event, bool set) {
    RoutingTables& tables = _parts.tables;
    const auto sender = tables.senders.find(event.senderName);
    if (sender == tables.senders.end()) {
        return true;
    }
    const auto current = tables.senderVideoSources.find(event.senderName);
    const bool unchanged =
        current == tables.senderVideoSources.end() ? !set : set && current->second == event.sourceName;
    if (unchanged) {
        return true;
    }
    // Pictures of the old source go back to its frame-sync before the ring
    // takes new ones; a busy ring makes the event wait for the next block.
    if (!_parts.video.notSendingTo(event.senderName) || !VideoPassthrough::tryReleaseVideo(sender->second)) {
        return false;
    }
    if (!set) {
        event.videoNode = tables.senderVideoSources.extract(current);
    } else if (current != tables.senderVideoSources.end()) {
        std::swap(current->second, event.sourceName);
    } else if (!event.videoNode.empty()) {
        tables.senderVideoSources.insert(std::move(event.videoNode));
    }
    _parts.autosaver.markChanged();
    return true;
}

bool RoutingModel::senderIdle(const std::string& name, const Sender& sender) {
    return !sender.delayChangeRunning() && _parts.video.notSendingTo(name);
}

void RoutingModel::countMapping(const ChannelMapping& mapping, int delta) {
    if (!feedsFromSource(mapping)) {
        return;
    }
    const auto count = _parts.tables.sourceConnectionCounts.find(mapping.sourceName);
    if (count != _parts.tables.sourceConnectionCounts.end()) {
        count->second = std::max(0, count->second + delta);
    }
}

void RoutingModel::insertCountNodes(RoutingEvent& event) {
    SourceConnectionCounts& counts = _parts.tables.sourceConnectionCounts;
    for (SourceConnectionCounts::node_type& node : event.countNodes) {
        if (!node.empty() && !counts.contains(node.key())) {
            counts.insert(std::move(node));
        }
    }
}

void RoutingModel::countMappings(const std::vector<ChannelMapping>& mappings, int delta) {
    for (const ChannelMapping& mapping : mappings) {
        countMapping(mapping, delta);
    }
}

bool RoutingModel::take(std::unique_lock<std::mutex>& lock, LoadPause pause) {
    if (pause == LoadPause::Hold) {
        return lock.try_lock();
    }
    lock.lock();
    return true;
}
std::vector<RoutingModel::SenderState> RoutingModel::routingSnapshot() const {
    std::vector<SenderState> states;
    std::lock_guard tables(_parts.tables.mutex);
    RestoredDelays::Table waiting;
    {
        std::lock_guard lock(_parts.restoredDelays.mutex());
        waiting = _parts.restoredDelays.waiting();
    }
    states.reserve(_parts.tables.senderChannelMappings.size());
    for (const auto& [name, mappings] : _parts.tables.senderChannelMappings) {
        SenderState state;
        state.name = name;
        state.mappings = mappings;
        const auto video = _parts.tables.senderVideoSources.find(name);
        if (video != _parts.tables.senderVideoSources.end()) {
            state.videoSource = video->second;
        }
        const auto sender = _parts.tables.senders.find(name);
        if (sender != _parts.tables.senders.end()) {
            state.delayMs = sender->second.delayMs;
            state.hasOutput = sender->second.sendInstance != nullptr;
        }
        // A delay restored from a file and still waiting for the start gate is
        // the sender's delay as far as a saved file is concerned.
        const auto pending = waiting.find(name);
        if (pending != waiting.end()) {
            state.delayMs = pending->second;
        }
        states.push_back(std::move(state));
    }
    return states;
}

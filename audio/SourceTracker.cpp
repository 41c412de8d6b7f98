/*
 * Follows the sources that discovery lists and turns each change into routing events. The table
 * entries for a new source are prepared on the discovery thread, and event application, with the
 * tables locked, only moves them into place. Receiver slots are reused once vacant, and capture
 * tasks grow with the slot count, taken from spares where the audio thread may not start threads.
 * On the audio thread, releaseGoneSources extracts the entries of sources gone long enough into
 * _released, and the worker frees them in freeReleased. _newSourcesQueued, kept under the tables
 * lock, counts queued new sources against EngineLimits::kMaxSources until their events are
 * applied.
 */
#include "audio/SourceTracker.h"

#include "core/EngineLimits.h"
#include "ndi/AVFramesContainer.h"

#include <QDebug>

#include <algorithm>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

SourceTracker::SourceTracker(RoutingTables& tables, EventQueue& events, NDIRx& rx, NDITx& tx, NDISourceFinder& finder,
                             EngineWorker& worker, RoutingListener* listener, bool videoEnabled)
    : _tables(tables), _events(events), _rx(rx), _tx(tx), _finder(finder), _worker(worker), _listener(listener),
      _videoEnabled(videoEnabled) {
    // releaseGoneSources stops at this capacity, so pushing onto _released on the audio thread
    // never reallocates.
    _released.reserve(kReleasedCapacity);
}

void SourceTracker::sourcesChanged(const std::set<std::string>& sources) {
    // Events and reports are gathered under the tables lock, and the listener and the queue are
    // reached only after it is released.
    std::vector<RoutingEvent> events;
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, int>> added;
    size_t notOffered = 0;
    {
        std::lock_guard tables(_tables.mutex);
        events.reserve(_tables.ndiRecvDataList.size() + sources.size());
        for (auto& [name, entry] : _tables.sourceIndex) {
            // A source already gone was reported then.
            if (entry.present && !sources.contains(name)) {
                std::cerr << "SOURCE_REMOVED: " << name << std::endl;
                removed.push_back(name);
                RoutingEvent event;
                event.kind = RoutingEvent::SOURCE_REMOVED;
                event.name = name;
                events.push_back(std::move(event));
                // Cleared here rather than at application, so that the next list change neither
                // reports this removal again nor skips queuing the source if it comes back.
                entry.present = false;
            }
        }
        for (const std::string& name : sources) {
            const auto index = _tables.sourceIndex.find(name);
            if (index != _tables.sourceIndex.end() && index->second.present) {
                continue;
            }
            RoutingEvent event;
            event.kind = RoutingEvent::SOURCE_ADDED;
            event.name = name;
            // Built on this thread so that applying the event only moves nodes.
            event.recvCreation = std::make_unique<RecvCreation>();
            RecvCreation& creation = *event.recvCreation;
            creation.name = name;
            creation.videoEnabled = &_videoEnabled;
            // -1 reports the count as unknown; only a returning source whose slot holds a known
            // count reports that count instead.
            int count = -1;
            if (index != _tables.sourceIndex.end()) {
                qDebug() << "idx: " << index->second.index
                         << "_ndiRecvDataList size: " << _tables.ndiRecvDataList.size();
                // Set before application, so that channelCountChanged treats the name as listed at
                // once and a repeated list does not queue it twice.
                index->second.present = true;
                // Nothing is prepared for a reused entry, and applySourceAdded then leaves
                // _newSourcesQueued alone.
                creation.reuse = true;
                if (index->second.index >= 0 &&
                    static_cast<size_t>(index->second.index) < _tables.ndiRecvDataList.size()) {
                    count = _tables.ndiRecvDataList[static_cast<size_t>(index->second.index)].channelCount;
                }
            } else if (_tables.sourceIndex.size() + _newSourcesQueued >= EngineLimits::kMaxSources) {
                ++notOffered;
                continue;
            } else {
                // Raised under the tables lock, like the decrement in applySourceAdded.
                ++_newSourcesQueued;
                prepareNewSource(creation);
            }
            // A count of 0 keeps the name out of the report; -1 and positive counts are reported.
            if (count != 0) {
                added.emplace_back(name, count);
            }
            events.push_back(std::move(event));
        }
    }
    // Said when it starts and when it ends: a crowded network changes its list often.
    if ((notOffered > 0) != (_sourcesNotOffered > 0)) {
        if (notOffered > 0) {
            qWarning() << notOffered << "NDI sources are not offered: the engine follows at most"
                       << EngineLimits::kMaxSources << "sources, gone ones counted until they give their slot up";
        } else {
            qInfo() << "Every NDI source is offered again";
        }
    }
    _sourcesNotOffered = notOffered;
    // Removals are reported before additions, after the lock is released.
    if (_listener != nullptr) {
        for (const std::string& name : removed) {
            _listener->sourceRemoved(name);
        }
        for (const auto& [name, count] : added) {
            _listener->sourceAdded(name, count);
        }
    }
    _events.pushAll(events);
    _rx.requestWaitForCaptures();
}

void SourceTracker::channelCountChanged(const std::string& name, int32_t count) {
    bool listed = false;
    {
        // The lock is held only for the lookup; the listener is called without it.
        std::lock_guard tables(_tables.mutex);
        const auto index = _tables.sourceIndex.find(name);
        listed = index != _tables.sourceIndex.end() && index->second.present;
    }
    // A gone source was reported gone; a late probe of it reports nothing more.
    if (listed && _listener != nullptr) {
        _listener->sourceChannelsChanged(name, count);
    }
    RoutingEvent event;
    event.kind = RoutingEvent::SOURCE_CHANNELS_CHANGED;
    event.name = name;
    // A count of -1 turns into 4294967295 here, and applyChannelsChanged converts it back to -1.
    event.count = static_cast<uint32_t>(count);
    _events.push(std::move(event));
}

// A name with no valid slot (never added, or already released) changes nothing.
void SourceTracker::applyChannelsChanged(const RoutingEvent& event) {
    const auto index = _tables.sourceIndex.find(event.name);
    if (index == _tables.sourceIndex.end() || index->second.index < 0 ||
        static_cast<size_t>(index->second.index) >= _tables.ndiRecvDataList.size()) {
        return;
    }
    _tables.ndiRecvDataList[static_cast<size_t>(index->second.index)].channelCount = static_cast<int32_t>(event.count);
}

// The slot stays allocated, with an unknown count and inactive, until releaseGoneSources frees it
// after the grace time.
void SourceTracker::applySourceRemoved(const std::string& name) {
    const auto frames = _tables.sourceFrames.find(name);
    if (frames != _tables.sourceFrames.end()) {
        frames->second->active = false;
    }
    const auto index = _tables.sourceIndex.find(name);
    if (index == _tables.sourceIndex.end() || index->second.index < 0 ||
        static_cast<size_t>(index->second.index) >= _tables.ndiRecvDataList.size()) {
        return;
    }
    NDIRecvData& slot = _tables.ndiRecvDataList[static_cast<size_t>(index->second.index)];
    slot.channelCount = -1;
    slot.active = false;
}

// Each entry is made as a one-element map and its node extracted, so inserting it at application
// moves the node and allocates nothing.
void SourceTracker::prepareNewSource(RecvCreation& creation) const {
    creation.recvData = NDIRecvData(creation.name);
    std::unique_ptr<FramesContainer> container;
    if (_videoEnabled) {
        container = std::make_unique<AVFramesContainer>();
    } else {
        container = std::make_unique<FramesContainer>();
    }
    // No channels yet: the container holds no audio until a capture fills it.
    container->audioFrame.no_channels = 0;
    SourceFrames frames;
    frames.emplace(creation.name, std::move(container));
    creation.frames = frames.extract(frames.begin());
    SourceAudioReady ready;
    ready.emplace(creation.name, false);
    creation.audioReady = ready.extract(ready.begin());
    SourceIndex index;
    index.emplace(creation.name, SourceIndexEntry{});
    // Left default here; addSource fills in the slot index once the slot is known.
    creation.index = index.extract(index.begin());
    SourceConnectionCounts connections;
    connections.emplace(creation.name, 0);
    creation.connections = connections.extract(connections.begin());
}

// When the key is absent the node is inserted and left empty; otherwise only the values are
// swapped.
template <class Table> void SourceTracker::install(Table& table, typename Table::node_type& node) {
    const auto existing = table.find(node.key());
    if (existing == table.end()) {
        table.insert(std::move(node));
    } else {
        // The entry it replaces leaves with the event.
        std::swap(existing->second, node.mapped());
    }
}

bool SourceTracker::applySourceAdded(RoutingEvent& event, bool mayStartThreads) {
    if (!addSource(event, mayStartThreads)) {
        return false;
    }
    // Only an event that prepared new entries was counted; the guard keeps the unsigned count from
    // wrapping.
    if (event.recvCreation != nullptr && !event.recvCreation->reuse && _newSourcesQueued > 0) {
        --_newSourcesQueued;
    }
    return true;
}

bool SourceTracker::addSource(RoutingEvent& event, bool mayStartThreads) {
    if (event.recvCreation == nullptr) {
        return true;
    }
    RecvCreation& creation = *event.recvCreation;
    RecvDataList& list = _tables.ndiRecvDataList;
    const auto index = _tables.sourceIndex.find(creation.name);
    if (index == _tables.sourceIndex.end()) {
        // Without prepared nodes there is nothing to install, and the event counts as applied.
        if (creation.frames.empty() || creation.audioReady.empty() || creation.index.empty()) {
            return true;
        }
        // The slot of a source gone for good is taken first.
        auto slot =
            std::find_if(list.begin(), list.end(), [](const NDIRecvData& candidate) { return candidate.vacant; });
        // For example, if NDIRx::kSlotsPerTask were 8, appending a sixteenth slot to 15 needs (15
        // + 1) / 8 + 1 = 3 tasks. With only 2 tasks and no spare, the event is retried later. The
        // spare check lets growCaptureTasks cover the shortfall instead.
        if (!mayStartThreads && slot == list.end() &&
            _tables.captureTasks.size() < (list.size() + 1) / NDIRx::kSlotsPerTask + 1 &&
            _tables.spareCaptureTasks.empty()) {
            // A new slot needs a capture task that the worker has not made
            // yet: the source waits, so that no thread starts here.
            _worker.ask(EngineWorker::MakeCaptureTasks);
            return false;
        }
        if (slot != list.end()) {
            // The vacant slot's old data moves into the event and is destroyed with it.
            std::swap(*slot, creation.recvData);
        } else {
            // Inserting at end appends; the returned iterator gives the new slot's index.
            slot = list.insert(slot, std::move(creation.recvData));
        }
        // The position of the slot in the list becomes the source's index.
        creation.index.mapped() = SourceIndexEntry{true, slot - list.begin()};
        install(_tables.sourceFrames, creation.frames);
        install(_tables.sourceAudioReady, creation.audioReady);
        install(_tables.sourceIndex, creation.index);
    } else if (index->second.index >= 0 && static_cast<size_t>(index->second.index) < list.size()) {
        // A returning source gets a fresh receiver: the next capture opens it.
        NDIRecvData& slot = list[static_cast<size_t>(index->second.index)];
        if (slot.receiver != nullptr || slot.frameSync != nullptr) {
            _rx.resetSlot(slot);
        }
        slot.active = true;
        index->second.present = true;
        const auto frames = _tables.sourceFrames.find(creation.name);
        if (frames != _tables.sourceFrames.end()) {
            frames->second->active = true;
        }
    }
    // Only a new source brings a count node, and an existing count is never replaced.
    if (!creation.connections.empty() && !_tables.sourceConnectionCounts.contains(creation.name)) {
        _tables.sourceConnectionCounts.insert(std::move(creation.connections));
    }
    growCaptureTasks(mayStartThreads);
    return true;
}

void SourceTracker::growCaptureTasks(bool mayStartThreads) {
    CaptureTasks& tasks = _tables.captureTasks;
    CaptureTasks& spares = _tables.spareCaptureTasks;
    // Always one task more than whole groups of slots: if kSlotsPerTask were 8, both 8 and 15
    // slots would need 2 tasks.
    const size_t needed = _tables.ndiRecvDataList.size() / NDIRx::kSlotsPerTask + 1;
    if (tasks.size() >= needed) {
        return;
    }
    while (tasks.size() < needed && !spares.empty()) {
        tasks.push_back(std::move(spares.back()));
        spares.pop_back();
    }
    // On the audio thread only spares are moved in and no thread is started.
    while (mayStartThreads && tasks.size() < needed) {
        tasks.push_back(NDIRx::newCaptureTask());
    }
    // Asked whenever tasks were short, so the spares used up here get replaced.
    _worker.ask(EngineWorker::MakeCaptureTasks);
}

void SourceTracker::makeSpareCaptureTasks() {
    // The shortfall is read under the lock, the tasks (and their threads) are made without it, and
    // each is added only if room is left. Any surplus made meanwhile is destroyed with `made`.
    size_t missing = 0;
    {
        std::lock_guard tables(_tables.mutex);
        missing = kSpareCaptureTasks - std::min(kSpareCaptureTasks, _tables.spareCaptureTasks.size());
    }
    CaptureTasks made;
    for (size_t k = 0; k < missing; ++k) {
        made.push_back(NDIRx::newCaptureTask());
    }
    std::lock_guard tables(_tables.mutex);
    for (BlockTask& task : made) {
        if (_tables.spareCaptureTasks.size() < kSpareCaptureTasks) {
            _tables.spareCaptureTasks.push_back(std::move(task));
        }
    }
}

void SourceTracker::releaseGoneSources() {
    if (!_rx.releaseDue()) {
        return;
    }
    // Only tried, so the audio thread never waits, always taking the event lock before the tables
    // lock.
    std::unique_lock events(_events.mutex(), std::try_to_lock);
    // While discovery is not running, no source is released.
    if (!events.owns_lock() || !_finder.running()) {
        return;
    }
    std::unique_lock tables(_tables.mutex, std::try_to_lock);
    if (!tables.owns_lock()) {
        return;
    }
    bool released = false;
    for (NDIRecvData& slot : _tables.ndiRecvDataList) {
        if (_released.size() == _released.capacity()) {
            break; // the rest wait until the worker has freed these
        }
        if (!_rx.goneLongEnough(slot)) {
            continue;
        }
        // The lookups come before releaseSlot, and a refused release leaves every entry in place.
        const auto index = _tables.sourceIndex.find(slot.sourceName);
        // A source on its way back keeps its slot; one whose pictures a sender
        // shows keeps it too, as its container may hold them.
        if ((index != _tables.sourceIndex.end() && index->second.present) || isSourceUsedForVideo(slot.sourceName)) {
            continue;
        }
        const auto frames = _tables.sourceFrames.find(slot.sourceName);
        const auto ready = _tables.sourceAudioReady.find(slot.sourceName);
        const auto connections = _tables.sourceConnectionCounts.find(slot.sourceName);
        if (!_rx.releaseSlot(slot)) {
            continue;
        }
        // The entries leave the tables here and are freed by the worker.
        Released entries;
        if (frames != _tables.sourceFrames.end()) {
            entries.frames = _tables.sourceFrames.extract(frames);
        }
        if (ready != _tables.sourceAudioReady.end()) {
            entries.audioReady = _tables.sourceAudioReady.extract(ready);
        }
        if (index != _tables.sourceIndex.end()) {
            entries.index = _tables.sourceIndex.extract(index);
        }
        // A count still above zero stays in the table.
        if (connections != _tables.sourceConnectionCounts.end() && connections->second == 0) {
            entries.connections = _tables.sourceConnectionCounts.extract(connections);
        }
        _released.push_back(std::move(entries));
        released = true;
    }
    if (released) {
        _tx.planRouting();
        // The extracted entries are kept in _released for the worker to free later.
        _worker.ask(EngineWorker::FreeRetired);
    }
}

void SourceTracker::freeReleased() {
    // Reserved so that the vector swapped into _released keeps kReleasedCapacity, which the audio
    // thread's capacity check depends on. The entries are destroyed when `released` leaves scope,
    // outside the lock.
    std::vector<Released> released;
    released.reserve(kReleasedCapacity);
    {
        std::lock_guard tables(_tables.mutex);
        released.swap(_released);
    }
}

bool SourceTracker::isSourceUsedForVideo(const std::string& sourceName) const {
    // A linear scan over every sender's video source.
    return std::any_of(_tables.senderVideoSources.begin(), _tables.senderVideoSources.end(),
                       [&sourceName](const auto& entry) { return entry.second == sourceName; });
}

void SourceTracker::sampleRateSeen(const std::string& name, int32_t rate) {
    std::lock_guard tables(_tables.mutex);
    const auto index = _tables.sourceIndex.find(name);
    if (index != _tables.sourceIndex.end()) {
        // A zero or negative rate is stored as 0, meaning unknown.
        index->second.sampleRate = rate > 0 ? rate : 0;
    }
}

// Gone wins over everything. A listed source with 0 channels, or with audio at an unknown or equal
// rate, is receiving. For example, 2 channels at 44100 with an engine at 48000 is resampling, and
// a count of -1 keeps the default Waiting.
std::vector<SourceTracker::Health> SourceTracker::health(int32_t engineRate) const {
    std::vector<Health> result;
    std::lock_guard tables(_tables.mutex);
    result.reserve(_tables.sourceIndex.size());
    for (const auto& [name, entry] : _tables.sourceIndex) {
        Health source;
        source.name = name;
        source.sampleRate = entry.sampleRate;
        if (entry.index >= 0 && static_cast<size_t>(entry.index) < _tables.ndiRecvDataList.size()) {
            source.channels = _tables.ndiRecvDataList[static_cast<size_t>(entry.index)].channelCount;
        }
        if (!entry.present) {
            source.state = Health::State::Gone;
        } else if (source.channels == 0 ||
                   (source.channels > 0 && (entry.sampleRate == 0 || entry.sampleRate == engineRate))) {
            source.state = Health::State::Receiving;
        } else if (source.channels > 0) {
            source.state = Health::State::Resampling;
        }
        result.push_back(std::move(source));
    }
    // Sorted by name, so that the list's order does not depend on the table's.
    std::sort(result.begin(), result.end(), [](const Health& a, const Health& b) { return a.name < b.name; });
    return result;
}

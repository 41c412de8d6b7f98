#include "audio/SourceTracker.h"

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
      _videoEnabled(videoEnabled) {}

void SourceTracker::sourcesChanged(const std::set<std::string>& sources) {
    std::vector<RoutingEvent> events;
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, int>> added;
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
            event.recvCreation = std::make_unique<RecvCreation>();
            RecvCreation& creation = *event.recvCreation;
            creation.name = name;
            creation.videoEnabled = &_videoEnabled;
            int count = -1;
            if (index != _tables.sourceIndex.end()) {
                qDebug() << "idx: " << index->second.index
                         << "_ndiRecvDataList size: " << _tables.ndiRecvDataList.size();
                index->second.present = true;
                creation.reuse = true;
                if (index->second.index >= 0 &&
                    static_cast<size_t>(index->second.index) < _tables.ndiRecvDataList.size()) {
                    count = _tables.ndiRecvDataList[static_cast<size_t>(index->second.index)].channelCount;
                }
            } else {
                creation.recvData = NDIRecvData(name);
                if (_videoEnabled) {
                    creation.frames = std::make_unique<AVFramesContainer>();
                } else {
                    creation.frames = std::make_unique<FramesContainer>();
                }
                creation.frames->audioFrame.no_channels = 0;
            }
            if (count != 0) {
                added.emplace_back(name, count);
            }
            events.push_back(std::move(event));
        }
    }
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
    event.count = static_cast<uint32_t>(count);
    _events.push(std::move(event));
}

void SourceTracker::applyChannelsChanged(const RoutingEvent& event) {
    const auto index = _tables.sourceIndex.find(event.name);
    if (index == _tables.sourceIndex.end() || index->second.index < 0 ||
        static_cast<size_t>(index->second.index) >= _tables.ndiRecvDataList.size()) {
        return;
    }
    _tables.ndiRecvDataList[static_cast<size_t>(index->second.index)].channelCount = static_cast<int32_t>(event.count);
}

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

void SourceTracker::applySourceAdded(RoutingEvent& event) {
    if (event.recvCreation == nullptr) {
        return;
    }
    RecvCreation& creation = *event.recvCreation;
    RecvDataList& list = _tables.ndiRecvDataList;
    const auto index = _tables.sourceIndex.find(creation.name);
    if (index == _tables.sourceIndex.end()) {
        if (creation.frames == nullptr) {
            return;
        }
        // The slot of a source gone for good is taken first.
        auto slot =
            std::find_if(list.begin(), list.end(), [](const NDIRecvData& candidate) { return candidate.vacant; });
        if (slot != list.end()) {
            *slot = creation.recvData;
        } else {
            slot = list.insert(slot, creation.recvData);
        }
        _tables.sourceFrames[creation.name] = std::move(creation.frames);
        _tables.sourceAudioReady[creation.name] = creation.audioReady;
        _tables.sourceIndex[creation.name] = SourceIndexEntry{true, slot - list.begin()};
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
    _tables.sourceConnectionCounts.try_emplace(creation.name, 0);
    growCaptureTasks();
}

void SourceTracker::growCaptureTasks() {
    CaptureTasks& tasks = _tables.captureTasks;
    CaptureTasks& spares = _tables.spareCaptureTasks;
    const size_t needed = _tables.ndiRecvDataList.size() / NDIRx::kSlotsPerTask + 1;
    if (tasks.size() >= needed) {
        return;
    }
    while (tasks.size() < needed && !spares.empty()) {
        tasks.push_back(std::move(spares.back()));
        spares.pop_back();
    }
    // More sources at once than spares: the rest start their threads here.
    tasks.resize(needed);
    _worker.ask(EngineWorker::MakeCaptureTasks);
}

void SourceTracker::makeSpareCaptureTasks() {
    size_t missing = 0;
    {
        std::lock_guard tables(_tables.mutex);
        missing = kSpareCaptureTasks - std::min(kSpareCaptureTasks, _tables.spareCaptureTasks.size());
    }
    CaptureTasks made(missing);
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
    std::unique_lock events(_events.mutex(), std::try_to_lock);
    if (!events.owns_lock() || !_finder.running()) {
        return;
    }
    std::unique_lock tables(_tables.mutex, std::try_to_lock);
    if (!tables.owns_lock()) {
        return;
    }
    bool released = false;
    for (NDIRecvData& slot : _tables.ndiRecvDataList) {
        if (!_rx.goneLongEnough(slot)) {
            continue;
        }
        const auto index = _tables.sourceIndex.find(slot.sourceName);
        // A source on its way back keeps its slot; one whose pictures a sender
        // shows keeps it too, as its container may hold them.
        if ((index != _tables.sourceIndex.end() && index->second.present) || isSourceUsedForVideo(slot.sourceName)) {
            continue;
        }
        const std::string name = slot.sourceName;
        if (!_rx.releaseSlot(slot)) {
            continue;
        }
        _tables.sourceFrames.erase(name);
        _tables.sourceAudioReady.erase(name);
        if (index != _tables.sourceIndex.end()) {
            _tables.sourceIndex.erase(index);
        }
        const auto connections = _tables.sourceConnectionCounts.find(name);
        if (connections != _tables.sourceConnectionCounts.end() && connections->second == 0) {
            _tables.sourceConnectionCounts.erase(connections);
        }
        released = true;
    }
    if (released) {
        _tx.planRouting();
    }
}

bool SourceTracker::isSourceUsedForVideo(const std::string& sourceName) const {
    return std::any_of(_tables.senderVideoSources.begin(), _tables.senderVideoSources.end(),
                       [&sourceName](const auto& entry) { return entry.second == sourceName; });
}

#pragma once

#include "audio/Autosaver.h"
#include "audio/DelayChanges.h"
#include "audio/DeviceHost.h"
#include "audio/EngineWorker.h"
#include "audio/EventQueue.h"
#include "audio/LevelMeters.h"
#include "audio/RestoredDelays.h"
#include "audio/RoutingFiles.h"
#include "audio/RoutingListener.h"
#include "audio/RoutingModel.h"
#include "audio/RoutingRequests.h"
#include "audio/SourceTracker.h"
#include "audio/VirtualAudioDevice.h"
#include "ndi/NDIRx.h"
#include "ndi/NDISourceFinder.h"
#include "ndi/NDITx.h"
#include "ndi/RoutingTables.h"
#include "ndi/VideoPassthrough.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// The heart of the engine: the device that clocks the blocks, the NDI
// engines, and the parts that keep the routing (see RoutingTables for how the
// tables are accessed, RoutingModel for how routing events are applied).
//
// Per block the events are applied after the routing and before the capture
// tasks start, so no capture task ever runs while a table changes. What a
// block must not do itself (reports, starting delay changes, closing NDI
// outputs) it hands to the engine's worker without waiting.
//
// Lock order: the event queue's lock before the tables lock; the restored
// delays' lock, the path lock and the save lock are taken alone or innermost.
class AudioController : public juce::AudioIODeviceCallback, private NDIRx::Listener, private NDISourceFinder::Listener {
public:
    using Listener = RoutingListener;
    using SenderState = RoutingModel::SenderState;

    // GUI thread. Starts NDI, opens the sound device (or the software clock)
    // and returns once the initial senders exist.
    explicit AudioController(Listener* listener);
    // GUI thread. Runs on `clock` instead of opening a sound device; a test
    // may pass a clock that never ticks and drive the blocks itself.
    AudioController(Listener* listener, std::unique_ptr<VirtualAudioDevice> clock);
    // GUI thread. Writes the routing to the default file, stops the device and
    // every thread of the engine, closes NDI.
    ~AudioController() override;

    AudioController(const AudioController&) = delete;
    AudioController& operator=(const AudioController&) = delete;

    // Routing operations: GUI thread; they queue an event that the next block
    // applies, and return at once.
    // Refuses (log line, false) names longer than EngineLimits::kMaxNameBytes,
    // empty names, more than EngineLimits::kMaxSenderChannels channels and a
    // sender beyond EngineLimits::kMaxSenders, queued ones counted.
    bool addSender(const std::string& name, uint32_t numChannels);
    void removeSender(const std::string& name);
    void addConnection(const std::string& sourceName, uint32_t sourceChannel, const std::string& senderName,
                       uint32_t senderChannel);
    // The given source channel plays no part: the sender channel becomes unfed.
    void removeConnection(const std::string& sourceName, uint32_t sourceChannel, const std::string& senderName,
                          uint32_t senderChannel);
    void setVideoSource(const std::string& videoSourceName, const std::string& senderName);
    void clearVideoSource(const std::string& senderName);

    // GUI thread. Looks the sender up (never creates one; an unknown name is
    // ignored) and starts a task that sets its delay; the task replaces the
    // sender's previous one, which it first waits for. Delays beyond
    // EngineLimits::kMaxDelayMs either way are refused with a log line.
    void setAVDelay(const std::string& senderName, int delayMs);

    // Reads a channel-mapping file and queues the routing it describes (all
    // senders replaced). A file that cannot be read or parsed, or a missing
    // file, leaves the routing unchanged and returns false (logged, the reason
    // in `error`); a readable empty file clears all senders. GUI thread or the
    // device-start thread.
    bool loadChannelMappings(const std::string& path, std::string* error = nullptr);
    // Writes the current routing to `path` atomically. False, with the reason
    // in `error`, when nothing was written. Any thread but the audio thread.
    bool saveChannelMappings(const std::string& path, std::string* error = nullptr);
    // The file "Save Config" writes to. Any thread.
    std::string currentMappingsPath() const;
    void setCurrentMappingsPath(const std::string& path);
    static std::string defaultChannelMappingsPath();
    static bool channelMappingsFileExists();

    // Opens the start gate after `delay` on a thread the controller owns: sets
    // _processingStarted, then applies delays restored from a file if they are
    // still waiting. Later calls do nothing. The destructor wakes and joins the
    // thread, so the controller may go away before the gate opens.
    void openStartGateAfter(std::chrono::milliseconds delay);

    // The routing as the tables hold it, by sender name. Any thread but the
    // audio thread (takes the tables lock).
    std::vector<SenderState> routingSnapshot() const;

    // The level meters' peaks of these items since the last call (see
    // LevelMeters). Any thread but the audio thread.
    LevelMeters::Levels takeLevels(const std::vector<std::string>& sources, const std::vector<std::string>& senders) {
        return _meters.take(sources, senders);
    }

    // A sound device, not the software clock, runs the blocks: "Monitor" can
    // play. Any thread.
    bool playsOnSoundDevice() const { return _hasAudioDevice; }

    // How each source the engine follows is doing. Any thread but the audio thread.
    std::vector<SourceTracker::Health> sourceHealth() const { return _sources.health(sampleRate); }

    // What clocks the blocks, and how many were late. GUI thread.
    DeviceHost::Status clockStatus() { return _device.status(); }

    // Always true: senders pass video through. Any thread.
    bool isVideoEnabled() override;

    // One block of the engine (audio thread): receive, route, send, video,
    // "Monitor" to the outputs (silence on every output Monitor does not fill),
    // then apply the queued events and start the next capture.
    void audioDeviceIOCallbackWithContext(const float* const* inputChannelData, int numInputChannels,
                                          float* const* outputChannelData, int numOutputChannels, int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    // Runs whenever a device starts, on the thread that starts it: the
    // start-up routing is set up here.
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override {}
    void audioDeviceError(const juce::String&) override {}

    // Opened by the start gate: from then on blocks receive, route and send.
    std::atomic<bool> _processingStarted{false};

private:
    friend struct AudioControllerTestAccess;

    // NDIRx::Listener: audio thread or capture tasks (no lock needed there).
    bool isSourceUsedForVideo(const std::string& sourceName) override {
        return _sources.isSourceUsedForVideo(sourceName);
    }
    // Discovery thread.
    void channelCountChanged(const std::string& name, int32_t count) override {
        _sources.channelCountChanged(name, count);
    }
    void sampleRateSeen(const std::string& name, int32_t rate) override { _sources.sampleRateSeen(name, rate); }
    // NDISourceFinder::Listener: discovery thread.
    void sourcesChanged(const std::set<std::string>& sources) override { _sources.sourcesChanged(sources); }
    const SenderChannelMappings& channelMappings() override { return _tables.senderChannelMappings; }

    void clearReadyFlags();
    void playMonitor(float* const* outputs, int numOutputs, int numSamples);

    // First made and last gone: the device runs the blocks, and JUCE's
    // message thread lives as long as it.
    DeviceHost _device;
    Listener* _listener; // not owned: the bridge

    // Audio is 32-bit float at the running device's rate and block size;
    // written when a device starts, read by any thread that prepares senders.
    std::atomic<int32_t> sampleRate{0};
    std::atomic<int32_t> blockSize{0};
    // A sound device (not the software clock) runs the blocks; set as it starts.
    std::atomic<bool> _hasAudioDevice{false};
    const bool _videoEnabled = true;
    bool _deviceStarted = false; // audioDeviceAboutToStart ran before (a restart writes the routing first)
    bool _ndiInitialised;        // NDI is initialised before any engine is built

    RoutingTables _tables;
    EventQueue _events;
    RestoredDelays _restoredDelays;

    // The engines hold pointers to the tables and own none of them.
    NDIRx _ndiRx;
    NDITx _ndiTx;
    VideoPassthrough _videoPassthrough;
    NDISourceFinder _finder;

    // The worker and the autosaver, made last, are only used once events are applied.
    SourceTracker _sources{_tables, _events, _ndiRx, _ndiTx, _finder, _worker, _listener, _videoEnabled};
    DelayChanges _delays{_tables, _restoredDelays, _autosaver, _listener, _processingStarted};
    RoutingModel _model{RoutingModel::Parts{_tables, _events, _restoredDelays, _delays, _sources, _ndiTx, _ndiRx,
                                            _videoPassthrough, _finder, _worker, _autosaver, _listener,
                                            _processingStarted}};
    RoutingRequests _requests{_events, _tables, _restoredDelays, sampleRate, blockSize, _videoEnabled};
    RoutingFiles _files{_requests, _model};
    LevelMeters _meters{_tables};

    std::mutex _threadsMutex; // guards _closing and the start gate's wait
    std::condition_variable _threadsWake;
    bool _closing = false;
    std::thread _gateThread;
    // Does what a block hands off; made once everything its jobs read exists.
    EngineWorker _worker{EngineWorker::Jobs{[this] { _model.reportRouting(); }, [this] { _delays.applyWaiting(); },
                                            [this] { _sources.makeSpareCaptureTasks(); },
                                            [this] {
                                                {
                                                    std::lock_guard events(_events.mutex());
                                                    _events.dropApplied();
                                                }
                                                _sources.freeReleased();
                                            }}};
    // Writes the default file after changes; made once everything it reads exists.
    Autosaver _autosaver{[this] {
        _files.autosave();
    }};
};

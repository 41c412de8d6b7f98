#pragma once

#include "audio/Autosaver.h"
#include "audio/DeviceHost.h"
#include "audio/EngineWorker.h"
#include "audio/RoutingEvent.h"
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
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

class ChannelMappingDocument;

// The heart of the engine: owns the routing tables, the event queue, the NDI
// engines and the device that clocks them.
//
// Threads and tables (the one way to access them):
// - Only the audio thread changes the structure of a table, inside
//   processEvents() (and releaseGoneSources()), holding _eventMutex and then
//   _tablesMutex; per block the events are applied after the routing and
//   before the capture tasks start, so no capture task ever runs while a
//   table changes. The blocks only try those locks: while another thread
//   holds one, the events wait for the next block and the block goes on.
// - The audio thread and the capture tasks read tables without a lock.
// - Every other thread (GUI, discovery, video task, the file writer, the start
//   gate, the engine's worker) holds _tablesMutex while it looks anything up,
//   briefly, and never changes a table's structure: public operations only
//   queue events.
// - What a block must not do itself (reports, starting delay changes, closing
//   NDI outputs) it hands to the engine's worker without waiting.
// - Lock order: _eventMutex before _tablesMutex; _pendingDelayMutex,
//   _pathMutex and _saveMutex are taken alone or innermost.
class AudioController : public juce::AudioIODeviceCallback, private NDIRx::Listener, private NDISourceFinder::Listener {
public:
    // What the controller reports; implemented by the bridge. Each call says on
    // which thread it arrives.
    struct Listener {
        // The whole routing after a mapping file was applied. The engine's
        // worker thread (or the thread that starts the device, or shutdown),
        // with the tables locked: do not call back into the controller from here.
        virtual void sendersChanged(const SenderChannelMappings& senderChannelMappings,
                                    SenderVideoSources& senderVideoSources) = 0;
        // A source appeared (channelCount -1 while unknown). Discovery thread.
        virtual void sourceAdded(const std::string& name, int channelCount) = 0;
        // A source is no longer listed. Discovery thread.
        virtual void sourceRemoved(const std::string& name) = 0;
        // A source's channel count changed (-1 none, 0 video only). Discovery thread.
        virtual void sourceChannelsChanged(const std::string& name, int channelCount) = 0;
        // A delay restored from a file was applied to a sender. Start-gate
        // thread, the engine's worker thread or the device-start thread.
        virtual void senderDelayChanged(const std::string& senderName, int delayMs) = 0;

    protected:
        ~Listener() = default;
    };

    // One sender as the tables hold it, for saving and inspection.
    struct SenderState {
        std::string name;
        std::vector<ChannelMapping> mappings;
        std::string videoSource; // empty when none
        int delayMs = 0;         // a delay restored from a file and not yet applied counts
        bool hasOutput = false;  // an NDI output exists
        bool operator==(const SenderState&) const = default;
    };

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
    // audio thread (takes _tablesMutex).
    std::vector<SenderState> routingSnapshot() const;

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

    using DelayTable = std::map<std::string, int>; // sender name -> milliseconds

    // NDIRx::Listener: audio thread or capture tasks (no lock needed there).
    bool isSourceUsedForVideo(std::string sourceName) override;
    // Discovery thread: reports the count, then queues it for the tables.
    void channelCountChanged(const std::string& name, int32_t count) override;
    // NDISourceFinder::Listener: discovery thread.
    void sourcesChanged(const std::set<std::string>& sources) override;
    const SenderChannelMappings& channelMappings() override;

    void queue(RoutingEvent event);
    // Prepares a sender as addSender does; nothing when refused (logged).
    std::optional<RoutingEvent> makeSenderAdded(const std::string& name, uint32_t numChannels);
    // Queues the routing of a parsed file, replacing all senders; false (and
    // nothing queued) when a sender of it is refused.
    bool queueDocument(const ChannelMappingDocument& document);

    // How processEvents() spends the pause of a load, between the old senders
    // leaving the network and the new ones taking their place.
    enum class LoadPause {
        Hold,  // the blocks: they go on routing, "Monitor" goes on playing, and the load waits
        Sleep, // the device start: the starting thread sleeps it
        Skip,  // shutdown: nobody is left to see the senders go
    };

    // Audio thread (or the device-start thread while no block runs, or
    // shutdown). Applies the events queued before the call, in order, and
    // returns how many. An event for a sender that is still busy waits for the
    // next block, with that sender's later events behind it; other senders'
    // events and source events go on (a load's events wait behind any waiting
    // event). With LoadPause::Hold it never waits for a lock: when another
    // thread holds one, nothing is applied.
    size_t processEvents(LoadPause pause = LoadPause::Hold);
    // Applies one event; false when it must wait for the next block.
    bool applyEvent(RoutingEvent& event, LoadPause pause);
    bool applySenderAdded(RoutingEvent& event, LoadPause pause);
    bool applySenderRemoved(const std::string& name, LoadPause pause);
    // Takes the sender's NDI output off the network: the blocks hand it to the
    // worker to destroy, anyone else destroys it at once.
    void closeOutput(Sender& sender, LoadPause pause);
    // The worker's: reports the routing to the listener.
    void reportRouting();
    // Gives the capture tasks one per 8 receiver slots; taken from the spare
    // ones while there are, so that a block starts no thread. Event application.
    void growCaptureTasks();
    // The worker's: tops the spare capture tasks up (their threads start here).
    void makeSpareCaptureTasks();
    // A load replaces the senders in two steps: every NDI output closes and
    // the pause begins (the tables still hold the routing, so "Monitor" plays
    // on and a save in the pause writes the routing before the load); then
    // the tables are emptied for the load's senders. False while it waits.
    bool applySendersCleared(LoadPause pause);
    bool applyVideoSource(const std::string& senderName, const std::string& sourceName);
    void applySourceAdded(RoutingEvent& event);
    void applySourceRemoved(const std::string& name);
    // Audio thread, after processEvents() and before the captures start: the
    // slots of sources gone for NDIRx's grace time are left vacant and their
    // table entries removed; a source that comes back later starts afresh.
    // Tries _eventMutex and then _tablesMutex, like processEvents(); busy, it
    // tries again at the next block.
    void releaseGoneSources();
    // True when neither the video task nor a delay change is on the sender.
    // Never waits: a busy sender's event waits for a later block.
    bool senderIdle(const std::string& name, const Sender& sender);
    // Keeps _sourceConnectionCounts equal to the number of sender channels fed
    // from each source.
    void countMapping(const ChannelMapping& mapping, int delta);
    void countMappings(const std::vector<ChannelMapping>& mappings, int delta);
    void clearReadyFlags();
    void playMonitor(float* const* outputs, int numOutputs, int numSamples);

    // Delays restored from a file: the waiting table is taken by exactly one of
    // the start gate and MAPPINGS_APPLIED, and applied once. It belongs to the
    // last load, so it waits while a load's events are still queued: applied
    // earlier, it would set the delays of senders that the load then replaces.
    // Caller holds _pendingDelayMutex; `loadApplied`: for a MAPPINGS_APPLIED event.
    std::optional<DelayTable> takePendingDelays(bool loadApplied);
    // Starts the delay changes of the senders that exist and returns them, to
    // be reported. Caller holds _tablesMutex.
    std::vector<std::pair<std::string, int>> startRestoredDelays(const DelayTable& delays);
    void reportDelays(const std::vector<std::pair<std::string, int>>& delays);
    // Start-gate thread, or the worker after a load: applies the waiting
    // delays once the gate is open.
    void runPendingDelayTask();
    // Locks `lock`; for the blocks (LoadPause::Hold) only tries it.
    static bool take(std::unique_lock<std::mutex>& lock, LoadPause pause);
    // Starts a delay change on `sender`. Caller holds _tablesMutex (or is the
    // audio thread applying events).
    void startDelayChange(Sender& sender, int delayMs);

    // Writes the default file; the autosaver's thread.
    void autosave();
    void markRoutingChanged() { _autosaver.markChanged(); }

    // First made and last gone: the device runs the blocks, and JUCE's
    // message thread lives as long as it.
    DeviceHost _device;
    Listener* _listener; // not owned: the bridge

    // Audio is 32-bit float at the running device's rate and block size;
    // written when a device starts, read by any thread that prepares senders.
    std::atomic<int32_t> sampleRate{0};
    std::atomic<int32_t> blockSize{0};
    bool _hasAudioDevice = false; // a sound device (not the software clock) runs the blocks; set as it starts
    const bool _videoEnabled = true;
    bool _deviceStarted = false; // audioDeviceAboutToStart ran before (a restart writes the routing first)
    bool _ndiInitialised;        // NDI is initialised before any engine is built

    // Routing tables. See the class comment for how they are accessed.
    SenderTable _senders;
    SenderChannelMappings _senderChannelMappings;
    SenderVideoSources _senderVideoSources;
    SourceConnectionCounts _sourceConnectionCounts;
    SourceIndex _sourceIndex;
    RecvDataList _ndiRecvDataList;
    SourceFrames _sourceFrames;
    SourceAudioReady _sourceAudioReady;
    CaptureTasks _captureTasks;
    CaptureTasks _spareCaptureTasks; // made by the worker, taken by event application
    mutable std::mutex _tablesMutex;

    std::mutex _eventMutex;
    std::deque<RoutingEvent> _eventQueue;
    // The load being applied: its senders' outputs are closed and its pause
    // ends then. Event application's (both locks held).
    bool _loadOutputsClosed = false;
    std::chrono::steady_clock::time_point _loadPauseEnd{};
    // Long enough for receivers to see the old senders go before the new ones
    // appear; tests shorten it.
    std::chrono::milliseconds _loadPause{std::chrono::seconds(1)};
    // The last processEvents() left its events because another thread held a
    // lock (the audio thread's; tests run such a block again).
    bool _eventsDeferred = false;

    mutable std::mutex _pathMutex;
    std::string _currentMappingsPath;
    // The default path as the device start computed it; the saver thread uses
    // this copy, as computing the path sets application-wide names.
    std::string _defaultMappingsPath;

    mutable std::mutex _pendingDelayMutex;
    std::optional<DelayTable> pendingDelayTask; // delays of the last load, not yet applied
    int _loadsQueued = 0;                       // loads whose MAPPINGS_APPLIED is not applied yet

    // The engines hold pointers to the tables above and own none of them.
    NDIRx _ndiRx;
    NDITx _ndiTx;
    VideoPassthrough _videoPassthrough;
    NDISourceFinder _finder;

    std::mutex _threadsMutex; // guards _closing and the start gate's wait
    std::condition_variable _threadsWake;
    bool _closing = false;
    std::thread _gateThread;
    std::mutex _saveMutex; // one file write at a time
    // Does what a block hands off; made once everything its jobs read exists.
    EngineWorker _worker{EngineWorker::Jobs{[this] { reportRouting(); }, [this] { runPendingDelayTask(); },
                                            [this] {
                                                makeSpareCaptureTasks();
                                            }}};
    // Writes the default file after changes; made once everything it reads exists.
    Autosaver _autosaver{[this] {
        autosave();
    }};
};

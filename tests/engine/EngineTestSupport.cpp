/*
 * Supports the engine tests: wrapper functions count and order the engine's NDI calls,
 * EngineEnvironment points HOME, XDG_DATA_HOME and one process-wide NDI directory at fresh
 * temporary directories, RecordingListener turns each controller report into a string under its
 * own mutex, AudioControllerTestAccess drives and reads controller internals under the locks the
 * controller's own threads take, and ConstantSource publishes a steady test stream. ConstantSource
 * calls the __real_ functions directly, so its senders and sends never appear in the NdiCalls
 * counts that the tests check.
 */
#include "EngineTestSupport.h"

#include <gtest/gtest.h>
#include <string_view>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

extern "C" {
// The original library entry points; each __wrap_ function below forwards to its match after
// counting or recording.
NDIlib_send_instance_t __real_NDIlib_send_create_v2(const NDIlib_send_create_t* settings, const char* config);
void __real_NDIlib_send_destroy(NDIlib_send_instance_t instance);
void __real_NDIlib_send_send_audio_v2(NDIlib_send_instance_t instance, const NDIlib_audio_frame_v2_t* frame);
void __real_NDIlib_destroy(void);
void __real_NDIlib_framesync_destroy(NDIlib_framesync_instance_t instance);
}

namespace NdiCalls {
// Atomic because the engine's threads update them while test threads read them.
std::atomic<int> liveSenders{0};
std::atomic<int> audioSends{0};
std::atomic<int> runtimeEnds{0};
std::atomic<bool> refuseSenders{false};
std::atomic<int> senderCreates{0};
namespace {
// One mutex guards both lists, so order() and senderDestroyThreads() return matching snapshots and
// clearOrder() empties both together.
std::mutex orderMutex;
std::vector<std::string> calls;
std::vector<std::thread::id> destroyThreads;
// Only send_destroy also stores the calling thread, so destroyThreads holds exactly one entry per
// "send_destroy" in calls.
void record(const char* call) {
    std::lock_guard lock(orderMutex);
    calls.emplace_back(call);
    if (std::string_view(call) == "send_destroy") {
        destroyThreads.push_back(std::this_thread::get_id());
    }
}
} // namespace
// Returns a copy, so the caller can scan it while the engine keeps recording.
std::vector<std::string> order() {
    std::lock_guard lock(orderMutex);
    return calls;
}
std::vector<std::thread::id> senderDestroyThreads() {
    std::lock_guard lock(orderMutex);
    return destroyThreads;
}
// Thread-local, so a send running on one thread never marks another thread as inside it.
thread_local bool inAudioSend = false;
void clearOrder() {
    std::lock_guard lock(orderMutex);
    calls.clear();
    destroyThreads.clear();
}
} // namespace NdiCalls

extern "C" {
// The attempt is counted before the refusal check, so senderCreates includes refused calls; a
// refused call never reaches the library and leaves liveSenders unchanged.
NDIlib_send_instance_t __wrap_NDIlib_send_create_v2(const NDIlib_send_create_t* settings, const char* config) {
    ++NdiCalls::senderCreates;
    if (NdiCalls::refuseSenders) {
        return nullptr;
    }
    NDIlib_send_instance_t instance = __real_NDIlib_send_create_v2(settings, config);
    if (instance != nullptr) {
        ++NdiCalls::liveSenders;
    }
    return instance;
}
// A null instance is still forwarded but neither counted nor recorded, so liveSenders only falls
// for outputs that were really created.
void __wrap_NDIlib_send_destroy(NDIlib_send_instance_t instance) {
    if (instance != nullptr) {
        --NdiCalls::liveSenders;
        NdiCalls::record("send_destroy");
    }
    __real_NDIlib_send_destroy(instance);
}
// The flag is true only while the real send runs on this thread.
void __wrap_NDIlib_send_send_audio_v2(NDIlib_send_instance_t instance, const NDIlib_audio_frame_v2_t* frame) {
    ++NdiCalls::audioSends;
    NdiCalls::inAudioSend = true;
    __real_NDIlib_send_send_audio_v2(instance, frame);
    NdiCalls::inAudioSend = false;
}
// Counted and also recorded as "destroy", so its place after the send_destroy and
// framesync_destroy entries can be checked.
void __wrap_NDIlib_destroy(void) {
    ++NdiCalls::runtimeEnds;
    NdiCalls::record("destroy");
    __real_NDIlib_destroy();
}
// Recorded but not counted: tests count these entries in order() to see a released slot's
// frame-sync destroyed.
void __wrap_NDIlib_framesync_destroy(NDIlib_framesync_instance_t instance) {
    NdiCalls::record("framesync_destroy");
    __real_NDIlib_framesync_destroy(instance);
}
}

namespace {
// mkdtemp fills in the trailing XXXXXX inside the string's own buffer and creates the directory,
// so the returned path names the directory that now exists; a stem "s" gives something like
// <temp>/s-ab12Cd. Throws when creation fails.
std::filesystem::path makeTemporaryDirectory(const char* stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

// One NDI registry for the whole process, away from the user's; removed at exit.
struct NdiDirectory {
    // Member initialisers run before the constructor body, so setenv always receives a directory
    // that already exists.
    std::filesystem::path path = makeTemporaryDirectory("quorvane-engine-ndi");
    NdiDirectory() { setenv("QUORVANE_NDI_DIR", path.c_str(), 1); }
    // The error_code overload keeps a failed removal at process exit from throwing out of a
    // destructor.
    ~NdiDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Function-local static: built by the first EngineEnvironment, shared by every later one in the
// process, and removed at exit.
void useTestNdiDirectory() {
    static const NdiDirectory directory;
}
} // namespace

// Each instance gets a fresh root, so every test starts with empty home and data directories;
// setenv's last argument 1 overwrites the values the previous test set. JACK_NO_START_SERVER keeps
// the JACK client library from launching a server.
EngineEnvironment::EngineEnvironment() : _root(makeTemporaryDirectory("quorvane-engine-test")) {
    useTestNdiDirectory();
    std::filesystem::create_directories(_root / "home");
    std::filesystem::create_directories(_root / "data");
    setenv("HOME", (_root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (_root / "data").c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
}

EngineEnvironment::~EngineEnvironment() {
    std::error_code ignored;
    // Owner permissions are added back to the root first, so removal still works if a test took
    // them away from it.
    std::filesystem::permissions(_root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(_root, ignored);
}

std::string EngineEnvironment::defaultFile() const {
    return AudioController::defaultChannelMappingsPath();
}

// Reads the whole file in binary mode; a missing file yields an empty string rather than an error.
std::string EngineEnvironment::readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates missing parent directories, and truncates so a longer older file leaves no tail behind.
void EngineEnvironment::writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// ---- listener ----

void RecordingListener::sendersChanged(const SenderChannelMappings& mappings, SenderVideoSources& videoSources) {
    {
        // Only the bookkeeping is locked; the hook runs after the lock is released, so it can call
        // take() or read these fields without deadlocking on this mutex.
        std::lock_guard lock(mutex);
        ++sendersChangedCount;
        lastMappings = mappings;
        lastVideoSources = videoSources;
        reports.push_back("sendersChanged");
    }
    if (onSendersChanged) {
        onSendersChanged();
    }
}

// Formatted as "sourceAdded <name> <count>", e.g. "sourceAdded HOSTX (C) -1" for a source whose
// channel count is not known.
void RecordingListener::sourceAdded(const std::string& name, int channelCount) {
    std::lock_guard lock(mutex);
    reports.push_back("sourceAdded " + name + " " + std::to_string(channelCount));
}

void RecordingListener::sourceRemoved(const std::string& name) {
    std::lock_guard lock(mutex);
    reports.push_back("sourceRemoved " + name);
}

void RecordingListener::sourceChannelsChanged(const std::string& name, int channelCount) {
    std::lock_guard lock(mutex);
    reports.push_back("sourceChannelsChanged " + name + " " + std::to_string(channelCount));
}

void RecordingListener::senderDelayChanged(const std::string& senderName, int delayMs) {
    std::lock_guard lock(mutex);
    reports.push_back("senderDelayChanged " + senderName + " " + std::to_string(delayMs));
}

// Returns everything reported since the previous call and leaves the list empty, so each call sees
// only new reports.
std::vector<std::string> RecordingListener::take() {
    std::lock_guard lock(mutex);
    return std::exchange(reports, {});
}

// ---- controller access ----

void AudioControllerTestAccess::runBlock(AudioController& controller, float* const* outputs, int outputCount,
                                         int samples) {
    // Calls the device callback directly with no inputs; the default arguments also pass no
    // outputs and zero samples.
    controller.audioDeviceIOCallbackWithContext(nullptr, 0, outputs, outputCount, samples,
                                                juce::AudioIODeviceCallbackContext{});
}

void AudioControllerTestAccess::sourcesChanged(AudioController& controller, const std::set<std::string>& sources) {
    controller.sourcesChanged(sources);
}

void AudioControllerTestAccess::channelCountChanged(AudioController& controller, const std::string& name,
                                                    int32_t count) {
    controller.channelCountChanged(name, count);
}

// Read under the tables lock; -1 means the source has no entry at all, which is distinct from 0
// connections.
int32_t AudioControllerTestAccess::connectionCount(AudioController& controller, const std::string& source) {
    std::lock_guard lock(controller._tables.mutex);
    const auto count = controller._tables.sourceConnectionCounts.find(source);
    return count == controller._tables.sourceConnectionCounts.end() ? -1 : count->second;
}

void AudioControllerTestAccess::holdVideoTaskOn(AudioController& controller, const std::string& sender) {
    controller._videoPassthrough.setCurrentSender(sender);
}

// Hands out the mutex itself, so a test can hold it from another thread while blocks run.
std::mutex& AudioControllerTestAccess::lock(AudioController& controller, Lock which) {
    switch (which) {
    case Lock::Events:
        return controller._events.mutex();
    case Lock::Tables:
        return controller._tables.mutex;
    case Lock::PendingDelays:
        return controller._restoredDelays.mutex();
    case Lock::Path:
        return controller._files._pathMutex;
    case Lock::Save:
        return controller._files._saveMutex;
    }
    // Reached only for a value outside the enumerators; keeps every path returning a reference.
    return controller._events.mutex();
}

size_t AudioControllerTestAccess::queuedEvents(AudioController& controller) {
    std::lock_guard lock(controller._events.mutex());
    return controller._events.waiting();
}

// {false, -2} when the source has no slot; -2 stays apart from -1, which the tests see for a kept
// slot whose channel count is not known.
std::pair<bool, int32_t> AudioControllerTestAccess::slot(AudioController& controller, const std::string& source) {
    std::lock_guard lock(controller._tables.mutex);
    const auto index = controller._tables.sourceIndex.find(source);
    if (index == controller._tables.sourceIndex.end()) {
        return {false, -2};
    }
    // at() throws on an index outside the list instead of reading past it.
    const NDIRecvData& data = controller._tables.ndiRecvDataList.at(static_cast<size_t>(index->second.index));
    return {data.active, data.channelCount};
}

bool AudioControllerTestAccess::captureTasksRealTime(AudioController& controller) {
    std::lock_guard lock(controller._tables.mutex);
    const auto realTime = [](const BlockTask& task) {
        return task.realTime();
    };
    // Also true when there are no tasks at all, since all_of over an empty range is true.
    return std::all_of(controller._tables.captureTasks.begin(), controller._tables.captureTasks.end(), realTime) &&
           std::all_of(controller._tables.spareCaptureTasks.begin(), controller._tables.spareCaptureTasks.end(),
                       realTime);
}

size_t AudioControllerTestAccess::slotCount(AudioController& controller) {
    std::lock_guard lock(controller._tables.mutex);
    return controller._tables.ndiRecvDataList.size();
}

bool AudioControllerTestAccess::sourceActive(AudioController& controller, const std::string& source) {
    std::lock_guard lock(controller._tables.mutex);
    const auto frames = controller._tables.sourceFrames.find(source);
    // False both when the source has no frames entry and when its entry is inactive.
    return frames != controller._tables.sourceFrames.end() && frames->second->active;
}

std::vector<float> AudioControllerTestAccess::senderChannel(AudioController& controller, const std::string& sender,
                                                            int channel) {
    const auto found = controller._tables.senders.find(sender);
    if (found == controller._tables.senders.end()) {
        return {};
    }
    const NDIlib_audio_frame_v2_t& frame = found->second.audioFrame;
    // Channels lie one after another in p_data and the stride is in bytes, so dividing by
    // sizeof(float) gives floats per channel: a stride of 2048 bytes puts channel 1 at p_data +
    // 512, and no_samples values are copied from there.
    const float* start = frame.p_data + static_cast<size_t>(channel) * (frame.channel_stride_in_bytes / sizeof(float));
    return std::vector<float>(start, start + frame.no_samples);
}

int32_t AudioControllerTestAccess::pendingDelay(AudioController& controller, const std::string& sender) {
    std::lock_guard lock(controller._restoredDelays.mutex());
    // Copies the waiting table while holding its lock; a sender without an entry reads as 0.
    const RestoredDelays::Table waiting = controller._restoredDelays.waiting();
    const auto found = waiting.find(sender);
    return found == waiting.end() ? 0 : found->second;
}

// ---- test source ----

ConstantSource::ConstantSource(const std::string& stream, int channels) : _name("QTESTHOST (" + stream + ")") {
    // Audio and video clocking are off, so each send returns without pacing and the thread's own
    // sleep_until sets the rate.
    NDIlib_send_create_t settings{};
    settings.p_ndi_name = stream.c_str();
    settings.clock_audio = false;
    settings.clock_video = false;
    // Created through the __real_ function, so NdiCalls counts neither this sender nor its sends;
    // the host in the JSON config matches the "QTESTHOST (...)" form kept in _name.
    auto* sender = __real_NDIlib_send_create_v2(&settings, R"({"host": "QTESTHOST"})");
    _sender = sender;
    // sender and channels are copied into the lambda; this is captured only so the loop can read
    // _stop.
    _thread = std::thread([this, sender, channels] {
        constexpr int kSamples = 512;
        std::vector<float> block(static_cast<size_t>(channels) * kSamples);
        for (int c = 0; c < channels; ++c) {
            // Planar layout: channel c fills samples c*512 through c*512+511 with level(c), so
            // channel 1 carries 0.2.
            std::fill_n(block.begin() + c * kSamples, kSamples, level(c));
        }
        NDIlib_audio_frame_v2_t frame{};
        frame.sample_rate = 48000;
        frame.no_channels = channels;
        frame.no_samples = kSamples;
        frame.timecode = NDIlib_send_timecode_synthesize;
        frame.p_data = block.data();
        frame.channel_stride_in_bytes = kSamples * static_cast<int>(sizeof(float));
        auto next = std::chrono::steady_clock::now();
        while (!_stop) {
            __real_NDIlib_send_send_audio_v2(sender, &frame);
            // 512 samples at 48000 Hz last 512/48000 s, about 10667 µs; advancing a fixed
            // deadline, rather than sleeping a fixed time, keeps the send's own duration from
            // slowing the rate.
            next += std::chrono::microseconds(10667);
            std::this_thread::sleep_until(next);
        }
    });
}

// The thread is stopped and joined before the sender is destroyed, so no send can use a destroyed
// instance.
ConstantSource::~ConstantSource() {
    _stop = true;
    _thread.join();
    __real_NDIlib_send_destroy(static_cast<NDIlib_send_instance_t>(_sender));
}

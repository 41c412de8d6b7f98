/*
 * Tests NDIRx against sources that this process publishes through LocalSource, using routing
 * tables, a finder and a recording listener that each test owns. The ReceiverTest fixture wires
 * the finder and receiver to one tables mutex and sets 48000 Hz with 512-sample blocks. Its
 * block() helper repeats the audio thread's order: update, clear the ready flags, start the
 * capture tasks, then wait for them. The tests cover probe reports, capture groups of eight slots,
 * opening receivers only for used sources, a failed open, and update waiting for running captures
 * before it closes a receiver.
 */
#include "ndi/NDIRx.h"

#include "NdiTestSupport.h"

#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using nditest::LocalSource;
using Reports = std::vector<std::pair<std::string, int32_t>>;

// Returns an empty own-sender mapping, so the finder leaves out no source as one of this host's
// own senders.
class NoSenders : public NDISourceFinder::Listener {
public:
    void sourcesChanged(const std::set<std::string>&) override {}
    const SenderChannelMappings& channelMappings() override { return none; }
    SenderChannelMappings none;
};

// Atomic so the test thread can reset and read the count while other threads may be logging.
std::atomic<int> receiverWarnings{0};
// Counts only the warning about a receiver that could not be opened; every other message is
// dropped.
void countReceiverWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtWarningMsg && message.contains(QStringLiteral("Receiver could not be opened"))) {
        ++receiverWarnings;
    }
}

class ReceiverTest : public ::testing::Test {
protected:
    ReceiverTest() {
        finder.setRunning(true);
        finder.setListener(&finderListener, &tables.tablesMutex);
        rx.setFormat(48000, 512);
        // Paired with the destructor, which waits for any captures before it closes the slots, so
        // no task still holds a receiver while it is closed.
        rx.requestWaitForCaptures();
    }
    ~ReceiverTest() override {
        rx.waitForCaptures();
        rx.closeAllSlots();
    }

    // Waits until the fixture's finder lists `count` sources.
    bool finderLists(size_t count) {
        return nditest::eventually([&] {
            // Swallows the lines the finder writes to standard error when its set changes, keeping
            // test output quiet.
            testing::internal::CaptureStderr();
            finder.refresh();
            testing::internal::GetCapturedStderr();
            return finder.sources().size() == count;
        });
    }

    // One block as the audio thread runs it: update, clear the ready flags,
    // start the captures, let them finish.
    void block() {
        rx.update();
        // Cleared before each capture, so a flag that is true afterwards means this block captured
        // the source.
        for (auto& [name, ready] : tables.ready) {
            ready = false;
        }
        rx.startCaptureTasks();
        rx.waitForCaptures();
    }
    // Runs blocks until every named source has a captured block whose channel c
    // carries c + 1 (what LocalSource sends).
    bool blocksUntilCaptured(const std::vector<std::string>& names, int channels) {
        return nditest::eventually([&] {
            block();
            return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
                const NDIlib_audio_frame_v2_t& frame = tables.container(name).audioFrame;
                if (!tables.ready.at(name) || frame.p_data == nullptr || frame.no_channels != channels ||
                    frame.no_samples != 512) {
                    return false;
                }
                for (int c = 0; c < channels; ++c) {
                    // Samples are planar: channel c starts at c * no_samples. With 512 samples,
                    // channel 1's last sample is at index 1023 and must be 2.0.
                    if (frame.p_data[c * frame.no_samples + frame.no_samples - 1] != float(c + 1)) {
                        return false;
                    }
                }
                return true;
            });
        });
    }

    nditest::PrivateNdiDir dir;
    nditest::Tables tables;
    NoSenders finderListener;
    NDISourceFinder finder;
    nditest::RecordingListener listener;
    NDIRx rx{&tables.recvSlots,    &tables.frames, &tables.counts, &tables.ready,
             &tables.captureTasks, &finder,        &listener,      &tables.tablesMutex};
};

TEST_F(ReceiverTest, probeReportsAudioCountsVideoOnlyAndVanishedSources) {
    LocalSource eight("Eight", LocalSource::audio(8));
    LocalSource::Options videoOnly;
    videoOnly.channels = 0;
    videoOnly.video = true;
    LocalSource pictures("Pictures", videoOnly);
    const std::string gone = "ELSEWHERE (Gone)";
    // Only two sources are published; the third name is never listed, so the probe finds it gone.
    ASSERT_TRUE(finderLists(2));

    testing::internal::CaptureStderr();
    // A count of -1 marks an unknown count. The probe reports 8 for audio, 0 for the video-only
    // source and -1 for the gone one.
    rx.probeSources({{eight.name(), -1}, {pictures.name(), -1}, {gone, 4}});
    const std::string listing = testing::internal::GetCapturedStderr();
    EXPECT_NE(listing.find(eight.name() + "\n"), std::string::npos) << listing;
    EXPECT_EQ(listener.takeReports(), (Reports{{eight.name(), 8}, {pictures.name(), 0}, {gone, -1}}));
    // The rate the source sends at.
    EXPECT_EQ(listener.rates(), (std::map<std::string, int32_t>{{eight.name(), 48000}}));

    // Known counts are confirmed silently; a vanished source is reported once.
    testing::internal::CaptureStderr();
    // Each count passed in now matches what the probe finds, so nothing changes and nothing is
    // reported.
    rx.probeSources({{eight.name(), 8}, {pictures.name(), 0}, {gone, -1}});
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(listener.takeReports().empty());
}

TEST_F(ReceiverTest, stopEndsTheProbeBeforeTheNextSource) {
    LocalSource silent("Silent", LocalSource::audio(0));
    ASSERT_TRUE(finderLists(1));
    // After stop, not even the first source is probed, though its known count of 4 differs from
    // its actual 0.
    rx.stop();
    testing::internal::CaptureStderr();
    rx.probeSources({{silent.name(), 4}, {"ELSEWHERE (Gone)", -1}});
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(listener.takeReports().empty());
}

TEST_F(ReceiverTest, slotsPastEightAreCapturedByTheNextTask) {
    std::vector<std::unique_ptr<LocalSource>> sources;
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        sources.push_back(std::make_unique<LocalSource>("Source " + std::to_string(i), LocalSource::audio(2)));
        names.push_back(sources.back()->name());
        // Each source has one connection, so every slot is used and must get a receiver.
        tables.addSource(names.back(), 1);
    }
    // addSource sizes the task list to 12 / 8 + 1 = 2.
    ASSERT_EQ(tables.captureTasks.size(), 2u);

    rx.captureRange(8, 16); // the second task's range, clamped to the 12 slots
    for (size_t i = 0; i < tables.recvSlots.size(); ++i) {
        EXPECT_EQ(tables.recvSlots[i].frameSync != nullptr, i >= 8) << "slot " << i;
    }
    // Slots 0 to 7 are opened later by the blocks, so all twelve sources are eventually captured.
    EXPECT_TRUE(blocksUntilCaptured(names, 2));
}

TEST_F(ReceiverTest, onlyUsedActiveSourcesGetReceiversAndAudioComesOneBlockAfterOpening) {
    LocalSource source("Used Later", LocalSource::audio(2));
    NDIRecvData& slot = tables.addSource(source.name(), 0);
    // With a connection count of 0 and no video use, the slot gets no receiver and its container
    // stays empty.
    block();
    EXPECT_EQ(slot.receiver, nullptr);
    EXPECT_EQ(tables.container(source.name()).audioFrame.p_data, nullptr);

    // One connection makes the source used, so the next update opens a receiver.
    tables.counts[source.name()] = 1;
    block();
    EXPECT_NE(slot.frameSync, nullptr);
    EXPECT_FALSE(tables.ready.at(source.name())); // this block only opened it
    EXPECT_TRUE(blocksUntilCaptured({source.name()}, 2));

    slot.active = false; // the source vanished: still open, nothing captured
    block();
    EXPECT_NE(slot.frameSync, nullptr);
    EXPECT_FALSE(tables.ready.at(source.name()));

    tables.counts[source.name()] = 0; // nobody uses it: closed, container emptied
    slot.active = true;
    block();
    EXPECT_EQ(slot.frameSync, nullptr);
    EXPECT_EQ(slot.receiver, nullptr);
    EXPECT_EQ(tables.container(source.name()).frameSync, nullptr);
}

// The source has no audio connections; its use for video alone keeps a receiver open and audio
// captured.
TEST_F(ReceiverTest, sourceUsedOnlyForVideoKeepsItsReceiverAndAudio) {
    LocalSource source("Video Only Use", LocalSource::audio(2));
    NDIRecvData& slot = tables.addSource(source.name(), 0);
    listener.setUsedForVideo(source.name(), true);
    EXPECT_TRUE(blocksUntilCaptured({source.name()}, 2));
    listener.setUsedForVideo(source.name(), false);
    block();
    EXPECT_EQ(slot.frameSync, nullptr);
}

// The worker of a group of eight slots is woken only for a group with an
// active slot: gone (or vacant) slots, or none at all, leave it asleep.
TEST_F(ReceiverTest, captureGroupsWithoutAnActiveSlotAreNotWoken) {
    // Sixteen slots fill two groups of eight; addSource sizes the task list to 16 / 8 + 1 = 3.
    for (int i = 0; i < 16; ++i) {
        tables.addSource("ELSEWHERE (Idle " + std::to_string(i) + ")");
    }
    ASSERT_EQ(tables.captureTasks.size(), 3u); // the third group has no slot yet
    const struct {
        const char* state;
        std::vector<size_t> active;
        size_t woken;
    } cases[] = {
        {"all active", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 2},
        {"one active in the first group", {3}, 1},
        {"one active in the second group", {15}, 1},
        {"all gone", {}, 0},
    };
    for (const auto& c : cases) {
        for (size_t i = 0; i < tables.recvSlots.size(); ++i) {
            // Only slots listed in the case are active; all the others count as gone.
            tables.recvSlots[i].active = std::count(c.active.begin(), c.active.end(), i) != 0;
        }
        // startCaptureTasks returns how many group workers it woke, one per group that holds an
        // active slot.
        EXPECT_EQ(rx.startCaptureTasks(), c.woken) << c.state;
        rx.waitForCaptures();
    }
}

TEST_F(ReceiverTest, failedCreateLeavesSlotClosedLogsOnceAndRetries) {
    receiverWarnings = 0;
    const QtMessageHandler previous = qInstallMessageHandler(countReceiverWarnings);
    // Counts as used, so every block tries to open it again.
    NDIRecvData& slot = tables.addSource("", 1); // the runtime refuses a receiver for an empty name
    for (int i = 0; i < 3; ++i) {
        block();
        EXPECT_EQ(slot.receiver, nullptr);
        EXPECT_EQ(slot.frameSync, nullptr);
        EXPECT_FALSE(tables.ready.at(""));
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(slot.openFailed);
    // Three failed attempts produce one warning, and openFailed stays set.
    EXPECT_EQ(receiverWarnings.load(), 1);
}

// A capture task that still runs must not lose its receiver: update waits for
// it before it destroys anything.
class GatedListener : public nditest::RecordingListener {
public:
    // On the first call after gateNext is set, reports that it has entered and then blocks until
    // the test sets open.
    bool isSourceUsedForVideo(const std::string& sourceName) override {
        // exchange clears the flag, so only one call is gated.
        if (gateNext.exchange(false)) {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
        }
        return RecordingListener::isSourceUsedForVideo(sourceName);
    }
    std::atomic<bool> gateNext{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};

TEST(ReceiverOrder, updateClosesReceiversOnlyAfterThePreviousCapturesFinished) {
    nditest::PrivateNdiDir dir;
    LocalSource source("Gated", LocalSource::audio(2));
    nditest::Tables tables;
    NoSenders finderListener;
    NDISourceFinder finder;
    finder.setRunning(true);
    GatedListener listener;
    NDIRx rx(&tables.recvSlots, &tables.frames, &tables.counts, &tables.ready, &tables.captureTasks, &finder, &listener,
             &tables.tablesMutex);
    rx.setFormat(48000, 512);
    NDIRecvData& slot = tables.addSource(source.name(), 0);
    listener.setUsedForVideo(source.name(), true);
    // Used for video, so capturing this range opens a receiver for the slot.
    rx.captureRange(0, 8); // opens it
    ASSERT_NE(slot.frameSync, nullptr);

    // The capture task stops inside its use check, frame-sync in hand.
    listener.gateNext = true;
    rx.startCaptureTasks();
    {
        std::unique_lock lock(listener.mutex);
        // The capture task is now held inside the use check, still holding the slot.
        listener.changed.wait(lock, [&] { return listener.entered; });
    }
    // The source is no longer used, so update would close its receiver.
    listener.setUsedForVideo(source.name(), false);
    auto update = std::async(std::launch::async, [&] { rx.update(); });
    // Still blocked after 200 ms, which shows update is waiting for the held capture task.
    EXPECT_EQ(update.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    {
        std::lock_guard lock(listener.mutex);
        // Set under the listener's mutex so the waiting task's predicate sees it when notified.
        listener.open = true;
    }
    listener.changed.notify_all();
    update.get();
    // Once the capture task finished, update went on and closed the unused receiver.
    EXPECT_EQ(slot.frameSync, nullptr);
}

} // namespace

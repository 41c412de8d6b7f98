/*
 * Drives VideoPassthrough end to end over NDI. Each fixture builds local sources, senders and
 * tables, runs the receive and video steps on a block thread, and reads the senders back through
 * Viewer receivers on the same host. Table changes are queued with post and applied by the block
 * thread under the tables mutex, between the video step and the start of the captures. After
 * stopBlocks, most streaming tests check that the PictureLedger reports no outstanding pictures.
 * One plain test checks which picture rates plausiblePictureRate accepts.
 */
#include "ndi/VideoPassthrough.h"

#include "NdiTestSupport.h"
#include "PictureLedger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using nditest::LocalSource;

// A finder listener that ignores source changes and always reports an empty mapping set. It
// returns a reference to its own member, so the reference stays valid for as long as the listener
// lives.
class NoSenders : public NDISourceFinder::Listener {
public:
    void sourcesChanged(const std::set<std::string>&) override {}
    const SenderChannelMappings& channelMappings() override { return none; }
    SenderChannelMappings none;
};

// Receives one of our senders the way a viewer on the network would.
class Viewer {
public:
    explicit Viewer(const std::string& senderName) {
        // NDI names a source on the network as the machine name followed by the sender name in
        // parentheses. For example, "Zelka Sender 1" on host "studio" becomes "STUDIO (Zelka
        // Sender 1)".
        const std::string name = nditest::upperCased(nditest::localHost()) + " (" + senderName + ")";
        NDIlib_recv_create_v3_t settings{};
        settings.source_to_connect_to.p_ndi_name = name.c_str();
        // Compressed-format receiving asks the SDK for pictures in the form they were sent rather
        // than converted, so the byte check sees the sender's own bytes.
        settings.color_format = NDIlib_recv_color_format_compressed_v5;
        settings.bandwidth = NDIlib_recv_bandwidth_highest;
        settings.allow_video_fields = true;
        _receiver = NDIlib_recv_create_v4(&settings, nullptr);
    }
    ~Viewer() { NDIlib_recv_destroy(_receiver); }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // Pictures received within `limit`, each checked byte for byte; with
    // `arrivals`, the moment each one was received.
    std::vector<TestPicture::Check> pictures(size_t wanted, std::chrono::milliseconds limit,
                                             std::vector<std::chrono::steady_clock::time_point>* arrivals = nullptr) {
        std::vector<TestPicture::Check> checks;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Each capture waits up to 100 ms, so the loop can run past the deadline by up to that
        // much.
        while (checks.size() < wanted && std::chrono::steady_clock::now() < deadline) {
            NDIlib_video_frame_v2_t picture{};
            // Only video frames count; audio and metadata are not requested, and timeouts or
            // status changes simply loop again.
            if (NDIlib_recv_capture_v2(_receiver, &picture, nullptr, nullptr, 100) == NDIlib_frame_type_video) {
                if (arrivals != nullptr) {
                    arrivals->push_back(std::chrono::steady_clock::now());
                }
                checks.push_back(
                    TestPicture::check(picture.p_data, static_cast<size_t>(picture.yres) *
                                                           static_cast<size_t>(picture.line_stride_in_bytes)));
                // Each captured picture is given back to the receiver once it has been checked.
                NDIlib_recv_free_video_v2(_receiver, &picture);
            }
        }
        return checks;
    }

private:
    NDIlib_recv_instance_t _receiver = nullptr;
};

// The engine's receive and video steps on a block thread of their own, with
// table changes applied the way the controller applies its events: on the
// block thread, under the tables mutex, before the captures start.
class PassthroughTest : public ::testing::Test {
protected:
    // Setup happens before any block runs: the finder is started and shares the tables mutex, and
    // NDIRx is given 48 kHz in blocks of 512 samples.
    PassthroughTest() {
        finder.setRunning(true);
        finder.setListener(&finderListener, &tables.tablesMutex);
        rx.setFormat(48000, 512);
        rx.requestWaitForCaptures();
    }
    ~PassthroughTest() override { stopBlocks(); }

    // One block runs the receive step, then the video step, then queued changes, then clears every
    // ready flag before starting the next captures. This mirrors the controller's per-block order.
    void startBlocks() {
        _blocks = std::thread([this] {
            while (!_stop) {
                rx.update();
                video.update();
                applyChanges();
                for (auto& [name, ready] : tables.ready) {
                    ready = false;
                }
                rx.startCaptureTasks();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    // The shutdown order the controller follows.
    void stopBlocks() {
        // The destructor calls this again after tests that already stopped; once joined, the
        // thread is no longer joinable, so the second call returns at once.
        if (!_blocks.joinable()) {
            return;
        }
        _stop = true;
        _blocks.join();
        // The block thread is joined first, so nothing else touches the tables. Tasks are stopped
        // and awaited before video is released. Senders are cleared before the receive slots are
        // closed, and frames are cleared last.
        rx.update();
        rx.stop();
        rx.waitForProbeTask();
        video.update();
        video.waitForVideoTask();
        rx.waitForCaptures();
        video.releaseAllVideo();
        tables.senders.clear();
        rx.closeAllSlots();
        tables.frames.clear();
    }
    // Queues a change; one that answers false waits for the next block, and so
    // do the changes behind it.
    void post(std::function<bool()> change) {
        std::lock_guard lock(_changesMutex);
        _changes.push_back(std::move(change));
    }
    // The changes mutex is always taken before the tables mutex. A change that returns false stays
    // at the front, and the loop stops there until the next block.
    void applyChanges() {
        std::lock_guard queueLock(_changesMutex);
        std::lock_guard tablesLock(tables.tablesMutex);
        while (!_changes.empty() && _changes.front()()) {
            _changes.pop_front();
        }
    }
    // Adds a sender (with an NDI output unless it is "Monitor") fed by `videoSource`.
    void addSender(const std::string& name, const std::string& videoSource, int32_t delayMs = 0) {
        Sender sender;
        sender.name = name;
        sender.pointSettingsAtName();
        sender.createSettings.clock_video = true;
        if (name != "Monitor") {
            sender.sendInstance = NDIlib_send_create_v2(&sender.createSettings, nullptr);
        }
        sender.delayLine.setAudioFormat(48000, 512, 2);
        if (delayMs != 0) {
            VideoPassthrough::setDelay(sender, delayMs);
        }
        tables.senders.emplace(name, std::move(sender));
        if (!videoSource.empty()) {
            tables.videoSources[name] = videoSource;
            listener.setUsedForVideo(videoSource, true);
        }
    }

    // The members are declared in dependency order: rx and video are built after the tables,
    // finder and listener they point to, and destroyed before them. The destructor body runs
    // stopBlocks before any member goes.
    nditest::PrivateNdiDir dir;
    nditest::Tables tables;
    NoSenders finderListener;
    NDISourceFinder finder;
    nditest::RecordingListener listener;
    NDIRx rx{&tables.recvSlots,    &tables.frames, &tables.counts, &tables.ready,
             &tables.captureTasks, &finder,        &listener,      &tables.tablesMutex};
    VideoPassthrough video{&tables.senders,    &tables.videoSources, &tables.frames, &tables.recvSlots, &rx,
                           &tables.tablesMutex};

private:
    std::thread _blocks;
    // Read by the block thread and set by stopBlocks on the test thread, hence atomic.
    std::atomic<bool> _stop{false};
    std::mutex _changesMutex;
    // Filled by post on the test thread and drained by applyChanges on the block thread, both
    // under _changesMutex.
    std::deque<std::function<bool()>> _changes;
};

// Returns true for an empty vector, so callers check the count separately.
bool allIntactFrom(const std::vector<TestPicture::Check>& checks, uint32_t sourceId) {
    for (const TestPicture::Check& check : checks) {
        if (check.state != TestPicture::State::Intact || check.info.sourceId != sourceId) {
            return false;
        }
    }
    return true;
}

// Sender 1 has no delay, and Sender 2 and Monitor are 100 ms early. Sender 3 has no video source,
// and Monitor has a source but no NDI output.
TEST_F(PassthroughTest, everySenderOfTheSourceCarriesItsPicturesByteForByte) {
    LocalSource::Options options = LocalSource::audioAndVideo(2);
    options.sourceId = 7;
    LocalSource camera("Camera", options);
    tables.addSource(camera.name());
    addSender("Zelka Sender 1", camera.name());
    addSender("Zelka Sender 2", camera.name(), -100);
    addSender("Zelka Sender 3", "");
    addSender("Monitor", camera.name(), -100);
    Viewer first("Zelka Sender 1"), second("Zelka Sender 2"), third("Zelka Sender 3");
    startBlocks();

    const auto firstPictures = first.pictures(10, std::chrono::seconds(10));
    const auto secondPictures = second.pictures(10, std::chrono::seconds(10));
    EXPECT_EQ(firstPictures.size(), 10u);
    EXPECT_EQ(secondPictures.size(), 10u);
    EXPECT_TRUE(allIntactFrom(firstPictures, 7));
    EXPECT_TRUE(allIntactFrom(secondPictures, 7));
    EXPECT_TRUE(third.pictures(1, std::chrono::milliseconds(500)).empty()); // no video source: audio only
    EXPECT_EQ(tables.senders.at("Monitor").delayLine.heldPictures(), 0u);   // never carries video
    // With the camera's pictures, a -100 ms delay leaves a ring of two pictures on Sender 2.
    EXPECT_EQ(tables.senders.at("Zelka Sender 2").delayLine.ringLength(), 2u);

    stopBlocks();
    // Every picture taken from the source must have been given back once shutdown is complete.
    EXPECT_EQ(ndiruntime::PictureLedger::instance().outstanding(), 0u);
}

// Senders of one source with one delay send each picture once, and the same
// picture at the same moment: a pass gives every sender the new picture before
// any of them could hold the task up.
TEST_F(PassthroughTest, sendersOfOneSourceSendEachPictureOnceAndTogether) {
    LocalSource camera("Camera", LocalSource::audioAndVideo(2));
    tables.addSource(camera.name());
    addSender("Zelka Sender 1", camera.name(), -100);
    addSender("Zelka Sender 2", camera.name(), -100);
    Viewer first("Zelka Sender 1"), second("Zelka Sender 2");
    startBlocks();

    using Arrivals = std::vector<std::chrono::steady_clock::time_point>;
    Arrivals firstArrivals, secondArrivals;
    std::vector<TestPicture::Check> secondPictures;
    // The second viewer runs on its own thread, so both senders are received at the same time and
    // their arrival times are comparable.
    std::thread secondViewer([&] { secondPictures = second.pictures(40, std::chrono::seconds(10), &secondArrivals); });
    const auto firstPictures = first.pictures(40, std::chrono::seconds(10), &firstArrivals);
    secondViewer.join();
    ASSERT_EQ(firstPictures.size(), 40u);
    ASSERT_EQ(secondPictures.size(), 40u);

    // Indices must rise strictly within each viewer; a repeat or a step back means a picture was
    // sent twice.
    std::map<int64_t, std::chrono::steady_clock::time_point> firstByIndex;
    for (size_t i = 0; i < firstPictures.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(firstPictures[i].info.index, firstPictures[i - 1].info.index) << "a picture sent twice";
        }
        firstByIndex[firstPictures[i].info.index] = firstArrivals[i];
    }
    std::vector<double> apartMs;
    for (size_t i = 0; i < secondPictures.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(secondPictures[i].info.index, secondPictures[i - 1].info.index) << "a picture sent twice";
        }
        // Only pictures that both viewers received are timed; at least half of the 40 must match.
        if (const auto found = firstByIndex.find(secondPictures[i].info.index); found != firstByIndex.end()) {
            apartMs.push_back(
                std::abs(std::chrono::duration<double, std::milli>(secondArrivals[i] - found->second).count()));
        }
    }
    ASSERT_GE(apartMs.size(), 20u);
    std::sort(apartMs.begin(), apartMs.end());
    // One picture period (33 ms) apart was the fault; half of one is a generous bound.
    EXPECT_LT(apartMs[apartMs.size() / 2], 16.0) << "median time between the two senders' copies of a picture";
}

// Rates are numerator over denominator. 30000/1001 is about 29.97 per second and 24000/100 is 240,
// so it is sent. 241/1 is refused, as are zero or negative parts and 999/1000.
TEST(PassthroughRates, onlyPlausiblePictureRatesAreSent) {
    const struct {
        int64_t rateN;
        int64_t rateD;
        bool sent;
    } cases[] = {
        {30000, 1001, true}, {1, 1, true},      {240, 1, true},  {24000, 100, true}, {1, 3600, false},   {0, 1, false},
        {1000000, 1, false}, {30000, 0, false}, {-30, 1, false}, {241, 1, false},    {999, 1000, false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(VideoPassthrough::plausiblePictureRate(row.rateN, row.rateD), row.sent)
            << row.rateN << "/" << row.rateD;
    }
}

// An audio-only source never yields a picture, so its sender must send none within a second.
TEST_F(PassthroughTest, sourceWithoutPicturesYetSendsNothing) {
    LocalSource microphone("Microphone", LocalSource::audio(2));
    tables.addSource(microphone.name());
    addSender("Zelka Sender 1", microphone.name());
    Viewer viewer("Zelka Sender 1");
    startBlocks();
    EXPECT_TRUE(viewer.pictures(1, std::chrono::seconds(1)).empty());
    stopBlocks();
    EXPECT_EQ(ndiruntime::PictureLedger::instance().outstanding(), 0u);
}

// Senders are removed, replaced and switched between two video sources while
// the video task streams with delay rings; every change is made, under the
// tables mutex, only while the task is off the sender. Run under both sanitizers.
TEST_F(PassthroughTest, senderChangesNeverRaceTheVideoTask) {
    LocalSource::Options options = LocalSource::audioAndVideo(2);
    LocalSource first("First", options);
    options.sourceId = 2;
    LocalSource second("Second", options);
    tables.addSource(first.name());
    tables.addSource(second.name());
    for (int i = 0; i < 4; ++i) {
        // Even-numbered senders take the second source and odd ones the first; the delays are 0,
        // -100, -200 and -300 ms.
        addSender("Zelka Sender " + std::to_string(i), i % 2 ? first.name() : second.name(), -100 * i);
    }
    startBlocks();

    std::atomic<int> applied{0};
    for (int round = 0; round < 40; ++round) {
        const std::string name = "Zelka Sender " + std::to_string(round % 4);
        // Round r changes sender r mod 4. Rounds divisible by 3 switch it to the second source,
        // and all others to the first.
        const std::string source = round % 3 ? first.name() : second.name();
        // The round, name and source are copied into the change, while applied and the fixture are
        // referenced. The test waits for all 40 changes before they go out of scope.
        post([&, round, name, source] {
            // While the video task is still on this sender, the change waits for a later block and
            // holds up every change behind it.
            if (!video.notSendingTo(name)) {
                return false;
            }
            if (round % 2 == 0) {
                tables.senders.erase(name); // its ring gives its pictures back
                Sender replacement;
                replacement.name = name;
                replacement.pointSettingsAtName();
                replacement.sendInstance = NDIlib_send_create_v2(&replacement.createSettings, nullptr);
                // The replacement's delay cycles through 0, -50, -100, -150 and -200 ms; for
                // example, round 8 gives -150.
                VideoPassthrough::setDelay(replacement, -50 * (round % 5));
                tables.senders.emplace(name, std::move(replacement));
            } else {
                // Odd rounds keep the sender but release its video before it is switched to the
                // new source.
                video.releaseVideo(tables.senders.at(name));
            }
            tables.videoSources[name] = source;
            ++applied;
            return true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // All 40 changes must eventually find the video task off their sender.
    EXPECT_TRUE(nditest::eventually([&] { return applied == 40; }));
    stopBlocks();
    EXPECT_EQ(ndiruntime::PictureLedger::instance().outstanding(), 0u);
}

} // namespace

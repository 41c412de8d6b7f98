/*
 * Tests how the audio controller saves and loads sender routing files and keeps its default file
 * current. The cases are save-then-load round trips, loads that fail and leave routing alone, a
 * sender named twice, delays held for the start gate, writes at shutdown, an unparsable default
 * moved aside, coalesced rewrites, the pause a load makes and a device restart. Tests run start()
 * first, call block() before reading the senders() snapshot when a change must have been applied,
 * and reset controller to shut it down, which writes the default file. FileReplacements counts
 * rewrites of the default file through inotify.
 */
#include "ControllerTestFixture.h"

#include "core/EngineLimits.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace {
using Access = AudioControllerTestAccess;
const std::string kS1 = "Zelka Sender 1";

// Two senders with delays of 40 and -20 ms; Early has no channels and Delayed one unconnected
// channel.
const char* const kTwoSendersWithDelays = R"json({
    "senderChannelMappings": [
        {"senderName": "Delayed", "senderChannelMappings": [{"sourceChannel": 0, "sourceName": ""}]},
        {"senderName": "Early", "senderChannelMappings": []}
    ],
    "senderDelayMappings": [{"senderName": "Delayed", "delay": 40}, {"senderName": "Early", "delay": -20}]
})json";

// Counts the default file's replacements (each atomic write renames a new file
// over it).
class FileReplacements {
public:
    // Watches the parent directory, since a rename over the file replaces it. Only events naming
    // the file itself are counted, so a temporary file written beside it and renamed over it adds
    // one count, through IN_MOVED_TO.
    explicit FileReplacements(const std::filesystem::path& file) : _name(file.filename().string()) {
        _fd = inotify_init1(IN_NONBLOCK);
        inotify_add_watch(_fd, file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~FileReplacements() { close(_fd); }
    int count() {
        // Aligned for inotify_event so records can be read in place; each record is the fixed
        // header followed by len bytes of name.
        alignas(inotify_event) char buffer[8192];
        // The descriptor is non-blocking, so read() returns -1 once the queue is drained and the
        // loop ends. _count keeps growing across calls.
        for (ssize_t length; (length = read(_fd, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && _name == event->name) {
                    ++_count;
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
        return _count;
    }

private:
    std::string _name;
    int _fd = -1;
    int _count = 0;
};
} // namespace

using ChannelMappingFiles = ControllerTest;

TEST_F(ChannelMappingFiles, saveThenLoadReproducesTheRouting) {
    start();
    controller->addConnection("H (A)", 2, kS1, 1);
    controller->setVideoSource("H (V)", kS1);
    block();
    controller->setAVDelay(kS1, 40);
    const auto before = senders();
    const auto file = environment.root() / "sub" / "saved.zelkac";
    ASSERT_TRUE(controller->saveChannelMappings(file.string()));

    const auto empty = environment.root() / "empty.zelkac";
    EngineEnvironment::writeFile(empty, "");
    // A readable empty file is a successful load and removes every sender, unlike the unusable
    // files of the next test.
    ASSERT_TRUE(controller->loadChannelMappings(empty.string()));
    // The clear waits for the sender's delay change to finish.
    ASSERT_TRUE(blocksUntil([&] { return senders().empty(); })) << "a readable empty file clears every sender";

    ASSERT_TRUE(controller->loadChannelMappings(file.string()));
    controller->_processingStarted = true;
    block();
    auto after = senders();
    // The reloaded routing matches the saved one, including the video source and the 40 ms delay.
    EXPECT_EQ(after, before);
    EXPECT_EQ(listener.take().back(), "senderDelayChanged " + kS1 + " 40");
}

TEST_F(ChannelMappingFiles, loadThatCannotBeUsedLeavesTheRoutingUnchanged) {
    start();
    const auto root = environment.root();
    std::filesystem::create_directories(root / "a-directory.zelkac");
    EngineEnvironment::writeFile(root / "broken.zelkac", "{\"senderChannelMappings\": [");
    // A sender with 65 channel entries, then padding spaces. The JSON is valid, yet the load must
    // refuse it for holding more channels than it accepts.
    EngineEnvironment::writeFile(
        root / "wide.zelkac", R"json([{"senderName": "W", "senderChannelMappings": [)json" +
                                  std::string(65 * 38, ' ')
                                      .replace(0, 0,
                                               [] {
                                                   std::string entries;
                                                   for (int i = 0; i < 65; ++i) {
                                                       entries += std::string(i ? "," : "") +
                                                                  R"json({"sourceChannel": 0, "sourceName": ""})json";
                                                   }
                                                   return entries;
                                               }()) +
                                  "]}]");
    const auto before = senders();
    // Four failing loads: no file, a directory, truncated JSON and a sender too wide. Each must
    // return false and leave senders() unchanged after a block.
    for (const char* name : {"missing.zelkac", "a-directory.zelkac", "broken.zelkac", "wide.zelkac"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(controller->loadChannelMappings((root / name).string()));
        block();
        EXPECT_EQ(senders(), before);
    }
}

TEST_F(ChannelMappingFiles, senderNamedTwiceInAFileKeepsTheLaterEntryAndOneOutput) {
    start();
    const auto file = environment.root() / "twice.zelkac";
    // Top-level array form. The second D wins, and its sourceChannel 2 is stored as 1, so channel
    // numbers in files count from 1.
    EngineEnvironment::writeFile(file, R"json([
        {"senderName": "D", "senderChannelMappings": [{"sourceChannel": 0, "sourceName": ""}]},
        {"senderName": "D", "senderChannelMappings": [{"sourceChannel": 2, "sourceName": "H (A)"},
                                                      {"sourceChannel": 0, "sourceName": ""}]}])json");
    ASSERT_TRUE(controller->loadChannelMappings(file.string()));
    block();
    const auto s = senders();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s.at("D").mappings, (std::vector<ChannelMapping>{{1, "H (A)"}, {}}));
    // One network output for D, not one per entry in the file.
    EXPECT_EQ(NdiCalls::liveSenders.load(), 1);
    EXPECT_EQ(count("H (A)"), 1);
}

// The start-up sequence rewrites the default file before the start gate opens;
// delays waiting for the gate are written, not lost.
TEST_F(ChannelMappingFiles, delaysWaitingForTheStartGateSurviveTheStartUpRewrite) {
    // Written before start() so the start-up sequence loads it and holds both delays until the
    // gate opens.
    EngineEnvironment::writeFile(environment.defaultFile(), kTwoSendersWithDelays);
    start();
    auto s = senders();
    EXPECT_EQ(s["Delayed"].delayMs, 40);
    EXPECT_EQ(s["Early"].delayMs, -20);
    const std::string rewritten = EngineEnvironment::readFile(environment.defaultFile());
    EXPECT_NE(rewritten.find("\"delay\": 40"), std::string::npos) << rewritten;
    EXPECT_NE(rewritten.find("\"delay\": -20"), std::string::npos) << rewritten;

    // Destroying the controller writes the default file again, and the delay must still be in it.
    controller.reset();
    const std::string atShutdown = EngineEnvironment::readFile(environment.defaultFile());
    EXPECT_NE(atShutdown.find("\"delay\": 40"), std::string::npos) << atShutdown;
}

// A link the page made after the last block (a signal right after it) is in
// the file written at shutdown.
TEST_F(ChannelMappingFiles, changesQueuedAfterTheLastBlockAreWrittenAtShutdown) {
    start();
    // No block() follows, so both changes are still queued when the controller is destroyed.
    controller->addConnection("H (Late)", 2, kS1, 1);
    controller->setVideoSource("H (Late Video)", kS1);
    controller.reset();
    const std::string atShutdown = EngineEnvironment::readFile(environment.defaultFile());
    EXPECT_NE(atShutdown.find("\"H (Late)\""), std::string::npos) << atShutdown;
    EXPECT_NE(atShutdown.find("\"H (Late Video)\""), std::string::npos) << atShutdown;
}

// The gate thread and MAPPINGS_APPLIED race for the restored delays: exactly
// one of them applies each delay, once.
TEST_F(ChannelMappingFiles, restoredDelaysAreAppliedOnceWhenTheGateOpens) {
    EngineEnvironment::writeFile(environment.defaultFile(), kTwoSendersWithDelays);
    start();
    const auto file = environment.root() / "again.zelkac";
    EngineEnvironment::writeFile(file, kTwoSendersWithDelays);
    ASSERT_TRUE(controller->loadChannelMappings(file.string()));
    std::atomic<bool> running{true};
    // Runs blocks continuously on another thread, so that the block-side apply races the gate
    // thread opened below.
    std::thread audio([&] {
        while (running) {
            block();
        }
    });
    controller->openStartGateAfter(std::chrono::milliseconds(0));
    while (!controller->_processingStarted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // 1.5 s leaves time for any second application of a delay to show up as an extra report.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    running = false;
    audio.join();
    std::vector<std::string> delays;
    for (const auto& report : listener.take()) {
        if (report.starts_with("senderDelayChanged")) {
            delays.push_back(report);
        }
    }
    // Each delay is reported exactly once, in file order, and none is left pending.
    EXPECT_EQ(delays, (std::vector<std::string>{"senderDelayChanged Delayed 40", "senderDelayChanged Early -20"}));
    EXPECT_EQ(Access::pendingDelay(*controller, "Delayed"), 0);
    EXPECT_EQ(senders()["Delayed"].delayMs, 40);
}

TEST_F(ChannelMappingFiles, closingBeforeTheGateOpensNeverOpensIt) {
    EngineEnvironment::writeFile(environment.defaultFile(), kTwoSendersWithDelays);
    start();
    // The 2 s wait outlasts the reset, so the controller goes while the gate is still closed and
    // no delay may be reported.
    controller->openStartGateAfter(std::chrono::milliseconds(2000));
    controller.reset();
    for (const auto& report : listener.take()) {
        EXPECT_FALSE(report.starts_with("senderDelayChanged")) << report;
    }
}

TEST_F(ChannelMappingFiles, unparsableDefaultFileIsMovedAsideAtStartUp) {
    EngineEnvironment::writeFile(environment.defaultFile(), "{ not json");
    start();
    const std::filesystem::path defaultFile = environment.defaultFile();
    int movedAside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(defaultFile.parent_path())) {
        // The bad file keeps the default name with ".unreadable-" and a suffix appended, and its
        // content unchanged. Exactly one such file must exist.
        if (entry.path().filename().string().starts_with(defaultFile.filename().string() + ".unreadable-")) {
            ++movedAside;
            EXPECT_EQ(EngineEnvironment::readFile(entry.path()), "{ not json");
        }
    }
    EXPECT_EQ(movedAside, 1);
    // After moving the file aside, start-up falls back to the three default senders.
    EXPECT_EQ(senders().size(), 3u) << "the default senders";
}

// Bursts of applied changes rewrite the default file about once a second, and
// it ends up holding the last routing.
TEST_F(ChannelMappingFiles, defaultFileFollowsAppliedChangesCoalesced) {
    start();
    // Created after start(), so only rewrites caused by the changes below are counted.
    FileReplacements replacements(environment.defaultFile());
    for (uint32_t channel = 0; channel < 4; ++channel) {
        for (int repeat = 0; repeat < 10; ++repeat) {
            // Forty connections to kS1 channels 0 to 3, each replacing the last one on its
            // channel. The final one on channel 3 takes source channel 3 + 9 = 12.
            controller->addConnection("H (A)", channel + static_cast<uint32_t>(repeat), kS1, channel);
            block();
        }
    }
    // 2.5 s covers the coalescing wait; the forty changes must produce between 1 and 4 rewrites,
    // not one per change.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const int writes = replacements.count();
    EXPECT_GE(writes, 1);
    EXPECT_LE(writes, 4);
    const std::string saved = EngineEnvironment::readFile(environment.defaultFile());
    EXPECT_NE(saved.find("\"sourceChannel\": 13"), std::string::npos) << saved; // channel 12, written from 1
}

// A load takes the senders off the network and waits a second before its own
// appear, so that receivers see the old ones go. The blocks go on at their
// pace meanwhile, and the routing stays as it was until the load is applied:
// "Monitor" keeps playing it, and a save in the pause writes it.
TEST_F(ChannelMappingFiles, aLoadsPauseKeepsTheBlocksAndTheRoutingBeforeTheLoadGoing) {
    using namespace std::chrono_literals;
    start();
    Access::setHasAudioDevice(*controller, true);
    ASSERT_TRUE(controller->addSender("Monitor", 2));
    controller->addConnection("H (A)", 1, "Monitor", 0);
    controller->addConnection("H (A)", 0, kS1, 2);
    block();
    const auto before = senders();
    const auto file = environment.root() / "next.zelkac";
    EngineEnvironment::writeFile(file, R"json([{"senderName": "X", "senderChannelMappings": []}])json");
    // The gap between the old senders leaving the network and the loaded ones appearing is set to
    // 1 s.
    Access::setLoadPause(*controller, 1000ms);
    ASSERT_TRUE(controller->loadChannelMappings(file.string()));

    auto longest = std::chrono::steady_clock::duration::zero();
    const auto timedBlock = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        Access::runBlock(*controller);
        longest = std::max(longest, std::chrono::steady_clock::now() - t0);
        // Waits for the controller's worker after each block, outside the timed span, so longest
        // measures only the block itself.
        Access::waitForWorker(*controller);
    };
    const auto loadStart = std::chrono::steady_clock::now();
    timedBlock();
    const auto during = senders();
    ASSERT_EQ(during.size(), before.size());
    for (const auto& [name, state] : during) {
        EXPECT_EQ(state.mappings, before.at(name).mappings) << name;
        // During the pause the old senders keep their mappings but have no network output.
        EXPECT_FALSE(state.hasOutput) << name << " is still on the network";
    }
    const auto saved = environment.root() / "during.zelkac";
    // A save in the pause writes the routing from before the load: kS1 is present and X absent.
    ASSERT_TRUE(controller->saveChannelMappings(saved.string()));
    const std::string text = EngineEnvironment::readFile(saved);
    EXPECT_NE(text.find(kS1), std::string::npos) << text;
    EXPECT_EQ(text.find("\"X\""), std::string::npos) << text;

    int blocks = 0;
    // Blocks paced about 10.7 ms apart until X appears or 4 s have passed since the load.
    while (!senders().contains("X") && std::chrono::steady_clock::now() - loadStart < 4000ms) {
        timedBlock();
        ++blocks;
        std::this_thread::sleep_for(10667us);
    }
    ASSERT_TRUE(senders().contains("X"));
    // X appears only after the 1 s pause, more than ten blocks ran meanwhile, none took 500 ms,
    // and X replaces every earlier sender.
    EXPECT_GE(std::chrono::steady_clock::now() - loadStart, 1000ms);
    EXPECT_GT(blocks, 10) << "the blocks went on in the pause";
    EXPECT_LT(longest, 500ms);
    EXPECT_EQ(senders().size(), 1u);
    EXPECT_TRUE(senders()["X"].hasOutput);
}

TEST_F(ChannelMappingFiles, deviceRestartKeepsTheLiveRouting) {
    start();
    controller->addConnection("H (A)", 1, kS1, 0);
    block();
    // Until a path is chosen, the current path is the default file.
    EXPECT_EQ(controller->currentMappingsPath(), environment.defaultFile());
    controller->setCurrentMappingsPath((environment.root() / "chosen.zelkac").string());
    // A device restart resets the chosen path to the default file but keeps the live mapping of
    // kS1 channel 0 to channel 1 of H (A).
    controller->audioDeviceAboutToStart(clockDevice);
    block();
    EXPECT_EQ(senders()[kS1].mappings[0], (ChannelMapping{1, "H (A)"}));
    EXPECT_EQ(controller->currentMappingsPath(), environment.defaultFile());
}

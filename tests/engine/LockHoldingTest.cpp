#include "ControllerTestFixture.h"

#include <algorithm>
#include <array>
#include <thread>

// Threads other than the audio thread hold the controller's locks for as long
// as they need (a save, a burst of lookups, a slow disk). A block never waits
// for them: the events it would apply wait for a later block instead.
namespace {
using Access = AudioControllerTestAccess;
using namespace std::chrono_literals;

class LockHolding : public ControllerTest, public ::testing::WithParamInterface<Access::Lock> {};

TEST_P(LockHolding, noBlockWaitsForALockHeldElsewhere) {
    start();
    const auto file = environment.root() / "next.zelkac";
    EngineEnvironment::writeFile(file, R"json({
        "senderChannelMappings": [{"senderName": "Loaded", "senderChannelMappings": [{"sourceChannel": 0, "sourceName": "H (A)"}]}],
        "senderDelayMappings": [{"senderName": "Loaded", "delay": 30}]
    })json");
    controller->openStartGateAfter(0ms);
    controller->addConnection("H (A)", 1, "Zelka Sender 1", 0);
    ASSERT_TRUE(controller->loadChannelMappings(file.string()));
    controller->addConnection("H (A)", 2, "Loaded", 0);

    std::mutex& held = Access::lock(*controller, GetParam());
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        std::lock_guard lock(held);
        holding = true;
        std::this_thread::sleep_for(100ms);
    });
    while (!holding) {
        std::this_thread::yield();
    }
    auto longest = std::chrono::steady_clock::duration::zero();
    const auto end = std::chrono::steady_clock::now() + 150ms;
    while (std::chrono::steady_clock::now() < end) {
        const auto t0 = std::chrono::steady_clock::now();
        Access::runBlock(*controller);
        longest = std::max(longest, std::chrono::steady_clock::now() - t0);
        std::this_thread::sleep_for(5ms);
    }
    holder.join();
    // Well under the hold: a block that waited would take most of it.
    EXPECT_LT(longest, 50ms);

    ASSERT_TRUE(blocksUntil([&] { return Access::queuedEvents(*controller) == 0; }));
    const auto routing = senders();
    ASSERT_EQ(routing.size(), 1u);
    EXPECT_EQ(routing.at("Loaded").mappings, (std::vector<ChannelMapping>{{2, "H (A)"}}));
    EXPECT_EQ(routing.at("Loaded").delayMs, 30);
}

std::string lockName(const ::testing::TestParamInfo<Access::Lock>& info) {
    constexpr std::array kNames{"Events", "Tables", "PendingDelays", "Path", "Save"};
    return kNames.at(static_cast<size_t>(info.param));
}

INSTANTIATE_TEST_SUITE_P(EachLock, LockHolding,
                         ::testing::Values(Access::Lock::Events, Access::Lock::Tables, Access::Lock::PendingDelays,
                                           Access::Lock::Path, Access::Lock::Save),
                         lockName);
} // namespace

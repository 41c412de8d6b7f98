#include "ControllerTestFixture.h"

#include <cstdlib>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

// Counts every operator new and delete made on a thread that asked to be counted.
namespace {
thread_local bool countAllocations = false;
// False: what the NDI runtime does inside a send is not counted.
bool countRuntimeSends = true;
std::atomic<long> allocations{0};
std::atomic<long> frees{0};

bool counting() {
    return countAllocations && (countRuntimeSends || !NdiCalls::inAudioSend);
}

void noteFree(void* memory) {
    if (counting() && memory != nullptr) {
        frees.fetch_add(1, std::memory_order_relaxed);
    }
}

void* allocate(std::size_t size) {
    if (counting()) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return std::malloc(size == 0 ? 1 : size);
}
void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    if (counting()) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    const auto align = static_cast<std::size_t>(alignment);
    return std::aligned_alloc(align, (size + align - 1) / align * align);
}
} // namespace

void* operator new(std::size_t size) {
    if (void* memory = allocate(size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* memory = allocateAligned(size, alignment)) {
        return memory;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
void operator delete(void* memory) noexcept {
    noteFree(memory);
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    noteFree(memory);
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    noteFree(memory);
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    noteFree(memory);
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    noteFree(memory);
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    noteFree(memory);
    std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    noteFree(memory);
    std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    noteFree(memory);
    std::free(memory);
}

using BlockAllocation = ControllerTest;

// With sources captured, senders routed and sent, a video source passed
// through, "Monitor" played and the discovery task started every 2 s, a block
// allocates nothing. About 6 s: blocks run at the device's pace.
TEST_F(BlockAllocation, steadyBlocksAllocateNothing) {
    start();
    ConstantSource first("First", 4);
    ConstantSource second("Second", 2);
    AudioControllerTestAccess::setHasAudioDevice(*controller, true);
    controller->addSender("Monitor", 2);
    AudioControllerTestAccess::sourcesChanged(*controller, {first.name(), second.name()});
    for (uint32_t channel = 0; channel < 4; ++channel) {
        controller->addConnection(first.name(), channel, "Zelka Sender 1", channel);
        controller->addConnection(first.name(), channel, "Zelka Sender 3", channel);
    }
    controller->addConnection(second.name(), 1, "Zelka Sender 2", 0);
    controller->addConnection(second.name(), 0, "Monitor", 0);
    controller->setVideoSource(second.name(), "Zelka Sender 3");
    controller->_processingStarted = true;

    std::vector<float> left(512), right(512);
    float* outputs[] = {left.data(), right.data()};
    const auto runPaced = [&](int blocks, std::vector<std::pair<std::chrono::steady_clock::time_point, long>>* log) {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < blocks; ++i) {
            const long before = allocations.load();
            countAllocations = log != nullptr;
            AudioControllerTestAccess::runBlock(*controller, outputs, 2, 512);
            countAllocations = false;
            if (log != nullptr && allocations.load() != before) {
                log->emplace_back(std::chrono::steady_clock::now(), allocations.load() - before);
            }
            next += std::chrono::microseconds(10667);
            std::this_thread::sleep_until(next);
        }
    };
    // Warm-up: receivers open, audio arrives, the first discovery task has run.
    runPaced(250, nullptr);
    ASSERT_NE(AudioControllerTestAccess::senderChannel(*controller, "Zelka Sender 2", 0).front(), 0.0f);
    ASSERT_NE(left.front(), 0.0f);

    std::vector<std::pair<std::chrono::steady_clock::time_point, long>> allocatingBlocks;
    runPaced(300, &allocatingBlocks);
    EXPECT_TRUE(allocatingBlocks.empty())
        << allocatingBlocks.size() << " blocks allocated, the first "
        << (allocatingBlocks.empty() ? 0 : allocatingBlocks.front().second) << " times";
}

// Routing changes from the page, from files and from discovery, applied by the
// blocks, neither allocate nor free there: what a change adds to the tables is
// made by the queuing thread, and what it takes out is freed off the audio
// thread. Ten thousand blocks, unpaced (a few seconds). The NDI runtime's first send on a
// new output sizes the runtime's own buffers; that is the runtime's, not
// counted here (steady sends are, above).
TEST_F(BlockAllocation, routingChangesAllocateAndFreeNothingOnTheAudioThread) {
    countRuntimeSends = false;
    start();
    AudioControllerTestAccess::setGoneGrace(*controller, std::chrono::milliseconds(1));
    ConstantSource first("First", 4);
    AudioControllerTestAccess::sourcesChanged(*controller, {first.name()});
    // Each burst is 200 new names: their slots only fit the tables' room if
    // those of the burst before were released.
    int bursts = 0;
    const auto burst = [&] {
        std::set<std::string> sources = {first.name()};
        for (int i = 0; i < 200; ++i) {
            sources.insert("QTESTHOST (Burst " + std::to_string(bursts) + "." + std::to_string(i) + ")");
        }
        ++bursts;
        return sources;
    };
    int loads = 0;
    controller->_processingStarted = true;
    // Warm-up: the receiver opens and every default sender has sent a block.
    for (int i = 0; i < 50; ++i) {
        block();
    }
    const std::string absent = "QTESTHOST (Not There)";
    const std::vector<std::function<void()>> changes = {
        [&] { controller->addConnection(first.name(), 1, "Zelka Sender 1", 0); },
        [&] { controller->addConnection(absent, 3, "Zelka Sender 1", 1); },
        [&] { controller->addSender("Extra", 8); },
        [&] { controller->addConnection(first.name(), 2, "Extra", 7); },
        [&] { controller->setVideoSource(first.name(), "Extra"); },
        [&] { controller->addSender("Extra", 4); },
        [&] { controller->setVideoSource(absent, "Zelka Sender 2"); },
        [&] { controller->removeConnection(first.name(), 1, "Zelka Sender 1", 0); },
        [&] { controller->clearVideoSource("Zelka Sender 2"); },
        [&] { controller->setAVDelay("Zelka Sender 3", 40); },
        [&] { controller->removeSender("Extra"); },
        [&] { AudioControllerTestAccess::sourcesChanged(*controller, burst()); },
        [&] {
            ++loads;
            controller->loadChannelMappings(environment.defaultFile());
        },
        // The burst goes, and its slots are released once gone for the grace time.
        [&] { AudioControllerTestAccess::sourcesChanged(*controller, {first.name()}); },
    };
    const int loadsBefore = [&] {
        std::lock_guard lock(listener.mutex);
        return listener.sendersChangedCount;
    }();
    long allocating = 0;
    long freeing = 0;
    std::vector<std::string> where;
    for (int i = 0; i < 10000; ++i) {
        if (i % 40 == 0) {
            changes[static_cast<size_t>(i / 40) % changes.size()]();
        }
        const long allocationsBefore = allocations.load();
        const long freesBefore = frees.load();
        countAllocations = true;
        AudioControllerTestAccess::runBlock(*controller);
        countAllocations = false;
        const bool allocated = allocations.load() != allocationsBefore;
        const bool freed = frees.load() != freesBefore;
        allocating += allocated ? 1 : 0;
        freeing += freed ? 1 : 0;
        if ((allocated || freed) && where.size() < 5) {
            where.push_back("block " + std::to_string(i) + " after change " + std::to_string(i / 40 % changes.size()));
        }
    }
    AudioControllerTestAccess::waitForWorker(*controller);
    EXPECT_EQ(allocating, 0) << ::testing::PrintToString(where);
    EXPECT_EQ(freeing, 0) << ::testing::PrintToString(where);
    // The changes were applied: the bursts' slots were released for the next
    // ones, and every load reported its routing.
    EXPECT_GT(bursts, 10);
    EXPECT_LE(AudioControllerTestAccess::slotCount(*controller), 1u + 2 * 200);
    std::lock_guard lock(listener.mutex);
    EXPECT_EQ(listener.sendersChangedCount - loadsBefore, loads);
    countRuntimeSends = true;
}

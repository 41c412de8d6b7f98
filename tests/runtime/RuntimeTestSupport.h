// Helpers for the runtime's tests: an isolated sender directory per test,
// peer processes, and waiting for a condition with a generous limit.
#pragma once

#include "NDIlib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace RuntimeTestSupport {

// Polls `condition` every 20 ms until it holds or `limit` has passed.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::vector<std::string> sourceNames(NDIlib_find_instance_t finder) {
    uint32_t count = 0;
    const NDIlib_source_v2_t* sources = NDIlib_find_get_current_sources_v2(finder, &count);
    std::vector<std::string> names;
    for (uint32_t index = 0; index < count; ++index)
        names.emplace_back(sources[index].p_ndi_name);
    return names;
}

inline bool lists(NDIlib_find_instance_t finder, const std::string& name) {
    for (const auto& listed : sourceNames(finder))
        if (listed == name)
            return true;
    return false;
}

inline std::string hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    std::string host = name;
    for (char& c : host)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return host;
}

// Gives each test a sender directory of its own, so that tests running side
// by side never see each other's senders.
class IsolatedRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorvane-ndi-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _directory = pattern;
        setenv("QUORVANE_NDI_DIR", _directory.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QUORVANE_NDI_DIR");
        std::filesystem::remove_all(_directory);
    }
    const std::string& directory() const { return _directory; }

private:
    std::string _directory;
};

// A process of its own: by default a sender (the peer executable).
class Peer {
public:
    explicit Peer(const std::vector<std::string>& arguments) : Peer(QUORVANE_RUNTIME_PEER, arguments) {}
    // `program` is looked up on PATH when it holds no slash.
    Peer(const std::string& program, const std::vector<std::string>& arguments) {
        std::vector<std::string> all{program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : all)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawnp(&_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            _pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        _output = fds[0];
    }
    ~Peer() {
        kill(SIGKILL);
        if (_output >= 0)
            close(_output);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // True once the peer says it is at work (the sender peer: has published its sender).
    bool ready() { return line(std::chrono::seconds(30)) == "ready"; }
    // The next line the peer prints, without its end; empty when none comes
    // within `limit` or the peer has ended.
    std::string line(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (size_t end = _pending.find('\n'); end != std::string::npos) {
                std::string text = _pending.substr(0, end);
                _pending.erase(0, end + 1);
                return text;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd entry{_output, POLLIN, 0};
            char buffer[256];
            ssize_t got = 0;
            if (_output < 0 || left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0 ||
                (got = read(_output, buffer, sizeof buffer)) <= 0)
                return {};
            _pending.append(buffer, static_cast<size_t>(got));
        }
    }
    void kill(int signal) {
        if (_pid > 0) {
            ::kill(_pid, signal);
            waitpid(_pid, nullptr, 0);
            _pid = -1;
        }
    }
    bool running() const { return _pid > 0 && waitpid(_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t _pid = -1;
    int _output = -1;
    std::string _pending;
};

} // namespace RuntimeTestSupport

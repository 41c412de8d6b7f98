// Another user of this host can neither list a sender, nor receive it, nor
// take up its connections: a hostile peer run as user 65534 keeps trying to
// hold more connections than a sender has room for, while a receiver of this
// user connects and receives.
#include "RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace std::chrono_literals;
using RuntimeTestSupport::Peer;
using RuntimeTestSupport::waitUntil;

namespace {

// More than a sender's connection slots.
const std::string connections = "80";

struct Intrusion {
    const char* what;
    bool givenTheSocket; // else it looks the senders up
    bool socketLeftOpen; // the folder may be passed and the socket written by anyone
    const char* verdict; // the peer's report once it has tried
};

const Intrusion intrusions[] = {
    {"looks the senders up", false, false, "senders 0 open 0"},
    {"connects to the socket file", true, false, "senders 1 open 0"},
    {"connects to a socket that its folder and mode leave open", true, true, "senders 1 open 0"},
};

} // namespace

class OtherUser : public RuntimeTestSupport::IsolatedRuntime {
protected:
    void SetUp() override {
        if (::getuid() != 0)
            GTEST_SKIP() << "running a process as another user needs root";
        IsolatedRuntime::SetUp();
        NDIlib_send_create_t settings{"Private", nullptr, true, false};
        sender = NDIlib_send_create_v2(&settings, nullptr);
        ASSERT_NE(sender, nullptr);
        NDIlib_find_instance_t finder = NDIlib_find_create_v3(nullptr, nullptr);
        uint32_t count = 0;
        const NDIlib_source_v2_t* sources = NDIlib_find_get_current_sources_v2(finder, &count);
        ASSERT_EQ(count, 1u);
        name = sources[0].p_ndi_name;
        socketPath = sources[0].p_url_address;
        NDIlib_find_destroy(finder);
    }
    void TearDown() override {
        if (sender)
            NDIlib_send_destroy(sender);
        IsolatedRuntime::TearDown();
    }

    // A receiver of this user connects and gets what the sender sends next.
    void receive() {
        NDIlib_recv_create_v3_t settings{{name.c_str(), nullptr},
                                         NDIlib_recv_color_format_compressed_v5,
                                         NDIlib_recv_bandwidth_highest,
                                         true,
                                         nullptr};
        NDIlib_recv_instance_t receiver = NDIlib_recv_create_v4(&settings, nullptr);
        NDIlib_audio_frame_v2_t audio{};
        ASSERT_EQ(NDIlib_recv_capture_v2(receiver, nullptr, &audio, nullptr, 5000), NDIlib_frame_type_status_change);
        std::vector<float> samples(64, 0.5f);
        NDIlib_audio_frame_v2_t frame{48000, 1, 64, 0, samples.data(), 256, nullptr, 0};
        NDIlib_send_send_audio_v2(sender, &frame);
        ASSERT_EQ(NDIlib_recv_capture_v2(receiver, nullptr, &audio, nullptr, 5000), NDIlib_frame_type_audio);
        EXPECT_EQ(audio.p_data[63], 0.5f);
        NDIlib_recv_free_audio_v2(receiver, &audio);
        NDIlib_recv_destroy(receiver);
    }

    NDIlib_send_instance_t sender = nullptr;
    std::string name;
    std::string socketPath;
};

TEST_F(OtherUser, canNeitherListNorReceiveNorHoldASender) {
    for (const Intrusion& intrusion : intrusions) {
        SCOPED_TRACE(intrusion.what);
        if (intrusion.socketLeftOpen) {
            ASSERT_EQ(::chmod(directory().c_str(), 0711), 0);
            ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
        }
        std::vector<std::string> arguments{"--reuid=65534",       "--regid=65534", "--clear-groups",
                                           QUORVANE_HOSTILE_PEER, "--stall",       connections};
        if (intrusion.givenTheSocket)
            arguments.insert(arguments.end(), {name, "--socket", socketPath});
        testing::internal::CaptureStderr();
        Peer peer("setpriv", arguments);
        ASSERT_TRUE(peer.ready());
        // The first report may count connections the sender has yet to refuse.
        std::string report = peer.line(5s);
        for (int round = 0; round < 5 && report != intrusion.verdict; ++round)
            report = peer.line(5s);
        EXPECT_EQ(report, intrusion.verdict);
        EXPECT_EQ(peer.line(5s), intrusion.verdict) << "the peer keeps trying and holds nothing";
        receive();
        peer.kill(SIGKILL);
        const std::string log = testing::internal::GetCapturedStderr();
        if (intrusion.socketLeftOpen) {
            EXPECT_NE(log.find("connections of other users refused so far"), std::string::npos) << log;
        }
    }
}

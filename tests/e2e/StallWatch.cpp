// quorvane-stall-watch: a real-time thread that only wakes every millisecond,
// for the end-to-end tests. When the machine holds it back (a busy host, a
// hypervisor that takes the processor away), it holds back a real-time audio
// thread just as much, and a block that ends late meanwhile tells nothing
// about the program. The harness therefore counts a late block against the
// program only by what it was late beyond the stalls seen here.
//
// Prints "ready real-time" (or "ready normal priority" where real-time
// scheduling is not allowed) once at work, then one line "stall END LATE" for
// each wake-up more than 2 ms late: END is the wake-up time on CLOCK_MONOTONIC
// (the clock of the program's own late-block reports) and LATE how late it
// was, both in nanoseconds. Runs until SIGTERM or until the process that
// started it ends.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <sched.h>
#include <sys/prctl.h>

namespace {

constexpr int64_t kTickNs = 1'000'000;
constexpr int64_t kReportedNs = 2'000'000;
// The priority JUCE gives the program's software clock (8 of 10).
constexpr int kPriority = 79;

volatile std::sig_atomic_t stopping = 0;

int64_t nanoseconds(const timespec& time) {
    return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

timespec timeOf(int64_t ns) {
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

int64_t now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return nanoseconds(time);
}

} // namespace

int main() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::signal(SIGTERM, [](int) { stopping = 1; });
    sched_param param{};
    param.sched_priority = kPriority;
    const bool realtime = sched_setscheduler(0, SCHED_RR, &param) == 0;
    std::printf("ready %s\n", realtime ? "real-time" : "normal priority");
    std::fflush(stdout);

    int64_t due = now() + kTickNs;
    while (stopping == 0) {
        const timespec wake = timeOf(due);
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
            continue;
        }
        const int64_t woke = now();
        if (woke - due > kReportedNs) {
            std::printf("stall %lld %lld\n", static_cast<long long>(woke), static_cast<long long>(woke - due));
            std::fflush(stdout);
        }
        // After a stall the next tick is counted from now, so one stall is one line.
        due = (woke - due > kTickNs ? woke : due) + kTickNs;
    }
    return 0;
}

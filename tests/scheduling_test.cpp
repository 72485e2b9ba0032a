// The sound threads' priority: real time where the user may have it, otherwise
// the lowest nice value the user's limits allow, told once on standard error.
// Each case runs in a child process that gives up root (when it has it) and
// sets its own limits, so it meets what an ordinary user meets.
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/platform/platform.h"

namespace {

using namespace platform;

struct Outcome {
    SchedulingState state;
    int nice[2];  // what each thread kept
    char told[256];
};

struct Case {
    const char* name;
    rlim_t rtprio;     // RLIMIT_RTPRIO
    rlim_t niceLimit;  // RLIMIT_NICE: nice values down to 20 - limit
};

int threadNice() {
    errno = 0;
    int value = getpriority(PRIO_PROCESS, 0);
    return value == -1 && errno != 0 ? 0 : value;
}

struct ThreadRun {
    ThreadPriority priority;
    int nice;
};

void raiseThread(void* arg) {
    ThreadRun* run = static_cast<ThreadRun*>(arg);
    threadSetPriority(run->priority);
    // getpriority with pid 0 reads the calling thread on Linux.
    run->nice = threadNice();
}

bool readAll(int fd, void* out, size_t size) {
    char* at = static_cast<char*>(out);
    while (size > 0) {
        ssize_t n = read(fd, at, size);
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

enum class UserRun { Done, LimitsOutOfReach, Failed };
constexpr int LimitsOutOfReachStatus = 2;

// Runs the mixing and writing threads' requests in a child with the case's
// limits and no privileges, and brings back what they got and what was said.
// Limits above the hard ones cannot be set without privileges some machines
// withhold even from root; such a case cannot run there.
UserRun runAsUser(const Case& c, Outcome* outcome) {
    int results[2], told[2];
    if (pipe(results) != 0 || pipe(told) != 0) return UserRun::Failed;
    pid_t child = fork();
    if (child < 0) return UserRun::Failed;
    if (child == 0) {
        close(results[0]);
        close(told[0]);
        rlimit rt = {c.rtprio, c.rtprio};
        rlimit nice = {c.niceLimit, c.niceLimit};
        if (setrlimit(RLIMIT_RTPRIO, &rt) != 0 || setrlimit(RLIMIT_NICE, &nice) != 0) _exit(LimitsOutOfReachStatus);
        if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        dup2(told[1], 2);
        Outcome out;
        memset(&out, 0, sizeof out);
        ThreadRun runs[2] = {{PriorityTimeCritical, 0}, {PriorityHighest, 0}};
        for (int i = 0; i < 2; ++i) {
            Thread thread;
            memset(&thread, 0, sizeof thread);
            if (!threadStart(&thread, raiseThread, &runs[i])) _exit(4);
            threadJoin(&thread);
            out.nice[i] = runs[i].nice;
        }
        schedulingState(&out.state);
        close(told[1]);
        close(2);
        ssize_t written = write(results[1], &out, sizeof out);
        _exit(written == static_cast<ssize_t>(sizeof out) ? 0 : 5);
    }
    close(results[1]);
    close(told[1]);
    std::string said;
    char chunk[128];
    for (ssize_t n; (n = read(told[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<size_t>(n));
    bool ok = readAll(results[0], outcome, sizeof *outcome);
    close(results[0]);
    close(told[0]);
    int status = 0;
    waitpid(child, &status, 0);
    snprintf(outcome->told, sizeof outcome->told, "%s", said.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == LimitsOutOfReachStatus) return UserRun::LimitsOutOfReach;
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? UserRun::Done : UserRun::Failed;
}

// Whether this machine gives real-time scheduling to anyone (a container may not).
bool realTimeExists() {
    pid_t child = fork();
    if (child == 0) {
        sched_param param;
        memset(&param, 0, sizeof param);
        param.sched_priority = 1;
        rlimit rt = {1, 1};
        setrlimit(RLIMIT_RTPRIO, &rt);
        _exit(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int countLines(const std::string& text) {
    int lines = 0;
    for (char ch : text) lines += ch == '\n';
    return lines;
}

// {limit, the writer's nice, the mixer's nice}: RLIMIT_NICE n allows 20 - n.
struct RefusedRow {
    Case c;
    int writerNice, mixerNice;
};

class RefusedRealTime : public ::testing::TestWithParam<RefusedRow> {};

TEST_P(RefusedRealTime, KeepsTheLowestNiceTheLimitAllowsAndSaysSoOnce) {
    const RefusedRow& row = GetParam();
    // A thread never goes above the nice value it started with.
    const int inherited = threadNice();
    const int writerNice = std::min(inherited, row.writerNice), mixerNice = std::min(inherited, row.mixerNice);
    Outcome outcome;
    const UserRun run = runAsUser(row.c, &outcome);
    if (run == UserRun::LimitsOutOfReach && row.c.niceLimit > 0)
        GTEST_SKIP() << "this machine's hard limits cannot be raised to " << row.c.name;
    ASSERT_EQ(run, UserRun::Done);
    EXPECT_EQ(outcome.state.realTimeThreads, 0);
    EXPECT_EQ(outcome.state.refusedThreads, 2);
    EXPECT_EQ(outcome.nice[0], writerNice);
    EXPECT_EQ(outcome.nice[1], mixerNice);
    EXPECT_EQ(outcome.state.worstNice, mixerNice);
    std::string told = outcome.told;
    EXPECT_EQ(countLines(told), 1) << told;
    EXPECT_NE(told.find("real-time scheduling refused"), std::string::npos) << told;
    EXPECT_NE(told.find("nice " + std::to_string(writerNice) + ","), std::string::npos) << told;
}

INSTANTIATE_TEST_SUITE_P(Scheduling, RefusedRealTime,
                         ::testing::Values(RefusedRow{{"no nice allowance", 0, 0}, 20, 21},
                                           RefusedRow{{"nice down to -5", 0, 25}, -5, -4},
                                           RefusedRow{{"nice down to -20", 0, 40}, -20, -19}),
                         [](const ::testing::TestParamInfo<RefusedRow>& info) {
                             return "NiceLimit" + std::to_string(info.param.c.niceLimit);
                         });

TEST(Scheduling, ARealTimeAllowanceIsUsedQuietly) {
    if (!realTimeExists()) GTEST_SKIP() << "this machine gives real-time scheduling to no one";
    Outcome outcome;
    UserRun run = runAsUser({"real time up to 10", 10, 0}, &outcome);
    if (run == UserRun::LimitsOutOfReach) GTEST_SKIP() << "this machine's hard limits cannot be raised";
    ASSERT_EQ(run, UserRun::Done);
    EXPECT_EQ(outcome.state.realTimeThreads, 2);
    EXPECT_EQ(outcome.state.refusedThreads, 0);
    EXPECT_STREQ(outcome.told, "");
}

}  // namespace

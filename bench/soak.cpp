// pellumo-soak: plays a looping many-channel song on the sound device for a set
// time while other processes keep every core busy, and reports what a listener
// would suffer: device underruns, how late row syncs come after their row is
// heard, how far the heard sound falls behind the clock, and memory growth.
//
//   pellumo-soak [--seconds N] [--channels N] [--load N] [--module FILE]
//
// --load sets how many busy processes run beside it (default: one per core).
// Exits 1 when the device ran dry or the anonymous memory grew after the first
// minute.
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/output.h"
#include "engine/platform/platform.h"
#include "engine/records/state.h"
#include "tests/support/example_songs.h"

namespace {

using namespace engine;

// ---- Row syncs: when each row was heard ------------------------------------------------

struct Heard {
    uint32_t data;
    uint32_t position;
};
constexpr int RingSize = 4096;
Heard ring[RingSize];
std::atomic<uint64_t> ringWritten{0};

void onRow(uint32_t, uint32_t data, uint32_t) {
    const uint64_t i = ringWritten.load(std::memory_order_relaxed);
    ring[i % RingSize] = Heard{data, outputPosition()};
    ringWritten.store(i + 1, std::memory_order_release);
}

// Resident memory (KiB) from /proc/self/status: the whole, and the anonymous part
// (heaps, stacks: what a leak of the player grows). The rest is mapped files and
// the memory shared with the sound server, whose pool grows once to the largest
// request the server made.
struct Resident {
    long total = -1, anon = -1, shared = -1;
    long heap = -1;  // bytes the allocator has handed out and not had back, in KiB
};

Resident resident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    Resident r;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) r.total = std::atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) r.anon = std::atol(line.c_str() + 8);
        if (line.rfind("RssShmem:", 0) == 0) r.shared = std::atol(line.c_str() + 9);
    }
    const struct mallinfo2 m = mallinfo2();
    r.heap = static_cast<long>((m.uordblks + m.hblkhd) / 1024);
    return r;
}

std::vector<pid_t> startLoad(int processes) {
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            volatile uint64_t x = 0;
            for (;;) x = x * 6364136223846793005ull + 1442695040888963407ull;
        }
        if (pid > 0) children.push_back(pid);
    }
    return children;
}

void stopLoad(const std::vector<pid_t>& children) {
    for (pid_t pid : children) kill(pid, SIGKILL);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 600, channels = 32, load = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    const char* module = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--channels"))
            channels = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--load"))
            load = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--module"))
            module = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--channels N] [--load N] [--module FILE]\n", argv[0]);
            return 2;
        }
    }

    // Speed 3 at tempo 125: a row is 3 ticks of 882 frames, exactly.
    constexpr int Speed = 3;
    constexpr uint32_t RowBytes = Speed * 882 * 4;
    constexpr uint32_t BytesPerSecond = 44100 * 4;
    constexpr int Orders = 8;
    const testsupport::Bytes song = testsupport::busyXm(channels, Orders, Speed);

    // The ring is written once through before the start, for the same reason as
    // `late` below: its pages would otherwise come in over the first minutes.
    std::memset(static_cast<void*>(ring), 0, sizeof ring);

    EngineEntry(nullptr, 1, nullptr);
    if (!Init(DeviceDefault, 44100, 0)) {
        std::fprintf(stderr, "pellumo-soak: no sound device (error %d)\n", GetErrorCode());
        return 2;
    }
    const uint32_t flags = MusicRamp | MusicLoop | MusicSurround | MusicPositionReset;
    const int32_t loaded = module ? MusicLoad(0, module, 0, 0, flags)
                                  : MusicLoad(1, song.data(), 0, static_cast<uint32_t>(song.size()), flags);
    if (!loaded) {
        std::fprintf(stderr, "pellumo-soak: the song did not load (error %d)\n", GetErrorCode());
        Free();
        return 2;
    }
    // Lateness is measured on the built-in song, whose rows are all alike.
    if (!module && MusicSetSync(SyncPosition, 0xFFFFFFFF, onRow, 0) == 0) {
        std::fprintf(stderr, "pellumo-soak: no sync (error %d)\n", GetErrorCode());
        return 2;
    }

    const std::vector<pid_t> children = startLoad(load);
    std::printf("pellumo-soak: %s, %d channels, %d s, %d busy processes on %ld cores\n",
                module ? module : "built-in song", module ? static_cast<int>(g.currentSong->channelCount) : channels,
                seconds, load, sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);

    const uint64_t startNs = platform::counterNow();
    if (MusicPlay() != 1) {
        stopLoad(children);
        return 2;
    }
    // Reserved and written once up front: pages of a vector that fills as the rows
    // come would show as growth of the anonymous memory (8 bytes a row, ~8 KiB a
    // minute), which is the soak's own and not the player's.
    std::vector<double> late(static_cast<size_t>(seconds) * 20 + 64);
    late.clear();
    uint64_t rowsRead = 0, outOfOrder = 0, early = 0;
    Resident atMinute;
    long rssMax = 0;
    double driftAt5 = 0, driftEnd = 0, driftMax = 0;
    float cpuMax = 0;
    for (int second = 1; second <= seconds; ++second) {
        platform::sleepMs(static_cast<uint32_t>(
            std::max<int64_t>(0, static_cast<int64_t>(startNs / 1000000 + static_cast<uint64_t>(second) * 1000) -
                                     static_cast<int64_t>(platform::counterNow() / 1000000))));
        // Rows heard since the last look.
        const uint64_t written = ringWritten.load(std::memory_order_acquire);
        for (; rowsRead < written; ++rowsRead) {
            const Heard h = ring[rowsRead % RingSize];
            const uint32_t expected =
                static_cast<uint32_t>((rowsRead / 64) % Orders) | static_cast<uint32_t>((rowsRead % 64) << 16);
            if (h.data != expected) ++outOfOrder;
            const int64_t d = static_cast<int64_t>(h.position) - static_cast<int64_t>(rowsRead * RowBytes);
            if (d < 0) ++early;
            late.push_back(static_cast<double>(d) * 1000.0 / BytesPerSecond);
        }
        // Heard sound against the clock: a gap in the sound shows as growing drift.
        const double elapsedMs = static_cast<double>(platform::counterNow() - startNs) / 1e6;
        const double heardMs = static_cast<double>(outputPosition()) * 1000.0 / BytesPerSecond;
        const double drift = elapsedMs - heardMs;
        if (second == 5) driftAt5 = drift;
        if (second >= 5) driftMax = std::max(driftMax, drift - driftAt5);
        driftEnd = drift;
        const Resident rss = resident();
        rssMax = std::max(rssMax, rss.total);
        if (second == 60) atMinute = rss;
        float cpu;
        __atomic_load(&g.cpuLoad, &cpu, __ATOMIC_RELAXED);
        cpuMax = std::max(cpuMax, cpu);
        if (second % 60 == 0) {
            platform::WaveStatus status{};
            platform::waveGetStatus(g.waveOut, &status);
            std::printf(
                "  %4d s: underruns %u, drift %+.1f ms, rss %ld KiB (anonymous %ld, shared %ld), "
                "heap in use %ld KiB, rows %llu\n",
                second, status.underruns, drift - driftAt5, rss.total, rss.anon, rss.shared, rss.heap,
                static_cast<unsigned long long>(rowsRead));
            std::fflush(stdout);
        }
        if (MusicIsActive() != 1) {
            std::printf("  playback stopped after %d s\n", second);
            break;
        }
    }
    platform::WaveStatus status{};
    platform::waveGetStatus(g.waveOut, &status);
    const Resident end = resident();
    stopLoad(children);
    MusicStop();
    MusicFree();
    Free();

    platform::SchedulingState sched{};
    platform::schedulingState(&sched);
    std::printf("scheduling: %d sound threads real-time, %d refused (kept nice %d)\n", sched.realTimeThreads,
                sched.refusedThreads, sched.worstNice);
    std::printf("underruns: %u (device kept %u ms ahead)\n", status.underruns, status.heldMs);
    if (!module) {
        std::printf(
            "row syncs: %zu heard, %llu out of order, %llu before their row; late by median %.1f ms, "
            "p99 %.1f ms, max %.1f ms; %zu over 60 ms\n",
            late.size(), static_cast<unsigned long long>(outOfOrder), static_cast<unsigned long long>(early),
            percentile(late, 0.5), percentile(late, 0.99), percentile(late, 1.0),
            static_cast<size_t>(std::count_if(late.begin(), late.end(), [](double v) { return v > 60; })));
    }
    std::printf("heard sound behind the clock: %+.1f ms at the end, at most %+.1f ms (from 5 s on)\n",
                driftEnd - driftAt5, driftMax);
    std::printf(
        "memory: %ld KiB after the first minute, %ld KiB at the end, at most %ld KiB; anonymous %ld KiB "
        "and %ld KiB, shared with the sound server %ld KiB and %ld KiB; heap in use %ld KiB and %ld KiB\n",
        atMinute.total, end.total, rssMax, atMinute.anon, end.anon, atMinute.shared, end.shared, atMinute.heap,
        end.heap);
    std::printf("mixer load: at most %.2f %%\n", static_cast<double>(cpuMax));
    // A leak grows the anonymous memory; the pool shared with the sound server is
    // the sound library's and grows in steps when the server asks for more at once.
    const bool grew = atMinute.anon > 0 && end.anon - atMinute.anon > 1024;
    return status.underruns == 0 && !grew ? 0 : 1;
}

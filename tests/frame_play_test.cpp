// The engine frame with a song: starting, pausing, stopping, the mixing
// thread's refills and load figure, the end of the song, sync delivery and its
// removal, in the three output modes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/mix/mixsetup.h"
#include "engine/output.h"
#include "engine/records/state.h"
#include "tests/sound_server_suppressions.h"
#include "tests/support/module_writer.h"
#include "tests/support/sound_server.h"

namespace {

using namespace engine;
using testsupport::Bytes;
using testsupport::ModFile;

// 64 rows at speed 1, tempo 125: the song lasts 64 ticks of 20 ms = 1.28 s.
constexpr double SongSeconds = 1.28;

Bytes shortSong(uint8_t speed = 1) {
    ModFile m;
    m.title = "frame";
    m.samples[0].lengthWords = 512;
    m.samples[0].loopStartWords = 0;
    m.samples[0].loopLengthWords = 512;
    m.samples[0].data.resize(1024);
    for (size_t i = 0; i < 1024; ++i) m.samples[0].data[i] = (i / 16) % 2 ? 0x40 : 0xC0;
    m.cell(0, 0, 0) = {1, 428, 0xF, speed};
    m.cell(0, 63, 1) = {};  // all 64 rows written
    return m.bytes();
}

constexpr uint32_t BytesPerSecond = 176400;
constexpr uint32_t SongBytes = 64 * 882 * 4;
constexpr uint32_t RowMs = 20;

double secondsSince(uint64_t start) { return static_cast<double>(platform::counterNow() - start) / 1e9; }

// NoSound mode hears the song on the clock from the moment MusicPlay started it,
// somewhere between two readings of the clock: [earliest, latest] in ms.
struct SongClock {
    uint32_t earliest = 0, latest = 0;
    // The row heard now is that of the song time read between t0 and t1.
    void expectRow(int32_t position, uint32_t t0, uint32_t t1, int32_t firstRow = 0) const {
        const int32_t row = position >> 16;
        EXPECT_EQ(position & 0xFFFF, 0) << "order 0";
        EXPECT_GE(row, firstRow + static_cast<int32_t>((t0 - latest) / RowMs) - 1) << "song time " << t0 - latest;
        EXPECT_LE(row, firstRow + static_cast<int32_t>((t1 - earliest) / RowMs) + 1) << "song time " << t1 - earliest;
    }
};

template <typename F>
SongClock startClock(F start) {
    SongClock clock;
    clock.earliest = platform::timeMs();
    start();
    clock.latest = platform::timeMs();
    return clock;
}

// What waiting for an event came to: whether it happened within the limit, and
// after how many seconds. No number stands for "never", so that no limit on the
// time can let an event that never came pass.
struct Waited {
    bool happened;
    double seconds;
};

// Waits up to `limit` seconds for `done`.
template <typename F>
Waited waitFor(F done, double limit) {
    uint64_t start = platform::counterNow();
    while (secondsSince(start) < limit) {
        if (done()) return {true, secondsSince(start)};
        platform::sleepMs(5);
    }
    return {false, limit};
}

float cpu() { return GetCPU(); }

class Playing : public ::testing::Test {
  protected:
    void SetUp() override { EngineEntry(nullptr, 1, nullptr); }
    void TearDown() override {
        MusicFree();
        Free();
    }
    // Init and load the short song; false (after GTEST_SKIP) without a sound server.
    bool start(int32_t device, uint32_t rate = 44100, uint32_t flags = 0, uint8_t speed = 1) {
        if (!Init(device, rate, flags)) {
            EXPECT_EQ(device, DeviceDefault) << "error " << GetErrorCode();
            return false;
        }
        song = shortSong(speed);
        EXPECT_EQ(MusicLoad(1, song.data(), 0, static_cast<uint32_t>(song.size()), 0), 1) << GetErrorCode();
        return g.currentSong != nullptr;
    }
    Bytes song;
};

#define START_OR_SKIP(...)                              \
    do {                                                \
        if (!start(__VA_ARGS__)) {                      \
            if (HasFailure()) return;                   \
            GTEST_SKIP() << testsupport::NoSoundServer; \
        }                                               \
    } while (0)

TEST_F(Playing, DeviceSongPlaysInRealTimeAndStopsOnceItsEndIsHeard) {
    START_OR_SKIP(DeviceDefault);
    EXPECT_EQ(MusicIsActive(), 0);
    ASSERT_EQ(MusicPlay(), 1);
    EXPECT_EQ(GetErrorCode(), ErrOk);
    EXPECT_EQ(MusicIsActive(), 1);
    const uint64_t heard = testsupport::heardAt([] { return outputPosition(); }, 0, BytesPerSecond, 2.0);
    ASSERT_NE(heard, 0u) << "the device never started";
    // The mixing thread keeps refilling: the device plays on past the 750 ms
    // that the start queued, at the pace of the sound: a second of it is heard
    // no sooner than a second after its first byte was.
    ASSERT_TRUE(waitFor([] { return outputPosition() >= 176400u; }, 3.0).happened) << "it stopped short of 1 s";
    EXPECT_GT(secondsSince(heard), 0.9);
    EXPECT_EQ(MusicIsActive(), 1);
    EXPECT_GT(cpu(), 0.0f) << "rendering takes some time";
    // It stays active until everything rendered has been heard, then stops.
    ASSERT_TRUE(waitFor([] { return MusicIsActive() == 0; }, 5.0).happened) << "the song never stopped";
    // From the moment the song was first heard: its length, and then at most
    // the mixing thread's 100 ms look and the test's own polling.
    double total = secondsSince(heard);
    EXPECT_GT(total, SongSeconds - 0.05);
    EXPECT_LT(total, SongSeconds + 0.35);
    EXPECT_EQ(g.playing, 0);
    EXPECT_EQ(outputPosition(), 0u) << "stopping resets the device";
    EXPECT_EQ(cpu(), 0.0f);
    // Playing again after the end starts the song from its beginning.
    ASSERT_EQ(MusicPlay(), 1);
    EXPECT_EQ(MusicIsActive(), 1);
    const Waited moving = waitFor([] { return MusicGetPosition() != 0; }, 1.0);
    ASSERT_TRUE(moving.happened) << "it never played again";
    EXPECT_LT(moving.seconds, 0.5);
    EXPECT_LT(MusicGetPosition() >> 16, 40) << "back near the first rows";
}

TEST_F(Playing, PauseHoldsTheSoundAndTheLoadAndPlayResumes) {
    START_OR_SKIP(DeviceDefault);
    ASSERT_EQ(MusicPlay(), 1);
    // Paused once a quarter second has been heard (the server takes a while to
    // start the stream, longer when it is busy).
    ASSERT_TRUE(waitFor([] { return outputPosition() > 176400u / 4; }, 2.0).happened) << "never started";
    ASSERT_EQ(MusicPause(), 1);
    EXPECT_EQ(GetErrorCode(), ErrOk);
    EXPECT_EQ(MusicIsActive(), 3);
    EXPECT_EQ(cpu(), 0.0f) << "pausing zeroes the load at once";
    uint32_t held = outputPosition();
    EXPECT_GT(held, 176400u / 4);
    platform::sleepMs(300);
    EXPECT_EQ(outputPosition(), held);
    EXPECT_EQ(cpu(), 0.0f) << "and it stays 0 while paused";
    EXPECT_EQ(MusicPause(), 1) << "pausing twice is harmless";
    uint64_t resumed = platform::counterNow();
    ASSERT_EQ(MusicPlay(), 1);
    EXPECT_EQ(MusicIsActive(), 1);
    // It plays on from where it was held: moving again (how soon the server
    // starts the stream again depends on its load), never ahead of the clock.
    EXPECT_TRUE(waitFor([held] { return outputPosition() > held + 176400u / 5; }, 2.0).happened)
        << "it never played on";
    uint32_t later = outputPosition();
    double since = secondsSince(resumed);
    EXPECT_LT(later, held + static_cast<uint32_t>(since * 176400) + 176400u / 20) << "ahead of the clock";
    // The song still ends: a quarter second before the pause, the rest after it.
    EXPECT_TRUE(waitFor([] { return MusicIsActive() == 0; }, 3.0).happened) << "it never ended";
}

TEST_F(Playing, StopKeepsThePositionButDropsTheQueuedSound) {
    START_OR_SKIP(DeviceDefault, 44100, 0, 3);  // 3.84 s
    ASSERT_EQ(MusicPlay(), 1);
    platform::sleepMs(300);
    ASSERT_EQ(MusicStop(), 1);
    EXPECT_EQ(GetErrorCode(), ErrOk);
    EXPECT_EQ(MusicIsActive(), 0);
    EXPECT_EQ(g.playPrepared, 0);
    EXPECT_EQ(outputPosition(), 0u);
    EXPECT_EQ(g.renderPosition, 0u);
    for (int i = 0; i < WaveBufferCount; ++i) EXPECT_TRUE(platform::waveHeaderDone(&g.waveHeaders[i])) << i;
    EXPECT_EQ(MusicPause(), 0);
    EXPECT_EQ(GetErrorCode(), ErrNotPlaying);
    // The sequencer went on rendering ahead of what was heard (six buffers at
    // the start, 750 ms = 12 rows of 60 ms), and MusicPlay continues from there
    // rather than from the start.
    ASSERT_EQ(MusicPlay(), 1);
    platform::sleepMs(150);
    EXPECT_GE(MusicGetPosition() >> 16, 14);
}

TEST_F(Playing, EightBitOutputPadsTheLastBufferWithUnsignedSilence) {
    // No sync thread: nothing but this thread looks at the device while it is
    // out of the way below (the mixing thread renders nothing while stopped).
    START_OR_SKIP(DeviceDefault, 22050, 3 | InitNoSyncThread);
    ASSERT_EQ(g.bufferBytes, 2756u);
    // Render buffer after buffer on this thread, with the device out of the way,
    // until the song ends inside one.
    platform::WaveDevice* device = g.waveOut;
    g.waveOut = nullptr;
    resetMixer();
    uint32_t before = 0;
    int filled = 0;
    while (!seq.songEnded && filled < 100) {
        before = g.renderPosition;
        fillBuffer(0);
        ++filled;
    }
    g.waveOut = device;
    ASSERT_TRUE(seq.songEnded);
    uint32_t rendered = g.renderPosition - before;
    ASSERT_LT(rendered, g.bufferBytes) << "the song ends inside the buffer";
    const uint8_t* data = g.waveHeaders[0].data;
    bool sound = false;
    for (uint32_t i = 0; i < rendered; ++i) sound |= data[i] != 0x80;
    EXPECT_TRUE(sound) << "the rendered part holds the note";
    for (uint32_t i = rendered; i < g.bufferBytes; ++i) ASSERT_EQ(data[i], 0x80) << i;
}

// ---- Syncs ----------------------------------------------------------------------------------------

struct Calls {
    std::atomic<int> count{0};
    std::atomic<int> inside{0};
    std::atomic<uint32_t> lastData{0};
    std::atomic<uint32_t> lastPosition{0};
    int sleepMs = 0;
};
Calls calls;

void countingCallback(uint32_t handle, uint32_t data, uint32_t user) {
    calls.inside = 1;
    calls.lastData = data;
    calls.lastPosition = outputPosition();
    calls.count++;
    if (calls.sleepMs) platform::sleepMs(calls.sleepMs);
    calls.inside = 0;
}

class Syncs : public Playing {
  protected:
    void SetUp() override {
        Playing::SetUp();
        calls.count = 0;
        calls.inside = 0;
        calls.sleepMs = 0;
    }
    // Registrations outlive the song and the engine: each test removes its own,
    // with a song loaded again when the test freed it.
    void TearDown() override {
        if (!handles.empty() && g.currentSong == nullptr) {
            EXPECT_EQ(MusicLoad(1, song.data(), 0, static_cast<uint32_t>(song.size()), 0), 1) << GetErrorCode();
        }
        for (uint32_t handle : handles) {
            EXPECT_EQ(MusicRemoveSync(handle), 1) << GetErrorCode();
        }
        Playing::TearDown();
    }
    uint32_t setSync(uint32_t type, uint32_t parameter) {
        const uint32_t handle = MusicSetSync(type, parameter, countingCallback, 0);
        if (handle != 0) handles.push_back(handle);
        return handle;
    }
    std::vector<uint32_t> handles;
};

TEST_F(Syncs, EndSyncFiresWhenTheEndIsHeardNotWhenItIsRendered) {
    START_OR_SKIP(DeviceDefault);
    ASSERT_NE(setSync(SyncEnd, 0), 0u) << GetErrorCode();
    ASSERT_EQ(MusicPlay(), 1);
    ASSERT_TRUE(waitFor([] { return calls.count.load() > 0; }, 4.0).happened) << "it never fired";
    // Rendering reaches the end within the first refills, half a second before
    // it is heard, but the callback waits for the sound.
    const uint32_t heard = calls.lastPosition.load();
    EXPECT_GE(heard, SongBytes) << "fired before the end was heard";
    EXPECT_LT(heard, SongBytes + BytesPerSecond / 4) << "fired long after the end was heard";
    EXPECT_EQ(calls.lastData.load(), 0u);
    platform::sleepMs(100);
    EXPECT_EQ(calls.count.load(), 1);
}

// Both ways of dropping a sync wait for its callback when it is running, and
// nothing fires after them.
TEST_F(Syncs, RemoveSyncAndMusicFreeWaitForARunningCallbackAndNothingFiresAfter) {
    START_OR_SKIP(DeviceNoSound);
    calls.sleepMs = 150;
    const struct {
        const char* name;
        bool free;
    } cases[] = {{"MusicRemoveSync", false}, {"MusicFree", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (g.currentSong == nullptr) {
            ASSERT_EQ(MusicLoad(1, song.data(), 0, static_cast<uint32_t>(song.size()), 0), 1);
        }
        calls.count = 0;
        const uint32_t handle = MusicSetSync(SyncPosition, 0xFFFFFFFF, countingCallback, 0);  // every row
        ASSERT_NE(handle, 0u) << GetErrorCode();
        if (c.free) handles.push_back(handle);  // outlives the song: TearDown removes it
        ASSERT_EQ(MusicPlay(), 1);
        ASSERT_TRUE(waitFor([] { return calls.inside.load() == 1; }, 2.0).happened) << "no callback ran";
        if (c.free)
            MusicFree();
        else
            ASSERT_EQ(MusicRemoveSync(handle), 1);
        EXPECT_EQ(calls.inside.load(), 0) << c.name << " returned while the callback still ran";
        const int after = calls.count.load();
        platform::sleepMs(300);
        EXPECT_EQ(calls.count.load(), after) << "fired after " << c.name;
        MusicFree();
    }
}

TEST_F(Syncs, NoSyncThreadMeansErrorThirty) {
    START_OR_SKIP(DeviceDefault, 44100, InitNoSyncThread);
    EXPECT_EQ(MusicSetSync(SyncEnd, 0, countingCallback, 0), 0u);
    EXPECT_EQ(GetErrorCode(), ErrNoSyncThread);
}

// ---- NoSound and Decode -------------------------------------------------------------------------

TEST_F(Playing, NoSoundRunsTheSongInRealTime) {
    START_OR_SKIP(DeviceNoSound);
    EXPECT_EQ(SetVolume(50), 0);
    EXPECT_EQ(GetErrorCode(), ErrNotInit);
    const SongClock clock = startClock([] { ASSERT_EQ(MusicPlay(), 1); });
    EXPECT_EQ(MusicIsActive(), 1);
    platform::sleepMs(640);
    uint32_t t0 = platform::timeMs();
    int32_t position = MusicGetPosition();
    uint32_t t1 = platform::timeMs();
    clock.expectRow(position, t0, t1);
    EXPECT_GE(position >> 16, 28) << "half of the 64 rows after half of the time";
    // Paused, the song clock stands still; resumed, it goes on from there.
    const SongClock pause = startClock([] { ASSERT_EQ(MusicPause(), 1); });
    EXPECT_EQ(MusicIsActive(), 3);
    const int32_t held = MusicGetPosition();
    platform::sleepMs(300);
    EXPECT_EQ(MusicGetPosition(), held) << "the song clock stands still while paused";
    const SongClock resume = startClock([] { ASSERT_EQ(MusicPlay(), 1); });
    platform::sleepMs(100);
    t0 = platform::timeMs();
    position = MusicGetPosition();
    t1 = platform::timeMs();
    // As if the song had started later by the length of the pause.
    SongClock shifted;
    shifted.earliest = clock.earliest + (resume.earliest - pause.latest);
    shifted.latest = clock.latest + (resume.latest - pause.earliest);
    shifted.expectRow(position, t0, t1);
    EXPECT_GE((position >> 16) - (held >> 16), 4) << "100 ms after resuming the song is 5 rows on";
    ASSERT_TRUE(waitFor([] { return MusicIsActive() == 0; }, 4.0).happened) << "the song never ended";
    // The song lasts its 1.28 s of song time, the pause not counted, and stops
    // within the mixing thread's 100 ms look after that.
    const uint32_t endedAt = platform::timeMs();
    EXPECT_GE(endedAt - shifted.earliest, SongSeconds * 1000 - 5);
    EXPECT_LT(endedAt - shifted.latest, SongSeconds * 1000 + 450);
}

TEST_F(Playing, DecodeHandsOverTheWholeSongThenNothing) {
    START_OR_SKIP(DeviceDecode);
    EXPECT_EQ(MusicPlay(), 0);
    EXPECT_EQ(GetErrorCode(), ErrDecodeMode);
    EXPECT_EQ(MusicPlayEX(0, 0xFFFFFFFF, 1), 0);
    EXPECT_EQ(GetErrorCode(), ErrDecodeMode);
    EXPECT_EQ(MusicPlayEX(0xFFFFFFFF, 4, 0), 1) << "flags alone are fine in every mode";
    EXPECT_EQ(MusicPlayEX(0xFFFFFFFF, 0, 0), 1);
    EXPECT_EQ(MusicIsActive(), 1);
    std::vector<uint8_t> buffer(44104);
    uint64_t total = 0;
    int32_t got;
    int pulls = 0;
    while ((got = MusicDecode(buffer.data(), 44101)) > 0 && pulls < 1000) {
        EXPECT_EQ(got % 4, 0) << "whole frames";
        EXPECT_LE(got, 44101);
        total += static_cast<uint32_t>(got);
        ++pulls;
    }
    EXPECT_EQ(got, -1);
    EXPECT_EQ(GetErrorCode(), ErrNotPlaying);
    EXPECT_NEAR(static_cast<double>(total) / 176400.0, SongSeconds, 0.03);
    EXPECT_EQ(MusicIsActive(), 0);
    EXPECT_EQ(outputPosition(), g.renderPosition);
}

// A tick left half rendered by one output (here Decode) must not stall the next:
// NoSound mode counts its ticks on the clock and never finishes that tick's frames.
TEST_F(Playing, NoSoundStartsAfterAnOutputThatStoppedInsideATick) {
    START_OR_SKIP(DeviceDecode);
    uint8_t buffer[400];
    ASSERT_EQ(MusicDecode(buffer, sizeof buffer), 400);  // 100 frames of an 882-frame tick
    ASSERT_NE(g.tickFramesLeft, 0u);
    MusicFree();
    Free();
    START_OR_SKIP(DeviceNoSound);
    std::atomic<bool> returned{false};
    std::thread play([&returned] {
        EXPECT_EQ(MusicPlay(), 1);
        returned = true;
    });
    if (!waitFor([&returned] { return returned.load(); }, 3.0).happened) {
        std::fprintf(stderr, "MusicPlay has not returned after 3 s\n");
        std::abort();  // the call cannot be taken back
    }
    play.join();
    EXPECT_EQ(MusicIsActive(), 1);
    const Waited runs = waitFor([] { return (MusicGetPosition() >> 16) >= 5; }, 2.0);
    ASSERT_TRUE(runs.happened) << "the song never ran";
    EXPECT_LT(runs.seconds, 1.0) << "the song runs slowly";
}

TEST_F(Playing, DecodeOnlyInDecodeMode) {
    START_OR_SKIP(DeviceNoSound);
    char buffer[64];
    EXPECT_EQ(MusicDecode(buffer, sizeof buffer), -1);
    EXPECT_EQ(GetErrorCode(), ErrIndex);
}

// ---- Song-level setters --------------------------------------------------------------------------

TEST_F(Playing, SettersStoreTheirCappedValues) {
    START_OR_SKIP(DeviceDecode);
    struct {
        int32_t (*set)(uint32_t);
        int32_t* field;
        uint32_t value;
        int32_t stored;
    } cases[] = {
        {MusicSetAmplify, &g.amplification, 80, 80},          {MusicSetAmplify, &g.amplification, 101, 100},
        {MusicSetAmplify, &g.amplification, 0xFFFFFFFF, 100}, {MusicSetPanSeparation, &g.panSeparation, 0, 0},
        {MusicSetPanSeparation, &g.panSeparation, 1000, 100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.set(c.value), 1);
        EXPECT_EQ(GetErrorCode(), ErrOk);
        EXPECT_EQ(*c.field, c.stored) << c.value;
    }
    EXPECT_STREQ(MusicGetName(123), "frame");
    EXPECT_EQ(MusicGetLength(0), 1);
    EXPECT_EQ(MusicGetLength(1), 0) << "not measured without the length scan";
    EXPECT_EQ(GetErrorCode(), ErrParameter);
}

TEST_F(Playing, ChannelAndInstrumentVolumesAreAddressedBySelector) {
    START_OR_SKIP(DeviceDecode);
    int32_t channels = g.currentSong->channelCount;
    int32_t instruments = g.currentSong->instrumentCount;
    ASSERT_GT(channels, 0);
    ASSERT_GT(instruments, 0);
    EXPECT_EQ(MusicGetVolume(0), 100) << "all 100 at load";
    struct {
        uint32_t selector;
        uint32_t percent;
        int32_t setResult, error, slot;
    } cases[] = {
        {0, 40, 1, ErrOk, 0},
        {static_cast<uint32_t>(channels) - 1, 0, 1, ErrOk, channels - 1},
        {0x10000, 70, 1, ErrOk, channels},
        {0x10000u + static_cast<uint32_t>(instruments) - 1, 100, 1, ErrOk, channels + instruments - 1},
        {static_cast<uint32_t>(channels), 50, 0, ErrIndex, -1},
        {0x10000u + static_cast<uint32_t>(instruments), 50, 0, ErrIndex, -1},
        {0, 101, 0, ErrParameter, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MusicSetVolume(c.selector, c.percent), c.setResult) << std::hex << c.selector;
        EXPECT_EQ(GetErrorCode(), c.error) << std::hex << c.selector;
        if (c.slot >= 0) {
            EXPECT_EQ(g.currentSong->userVolume[c.slot], c.percent);
            EXPECT_EQ(MusicGetVolume(c.selector), static_cast<int32_t>(c.percent));
        } else if (c.error == ErrIndex) {
            EXPECT_EQ(MusicGetVolume(c.selector), -1);
            EXPECT_EQ(GetErrorCode(), ErrIndex);
        }
    }
    EXPECT_EQ(MusicGetVolume(0), 40) << "a refused percent leaves the stored one";
}

TEST_F(Playing, PlayExChecksThePositionBeforeTouchingAnything) {
    START_OR_SKIP(DeviceNoSound);
    struct {
        uint32_t position;
        int32_t result, error;
    } cases[] = {
        {1, 0, ErrPosition},           // order equal to the order count
        {64u << 16, 0, ErrPosition},   // row equal to the pattern's rows
        {0xFFFF0000, 0, ErrPosition},  // time form without the length scan
        {0, 1, ErrOk},
        {10u << 16, 1, ErrOk},
    };
    for (const auto& c : cases) {
        int32_t activeBefore = MusicIsActive();
        EXPECT_EQ(MusicPlayEX(c.position, 0xFFFFFFFF, 0), c.result) << std::hex << c.position;
        EXPECT_EQ(GetErrorCode(), c.error) << std::hex << c.position;
        EXPECT_EQ(MusicIsActive(), c.result ? 1 : activeBefore) << std::hex << c.position;
    }
    // It plays from row 10 on the song clock.
    const SongClock clock = startClock([] { ASSERT_EQ(MusicPlayEX(10u << 16, 0xFFFFFFFF, 0), 1); });
    uint32_t t0 = platform::timeMs();
    int32_t position = MusicGetPosition();
    uint32_t t1 = platform::timeMs();
    clock.expectRow(position, t0, t1, 10);
    platform::sleepMs(100);
    t0 = platform::timeMs();
    position = MusicGetPosition();
    t1 = platform::timeMs();
    clock.expectRow(position, t0, t1, 10);
    EXPECT_GE(position >> 16, 13) << "playing on from row 10";
}

TEST_F(Playing, FreeWhilePlayingStopsEverything) {
    START_OR_SKIP(DeviceDefault);
    ASSERT_EQ(MusicPlay(), 1);
    platform::sleepMs(200);
    Free();
    EXPECT_EQ(g.currentSong, nullptr);
    EXPECT_EQ(g.waveOut, nullptr);
    EXPECT_EQ(g.playing, 0);
    EXPECT_EQ(MusicIsActive(), 0);
    EXPECT_EQ(Init(DeviceDefault, 44100, 0), 1);
}

}  // namespace

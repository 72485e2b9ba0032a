// Playback against a real, real-time-paced sound device: syncs arrive when their
// row is heard, the reported position follows the heard row, and the song stays
// active until its last rendered sound has been heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/engine.h"
#include "engine/output.h"
#include "engine/records/state.h"
#include "tests/sound_server_suppressions.h"
#include "tests/support/module_writer.h"
#include "tests/support/sound_server.h"

namespace {

using namespace engine;

constexpr uint32_t BytesPerSecond = 44100 * 4;
constexpr uint32_t TickBytes = 882 * 4;

// One order of `rows` rows at `speed` ticks a row, tempo 125 (20 ms ticks).
testsupport::Bytes song(int rows, uint8_t speed) {
    testsupport::ModFile m;
    m.samples[0].lengthWords = 512;
    m.samples[0].loopLengthWords = 512;
    m.samples[0].data.resize(1024);
    for (size_t i = 0; i < 1024; ++i) m.samples[0].data[i] = (i / 16) % 2 ? 0x30 : 0xD0;
    m.cell(0, 0, 0) = {1, 428, 0xF, speed};
    if (rows < 64) m.cell(0, rows - 1, 1) = {0, 0, 0xD, 0};  // break after the last row
    m.cell(0, 63, 3) = {};
    return m.bytes();
}

struct Delivery {
    uint32_t data;
    uint32_t heard;  // output position when the callback ran
};
Delivery deliveries[512];
std::atomic<int> deliveryCount{0};

void recordDelivery(uint32_t, uint32_t data, uint32_t) {
    const int i = deliveryCount.load();
    if (i < 512) {
        deliveries[i] = Delivery{data, outputPosition()};
        deliveryCount.store(i + 1);
    }
}

class Device : public ::testing::Test {
  protected:
    void SetUp() override {
        EngineEntry(nullptr, 1, nullptr);
        deliveryCount = 0;
    }
    void TearDown() override {
        // Registrations outlive the song and the engine: drop this test's own.
        for (uint32_t handle : handles) MusicRemoveSync(handle);
        MusicFree();
        Free();
    }
    uint32_t setSync(uint32_t type, uint32_t parameter) {
        const uint32_t handle = MusicSetSync(type, parameter, recordDelivery, 0);
        if (handle != 0) handles.push_back(handle);
        return handle;
    }
    std::vector<uint32_t> handles;
    bool start(int rows, uint8_t speed) {
        if (!Init(DeviceDefault, 44100, 0)) return false;
        bytes = song(rows, speed);
        EXPECT_EQ(MusicLoad(1, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0), 1);
        return g.currentSong != nullptr;
    }
    testsupport::Bytes bytes;
};

#define START_OR_SKIP(rows, speed)                      \
    do {                                                \
        if (!start(rows, speed)) {                      \
            if (HasFailure()) return;                   \
            GTEST_SKIP() << testsupport::NoSoundServer; \
        }                                               \
    } while (0)

TEST_F(Device, SyncsArriveInOrderOnceTheirRowIsHeard) {
    START_OR_SKIP(48, 2);  // rows of 40 ms, 1.92 s
    const uint32_t rowBytes = 2 * TickBytes;
    ASSERT_NE(setSync(SyncPosition, 0xFFFFFFFF), 0u);
    ASSERT_EQ(MusicPlay(), 1);
    for (int i = 0; i < 400 && MusicIsActive() != 0; ++i) platform::sleepMs(10);
    ASSERT_EQ(MusicIsActive(), 0);
    ASSERT_EQ(deliveryCount.load(), 48) << "every row once";
    // None comes before its row is heard. The sync thread wakes when an event is
    // queued and sleeps until the first one is due, so they come as their rows
    // are heard: a delivery tied to a buffer's end or to the mixing thread's
    // period shows in the median. How late single syncs come on a busy machine
    // is scheduling, which pellumo-soak measures (scripts/run-soak).
    std::vector<double> late;
    for (int i = 0; i < 48; ++i) {
        SCOPED_TRACE(i);
        const uint32_t row = deliveries[i].data >> 16;
        EXPECT_EQ(row, static_cast<uint32_t>(i));
        EXPECT_EQ(deliveries[i].data & 0xFFFF, 0u);
        const uint32_t due = row * rowBytes;
        ASSERT_GE(deliveries[i].heard, due) << "delivered before it was heard";
        late.push_back((deliveries[i].heard - due) * 1000.0 / BytesPerSecond);
        EXPECT_LT(late.back(), 500.0);
    }
    std::sort(late.begin(), late.end());
    EXPECT_LE(late[late.size() / 2], 60.0) << "median lateness in ms";
}

TEST_F(Device, PositionFollowsTheHeardRow) {
    START_OR_SKIP(64, 2);  // 2.56 s
    const uint32_t rowBytes = 2 * TickBytes;
    ASSERT_EQ(MusicPlay(), 1);
    int samples = 0, lastRow = -1;
    for (int i = 0; i < 300 && MusicIsActive() == 1; ++i) {
        const uint32_t before = outputPosition();
        const int32_t position = MusicGetPosition();
        const uint32_t after = outputPosition();
        // Stopped meanwhile (the end resets the position and the marks).
        if (MusicIsActive() != 1 || after < before || after >= 64 * rowBytes) break;
        const int row = static_cast<int>(static_cast<uint32_t>(position) >> 16);
        EXPECT_EQ(position & 0xFFFF, 0);
        EXPECT_GE(row, static_cast<int>(before / rowBytes)) << "heard " << before;
        EXPECT_LE(row, static_cast<int>(after / rowBytes)) << "heard " << after;
        EXPECT_GE(row, lastRow);
        lastRow = row;
        samples += 1;
        platform::sleepMs(15);
    }
    EXPECT_GT(samples, 50);
    EXPECT_GT(lastRow, 50);
}

TEST_F(Device, ScaledPositionFollowsTheHeardFraction) {
    START_OR_SKIP(64, 6);  // rows of 120 ms
    const uint32_t rowBytes = 6 * TickBytes;
    ASSERT_EQ(MusicSetPositionScaler(16), 1);
    ASSERT_EQ(MusicPlay(), 1);
    int samples = 0;
    for (int i = 0; i < 100; ++i) {
        platform::sleepMs(13);
        const uint32_t before = outputPosition();
        const uint32_t scaled = static_cast<uint32_t>(MusicGetPosition()) >> 16;
        const uint32_t after = outputPosition();
        if (after < before) break;
        EXPECT_GE(scaled, before * 16 / rowBytes);
        EXPECT_LE(scaled, after * 16 / rowBytes);
        samples += 1;
    }
    EXPECT_GT(samples, 50);
}

TEST_F(Device, ActiveUntilTheLastRenderedSoundIsHeard) {
    START_OR_SKIP(16, 1);  // 0.32 s
    const uint32_t songBytes = 16 * TickBytes;
    ASSERT_EQ(MusicPlay(), 1);
    // Timed from the moment the song was first heard, not from MusicPlay: how
    // soon the sound server starts the stream is its own affair.
    const uint64_t started = testsupport::heardAt([] { return outputPosition(); }, 0, BytesPerSecond, 2.0);
    ASSERT_NE(started, 0u) << "the device never started";
    uint32_t lastHeardWhileActive = 0;
    double endedAfter = -1;
    for (int i = 0; i < 1000; ++i) {
        const uint32_t heard = outputPosition();
        if (MusicIsActive() == 0) {
            endedAfter = testsupport::secondsSince(started);
            break;
        }
        lastHeardWhileActive = heard;
        platform::sleepMs(2);
    }
    ASSERT_GT(endedAfter, 0.0) << "never stopped";
    EXPECT_EQ(__atomic_load_n(&seq.songEnded, __ATOMIC_SEQ_CST), 1);
    // Its 0.32 s, then at most the mixing thread's 100 ms look and this loop's.
    EXPECT_GE(endedAfter, 0.32 - 0.01);
    EXPECT_LT(endedAfter, 0.32 + 0.3);
    // Active while the last rows were still being heard.
    EXPECT_GT(lastHeardWhileActive, songBytes - BytesPerSecond / 10);
}

// ---- NoSound: the same timing on the system clock, without a device ----------------------

// The song clock starts while MusicPlay runs: between the clock's readings just
// before and just after. Every check reads the clock itself next to what it
// checks, so that however late the test itself runs, it compares the song with
// the time the engine heard it at.
TEST_F(Device, NoSoundRunsTheSongInRealTimeWithSyncsAndPosition) {
    ASSERT_EQ(Init(DeviceNoSound, 44100, 0), 1);
    bytes = song(24, 2);  // rows of 40 ms, 0.96 s in all
    ASSERT_EQ(MusicLoad(1, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0), 1);
    ASSERT_NE(setSync(SyncPosition, 0xFFFFFFFF), 0u);
    ASSERT_NE(setSync(SyncEnd, 0), 0u);
    const uint32_t earliest = outputPosition();
    ASSERT_EQ(MusicPlay(), 1);
    const uint32_t latest = outputPosition();
    platform::sleepMs(500);
    const uint32_t t0 = outputPosition();
    const int32_t row = static_cast<int32_t>(static_cast<uint32_t>(MusicGetPosition()) >> 16);
    const uint32_t t1 = outputPosition();
    EXPECT_GE(row, static_cast<int32_t>((t0 - latest) / 40) - 1) << "song time " << t0 - latest;
    EXPECT_LE(row, static_cast<int32_t>((t1 - earliest) / 40) + 1) << "song time " << t1 - earliest;
    for (int i = 0; i < 300 && MusicIsActive() != 0; ++i) platform::sleepMs(10);
    EXPECT_EQ(MusicIsActive(), 0);
    ASSERT_EQ(deliveryCount.load(), 25) << "every row once, then the end";
    // Nothing comes before its row is heard; how late each comes is the sync
    // thread's scheduling, so the median shows a delivery tied to anything else
    // than the song clock.
    std::vector<int32_t> late;
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(deliveries[i].data >> 16, static_cast<uint32_t>(i));
        EXPECT_GE(static_cast<int32_t>(deliveries[i].heard - earliest) - i * 40, 0) << "delivered before its row";
        late.push_back(static_cast<int32_t>(deliveries[i].heard - latest) - i * 40);
        EXPECT_LT(late.back(), 500);
    }
    std::sort(late.begin(), late.end());
    EXPECT_LT(late[12], 60) << "median lateness in ms";
    // The end is heard once the 0.96 s have passed on the song clock.
    const uint32_t end = deliveries[24].heard;
    EXPECT_GE(end - earliest, 960u - 20);
    EXPECT_LT(end - latest, 960u + 500);
}

}  // namespace

// Pausing a playing song on a real, real-time-paced device, the usual way (stop
// and hand over again from the held position) and with the device's own pause: the song picks up where it was heard, every row's
// sync still comes when that row is heard, and a song that does not loop ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/engine.h"
#include "engine/output.h"
#include "engine/platform/platform.h"
#include "engine/records/state.h"
#include "tests/sound_server_suppressions.h"
#include "tests/support/module_writer.h"
#include "tests/support/sound_server.h"

namespace {

using namespace engine;

constexpr uint32_t BytesPerSecond = 44100 * 4;
constexpr uint32_t RowBytes = 2 * 882 * 4;  // speed 2 at tempo 125: 40 ms
constexpr int Rows = 48;                    // 1.92 s

testsupport::Bytes song() {
    testsupport::ModFile m;
    m.samples[0].lengthWords = 512;
    m.samples[0].loopLengthWords = 512;
    m.samples[0].data.resize(1024);
    for (size_t i = 0; i < 1024; ++i) m.samples[0].data[i] = (i / 16) % 2 ? 0x30 : 0xD0;
    m.cell(0, 0, 0) = {1, 428, 0xF, 2};
    m.cell(0, Rows - 1, 1) = {0, 0, 0xD, 0};  // break after the last row: the song ends
    return m.bytes();
}

struct Delivery {
    uint32_t data;
    uint32_t heard;
    uint32_t atMs;
};
Delivery deliveries[256];
std::atomic<int> deliveryCount{0};

void recordDelivery(uint32_t, uint32_t data, uint32_t) {
    const int i = deliveryCount.load();
    if (i < 256) {
        deliveries[i] = Delivery{data, outputPosition(), platform::timeMs()};
        deliveryCount.store(i + 1);
    }
}

class Pause : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        EngineEntry(nullptr, 1, nullptr);
        deliveryCount = 0;
    }
    void TearDown() override {
        if (handle != 0) MusicRemoveSync(handle);
        MusicFree();
        Free();
    }
    uint32_t handle = 0;
    testsupport::Bytes bytes;
};

TEST_P(Pause, SongGoesOnWhereItWasHeardWithSyncsOnTimeAndEnds) {
    const bool devicePause = GetParam();
    if (!Init(DeviceDefault, 44100, 0)) GTEST_SKIP() << testsupport::NoSoundServer;
    ASSERT_EQ(platform::waveUseDevicePause(g.waveOut, devicePause), static_cast<uint32_t>(platform::WaveOk));
    bytes = song();
    ASSERT_EQ(MusicLoad(1, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0), 1);
    handle = MusicSetSync(SyncPosition, 0xFFFFFFFF, recordDelivery, 0);
    ASSERT_NE(handle, 0u);

    const auto heard = [] { return outputPosition(); };
    ASSERT_EQ(MusicPlay(), 1);
    // Paused once 0.6 s of the song has been heard, however long the server took
    // to start the stream.
    ASSERT_NE(testsupport::heardAt(heard, BytesPerSecond * 6 / 10, BytesPerSecond, 3.0), 0u) << "never started";
    ASSERT_EQ(MusicPause(), 1);
    platform::WaveStatus status{};
    ASSERT_EQ(platform::waveGetStatus(g.waveOut, &status), static_cast<uint32_t>(platform::WaveOk));
    EXPECT_EQ(status.devicePause, devicePause ? 1u : 0u) << "the path under test was taken";
    const uint32_t heldAt = outputPosition();
    const int32_t heldRow = static_cast<int32_t>(static_cast<uint32_t>(MusicGetPosition()) >> 16);
    EXPECT_GE(heldRow, static_cast<int32_t>(heldAt / RowBytes) - 1);
    platform::sleepMs(100);  // syncs already due may still arrive
    const int deliveredBeforePause = deliveryCount.load();
    platform::sleepMs(500);
    EXPECT_EQ(deliveryCount.load(), deliveredBeforePause) << "no row is heard while paused";
    EXPECT_EQ(outputPosition(), heldAt);
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(MusicGetPosition()) >> 16), heldRow);
    EXPECT_EQ(MusicIsActive(), 3);

    const uint32_t resumedAt = platform::timeMs();
    ASSERT_EQ(MusicPlay(), 1);
    // From the moment the held position is heard going on, the rest of the song
    // lasts what is left of its 1.92 s.
    const uint64_t goesOn = testsupport::heardAt(heard, heldAt, BytesPerSecond, 3.0);
    ASSERT_NE(goesOn, 0u) << "it never played on";
    for (int i = 0; i < 600 && MusicIsActive() != 0; ++i) platform::sleepMs(5);
    const double rest = testsupport::secondsSince(goesOn);
    ASSERT_EQ(MusicIsActive(), 0) << "the song never ended";
    const double left = 1.92 - static_cast<double>(heldAt) / BytesPerSecond;
    EXPECT_GE(rest, left - 0.05);
    EXPECT_LT(rest, left + 0.3) << "at most the mixing thread's 100 ms look and this loop's after the end";

    // Every row once, in order, each sync when its row is heard.
    ASSERT_EQ(deliveryCount.load(), Rows);
    std::vector<double> lateness;
    for (int i = 0; i < Rows; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(deliveries[i].data >> 16, static_cast<uint32_t>(i));
        const uint32_t due = static_cast<uint32_t>(i) * RowBytes;
        EXPECT_GE(deliveries[i].heard, due) << "delivered before it was heard";
        const double late = static_cast<double>(deliveries[i].heard - due) * 1000.0 / BytesPerSecond;
        EXPECT_LT(late, 300.0);
        lateness.push_back(late);
        // Rows after the pause are heard after it, on the clock too.
        if (due > heldAt + RowBytes) {
            EXPECT_GE(deliveries[i].atMs, resumedAt);
        }
    }
    // The PulseAudio plugin's own pause upsets its delay reports after resuming,
    // which is why it is not used by default; on that path rows may come later.
    // Otherwise they come as they are heard: a systematic delay shows in the
    // median, while single late ones on a busy machine are scheduling, which
    // pellumo-soak measures.
    if (!devicePause) {
        std::sort(lateness.begin(), lateness.end());
        EXPECT_LE(lateness[lateness.size() / 2], 60.0) << "median lateness in ms";
    }
}

INSTANTIATE_TEST_SUITE_P(Device, Pause, ::testing::Values(true, false), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "WithDevicePause" : "WithoutDevicePause";
});

}  // namespace

// The wave-output layer against a real, real-time-paced sound server (ALSA's
// "default" device). The test script starts one; without it these tests skip.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/platform/platform.h"
#include "tests/sound_server_suppressions.h"
#include "tests/support/sound_server.h"

namespace {

using namespace platform;

constexpr uint32_t Rate = 44100;
constexpr uint32_t BytesPerSecond = Rate * 4;
constexpr uint32_t BufferBytes = (Rate >> 3) * 4;  // one eighth of a second: 22048 bytes
constexpr int BufferCount = 6;

WaveFormat stereo16(uint32_t rate) {
    WaveFormat format{};
    format.formatTag = 1;
    format.channels = 2;
    format.samplesPerSec = rate;
    format.bitsPerSample = 16;
    format.blockAlign = 4;
    format.avgBytesPerSec = rate * 4;
    return format;
}

double secondsSince(uint64_t start) {
    return static_cast<double>(counterNow() - start) / static_cast<double>(counterFrequency());
}

uint32_t positionOf(WaveDevice* device) {
    uint32_t bytes = 0;
    EXPECT_EQ(wavePosition(device, &bytes), static_cast<uint32_t>(WaveOk));
    return bytes;
}

// An open default device with six prepared buffers of a quiet tone.
class WaveDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WaveFormat format = stereo16(Rate);
        uint32_t result = waveOpen(&device, -1, &format);
        if (result != WaveOk) {
            device = nullptr;
            GTEST_SKIP() << testsupport::NoSoundServer;
        }
        memory.assign(static_cast<size_t>(BufferBytes) * BufferCount, 0);
        for (size_t i = 0; i < memory.size() / 2; ++i) {
            int16_t sample = static_cast<int16_t>((i / 2) % 100 < 50 ? 800 : -800);
            memcpy(&memory[i * 2], &sample, 2);
        }
        for (int i = 0; i < BufferCount; ++i) {
            headers[i] = WaveHeader{};
            headers[i].data = memory.data() + static_cast<size_t>(i) * BufferBytes;
            headers[i].length = BufferBytes;
            ASSERT_EQ(wavePrepare(device, &headers[i]), static_cast<uint32_t>(WaveOk));
        }
    }
    void TearDown() override {
        if (device == nullptr) return;
        waveReset(device);
        for (auto& header : headers) EXPECT_EQ(waveUnprepare(device, &header), static_cast<uint32_t>(WaveOk));
        EXPECT_EQ(waveClose(device), static_cast<uint32_t>(WaveOk));
    }
    void queueAll() {
        for (auto& header : headers) ASSERT_EQ(waveWrite(device, &header), static_cast<uint32_t>(WaveOk));
    }
    // Requeues every finished buffer, as the mixing thread does.
    void refill() {
        for (auto& header : headers) {
            if (waveHeaderDone(&header)) {
                ASSERT_EQ(waveWrite(device, &header), static_cast<uint32_t>(WaveOk));
            }
        }
    }

    WaveDevice* device = nullptr;
    std::vector<uint8_t> memory;
    WaveHeader headers[BufferCount];
};

TEST_F(WaveDeviceTest, QueuedBuffersTurnDoneInOrderOnceTheyArePlayed) {
    queueAll();
    EXPECT_FALSE(waveHeaderDone(&headers[0])) << "queued sound cannot be played at once";
    // Timed from the moment the first byte was heard, however long the server
    // took to start the stream.
    const uint64_t start = testsupport::heardAt([this] { return positionOf(device); }, 0, BytesPerSecond, 2.0);
    ASSERT_NE(start, 0u) << "the device never started";
    double doneAt[BufferCount];
    uint32_t heardAt[BufferCount];
    int done = 0;
    while (done < BufferCount && secondsSince(start) < 3.0) {
        while (done < BufferCount && waveHeaderDone(&headers[done])) {
            heardAt[done] = positionOf(device);
            doneAt[done++] = secondsSince(start);
        }
        sleepMs(2);
    }
    ASSERT_EQ(done, BufferCount) << "the device did not finish its six buffers within 3 s";
    // A buffer is done when the device has played it, not when it has taken it:
    // buffer i turns done once (i + 1) eighths of a second have been heard.
    for (int i = 0; i < BufferCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(heardAt[i], static_cast<uint32_t>(i + 1) * BufferBytes);
        EXPECT_GT(doneAt[i], (i + 1) * 0.125 - 0.02);
        if (i > 0) {
            EXPECT_GE(doneAt[i], doneAt[i - 1]);
        }
    }
    EXPECT_LT(doneAt[BufferCount - 1], 0.75 + 0.25) << "the last one turns done once all six are heard";
    EXPECT_EQ(positionOf(device), BufferBytes * BufferCount);
}

// The rate from two heard bytes, each timed from the first position reported past
// it: how long the server took to start the stream does not count.
TEST_F(WaveDeviceTest, PositionAdvancesAtTheByteRateOfTheFormat) {
    EXPECT_EQ(positionOf(device), 0u);
    queueAll();
    const auto heard = [this] {
        refill();
        return positionOf(device);
    };
    const uint32_t from = BytesPerSecond / 4, to = from + 2 * BytesPerSecond;
    const uint64_t t0 = testsupport::heardAt(heard, from, BytesPerSecond, 3.0);
    ASSERT_NE(t0, 0u) << "the device never played a quarter second";
    WaveStatus before{}, after{};
    ASSERT_EQ(waveGetStatus(device, &before), static_cast<uint32_t>(WaveOk));
    const uint64_t t1 = testsupport::heardAt(heard, to, BytesPerSecond, 4.0);
    ASSERT_NE(t1, 0u) << "the device stopped";
    ASSERT_EQ(waveGetStatus(device, &after), static_cast<uint32_t>(WaveOk));
    const double elapsed = static_cast<double>(t1 - t0) / static_cast<double>(counterFrequency());
    EXPECT_NEAR((to - from) / elapsed, static_cast<double>(BytesPerSecond), BytesPerSecond * 0.05);
    EXPECT_EQ(positionOf(device) % 4, 0u) << "the position counts whole frames";
    // The writer tops the device up in pieces of a few milliseconds, not in a
    // spin that hands over every frame the device has played since it looked.
    EXPECT_LT(static_cast<double>(after.writes - before.writes) / elapsed, 1000.0);
    EXPECT_EQ(after.underruns, before.underruns);
}

// After a reset the position counts from 0 again: once the sound is heard again,
// it is never more than the time since the buffers were queued again.
TEST_F(WaveDeviceTest, ResetStopsAtOnceReturnsToZeroAndMarksEveryBufferDone) {
    queueAll();
    ASSERT_NE(testsupport::heardAt([this] { return positionOf(device); }, BytesPerSecond / 4, BytesPerSecond, 3.0), 0u)
        << "the device never played a quarter second";
    int pending = 0;
    for (auto& header : headers) pending += !waveHeaderDone(&header);
    ASSERT_GT(pending, 0);
    ASSERT_EQ(waveReset(device), static_cast<uint32_t>(WaveOk));
    for (auto& header : headers) EXPECT_TRUE(waveHeaderDone(&header));
    EXPECT_EQ(positionOf(device), 0u);
    sleepMs(200);
    EXPECT_EQ(positionOf(device), 0u) << "nothing plays after a reset";
    // And it plays again from 0.
    const uint64_t requeued = counterNow();
    queueAll();
    ASSERT_NE(testsupport::heardAt([this] { return positionOf(device); }, BytesPerSecond / 4, BytesPerSecond, 3.0), 0u)
        << "the device never played again";
    const uint32_t after = positionOf(device);
    EXPECT_LE(after, static_cast<uint32_t>(secondsSince(requeued) * BytesPerSecond) + BytesPerSecond / 50);
}

// With the device's own pause and without it (as on a device whose pause is
// missing or hidden by a plug layer): the position holds, no buffer finishes
// while paused, and afterwards everything that was queued is still played.
TEST_F(WaveDeviceTest, PauseLosesNothingWithOrWithoutTheDevicesOwnPause) {
    for (const bool devicePause : {true, false}) {
        SCOPED_TRACE(devicePause ? "device pause" : "no device pause");
        ASSERT_EQ(waveUseDevicePause(device, devicePause), static_cast<uint32_t>(WaveOk));
        queueAll();
        // Paused once a quarter second has been heard.
        ASSERT_NE(testsupport::heardAt([this] { return positionOf(device); }, BytesPerSecond / 4, BytesPerSecond, 2.0),
                  0u)
            << "the device never started";
        ASSERT_EQ(wavePause(device), static_cast<uint32_t>(WaveOk));
        WaveStatus status{};
        ASSERT_EQ(waveGetStatus(device, &status), static_cast<uint32_t>(WaveOk));
        EXPECT_EQ(status.devicePause, devicePause ? 1u : 0u) << "the path under test was taken";
        uint32_t held = positionOf(device);
        EXPECT_GT(held, BytesPerSecond / 10);
        EXPECT_LT(held, BufferBytes * (BufferCount - 1)) << "some of it is left to play";
        int doneWhilePaused = 0;
        for (auto& header : headers) doneWhilePaused += waveHeaderDone(&header);
        sleepMs(400);
        EXPECT_EQ(positionOf(device), held);
        int doneLater = 0;
        for (auto& header : headers) doneLater += waveHeaderDone(&header);
        EXPECT_EQ(doneLater, doneWhilePaused) << "a paused device finishes no buffers";

        ASSERT_EQ(waveRestart(device), static_cast<uint32_t>(WaveOk));
        // From the moment the held position was heard going on.
        const uint64_t t0 = testsupport::heardAt([this] { return positionOf(device); }, held, BytesPerSecond, 2.0);
        ASSERT_NE(t0, 0u) << "it never played on";
        bool allDone = false;
        while (!allDone && secondsSince(t0) < 3.0) {
            allDone = true;
            for (auto& header : headers) allDone = allDone && waveHeaderDone(&header);
            sleepMs(2);
        }
        double took = secondsSince(t0);
        ASSERT_TRUE(allDone);
        // Every queued byte is heard, and hearing the rest takes as long as the
        // rest lasts: the sound the device held at the pause was not dropped.
        EXPECT_EQ(positionOf(device), BufferBytes * BufferCount);
        double rest = static_cast<double>(BufferBytes * BufferCount - held) / BytesPerSecond;
        EXPECT_GT(took, rest - 0.05) << held;
        EXPECT_LT(took, rest + 0.25);
        ASSERT_EQ(waveReset(device), static_cast<uint32_t>(WaveOk));
    }
}

// Starved on purpose (one buffer, then a gap), the device runs dry and the
// layer counts it; fed in time it counts nothing.
TEST_F(WaveDeviceTest, UnderrunsAreCounted) {
    ASSERT_EQ(waveWrite(device, &headers[0]), static_cast<uint32_t>(WaveOk));
    ASSERT_EQ(waveWrite(device, &headers[1]), static_cast<uint32_t>(WaveOk));
    sleepMs(100);
    WaveStatus status{};
    ASSERT_EQ(waveGetStatus(device, &status), static_cast<uint32_t>(WaveOk));
    EXPECT_EQ(status.underruns, 0u);
    EXPECT_GT(status.heldMs, 0u);
    EXPECT_LE(status.heldMs, 90u) << "a volume change must be heard within 100 ms";
    sleepMs(1500);  // both played, and then nothing for a while
    ASSERT_EQ(waveWrite(device, &headers[2]), static_cast<uint32_t>(WaveOk));
    sleepMs(300);
    ASSERT_EQ(waveGetStatus(device, &status), static_cast<uint32_t>(WaveOk));
    EXPECT_EQ(status.underruns, 1u);
}

TEST_F(WaveDeviceTest, QueuedBuffersKeepTheDeviceFromClosing) {
    queueAll();
    EXPECT_EQ(waveUnprepare(device, &headers[BufferCount - 1]), static_cast<uint32_t>(WaveStillPlaying));
    EXPECT_EQ(waveClose(device), static_cast<uint32_t>(WaveStillPlaying));
    ASSERT_EQ(waveReset(device), static_cast<uint32_t>(WaveOk));
    // TearDown unprepares and closes now that nothing is queued.
}

// ALSA lists its "default" among the others while a sound server stands behind it:
// that one is -1 and nowhere else.
TEST(WaveDevices, NumberedFromAlsasPlaybackListWithDefaultAtMinusOneOnly) {
    WaveCaps caps;
    ASSERT_EQ(waveGetCaps(-1, &caps), static_cast<uint32_t>(WaveOk));
    EXPECT_STREQ(caps.name, "default");
    uint32_t count = waveDeviceCount();
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(waveGetCaps(static_cast<int32_t>(i), &caps), static_cast<uint32_t>(WaveOk)) << i;
        EXPECT_GT(strlen(caps.name), 0u);
        EXPECT_LT(strlen(caps.name), sizeof caps.name);
        EXPECT_STRNE(caps.name, "default") << "device " << i;
    }
    EXPECT_EQ(waveGetCaps(static_cast<int32_t>(count), &caps), static_cast<uint32_t>(WaveBadDevice));
    EXPECT_EQ(waveGetCaps(-2, &caps), static_cast<uint32_t>(WaveBadDevice));
    WaveFormat format = stereo16(Rate);
    WaveDevice* device = nullptr;
    EXPECT_EQ(waveOpen(&device, static_cast<int32_t>(count), &format), static_cast<uint32_t>(WaveBadDevice));
    EXPECT_EQ(device, nullptr);
}

// Whether ALSA's default device opens at all (the rate check needs a device).
bool defaultOpens() {
    WaveFormat format = stereo16(Rate);
    WaveDevice* device = nullptr;
    if (waveOpen(&device, -1, &format) != WaveOk) return false;
    waveClose(device);
    return true;
}

TEST(WaveDevices, FormatsTheDeviceCannotTakeAreRefusedAsFormatErrors) {
    struct Case {
        uint32_t rate;
        uint16_t bits;
        uint16_t channels;
        uint16_t tag;
    } cases[] = {
        {0, 16, 2, 1},            // no rate
        {44100, 12, 2, 1},        // no such sample width
        {44100, 16, 3, 1},        // more channels than the layer handles
        {44100, 16, 2, 2},        // not PCM
        {4000000000u, 16, 2, 1},  // a rate no device plays
    };
    for (const Case& c : cases) {
        WaveFormat format = stereo16(c.rate);
        format.bitsPerSample = c.bits;
        format.channels = c.channels;
        format.formatTag = c.tag;
        WaveDevice* device = nullptr;
        uint32_t result = waveOpen(&device, -1, &format);
        if (c.rate == 4000000000u && result != WaveBadFormat && !defaultOpens()) continue;
        EXPECT_EQ(result, static_cast<uint32_t>(WaveBadFormat)) << c.rate << " Hz " << c.bits << " bits " << c.channels;
        EXPECT_EQ(device, nullptr);
    }
}

}  // namespace

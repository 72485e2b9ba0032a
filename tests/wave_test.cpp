// The wave-output layer against a real, real-time-paced sound server (ALSA's
// "default" device). The test script starts one; without it these tests skip.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/sound_server_suppressions.h"
#include "engine/platform/platform.h"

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

double secondsSince(uint64_t start) { return (double)(counterNow() - start) / (double)counterFrequency(); }

uint32_t positionOf(WaveDevice* device) {
    uint32_t bytes = 0;
    EXPECT_EQ(wavePosition(device, &bytes), (uint32_t)WaveOk);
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
            GTEST_SKIP() << "no sound server behind ALSA's default device (open answered " << (int32_t)result
                         << "); scripts/setup-and-test starts one";
        }
        memory.assign((size_t)BufferBytes * BufferCount, 0);
        for (size_t i = 0; i < memory.size() / 2; ++i) {
            int16_t sample = (int16_t)((i / 2) % 100 < 50 ? 800 : -800);
            memcpy(&memory[i * 2], &sample, 2);
        }
        for (int i = 0; i < BufferCount; ++i) {
            headers[i] = WaveHeader{};
            headers[i].data = memory.data() + (size_t)i * BufferBytes;
            headers[i].length = BufferBytes;
            ASSERT_EQ(wavePrepare(device, &headers[i]), (uint32_t)WaveOk);
        }
    }
    void TearDown() override {
        if (device == nullptr) return;
        waveReset(device);
        for (auto& header : headers) EXPECT_EQ(waveUnprepare(device, &header), (uint32_t)WaveOk);
        EXPECT_EQ(waveClose(device), (uint32_t)WaveOk);
    }
    void queueAll() {
        for (auto& header : headers) ASSERT_EQ(waveWrite(device, &header), (uint32_t)WaveOk);
    }
    // Requeues every finished buffer, as the mixing thread does.
    void refill() {
        for (auto& header : headers) {
            if (waveHeaderDone(&header)) {
                ASSERT_EQ(waveWrite(device, &header), (uint32_t)WaveOk);
            }
        }
    }
    // Keeps the device fed for the given time.
    void playFor(double seconds) {
        uint64_t start = counterNow();
        while (secondsSince(start) < seconds) {
            refill();
            sleepMs(10);
        }
    }

    WaveDevice* device = nullptr;
    std::vector<uint8_t> memory;
    WaveHeader headers[BufferCount];
};

TEST_F(WaveDeviceTest, QueuedBuffersTurnDoneInOrderAtThePaceOfPlayback) {
    uint64_t start = counterNow();
    queueAll();
    EXPECT_FALSE(waveHeaderDone(&headers[BufferCount - 1])) << "queued sound cannot be played at once";
    double doneAt[BufferCount];
    int done = 0;
    while (done < BufferCount && secondsSince(start) < 3.0) {
        while (done < BufferCount && waveHeaderDone(&headers[done])) doneAt[done++] = secondsSince(start);
        sleepMs(2);
    }
    ASSERT_EQ(done, BufferCount) << "the device did not finish its six buffers within 3 s";
    // 750 ms of sound were queued. The device takes a buffer once its last byte
    // fits into its own (short) buffer, so the last one turns done a little
    // before 750 ms, but never at once as with a device that swallows sound.
    EXPECT_GT(doneAt[BufferCount - 1], 0.45);
    EXPECT_LT(doneAt[BufferCount - 1], 1.2);
    for (int i = 1; i < BufferCount; ++i) EXPECT_GE(doneAt[i], doneAt[i - 1]);
    // Consecutive buffers finish roughly one buffer length apart.
    EXPECT_GT(doneAt[BufferCount - 1] - doneAt[1], 0.4);
    // Everything queued is heard shortly after.
    sleepMs(400);
    EXPECT_EQ(positionOf(device), BufferBytes * BufferCount);
}

TEST_F(WaveDeviceTest, PositionAdvancesAtTheByteRateOfTheFormat) {
    EXPECT_EQ(positionOf(device), 0u);
    queueAll();
    playFor(0.4);
    uint64_t t0 = counterNow();
    uint32_t p0 = positionOf(device);
    playFor(2.0);
    uint32_t p1 = positionOf(device);
    double elapsed = secondsSince(t0);
    double rate = (double)(p1 - p0) / elapsed;
    EXPECT_NEAR(rate, (double)BytesPerSecond, BytesPerSecond * 0.05);
    EXPECT_EQ(p1 % 4, 0u) << "the position counts whole frames";
}

TEST_F(WaveDeviceTest, ResetStopsAtOnceReturnsToZeroAndMarksEveryBufferDone) {
    queueAll();
    playFor(0.5);
    ASSERT_GT(positionOf(device), BytesPerSecond / 4);
    int pending = 0;
    for (auto& header : headers) pending += !waveHeaderDone(&header);
    ASSERT_GT(pending, 0);
    ASSERT_EQ(waveReset(device), (uint32_t)WaveOk);
    for (auto& header : headers) EXPECT_TRUE(waveHeaderDone(&header));
    EXPECT_EQ(positionOf(device), 0u);
    sleepMs(200);
    EXPECT_EQ(positionOf(device), 0u) << "nothing plays after a reset";
    // And it plays again from 0.
    queueAll();
    playFor(0.5);
    uint32_t after = positionOf(device);
    EXPECT_GT(after, BytesPerSecond / 4);
    EXPECT_LT(after, BytesPerSecond);
}

TEST_F(WaveDeviceTest, PauseHoldsThePositionAndRestartContinuesFromIt) {
    queueAll();
    playFor(0.5);
    ASSERT_EQ(wavePause(device), (uint32_t)WaveOk);
    uint32_t held = positionOf(device);
    EXPECT_GT(held, BytesPerSecond / 4);
    sleepMs(400);
    EXPECT_EQ(positionOf(device), held);
    int doneWhilePaused = 0;
    for (auto& header : headers) doneWhilePaused += waveHeaderDone(&header);
    sleepMs(200);
    int doneLater = 0;
    for (auto& header : headers) doneLater += waveHeaderDone(&header);
    EXPECT_EQ(doneLater, doneWhilePaused) << "a paused device finishes no buffers";

    ASSERT_EQ(waveRestart(device), (uint32_t)WaveOk);
    uint64_t t0 = counterNow();
    playFor(0.6);
    uint32_t later = positionOf(device);
    double played = (double)(later - held) / BytesPerSecond;
    // It continues from where it stood: about 0.6 s later, not from 0 and not
    // jumping over the pause.
    EXPECT_GT(later, held);
    EXPECT_NEAR(played, secondsSince(t0), 0.15);
}

// The engine's volume form: left in the low half, right in the high half.
TEST_F(WaveDeviceTest, VolumeIsKeptPerStreamInBothHalves) {
    uint32_t volume = 0;
    ASSERT_EQ(waveGetVolume(device, &volume), (uint32_t)WaveOk);
    EXPECT_EQ(volume, 0xFFFFFFFFu) << "a new stream plays at full volume";
    ASSERT_EQ(waveSetVolume(device, 0x40008000u), (uint32_t)WaveOk);
    ASSERT_EQ(waveGetVolume(device, &volume), (uint32_t)WaveOk);
    EXPECT_EQ(volume, 0x40008000u);
}

TEST_F(WaveDeviceTest, QueuedBuffersKeepTheDeviceFromClosing) {
    queueAll();
    EXPECT_EQ(waveUnprepare(device, &headers[BufferCount - 1]), (uint32_t)WaveStillPlaying);
    EXPECT_EQ(waveClose(device), (uint32_t)WaveStillPlaying);
    ASSERT_EQ(waveReset(device), (uint32_t)WaveOk);
    // TearDown unprepares and closes now that nothing is queued.
}

TEST(WaveDevices, NumberedFromAlsasPlaybackListWithDefaultAtMinusOne) {
    WaveCaps caps;
    ASSERT_EQ(waveGetCaps(-1, &caps), (uint32_t)WaveOk);
    EXPECT_STREQ(caps.name, "default");
    uint32_t count = waveDeviceCount();
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(waveGetCaps((int32_t)i, &caps), (uint32_t)WaveOk) << i;
        EXPECT_GT(strlen(caps.name), 0u);
        EXPECT_LT(strlen(caps.name), sizeof caps.name);
    }
    EXPECT_EQ(waveGetCaps((int32_t)count, &caps), (uint32_t)WaveBadDevice);
    EXPECT_EQ(waveGetCaps(-2, &caps), (uint32_t)WaveBadDevice);
    WaveFormat format = stereo16(Rate);
    WaveDevice* device = nullptr;
    EXPECT_EQ(waveOpen(&device, (int32_t)count, &format), (uint32_t)WaveBadDevice);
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
        {0, 16, 2, 1},         // no rate
        {44100, 12, 2, 1},     // no such sample width
        {44100, 16, 3, 1},     // more channels than the layer handles
        {44100, 16, 2, 2},     // not PCM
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
        EXPECT_EQ(result, (uint32_t)WaveBadFormat) << c.rate << " Hz " << c.bits << " bits " << c.channels;
        EXPECT_EQ(device, nullptr);
    }
}

}  // namespace

// A new stream plays at full volume, each half of the volume word sets one side,
// and a volume change on a playing stream is heard within 100 ms. A private HOME
// adds an ALSA device that puts the file plugin in front of the paced sound
// server, so the file holds the stream exactly as it was played:
// where the new volume starts in it, against the position heard when the
// volume was set, is how late the change was heard.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/platform/platform.h"
#include "tests/sound_server_suppressions.h"
#include "tests/support/sound_server.h"

namespace {

using namespace platform;

constexpr uint32_t Rate = 44100;
constexpr uint32_t BytesPerSecond = Rate * 4;
constexpr uint32_t BufferBytes = (Rate >> 3) * 4;
constexpr int BufferCount = 6;

double secondsSince(uint64_t start) {
    return static_cast<double>(counterNow() - start) / static_cast<double>(counterFrequency());
}

// The folder with the configuration, made once: ALSA reads its configuration at
// the program's first ALSA call and keeps it, so a repeated run captures there too.
std::string captureFolder;

void removeCaptureFolder() {
    unlink((captureFolder + "/.asoundrc").c_str());
    rmdir(captureFolder.c_str());
}

TEST(WaveVolume, EachSideIsHeardAtItsVolumeAndAChangeWithin100Ms) {
    if (captureFolder.empty()) {
        char folder[] = "/tmp/pellumo-volume-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        captureFolder = folder;
        std::ofstream(captureFolder + "/.asoundrc")
            << "pcm.pellumocapture { type file slave.pcm \"pulse\" file \"" << captureFolder << "/stream.raw"
            << "\" format \"raw\" hint { show on description \"capture\" } }\n";
        // Before the first ALSA call of this program, which reads the configuration.
        setenv("HOME", captureFolder.c_str(), 1);
        std::atexit(removeCaptureFolder);
    }
    const std::string capture = captureFolder + "/stream.raw";

    WaveFormat format{};
    format.formatTag = 1;
    format.channels = 2;
    format.samplesPerSec = Rate;
    format.bitsPerSample = 16;
    format.blockAlign = 4;
    format.avgBytesPerSec = BytesPerSecond;
    int32_t number = -1;
    WaveCaps caps;
    for (uint32_t i = 0; i < waveDeviceCount(); ++i)
        if (waveGetCaps(static_cast<int32_t>(i), &caps) == WaveOk && std::strcmp(caps.name, "pellumocapture") == 0)
            number = static_cast<int32_t>(i);
    ASSERT_GE(number, 0) << "the capture device is listed";
    WaveDevice* device = nullptr;
    if (waveOpen(&device, number, &format) != WaveOk) GTEST_SKIP() << testsupport::NoSoundServer;

    std::vector<uint8_t> memory(static_cast<size_t>(BufferBytes) * BufferCount);
    for (size_t i = 0; i < memory.size() / 2; ++i) {
        const int16_t sample = static_cast<int16_t>((i / 2) % 100 < 50 ? 3000 : -3000);
        std::memcpy(&memory[i * 2], &sample, 2);
    }
    WaveHeader headers[BufferCount];
    for (int i = 0; i < BufferCount; ++i) {
        headers[i] = WaveHeader{};
        headers[i].data = memory.data() + static_cast<size_t>(i) * BufferBytes;
        headers[i].length = BufferBytes;
        ASSERT_EQ(wavePrepare(device, &headers[i]), static_cast<uint32_t>(WaveOk));
        ASSERT_EQ(waveWrite(device, &headers[i]), static_cast<uint32_t>(WaveOk));
    }
    auto playFor = [&](double seconds) {
        const uint64_t start = counterNow();
        while (secondsSince(start) < seconds) {
            for (auto& header : headers)
                if (waveHeaderDone(&header)) waveWrite(device, &header);
            sleepMs(5);
        }
    };
    uint32_t volume = 0;
    ASSERT_EQ(waveGetVolume(device, &volume), static_cast<uint32_t>(WaveOk));
    EXPECT_EQ(volume, 0xFFFFFFFFu) << "a new stream plays at full volume";
    playFor(1.0);
    // Left at a half (0x8000), right at a quarter (0x4000).
    uint32_t halved = 0;
    ASSERT_EQ(wavePosition(device, &halved), static_cast<uint32_t>(WaveOk));
    ASSERT_EQ(waveSetVolume(device, 0x40008000u), static_cast<uint32_t>(WaveOk));
    ASSERT_EQ(waveGetVolume(device, &volume), static_cast<uint32_t>(WaveOk));
    EXPECT_EQ(volume, 0x40008000u);
    playFor(0.5);
    uint32_t heard = 0;
    ASSERT_EQ(wavePosition(device, &heard), static_cast<uint32_t>(WaveOk));
    ASSERT_EQ(waveSetVolume(device, 0), static_cast<uint32_t>(WaveOk));
    playFor(0.5);
    waveReset(device);
    for (auto& header : headers) waveUnprepare(device, &header);
    ASSERT_EQ(waveClose(device), static_cast<uint32_t>(WaveOk));

    std::ifstream in(capture, std::ios::binary);
    const std::vector<char> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(capture.c_str());
    const size_t frames = stream.size() / 4;
    ASSERT_GT(frames, static_cast<size_t>(Rate));
    // The first silent frame: everything from there on is silent.
    size_t silentFrom = frames;
    for (size_t f = 0; f < frames; ++f) {
        int16_t left, right;
        std::memcpy(&left, &stream[f * 4], 2);
        std::memcpy(&right, &stream[f * 4 + 2], 2);
        if (left != 0 || right != 0)
            silentFrom = frames;
        else if (silentFrom == frames)
            silentFrom = f;
    }
    ASSERT_LT(silentFrom, frames) << "the new volume never reached the stream";
    // Everything heard before the first change is at full volume (the tone is
    // +-3000 on both sides); between the changes, frames at 1500 on the left and
    // 750 on the right follow.
    int full = 0, halves = 0, other = 0;
    for (size_t f = 0; f < silentFrom; ++f) {
        int16_t left, right;
        std::memcpy(&left, &stream[f * 4], 2);
        std::memcpy(&right, &stream[f * 4 + 2], 2);
        const int l = std::abs(left), r = std::abs(right);
        if (l == 3000 && r == 3000) {
            ++full;
            EXPECT_EQ(halves, 0) << "full volume again after the change, frame " << f;
        } else if (std::abs(l - 1500) <= 1 && std::abs(r - 750) <= 1) {
            ++halves;
        } else {
            ++other;
        }
        if (f * 4 < halved) {
            ASSERT_EQ(l, 3000) << "frame " << f << " was heard before any change";
            ASSERT_EQ(r, 3000) << "frame " << f;
        }
    }
    EXPECT_GE(static_cast<uint32_t>(full) * 4, halved);
    EXPECT_GT(halves, static_cast<int>(Rate / 4)) << "half a second at a half and a quarter";
    EXPECT_LE(other, 4) << "nothing but the two volumes before the silence";
    const uint64_t changedAt = static_cast<uint64_t>(silentFrom) * 4;
    EXPECT_GE(changedAt, heard) << "sound heard before the change was made cannot carry it";
    const double lateMs = static_cast<double>(changedAt - heard) * 1000.0 / BytesPerSecond;
    EXPECT_LT(lateMs, 100.0);
    RecordProperty("volume_change_heard_after_ms", std::to_string(lateMs));
    std::printf("volume change heard %.1f ms after it was made\n", lateMs);
}

}  // namespace

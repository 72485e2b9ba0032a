// Whole songs through the engine's output paths: Decode mode on the demo module and
// the public modules, and Device mode captured through ALSA's file plugin. The
// pellumo-render command has its own tests in cli/tests/.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/records/state.h"
#include "tests/support/example_songs.h"

using namespace engine;

namespace {

std::string sourceRoot() {
    const char* s = std::getenv("PELLUMO_SOURCE");
    return s ? s : ".";
}
std::string demoPath() { return sourceRoot() + "/assets/demo.mod"; }
std::string modulesDir() {
    const char* s = std::getenv("PELLUMO_MODULES");
    return s ? s : "";
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Renders the loaded song through MusicDecode in requests of `request` bytes, at
// most `limit` bytes.
std::vector<uint8_t> decodeAll(uint32_t request, size_t limit = SIZE_MAX) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(request);
    while (out.size() < limit) {
        const uint32_t want = static_cast<uint32_t>(std::min<size_t>(request, limit - out.size()));
        const int32_t got = MusicDecode(buffer.data(), want);
        if (got < 0) {
            EXPECT_EQ(GetErrorCode(), ErrNotPlaying);
            break;
        }
        if (got == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
}

// Loudness figures of 16-bit stereo sound.
struct Level {
    double rms;
    int32_t peak;
    size_t clipped;  // samples at full scale
};
Level level(const std::vector<uint8_t>& pcm, size_t fromSample, size_t samples) {
    const int16_t* s = reinterpret_cast<const int16_t*>(pcm.data());
    const size_t total = pcm.size() / 2;
    Level l{0, 0, 0};
    double sum = 0;
    size_t n = 0;
    for (size_t i = fromSample; i < total && i < fromSample + samples; ++i, ++n) {
        const int32_t v = s[i];
        sum += static_cast<double>(v) * v;
        l.peak = std::max(l.peak, std::abs(v));
        if (v == 32767 || v == -32768) ++l.clipped;
    }
    l.rms = n ? std::sqrt(sum / n) : 0;
    return l;
}

class Render : public ::testing::Test {
  protected:
    void TearDown() override {
        MusicFree();
        Free();
    }
    void load(const std::string& path, uint32_t flags, int32_t device = DeviceDecode, uint32_t rate = 44100,
              uint32_t initFlags = 0) {
        ASSERT_EQ(Init(device, rate, initFlags), 1) << GetErrorCode();
        ASSERT_EQ(MusicLoad(0, path.c_str(), 0, 0, flags), 1) << path << ": error " << GetErrorCode();
    }
};

TEST_F(Render, DemoModulePlaysToItsMeasuredEndWithSoundThroughout) {
    load(demoPath(), MusicRamp | MusicCalcLength);
    const int32_t lengthBytes = MusicGetLength(1);
    ASSERT_GT(lengthBytes, 44100 * 4 * 30);  // the tune lasts well over half a minute
    const std::vector<uint8_t> pcm = decodeAll(65536);
    // The render stops at the song's end, which the length scan measured.
    EXPECT_NEAR(static_cast<double>(pcm.size()), lengthBytes, 882 * 4);
    EXPECT_EQ(MusicIsActive(), 0);
    const size_t second = 44100 * 2;
    size_t clipped = 0;
    for (size_t at = 0; at + second <= pcm.size() / 2; at += second) {
        const Level l = level(pcm, at, second);
        EXPECT_GT(l.rms, 300.0) << "silence in second " << at / second;
        clipped += l.clipped;
    }
    EXPECT_LT(clipped, pcm.size() / 2 / 1000) << "clipping";
    EXPECT_GT(level(pcm, 0, pcm.size() / 2).peak, 8000);
}

TEST_F(Render, OutputDoesNotDependOnTheRequestSizes) {
    load(demoPath(), MusicRamp | MusicSurround);
    const std::vector<uint8_t> big = decodeAll(1 << 20, 44100 * 4 * 12);
    MusicFree();
    ASSERT_EQ(MusicLoad(0, demoPath().c_str(), 0, 0, MusicRamp | MusicSurround), 1);
    // Odd frame counts, smaller than a tick and larger than a mix chunk.
    std::vector<uint8_t> small;
    const uint32_t sizes[] = {4, 4 * 997, 4 * 3001, 4 * 53};
    for (int i = 0; small.size() < big.size(); ++i) {
        std::vector<uint8_t> buffer(sizes[i % 4]);
        const int32_t got = MusicDecode(buffer.data(), sizes[i % 4]);
        ASSERT_GT(got, 0);
        small.insert(small.end(), buffer.begin(), buffer.begin() + got);
    }
    small.resize(big.size());
    ASSERT_EQ(small.size(), big.size());
    EXPECT_TRUE(small == big) << "first difference at byte "
                              << (std::mismatch(small.begin(), small.end(), big.begin()).first - small.begin());
}

// An XM volume envelope's slow fade and swell glide from tick to tick, each step
// spread over its whole tick, while a step into or out of silence is heard at the
// tick's start (EnvelopeSilenceAtTick). The pads of the flat fixture hold one level
// a voice, so each rendered frame is the sum of the voices' gains.
TEST_F(Render, XmEnvelopesGlideThroughFadesAndStepIntoAndOutOfSilenceAtOnce) {
    ASSERT_EQ(Init(DeviceDecode, 44100, 0), 1);
    const testsupport::Bytes bytes = testsupport::envelopePadsXm(true);
    constexpr size_t Tick = 882;
    const auto render = [&](const std::vector<uint32_t>& muted, size_t ticks) {
        EXPECT_EQ(MusicLoad(1, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), MusicRamp), 1);
        for (const uint32_t c : muted) MusicSetVolume(c, 0);
        const std::vector<uint8_t> pcm = decodeAll(Tick * 4, ticks * Tick * 4);
        MusicFree();
        std::vector<int32_t> left;
        for (size_t i = 0; i + 4 <= pcm.size(); i += 4) left.push_back(static_cast<int16_t>(pcm[i] | pcm[i + 1] << 8));
        return left;
    };

    // The pads alone: within a tick whose level moves, the middle frame lies half-way.
    const std::vector<int32_t> pads = render({4}, 384);
    ASSERT_EQ(pads.size(), 384 * Tick);
    int moving = 0;
    for (size_t t = 2; t < 383; ++t) {
        if (t == 192) continue;  // the swell's notes start
        const int32_t start = pads[t * Tick], middle = pads[t * Tick + Tick / 2], end = pads[t * Tick + Tick - 1];
        if (std::abs(end - start) < 8) continue;
        ++moving;
        EXPECT_NEAR(middle, (start + end) / 2, std::abs(end - start) / 4) << "tick " << t;
    }
    EXPECT_GT(moving, 50);

    // The gate alone, struck at tick 0: 64 until tick 4, silent from tick 5, 48 from
    // tick 8, silent again from tick 17, each level there once the short ramp is over.
    const std::vector<int32_t> gate = render({0, 1, 2, 3}, 24);
    ASSERT_EQ(gate.size(), 24 * Tick);
    const int32_t full = gate[4 * Tick + Tick / 2];
    ASSERT_GT(full, 1000);
    const struct {
        size_t tick;
        int32_t level;  // of 64
    } steps[] = {{5, 0}, {6, 0}, {8, 48}, {16, 48}, {17, 0}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.tick);
        for (const size_t frame : {Tick / 4, Tick / 2, Tick - 1})
            EXPECT_NEAR(gate[step.tick * Tick + frame], full * step.level / 64, full / 64) << "frame " << frame;
    }
}

// The linear and the non-interpolating resamplers render the demo module to the
// same bytes as they always have (the digests of those renders), whatever the
// other resamplers add beside them.
TEST_F(Render, LinearAndNearestRendersKeepTheirBytes) {
    struct Case {
        uint32_t flags;
        uint64_t digest;
    };
    const Case cases[] = {{MusicRamp, 0xfc1187b6cb641799ull},
                          {0x206, 0xeb27baa28adea699ull},
                          {MusicRamp | MusicNoInterpolation, 0x77efe0dc70019d8aull}};
    ASSERT_EQ(Init(DeviceDecode, 44100, 0), 1);
    for (const Case& c : cases) {
        ASSERT_EQ(MusicLoad(0, demoPath().c_str(), 0, 0, c.flags), 1);
        const std::vector<uint8_t> pcm = decodeAll(65536, 44100 * 4 * 20);
        MusicFree();
        uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
        for (uint8_t b : pcm) h = (h ^ b) * 0x100000001b3ull;
        EXPECT_EQ(h, c.digest) << std::hex << "flags 0x" << c.flags << ": digest 0x" << h;
    }
}

TEST_F(Render, AmplifySeventyDoublesAFourChannelSong) {
    load(demoPath(), MusicRamp);
    const std::vector<uint8_t> normal = decodeAll(65536, 44100 * 4 * 20);
    MusicFree();
    ASSERT_EQ(MusicLoad(0, demoPath().c_str(), 0, 0, MusicRamp), 1);
    ASSERT_EQ(MusicSetAmplify(70), 1);
    const std::vector<uint8_t> loud = decodeAll(65536, 44100 * 4 * 20);
    ASSERT_EQ(loud.size(), normal.size());
    const int16_t* a = reinterpret_cast<const int16_t*>(normal.data());
    const int16_t* b = reinterpret_cast<const int16_t*>(loud.data());
    size_t compared = 0;
    for (size_t i = 0; i < normal.size() / 2; ++i) {
        if (std::abs(a[i]) >= 16383) continue;  // doubled, these clip
        ASSERT_NEAR(b[i], 2 * a[i], 1) << "sample " << i;
        ++compared;
    }
    EXPECT_GT(compared, normal.size() / 2 * 9 / 10);
}

TEST_F(Render, EightBitMonoIsCentredOnTheMidpoint) {
    load(demoPath(), MusicRamp | MusicCalcLength, DeviceDecode, 22050, InitEightBit | InitMono);
    const int32_t lengthBytes = MusicGetLength(1);
    const std::vector<uint8_t> pcm = decodeAll(4096);
    EXPECT_NEAR(static_cast<double>(pcm.size()), lengthBytes, 441);
    double sum = 0;
    uint8_t lo = 255, hi = 0;
    for (uint8_t v : pcm) {
        sum += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_NEAR(sum / pcm.size(), 128.0, 2.0);
    EXPECT_LT(lo, 100);
    EXPECT_GT(hi, 156);
}

// Device mode hands the device exactly what Decode mode renders. The device is ALSA's
// "default", pointed at the file plugin by a private configuration (a private HOME's
// .asoundrc, and ALSA_CONFIG_PATH naming the same file so that no system-wide hook,
// such as the one that prefers a running sound server, can take "default" back). The
// capture runs in a child process so that its configuration is the only one ALSA ever
// reads there.
TEST_F(Render, DeviceModeHandsTheDeviceTheBytesDecodeModeRenders) {
    const uint32_t flags = MusicRamp | MusicSurround;
    load(demoPath(), flags);
    const std::vector<uint8_t> decoded = decodeAll(65536, 44100 * 4 * 8);
    ASSERT_EQ(decoded.size(), 44100u * 4 * 8);

    char dir[] = "/tmp/pellumo-capture-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string home = dir;
    const std::string capture = home + "/capture.raw";
    {
        std::ofstream rc(home + "/.asoundrc");
        rc << "pcm.!default { type file slave.pcm { type null } file \"" << capture << "\" format \"raw\" }\n";
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("ALSA_CONFIG_PATH", (home + "/.asoundrc").c_str(), 1);
        MusicFree();
        Free();
        int status = 0;
        if (Init(DeviceDefault, 44100, 0) && MusicLoad(0, demoPath().c_str(), 0, 0, flags) && MusicPlay()) {
            sleep(3);
            MusicStop();
        } else {
            status = 10 + GetErrorCode();
        }
        Free();
        _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "device playback failed";
    const std::vector<uint8_t> captured = readFile(capture);
    std::remove(capture.c_str());
    std::remove((home + "/.asoundrc").c_str());
    rmdir(dir);
    // At least the six buffers queued at the start (0.75 s) reached the device.
    ASSERT_GE(captured.size(), 44100u * 4 * 3 / 4);
    const size_t n = std::min(captured.size(), decoded.size());
    EXPECT_TRUE(std::equal(captured.begin(), captured.begin() + n, decoded.begin()))
        << "first difference at byte "
        << (std::mismatch(captured.begin(), captured.begin() + n, decoded.begin()).first - captured.begin());
}

// Every public module whose format loads renders as sound: it lasts as long as the
// length scan measured (a song that loops back on itself goes on playing past that),
// no silence over most of it, no clipping storm.
TEST_F(Render, PublicModulesRenderAsMusic) {
    const std::string dir = modulesDir();
    DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (d == nullptr) GTEST_SKIP() << "no public modules (scripts/fetch-test-modules)";
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(Init(DeviceDecode, 44100, 0), 1);
    int rendered = 0;
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        if (!MusicLoad(0, path.c_str(), 0, 0, MusicRamp | MusicCalcLength)) continue;  // format not loadable yet
        SCOPED_TRACE(name);
        const int32_t lengthBytes = MusicGetLength(1);
        const size_t cap = 44100 * 4 * 180;  // three minutes are plenty to judge
        const size_t expected = lengthBytes > 0 ? std::min<size_t>(cap, static_cast<size_t>(lengthBytes)) : cap;
        const std::vector<uint8_t> pcm = decodeAll(65536, expected);
        MusicFree();
        ++rendered;
        ASSERT_GT(pcm.size(), 0u);
        if (lengthBytes > 0) {
            EXPECT_GE(pcm.size() + 882 * 4, expected) << "ended before its measured length";
        }
        const size_t samples = pcm.size() / 2;
        const size_t second = 44100 * 2;
        // Silence inside the music is a fault; a song may still end in a long quiet
        // tail of its own (pingus-2.it fades out and then sets speed 255).
        std::vector<bool> quiet;
        for (size_t at = 0; at + second <= samples; at += second) quiet.push_back(level(pcm, at, second).rms < 30);
        const size_t first = std::find(quiet.begin(), quiet.end(), false) - quiet.begin();
        const size_t last = quiet.rend() - std::find(quiet.rbegin(), quiet.rend(), false);
        ASSERT_LT(first, last) << "no audible second at all";
        const size_t inside = std::count(quiet.begin() + first, quiet.begin() + last, true);
        EXPECT_LE(first, 5u) << "music starts late";
        EXPECT_GE((last - first) * 5, quiet.size()) << "the music fills too little of the song";
        EXPECT_LE(inside * 4, last - first) << inside << " of " << (last - first) << " seconds silent";
        const Level all = level(pcm, 0, samples);
        EXPECT_GT(all.peak, 2000);
        EXPECT_LT(all.clipped, samples / 100) << "clipping storm";
    }
    EXPECT_GT(rendered, 0);
    RecordProperty("rendered", rendered);
}

}  // namespace

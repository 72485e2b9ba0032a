// The voice mixer, driven directly on Channel records: loops, ping-pong reflection,
// sample ends, pan and surround gains, ramps, fades, gain and pan tables, the
// output conversion and the buffer carry-over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/load/samples.h"
#include "engine/mix/mixer.h"
#include "engine/mix/mixroutines.h"
#include "engine/mix/mixsetup.h"
#include "engine/play/sequencer.h"
#include "engine/records/model.h"
#include "engine/records/state.h"

using namespace engine;

namespace {

class Mixer : public ::testing::Test {
  protected:
    Song song{};
    std::vector<Channel> channels;
    std::vector<Instrument> instruments;
    std::vector<Sample> samples;
    std::vector<int32_t> buffer;
    std::vector<uint8_t> userVolume;

    // A fresh engine state: rate, output layout and play flags as given, one song of
    // `count` channels, the mixer reset.
    void setUp(uint32_t rate, int32_t outChannels, int32_t bytesPerSample, uint32_t mixFlags, int32_t count = 4) {
        std::memset(static_cast<void*>(&g), 0, sizeof g);
        std::memset(static_cast<void*>(&seq), 0, sizeof seq);
        g.outputRate = rate;
        g.outputChannels = outChannels;
        g.outputBytesPerSample = bytesPerSample;
        g.mixBufferLength = (rate >> 6) * 4 + 4;
        buffer.assign(g.mixBufferLength, 0);
        g.mixBuffer = buffer.data();
        g.rampFrames = rate / 200;
        g.mixFlags = mixFlags;
        g.amplification = 50;
        g.panSeparation = 50;
        g.ledFilterCoef = std::exp(-7000.0f / static_cast<float>(rate));
        channels.assign(count, Channel{});
        song = Song{};
        setBehaviours(song);  // the XM rules
        song.channelCount = count;
        song.channels = channels.data();
        userVolume.assign(count + 8, 100);
        song.userVolume = userVolume.data();
        for (int32_t i = 0; i < count; ++i) channels[i].channelIndex = i;
        g.currentSong = &song;
        resetMixer();
    }
    void TearDown() override {
        g.currentSong = nullptr;
        g.mixBuffer = nullptr;
    }

    // Starts channel c on `data` at the given position and step, gains set directly.
    Channel& voice(int c, const std::vector<int16_t>& data, int32_t length, int32_t pos, int32_t step,
                   int32_t gainL = 1 << 15, int32_t gainR = 0) {
        Channel& v = channels[c];
        v.voiceActive = 1;
        v.voiceData = data.data();
        v.voiceLength = length;
        v.voicePos = pos;
        v.voicePosFrac = 0;
        v.voiceStep = step;
        // The rate that gives this step, for tests that run setupVoiceTick.
        v.voiceFrequency = static_cast<int32_t>((static_cast<int64_t>(step < 0 ? -step : step) * g.outputRate) >> 15);
        v.voiceVolLeft = gainL;
        v.voiceVolRight = gainR;
        return v;
    }
    int32_t entry(size_t i) const { return buffer[i]; }
    // The song gets the two samples in `samples` and two instruments, each playing
    // one of them on every key.
    void useTwoInstruments() {
        instruments.assign(2, Instrument{});
        for (int k = 0; k < 120; ++k) {
            instruments[0].keyMap[k].sample = 0;
            instruments[1].keyMap[k].sample = 1;
        }
        song.samples = samples.data();
        song.sampleCount = 2;
        song.instruments = instruments.data();
        song.instrumentCount = 2;
    }
};

// Sample data whose value is its own frame index: a mixed frame shows which frame
// was read.
std::vector<int16_t> indexRamp(int n) {
    std::vector<int16_t> d(n + 1);
    for (int i = 0; i <= n; ++i) d[i] = static_cast<int16_t>(i);
    return d;
}

// ---- loop handling ---------------------------------------------------------------

struct LoopCase {
    const char* name;
    uint32_t voiceFlags;
    uint32_t songFlags;
    int32_t pos;
    int32_t frac;
    int32_t expectPos;
    int32_t expectFrac;
    bool expectBackwards;
    bool expectActive;
};

class LoopCases : public Mixer, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(LoopCases, AdvanceLoopLandsWhereExpected) {
    const LoopCase& c = GetParam();
    setUp(44100, 2, 2, 0);
    song.flags = c.songFlags;
    setBehaviours(song);
    std::vector<int16_t> data(1201);
    Channel& v = voice(0, data, 1200, c.pos, (c.voiceFlags & VoiceBackwards) ? -3 << 15 : 3 << 15);
    v.voicePosFrac = c.frac;
    v.voiceFlags = c.voiceFlags;
    v.voiceLoopStart = 900;
    v.voiceLoopEnd = 1000;
    EXPECT_EQ(advanceLoop(&v), c.expectActive ? 1 : 0);
    EXPECT_EQ(v.voiceActive != 0, c.expectActive);
    if (!c.expectActive) return;
    EXPECT_EQ(v.voicePos, c.expectPos);
    EXPECT_EQ(v.voicePosFrac, c.expectFrac);
    EXPECT_EQ((v.voiceFlags & VoiceBackwards) != 0, c.expectBackwards);
    EXPECT_EQ(v.voiceStep < 0, c.expectBackwards);
}

INSTANTIATE_TEST_SUITE_P(
    Mixer, LoopCases,
    ::testing::Values(LoopCase{"ForwardWrap", VoiceLoop, 0, 1003, 0x1234, 903, 0x1234, false, true},
                      LoopCase{"ForwardWrapSeveralLoops", VoiceLoop, 0, 1250, 0, 950, 0, false, true},
                      LoopCase{"ForwardInsideLoopUntouched", VoiceLoop, 0, 999, 0x7FFF, 999, 0x7FFF, false, true},
                      LoopCase{"PingPongReflectsAtEnd", VoiceLoop | VoicePingPong, 0, 1002, 0x1000, 997,
                               0x1000 ^ 0x7FFF, true, true},
                      LoopCase{"PingPongAtStartXm", VoiceLoop | VoicePingPong | VoiceBackwards, 0, 898, 0x10, 901,
                               0x10 ^ 0x7FFF, false, true},
                      LoopCase{"PingPongAtStartOthers", VoiceLoop | VoicePingPong | VoiceBackwards, NonXmMode, 898,
                               0x10, 902, 0x10 ^ 0x7FFF, false, true},
                      // IT turns at the loop end without playing the last frame twice, and at
                      // the start one frame further, as XM does.
                      LoopCase{"PingPongReflectsAtEndIt", VoiceLoop | VoicePingPong, ItMode | NonXmMode, 1002, 0x1000,
                               996, 0x1000 ^ 0x7FFF, true, true},
                      LoopCase{"PingPongAtStartIt", VoiceLoop | VoicePingPong | VoiceBackwards, ItMode | NonXmMode, 898,
                               0x10, 901, 0x10 ^ 0x7FFF, false, true},
                      LoopCase{"BackwardsWithoutLoopEnds", VoiceBackwards, 0, 899, 0, 0, 0, false, false},
                      LoopCase{"OneShotEndsAtLength", 0, 0, 1200, 0, 0, 0, false, false},
                      LoopCase{"OneShotBeforeLengthPlays", 0, 0, 1199, 0x7FFF, 1199, 0x7FFF, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mixer, ForwardLoopWrapsInsideOneCallWithSeveralFramesPerStep) {
    setUp(44100, 1, 2, MusicNoInterpolation);
    auto data = indexRamp(1200);
    Channel& v = voice(0, data, 1200, 990, 3 << 15);
    v.voiceFlags = VoiceLoop;
    v.voiceLoopStart = 900;
    v.voiceLoopEnd = 1000;
    mixVoice(&v, 8);
    // 990 993 996 999 | 1002 -> 902, 905, 908, 911, 914
    const int32_t expected[] = {990, 993, 996, 999, 902, 905, 908, 911};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(entry(i), expected[i]) << "frame " << i;
    EXPECT_EQ(v.voicePos, 914);
    EXPECT_TRUE(v.voiceActive);
}

TEST_F(Mixer, PingPongPlaysBackAndForthAcrossBothEnds) {
    struct Case {
        const char* name;
        uint32_t songFlags;
        int32_t expected[16];
    };
    const Case cases[] = {
        // Forward 994..998, reflect 1000 -> 999 backwards (fraction mirrored to 0x7FFF),
        // down to 991, reflect 989 -> 990, forwards again.
        {"XM", 0, {994, 996, 998, 999, 997, 995, 993, 991, 990, 992, 994, 996, 998, 999, 997, 995}},
        // IT: reflect 1000 -> 998, down to 990, reflect 988 -> 991.
        {"IT", ItMode | NonXmMode, {994, 996, 998, 998, 996, 994, 992, 990, 991, 993, 995, 997, 999, 997, 995, 993}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setUp(44100, 1, 2, MusicNoInterpolation);
        song.flags = c.songFlags;
        setBehaviours(song);
        auto data = indexRamp(1200);
        Channel& v = voice(0, data, 1200, 994, 2 << 15);
        v.voiceFlags = VoiceLoop | VoicePingPong;
        v.voiceLoopStart = 990;
        v.voiceLoopEnd = 1000;
        mixVoice(&v, 16);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(entry(i), c.expected[i]) << "frame " << i;
    }
}

TEST_F(Mixer, OneShotSampleStopsExactlyAtItsEnd) {
    setUp(44100, 1, 2, MusicNoInterpolation);
    std::vector<int16_t> data(101, 1000);
    data[100] = 0;                                 // guard frame
    Channel& v = voice(0, data, 100, 90, 0xC000);  // 1.5 frames per output frame
    mixVoice(&v, 20);
    // Positions 90, 91.5, ... 99 sound (7 frames); 100.5 is past the end.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(entry(i), 1000) << "frame " << i;
    for (int i = 7; i < 20; ++i) EXPECT_EQ(entry(i), 0) << "frame " << i;
    EXPECT_EQ(v.voiceActive, 0);
}

TEST_F(Mixer, StepZeroHoldsTheCurrentFrameForTheWholeChunk) {
    setUp(44100, 1, 2, 0);
    std::vector<int16_t> data = {100, 300, 500, 0};
    Channel& v = voice(0, data, 3, 1, 0);
    v.voicePosFrac = 0x4000;  // half-way between 300 and 500
    mixVoice(&v, 600);
    for (int i = 0; i < 600; ++i) ASSERT_EQ(entry(i), 400) << "frame " << i;
    EXPECT_EQ(v.voicePos, 1);
    EXPECT_EQ(v.voicePosFrac, 0x4000);
    EXPECT_TRUE(v.voiceActive);
}

TEST_F(Mixer, LinearInterpolationWeighsNeighbours) {
    setUp(44100, 1, 2, 0);
    std::vector<int16_t> data = {0, 1000, -1000, 0, 0};
    Channel& v = voice(0, data, 4, 0, 0x2000);  // quarter frames
    mixVoice(&v, 8);
    const int32_t expected[] = {0, 250, 500, 750, 1000, 500, 0, -500};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(entry(i), expected[i]) << "frame " << i;
}

// ---- the sample swap of the Amiga rule -------------------------------------------

TEST_F(Mixer, AmigaRuleSwapsToTheRowInstrumentsSampleAtTheEnd) {
    setUp(44100, 1, 2, MusicNoInterpolation);
    song.flags = ModExtraRule | ModMode | NonXmMode;
    setBehaviours(song);
    std::vector<int16_t> first(11, 100), second(21, 0);
    for (int i = 0; i < 21; ++i) second[i] = static_cast<int16_t>(2000 + i);
    samples.assign(2, Sample{});
    samples[0].data = first.data();
    samples[0].length = 10;
    samples[1].data = second.data();
    samples[1].length = 20;
    samples[1].loopStart = 12;
    samples[1].loopEnd = 16;
    samples[1].sampleFlags = Loop;
    useTwoInstruments();
    Channel& v = voice(0, first, 10, 6, 1 << 15);
    v.instrument = &instruments[0];
    v.rowInstrument = &instruments[1];
    mixVoice(&v, 12);
    // 6..9 from the first sample, then the second sample's loop 12..15 over and over.
    const int32_t expected[] = {100, 100, 100, 100, 2012, 2013, 2014, 2015, 2012, 2013, 2014, 2015};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(entry(i), expected[i]) << "frame " << i;
    EXPECT_EQ(v.instrument, &instruments[1]);
    EXPECT_EQ(v.sample, &samples[1]);
    EXPECT_TRUE(v.voiceActive);

    // Without a row instrument the voice simply ends.
    std::fill(buffer.begin(), buffer.end(), 0);
    Channel& w = voice(1, first, 10, 8, 1 << 15);
    w.instrument = &instruments[0];
    mixVoice(&w, 5);
    EXPECT_EQ(entry(0), 100);
    EXPECT_EQ(entry(1), 100);
    EXPECT_EQ(entry(2), 0);
    EXPECT_EQ(w.voiceActive, 0);
}

// ---- per-tick set-up: step, pan, surround --------------------------------------

TEST_F(Mixer, StepFollowsFrequencyAndDirection) {
    setUp(44100, 2, 2, 0);
    std::vector<int16_t> data(10);
    Channel& v = voice(0, data, 9, 0, 0);
    v.voiceFrequency = 44100;
    setupVoiceTick(&v);
    EXPECT_EQ(v.voiceStep, 1 << 15);
    v.voiceFrequency = 8363;
    setupVoiceTick(&v);
    EXPECT_EQ(v.voiceStep, 6214);  // 8363 * 32768 / 44100 = 6213.9
    v.voiceFlags = VoiceBackwards;
    setupVoiceTick(&v);
    EXPECT_EQ(v.voiceStep, -6214);
    v.voiceFlags = 0;
    v.voiceFrequency = 0x7FFFFFFF;
    setupVoiceTick(&v);
    EXPECT_EQ(v.voiceStep, 1595663133);  // 0x7FFFFFFF * 32768 / 44100, rounded
    g.outputRate = 8000;                 // now the step does not fit: the largest one
    setupVoiceTick(&v);
    EXPECT_EQ(v.voiceStep, 0x7FFFFFFF);
}

// The gain of a voice in the four-channel song of setUp at amplification 50, worked
// out: x = 20 ln 7 + 50 - 40 = 48 (truncated), so the output shift is 48 / 20 = 2
// and the gain (400 + (8 + 1) x 400 / 20) / 7 = 580 / 7 = 82; with surround the base
// is 250: (250 + 112) / 7 = 51.
constexpr int32_t FourChannelGain = 82;

struct PanCase {
    int32_t pan;
    int32_t left;   // 1000 x 82 x (255 - pan)
    int32_t right;  // 1000 x 82 x pan
};
class PanCases : public Mixer, public ::testing::WithParamInterface<PanCase> {};

TEST_P(PanCases, FullSeparationSplitsVolumeAs255MinusPanLeftAndPanRight) {
    setUp(44100, 2, 2, 0);
    ASSERT_EQ(g.voiceGain, FourChannelGain);
    std::vector<int16_t> data(10);
    Channel& v = voice(0, data, 9, 0, 0);
    v.outVolume = 1000;
    v.outPan = GetParam().pan;
    setupVoiceTick(&v);
    EXPECT_EQ(v.voiceVolLeft, GetParam().left);
    EXPECT_EQ(v.voiceVolRight, GetParam().right);
}
INSTANTIATE_TEST_SUITE_P(Mixer, PanCases,
                         ::testing::Values(PanCase{0, 20910000, 0}, PanCase{255, 0, 20910000},
                                           PanCase{128, 10414000, 10496000}, PanCase{64, 15662000, 5248000}));

TEST_F(Mixer, SurroundPannedVoiceIsInvertedOnTheRightInStereo) {
    setUp(44100, 2, 2, 0);
    std::vector<int16_t> data(101, 1000);
    Channel& v = voice(0, data, 100, 0, 1 << 15);
    v.outVolume = 2000;
    v.outPan = -1;
    setupVoiceTick(&v);
    EXPECT_EQ(v.voiceVolLeft, 20992000);  // 2000 x 82 x 128
    mixVoice(&v, 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(entry(2 * i), 640000);       // 1000 x (20992000 >> 15 = 640)
        EXPECT_EQ(entry(2 * i + 1), -641000);  // the negated gain, shifted: -20992000 >> 15 = -641
    }
}

TEST_F(Mixer, SurroundPannedVoiceInMonoIsPlainLevel) {
    setUp(44100, 1, 2, 0);
    std::vector<int16_t> data(101, 1000);
    Channel& v = voice(0, data, 100, 0, 1 << 15);
    v.outVolume = 2000;
    v.outPan = -1;
    setupVoiceTick(&v);
    EXPECT_EQ(v.voiceVolLeft, 20992000);  // 2000 x 82 x 128
    mixVoice(&v, 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(entry(i), 640000);
    EXPECT_EQ(entry(10), 0);
}

TEST_F(Mixer, SurroundDelayPutsTheFarChannelLater) {
    setUp(44100, 2, 2, MusicSurround);
    EXPECT_EQ(g.voiceGain, 51);
    std::vector<int16_t> data(2001, 1000);
    Channel& v = voice(0, data, 2000, 0, 1 << 15);
    v.outVolume = 1000;
    v.outPan = 255;  // hard right: the left channel is delayed
    v.tickEvents = TickStartSample;
    setupVoiceTick(&v);
    EXPECT_EQ(v.delayPan, 255);
    EXPECT_EQ(v.delayFrames, 689);
    EXPECT_EQ(v.voiceVolLeft, 1000 * 51 * 255);
    EXPECT_EQ(v.voiceVolRight, 1000 * 51 * 255);
    mixVoice(&v, 690);
    const int32_t level = 1000 * ((1000 * 51 * 255) >> 15);
    EXPECT_EQ(entry(1), level);        // right starts at once
    EXPECT_EQ(entry(2 * 688), 0);      // left still silent
    EXPECT_EQ(entry(2 * 689), level);  // left from frame 689
    v.outPan = 0;
    setupVoiceTick(&v);  // started this tick: delay from the new pan
    EXPECT_EQ(v.delayFrames, -690);
}

TEST_F(Mixer, SurroundModeDelaysEachHalfOfAStereoSampleAndNotASurroundPannedVoice) {
    setUp(44100, 2, 2, MusicSurround);
    std::vector<int16_t> l(2001, 100), r(2001, -300);
    Channel& v = voice(0, l, 2000, 0, 1 << 15, 2 << 15, 3 << 15);
    v.voiceDataRight = r.data();
    v.outPan = 0;
    v.delayFrames = -5;  // panned left: the right channel comes 5 frames later
    mixVoice(&v, 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(entry(2 * i), 200) << "frame " << i;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(entry(2 * i + 1), 0) << "frame " << i;
    for (int i = 5; i < 15; ++i) EXPECT_EQ(entry(2 * i + 1), -900) << "frame " << i;
    EXPECT_EQ(entry(2 * 10), 0);

    // A surround-panned voice ignores the delay: inverted on the right at once.
    setUp(44100, 2, 2, MusicSurround);
    Channel& w = voice(0, l, 2000, 0, 1 << 15, 4 << 15, 0);
    w.outPan = -1;
    w.delayFrames = 300;
    mixVoice(&w, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entry(2 * i), 400);
        EXPECT_EQ(entry(2 * i + 1), -400);
    }
}

TEST_F(Mixer, LargestDelaysStayInsideTheBufferForAFullChunk) {
    setUp(44100, 2, 2, MusicSurround);
    std::vector<int16_t> data(3001, 1);
    const uint32_t chunk = g.mixBufferLength / 4;  // the render's largest surround chunk
    for (int pan : {0, 255}) {
        setUp(44100, 2, 2, MusicSurround);
        Channel& v = voice(0, data, 3000, 0, 1 << 15, 1 << 15, 1 << 15);
        v.outPan = pan;
        v.outVolume = 100;
        v.tickEvents = TickStartSample;
        setupVoiceTick(&v);
        v.voiceVolLeft = v.voiceVolRight = 1 << 15;
        v.rampFramesLeft = 0;
        mixVoice(&v, chunk);  // the buffer is exactly as long as the vector: ASan checks
        EXPECT_EQ(v.voicePos, static_cast<int32_t>(chunk)) << "pan " << pan;
        int32_t sum = 0;
        for (int32_t e : buffer) sum += e;
        EXPECT_EQ(sum, static_cast<int32_t>(2 * chunk)) << "pan " << pan;
    }
}

struct SpreadCase {
    int32_t frequency;
    int32_t pan;
    int32_t mapped;  // |((frequency >> 6) + pan) mod 511 - 255|
};
class SpreadCases : public Mixer, public ::testing::WithParamInterface<SpreadCase> {};

TEST_P(SpreadCases, PitchMovesTheSurroundPanInTheSpreadMode) {
    const SpreadCase& c = GetParam();
    setUp(44100, 2, 2, MusicSurroundSpread);
    std::vector<int16_t> data(10);
    Channel& v = voice(0, data, 9, 0, 0);
    v.voiceFrequency = c.frequency;
    v.outPan = c.pan;
    v.outVolume = 1000;
    v.tickEvents = TickStartSample;
    setupVoiceTick(&v);
    EXPECT_EQ(v.delayPan, c.mapped);
    const int32_t offset = c.mapped >= 128 ? c.mapped - 127 : c.mapped - 128;
    EXPECT_EQ(v.delayFrames, (offset * 44100) >> 13);
}
INSTANTIATE_TEST_SUITE_P(Mixer, SpreadCases,
                         ::testing::Values(SpreadCase{8363, 128, 3},     // 130 + 128 = 258
                                           SpreadCase{0, 0, 255},        // 0 - 255
                                           SpreadCase{16384, 200, 201},  // 256 + 200 = 456, 456 - 255
                                           SpreadCase{44100, 64, 13}));  // 689 + 64 = 753 mod 511 = 242, 242 - 255

TEST_F(Mixer, RecomputeDelaysCoversSoundingSongChannelsOnly) {
    setUp(44100, 2, 2, MusicSurround, 3);
    std::vector<Channel> background(BackgroundVoiceCount);
    song.backgroundChannels = background.data();
    std::vector<int16_t> data(10);
    voice(0, data, 9, 0, 0).outPan = 255;
    voice(1, data, 9, 0, 0).outPan = -1;  // surround: no delay
    channels[2].outPan = 0;               // silent
    background[0].voiceActive = 1;
    background[0].outPan = 255;
    recomputeDelays();
    EXPECT_EQ(channels[0].delayFrames, 689);
    EXPECT_EQ(channels[1].delayFrames, 0);
    EXPECT_EQ(channels[2].delayFrames, 0);
    EXPECT_EQ(background[0].delayFrames, 0);
    song.backgroundChannels = nullptr;
}

TEST_F(Mixer, ResetClearsTheBufferTheTickAndEveryGain) {
    setUp(44100, 2, 2, MusicRamp, 2);
    std::vector<Channel> background(BackgroundVoiceCount);
    song.backgroundChannels = background.data();
    std::fill(buffer.begin(), buffer.end(), 77);
    g.mixBufferFilled = g.mixBufferLength;
    g.tickFramesLeft = 300;
    channels[1].voiceVolLeft = channels[1].voiceVolRight = 5 << 15;
    channels[1].rampFramesLeft = 100;
    background[63].voiceVolLeft = 9 << 15;
    g.convertRoutine = nullptr;
    resetMixer();
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](int32_t e) { return e == 0; }));
    EXPECT_EQ(g.tickFramesLeft, 0u);
    EXPECT_EQ(channels[1].voiceVolLeft, 0);
    EXPECT_EQ(channels[1].voiceVolRight, 0);
    EXPECT_EQ(channels[1].rampFramesLeft, 0);
    EXPECT_EQ(background[63].voiceVolLeft, 0);
    EXPECT_NE(g.convertRoutine, nullptr);
    for (int slot = 0; slot < MixSlotCount; ++slot) EXPECT_NE(g.mixRoutines[slot], nullptr) << slot;
    song.backgroundChannels = nullptr;
}

// ---- ramps and fades -------------------------------------------------------------

TEST_F(Mixer, NewNoteRampsUpOver220FramesWithRamping) {
    setUp(44100, 1, 2, MusicRamp);
    std::vector<int16_t> data(2001, 10000);
    Channel& v = voice(0, data, 2000, 0, 1 << 15, 0, 0);
    v.outVolume = 16000;
    v.tickEvents = TickStartSample;
    g.tickFramesLeft = 882;
    setupVoiceTick(&v);
    EXPECT_EQ(v.rampFramesLeft, 220);
    // The target gain is 16000 x 82 x 128 = 167936000, which mixes a value of 10000
    // to 10000 x (167936000 >> 15 = 5125) = 51250000; at the last ramp frame the
    // gain has come 219/220 of the way, past 98%.
    ASSERT_EQ(g.voiceGain, FourChannelGain);
    mixVoice(&v, 400);
    EXPECT_EQ(entry(0), 0);
    for (int i = 1; i < 220; ++i) ASSERT_GE(entry(i), entry(i - 1)) << "frame " << i;
    EXPECT_LT(entry(219), 51250000);
    EXPECT_GT(entry(219), 50225000);
    for (int i = 220; i < 400; ++i) ASSERT_EQ(entry(i), entry(220)) << "frame " << i;
    EXPECT_EQ(v.rampFramesLeft, 0);
}

TEST_F(Mixer, SensitiveRampLengthFollowsTheStartingSample) {
    setUp(44100, 1, 2, MusicSensitiveRamp);
    std::vector<int16_t> data(2001, 10000);
    data[0] = 0;
    Channel& v = voice(0, data, 2000, 0, 1 << 15, 0, 0);
    v.outVolume = 16000;
    v.tickEvents = TickStartSample;
    setupVoiceTick(&v);
    EXPECT_EQ(v.rampFramesLeft, 1);  // starts at zero: one frame
    mixVoice(&v, 5);
    const int32_t full = 51250000;  // 10000 x ((16000 x 82 x 128) >> 15)
    ASSERT_EQ(g.voiceGain, FourChannelGain);
    EXPECT_EQ(entry(1), full);
    EXPECT_EQ(entry(4), full);

    data[0] = 32767;  // full scale: (127 * 44100 >> 14) + 1 frames
    Channel& w = voice(1, data, 2000, 0, 1 << 15, 0, 0);
    w.outVolume = 16000;
    w.tickEvents = TickStartSample;
    setupVoiceTick(&w);
    EXPECT_EQ(w.rampFramesLeft, 342);  // (127 x 44100 >> 14 = 341) + 1
}

TEST_F(Mixer, FadeOutFallsToZeroOver220FramesAndIsHeardInTheNextChunk) {
    setUp(44100, 2, 2, MusicRamp);
    std::vector<int16_t> data(5001, 8000);
    Channel& v = voice(0, data, 5000, 0, 1 << 15, 3000 << 15, 1000 << 15);
    fadeOutVoice(&v);
    EXPECT_EQ(v.voiceVolLeft, 0);
    EXPECT_EQ(v.voiceVolRight, 0);
    EXPECT_EQ(v.rampFramesLeft, 0);
    EXPECT_EQ(v.voiceFlags & VoiceFading, 0u);
    EXPECT_EQ(entry(0), 8000 * 3000);
    EXPECT_EQ(entry(1), 8000 * 1000);
    for (int i = 1; i < 220; ++i) ASSERT_LT(entry(2 * i), entry(2 * i - 2)) << "frame " << i;
    EXPECT_GT(entry(2 * 219), 0);
    EXPECT_EQ(entry(2 * 220), 0);
    EXPECT_EQ(v.voicePos, 220);

    // The tail sits in the buffer and comes out with the next frames, even when the
    // voice no longer sounds.
    v.voiceActive = 0;
    g.outputShift = 16;  // entries come out unscaled (and clipped)
    std::vector<int16_t> out(2 * 300);
    mixChunk(out.data(), 100);
    EXPECT_EQ(out[0], 32767);
    mixChunk(out.data(), 200);
    EXPECT_GT(out[2 * 119], 0);  // frame 219 of the fade
    EXPECT_EQ(out[2 * 120], 0);
}

TEST_F(Mixer, FadeOutDoesNothingWithoutRamping) {
    setUp(44100, 2, 2, 0);
    std::vector<int16_t> data(5001, 8000);
    Channel& v = voice(0, data, 5000, 0, 1 << 15, 3000 << 15, 1000 << 15);
    fadeOutVoice(&v);
    EXPECT_EQ(v.voiceVolLeft, 3000 << 15);
    EXPECT_EQ(entry(0), 0);
    EXPECT_EQ(v.voicePos, 0);
}

// A volume change glides over the whole tick unless it asks for the short ramp of a
// sudden change; under the MOD rules every change is sudden, as on the Amiga
// (VolumeStepsAtTickStart).
TEST_F(Mixer, WholeTickRampReachesTheNewVolumeSmoothly) {
    for (const bool mod : {false, true}) {
        SCOPED_TRACE(mod);
        setUp(44100, 1, 2, MusicRamp);
        if (mod) {
            song.flags = ModMode | NonXmMode;
            setBehaviours(song);
        }
        std::vector<int16_t> data(2001, 1000);
        Channel& v = voice(0, data, 2000, 0, 1 << 15, 0, 0);
        v.outVolume = 8000;
        g.tickFramesLeft = 882;
        setupVoiceTick(&v);  // no start, no ramp request
        EXPECT_EQ(v.rampFramesLeft, mod ? 220 : 882);
        v.outVolume = 4000;
        v.tickEvents = TickRampVolume;
        setupVoiceTick(&v);
        EXPECT_EQ(v.rampFramesLeft, 220);
    }
}

// ---- gain, pan table, user volume --------------------------------------------------

struct GainCase {
    int32_t channels;
    int32_t amplification;
    uint32_t mixFlags;
    int32_t shift;
    int32_t gain;
};
class GainCases : public Mixer, public ::testing::WithParamInterface<GainCase> {};
TEST_P(GainCases, GainFormula) {
    const GainCase& c = GetParam();
    setUp(44100, 2, 2, c.mixFlags, c.channels);
    g.amplification = c.amplification;
    computeGain();
    EXPECT_EQ(g.outputShift, c.shift);
    EXPECT_EQ(g.voiceGain, c.gain);
}
INSTANTIATE_TEST_SUITE_P(Mixer, GainCases,
                         ::testing::Values(GainCase{4, 50, 0, 2, 82}, GainCase{4, 50, MusicSurround, 2, 51},
                                           GainCase{8, 50, 0, 2, 69}, GainCase{32, 50, 0, 4, 12},
                                           GainCase{4, 70, 0, 3, 82}, GainCase{4, 0, 0, 0, 60}));

TEST_F(Mixer, AmplifySeventyDoublesTheOutputOfAFourChannelSong) {
    std::vector<int16_t> data(3001, 3000);
    std::vector<int16_t> out50(2 * 500), out70(2 * 500);
    for (int pass = 0; pass < 2; ++pass) {
        setUp(44100, 2, 2, 0, 4);
        g.amplification = pass == 0 ? 50 : 70;
        computeGain();
        for (int c = 0; c < 4; ++c) {
            Channel& v = voice(c, data, 3000, 0, 1 << 15);
            v.outVolume = 16000;
            v.outPan = c * 60;
            setupVoiceTick(&v);
        }
        mixChunk((pass == 0 ? out50 : out70).data(), 500);
    }
    for (int i = 0; i < 1000; ++i) {
        ASSERT_NE(out50[i], 0);
        ASSERT_NEAR(out70[i], 2 * out50[i], 1) << "entry " << i;
    }
}

TEST_F(Mixer, PanTableFollowsSeparation) {
    setUp(44100, 2, 2, 0);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(g.panTable[i], i);
    g.panSeparation = 0;
    buildPanTable();
    EXPECT_EQ(g.panTable[8], 27);
    for (int i = 42; i <= 213; ++i) EXPECT_TRUE(g.panTable[i] == 127 || g.panTable[i] == 128) << i;
    EXPECT_EQ(g.panTable[0], 0);
    EXPECT_EQ(g.panTable[255], 255);
    g.panSeparation = 100;
    buildPanTable();
    for (int i = 0; i <= 85; ++i) EXPECT_EQ(g.panTable[i], 0) << i;
    for (int i = 170; i <= 255; ++i) EXPECT_EQ(g.panTable[i], 255) << i;
    EXPECT_EQ(g.panTable[127], 127);
    EXPECT_EQ(g.panTable[128], 128);
}

TEST_F(Mixer, UserVolumeOfChannelAndInstrumentScaleTheGain) {
    setUp(44100, 2, 2, 0);
    instruments.assign(3, Instrument{});
    song.instruments = instruments.data();
    song.instrumentCount = 3;
    std::vector<int16_t> data(10);
    Channel& v = voice(1, data, 9, 0, 0);
    v.instrument = &instruments[2];
    v.outVolume = 1000;
    v.outPan = 0;
    // The channel's and the instrument's percent multiply, against the same voice
    // at 100 and 100.
    const struct {
        uint8_t channel, instrument;
        double part;
    } cases[] = {{100, 100, 1.0}, {50, 100, 0.5}, {100, 10, 0.1}, {50, 10, 0.05}, {0, 100, 0.0}, {100, 0, 0.0}};
    int32_t full = 0;
    for (const auto& c : cases) {
        userVolume[1] = c.channel;         // channel 1
        userVolume[4 + 2] = c.instrument;  // instrument 3
        setupVoiceTick(&v);
        if (c.part == 1.0) full = v.voiceVolLeft;
        ASSERT_GT(full, 0);
        EXPECT_NEAR(v.voiceVolLeft, full * c.part, 255.0 * 2) << int{c.channel} << "% " << int{c.instrument} << "%";
        EXPECT_EQ(v.voiceVolRight, 0) << "panned hard left";
    }
}

TEST_F(Mixer, DefaultPanningOfAModSong) {
    setUp(44100, 2, 2, 0, 8);
    song.flags = ModMode;
    setBehaviours(song);
    samples.assign(3, Sample{});
    samples[0].pan = samples[1].pan = samples[2].pan = 0x80;
    song.samples = samples.data();
    song.sampleCount = 3;
    song.instrumentCount = 2;
    setModPanning(song, false);
    const int expected[] = {0x40, 0xC0, 0xC0, 0x40, 0x40, 0xC0, 0xC0, 0x40};
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(song.channelPan[c], expected[c]);
        EXPECT_EQ(channels[c].pan, expected[c]);
    }
    EXPECT_EQ(samples[0].pan, -1);
    EXPECT_EQ(samples[1].pan, -1);
    EXPECT_EQ(samples[2].pan, 0x80);
}

// ---- stereo samples, filter, conversion -------------------------------------------

TEST_F(Mixer, StereoSampleHalvesGoToTheirOwnChannels) {
    setUp(44100, 2, 2, 0);
    std::vector<int16_t> l(11, 100), r(11, -300);
    Channel& v = voice(0, l, 10, 0, 1 << 15, 2 << 15, 3 << 15);
    v.voiceDataRight = r.data();
    mixVoice(&v, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(entry(2 * i), 200);
        EXPECT_EQ(entry(2 * i + 1), -900);
    }
    // Mono output folds both halves in at half gain.
    setUp(44100, 1, 2, 0);
    Channel& w = voice(0, l, 10, 0, 1 << 15, 4 << 15, 0);
    w.voiceDataRight = r.data();
    mixVoice(&w, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(entry(i), 2 * 100 + 2 * -300);
}

TEST_F(Mixer, FilteredVoiceKeepsItsHistoryAcrossSpans) {
    setUp(44100, 1, 2, 0);
    std::vector<int16_t> data(41);
    for (int i = 0; i <= 40; ++i) data[i] = static_cast<int16_t>((i % 7) * 1000 - 3000);
    Channel& v = voice(0, data, 40, 0, 1 << 15, 2 << 15);
    v.filterOn = 1;
    v.filterA0 = 0.5f;
    v.filterB0 = 0.3f;
    v.filterB1 = 0.1f;
    v.voiceFlags = VoiceLoop;
    v.voiceLoopStart = 10;
    v.voiceLoopEnd = 20;  // several spans
    mixVoice(&v, 50);
    float y1 = 0, y2 = 0;
    int pos = 0;
    for (int i = 0; i < 50; ++i) {
        const float y = 0.5f * static_cast<float>(data[pos]) + 0.3f * y1 + 0.1f * y2;
        y2 = y1;
        y1 = y;
        ASSERT_EQ(entry(i), static_cast<int32_t>(std::lrint(y * 2.0f))) << "frame " << i;
        if (++pos == 20) pos = 10;
    }
    EXPECT_FLOAT_EQ(v.filterY1, y1);
    EXPECT_FLOAT_EQ(v.filterY2, y2);
}

// Every filtered path mixes what the plain filtered path mixes: a ramp whose steps are
// 0 changes nothing, the surround mode only delays one side, and the halves of a stereo
// sample are each filtered with their own history, as if they were two mono voices.
TEST_F(Mixer, FilteredPathsAgreeWithThePlainFilteredPath) {
    constexpr int Frames = 300;
    std::vector<int16_t> left(Frames + 1), right(Frames + 1);
    for (int i = 0; i <= Frames; ++i) {
        left[i] = static_cast<int16_t>((i % 23) * 900 - 9000);
        right[i] = static_cast<int16_t>(((i / 9) % 2) ? 7000 : -4000);
    }
    const int32_t gainL = 3 << 15, gainR = 2 << 15;
    // One filtered voice, mixed from its start for `frames` frames; the entries.
    auto mix = [&](uint32_t flags, const std::vector<int16_t>& data, const std::vector<int16_t>* rightData, int32_t gl,
                   int32_t gr, bool ramp, int32_t delay) {
        setUp(44100, 2, 2, flags);
        Channel& v = voice(0, data, Frames, 0, 1 << 15, gl, gr);
        v.voiceDataRight = rightData ? rightData->data() : nullptr;
        v.filterOn = 1;
        v.filterA0 = 0.2f;
        v.filterB0 = 0.9f;
        v.filterB1 = -0.1f;
        v.outPan = 128;
        v.delayFrames = delay;
        if (ramp) v.rampFramesLeft = Frames;  // steps stay 0
        mixVoice(&v, Frames - 10);
        return buffer;
    };
    // References: mono voices of either half through the plain path.
    const std::vector<int32_t> refLeft = mix(0, left, nullptr, gainL, 0, false, 0);
    const std::vector<int32_t> refRight = mix(0, right, nullptr, 0, gainR, false, 0);
    const std::vector<int32_t> refMono = mix(0, left, nullptr, gainL, gainR, false, 0);

    struct Case {
        const char* name;
        bool surround, ramp, stereo;
    } cases[] = {
        {"ramp", false, true, false},
        {"surround", true, false, false},
        {"surround ramp", true, true, false},
        {"stereo sample", false, false, true},
        {"stereo sample ramp", false, true, true},
        {"stereo sample surround", true, false, true},
        {"stereo sample surround ramp", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t delay = c.surround ? 7 : 0;
        const std::vector<int32_t> out = mix(c.surround ? static_cast<uint32_t>(MusicSurround) : 0u, left,
                                             c.stereo ? &right : nullptr, gainL, gainR, c.ramp, delay);
        for (int i = 0; i < Frames - 10; ++i) {
            const int32_t wantL = c.stereo ? refLeft[2 * i] : refMono[2 * i];
            const int32_t wantR = c.stereo ? refRight[2 * i + 1] : refMono[2 * i + 1];
            ASSERT_EQ(out[2 * (i + delay)], wantL) << "left, frame " << i;
            ASSERT_EQ(out[2 * i + 1], wantR) << "right, frame " << i;
        }
        for (int i = 0; i < delay; ++i) EXPECT_EQ(out[2 * i], 0) << "left before the delay, frame " << i;
    }
}

// A ramp moves the gains frame by frame on every path: through a filter that passes
// its input unchanged, the filtered routines give exactly the frames of the plain
// ones while both gains move (whole steps of 1 per frame), and in the surround mode
// the delayed side is the same ramp, later.
TEST_F(Mixer, RampsStepTheGainsAlikeOnEveryPath) {
    constexpr int Frames = 120;
    constexpr int Delay = 4;  // the right side, for a voice panned left
    std::vector<int16_t> left(Frames + 1), right(Frames + 1);
    for (int i = 0; i <= Frames; ++i) {
        left[i] = static_cast<int16_t>((i % 13) * 150 - 900);
        right[i] = static_cast<int16_t>(i * 20 - 1200);
    }
    for (bool stereo : {false, true}) {
        auto mix = [&](bool surround, bool filtered) {
            setUp(44100, 2, 2, surround ? static_cast<uint32_t>(MusicSurround) : 0u);
            Channel& v = voice(0, left, Frames, 0, 1 << 15, 0, 5 << 15);
            v.voiceDataRight = stereo ? right.data() : nullptr;
            v.outPan = 128;
            v.delayFrames = surround ? -Delay : 0;
            v.rampFramesLeft = 100;
            v.rampStepLeft = 1 << 15;
            v.rampStepRight = -(1 << 15);
            v.filterOn = filtered;
            v.filterA0 = 1.0f;
            mixVoice(&v, 100);
            EXPECT_EQ(v.voiceVolLeft, 100 << 15);
            EXPECT_EQ(v.voiceVolRight, -(95 << 15));
            return buffer;
        };
        const std::vector<int32_t> reference = mix(false, false);
        for (bool surround : {false, true}) {
            for (bool filtered : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "stereo " << stereo << " surround " << surround << " filtered " << filtered);
                const std::vector<int32_t> out = mix(surround, filtered);
                const int d = surround ? Delay : 0;
                for (int i = 0; i < 100; ++i) {
                    ASSERT_EQ(out[2 * i], reference[2 * i]) << "left, frame " << i;
                    ASSERT_EQ(out[2 * (i + d) + 1], reference[2 * i + 1]) << "right, frame " << i;
                }
                for (int i = 0; i < d; ++i) EXPECT_EQ(out[2 * i + 1], 0) << "right before the delay, frame " << i;
            }
        }
    }
}

TEST_F(Mixer, ConversionClipsAtBothEnds) {
    const int32_t source[] = {0, 1 << 14, -(1 << 14), 0x7FFFFFFF, INT32_MIN, 32767 << 14, -32768 << 14, 100000 << 14};
    int16_t out16[8];
    convertRoutineFor(2)(out16, source, 8, 2);
    const int16_t expect16[] = {0, 1, -1, 32767, -32768, 32767, -32768, 32767};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out16[i], expect16[i]) << i;
    uint8_t out8[8];
    convertRoutineFor(1)(out8, source, 8, 2);
    // 8-bit: entry >> 22, clipped to -128..127, then + 128.
    const uint8_t expect8[] = {128, 128, 127, 255, 0, 255, 0, 255};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out8[i], expect8[i]) << i;
}

TEST_F(Mixer, LedFilterSmoothsModSongsOnly) {
    setUp(44100, 1, 2, 0);
    g.outputShift = 16;
    std::vector<int16_t> data(401, 20000);
    std::vector<int16_t> out(200);
    song.flags = ModExtraRule;
    setBehaviours(song);
    seq.ledFilterOn = 1;
    voice(0, data, 400, 0, 1 << 15);
    mixChunk(out.data(), 200);
    EXPECT_GT(out[0], 0);
    EXPECT_LT(out[0], 20000 / 2);
    for (int i = 1; i < 200; ++i) ASSERT_GE(out[i], out[i - 1]);
    EXPECT_GT(seq.ledFilterStateLeft, 0.0f);

    seq.ledFilterOn = 1;
    song.flags = 0;  // the switch means nothing outside the Amiga rules
    setBehaviours(song);
    seq.ledFilterStateLeft = 0;
    voice(0, data, 400, 0, 1 << 15);
    mixChunk(out.data(), 10);
    EXPECT_EQ(out[0], 20000);
}

}  // namespace

// ---- SIMD variants -----------------------------------------------------------------

namespace {

// Every routine the processor's SIMD set replaces must give the scalar result, for
// random data, positions, steps in both directions, gains and ramps.
TEST(MixRoutines, SimdVariantsMatchTheScalarRoutinesExactly) {
    uint32_t seed = 12345;
    auto rnd = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::vector<int16_t> data(4096);
    for (auto& s : data) s = static_cast<int16_t>(rnd() & 0xFFFF);
    data[100] = 32767;
    data[101] = -32768;
    int replaced = 0;
    for (int stereo = 0; stereo < 2; ++stereo) {
        for (MixInterpolation interpolation : {MixNearest, MixLinear, MixCubic, MixSinc}) {
            MixRoutine scalar[MixSlotCount] = {}, fast[MixSlotCount] = {};
            fillScalarMixRoutines(scalar, interpolation, stereo);
            fillMixRoutines(fast, interpolation, stereo, true);
            const bool table = interpolation == MixCubic || interpolation == MixSinc;
            for (int slot = 0; slot < MixSlotCount; ++slot) {
                if (fast[slot] == scalar[slot]) continue;
                ++replaced;
                for (int trial = 0; trial < 300; ++trial) {
                    MixCall call{};
                    call.begin = data.data();
                    call.end = data.data() + data.size();
                    call.data = data.data() + 2048;
                    call.frac = rnd() & 0x7FFF;
                    // Up to three frames per frame either way; every third call within
                    // one frame per frame.
                    call.step = static_cast<int32_t>(rnd() % 0x30000) - 0x18000;
                    if (trial % 3 == 1) call.step = static_cast<int32_t>(rnd() % 0x10001) - 0x8000;
                    call.frames = rnd() % 40;
                    // Up to two frames per frame near the ends of the data (a table
                    // reads up to 32 frames on either side): keep them inside.
                    const size_t margin = table ? 85 + 32 : 85;
                    if (trial % 10 == 5) {  // near the end of the data
                        call.step = static_cast<int32_t>(rnd() % 0x10001);
                        call.data = data.data() + data.size() - margin;
                    } else if (trial % 10 == 7) {  // near the start, backwards
                        call.step = -static_cast<int32_t>(rnd() % 0x10001);
                        call.data = data.data() + margin;
                    } else if (table && trial % 10 == 9) {  // the sinc's wider kernels, up to 8 frames per frame
                        call.step = static_cast<int32_t>(rnd() % 0x80000) - 0x40000;
                    }
                    if (trial == 0) {  // the extremes of the range, read from both sides
                        call.data = data.data() + 100 - 1;
                        call.step = static_cast<int32_t>(rnd() % 0x10001) - 0x8000;
                    }
                    if (interpolation == MixCubic) call.kernel = cubicKernel();
                    if (interpolation == MixSinc) call.kernel = sincKernel(call.step);
                    call.gainL = static_cast<int32_t>(rnd() % (2000u << 15)) - (1000 << 15);
                    call.gainR = static_cast<int32_t>(rnd() % (2000u << 15)) - (1000 << 15);
                    call.rampL = static_cast<int32_t>(rnd() % 200000) - 100000;
                    call.rampR = static_cast<int32_t>(rnd() % 200000) - 100000;
                    // Left and right destinations (the surround routines use both),
                    // each exactly as long as the call writes, so ASan sees any stray
                    // access.
                    const bool strided = slot == MixSurround || slot == MixSurroundRamp || slot >= MixHalf;
                    const size_t used = !stereo            ? call.frames
                                        : call.frames == 0 ? 0
                                        : strided          ? 2 * call.frames - 1
                                                           : 2 * call.frames;
                    std::vector<int32_t> a(used), b(used), ar(used), br(used);
                    for (size_t k = 0; k < used; ++k) {
                        a[k] = b[k] = static_cast<int32_t>(rnd()) - (1 << 23);
                        ar[k] = br[k] = static_cast<int32_t>(rnd()) - (1 << 23);
                    }
                    MixCall ca = call, cb = call;
                    ca.left = a.data();
                    ca.right = ar.data();
                    cb.left = b.data();
                    cb.right = br.data();
                    scalar[slot](&ca);
                    fast[slot](&cb);
                    ASSERT_EQ(a, b) << "slot " << slot << " stereo " << stereo << " interpolation " << interpolation
                                    << " trial " << trial;
                    ASSERT_EQ(ar, br) << "slot " << slot << " trial " << trial;
                }
            }
        }
    }
    if (replaced == 0) GTEST_SKIP() << "no SIMD variants on this processor";
}

TEST(MixRoutines, FastConversionMatchesTheScalarOneExactly) {
    uint32_t seed = 99;
    std::vector<int32_t> source(1000);
    for (auto& v : source) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<int32_t>(seed) >> (seed & 15);
    }
    for (int32_t bytes = 1; bytes <= 2; ++bytes) {
        for (int32_t shift : {0, 2, 4, 7}) {
            for (uint32_t entries : {0u, 5u, 16u, 37u, 1000u}) {
                std::vector<uint8_t> a(2000, 0xAA), b(2000, 0xAA);
                scalarConvertRoutine(bytes)(a.data(), source.data(), entries, shift);
                convertRoutineFor(bytes)(b.data(), source.data(), entries, shift);
                ASSERT_EQ(a, b) << "bytes " << bytes << " shift " << shift << " entries " << entries;
            }
        }
    }
}

}  // namespace

// ---- seams: what every resampler reads where a loop turns or a sample ends -----------

namespace {

enum class LoopKind { None, Forward, PingPong, Sustain };
enum class OutLayout { Mono, Stereo, Surround, StereoSample };

struct SeamCase {
    MixInterpolation interpolation;
    LoopKind loop;
    bool backwards;
    OutLayout layout;
};

std::string seamName(const ::testing::TestParamInfo<SeamCase>& info) {
    static const char* const interpolations[] = {"None", "Linear", "Cubic", "Sinc"};
    static const char* const loops[] = {"OneShot", "Forward", "PingPong", "Sustain"};
    static const char* const layouts[] = {"Mono", "Stereo", "Surround", "StereoSample"};
    const SeamCase& c = info.param;
    return std::string(interpolations[c.interpolation]) + loops[static_cast<int>(c.loop)] +
           (c.backwards ? "Backwards" : "Forwards") + layouts[static_cast<int>(c.layout)];
}

class SeamCases : public Mixer, public ::testing::WithParamInterface<SeamCase> {};

// Frames 100..163 hold two cycles of a quiet sine; everything else in memory is loud
// noise that the voice never plays. A kernel that reads a frame the voice does not
// play there (past the loop end, before a turn, after the sample's end) puts a jump
// into the sound far larger than any step of the sine. The voice starts one cycle
// into the loop, so that the frames behind it are the sine too.
TEST_P(SeamCases, KernelsReadOnlyWhatTheVoicePlays) {
    const SeamCase& c = GetParam();
    constexpr int32_t LoopStart = 100, LoopEnd = 164;
    constexpr double Amplitude = 8000;
    const bool oneShot = c.loop == LoopKind::None;
    Sample s{};
    s.length = oneShot ? LoopEnd : 400;
    s.loopStart = s.sustainStart = LoopStart;
    s.loopEnd = s.sustainEnd = LoopEnd;
    s.sampleFlags = c.loop == LoopKind::Forward    ? Loop
                    : c.loop == LoopKind::PingPong ? Loop | PingPongLoop
                    : c.loop == LoopKind::Sustain  ? SustainLoop
                                                   : 0u;
    std::vector<int16_t> data(400 + 80), right;
    uint32_t noise = 7;
    for (auto& d : data) {
        noise = noise * 1664525u + 1013904223u;
        d = static_cast<int16_t>((noise >> 16) & 1 ? 30000 : -30000);
    }
    for (int32_t i = LoopStart; i < LoopEnd; ++i)
        data[i] = static_cast<int16_t>(std::lround(Amplitude * std::sin(2 * M_PI * (i - LoopStart) / 32.0)));
    s.data = data.data();
    FinishSample(song, &s);  // the guard frame, as loading leaves it
    if (c.layout == OutLayout::StereoSample) {
        right = data;
        for (int32_t i = LoopStart; i < LoopEnd; ++i) right[i] = static_cast<int16_t>(-data[i] / 2);
        s.dataRight = right.data();
    }

    // The integer routines, then the float (filtered) ones through a filter that
    // passes the sound unchanged.
    for (const bool filtered : {false, true})
        for (const double stepRatio : {0.37, 1.7, 3.3}) {
            const uint32_t flags = (c.layout == OutLayout::Surround ? MusicSurround : 0u) |
                                   (c.interpolation == MixNearest ? MusicNoInterpolation
                                    : c.interpolation == MixCubic ? MusicCubic
                                    : c.interpolation == MixSinc  ? MusicSinc
                                                                  : 0u);
            std::vector<int32_t> rendered[2];
            for (int simd = 0; simd < 2; ++simd) {
                setUp(44100, c.layout == OutLayout::Mono ? 1 : 2, 2, flags);
                g.hasSimd = static_cast<uint32_t>(simd);
                selectMixRoutines();
                Channel& v = channels[0];
                startVoice(&v, &s, c.backwards ? LoopEnd - 33 : LoopStart + 32);
                v.voiceActive = 1;
                const int32_t step = static_cast<int32_t>(stepRatio * 32768);
                v.voiceStep = c.backwards ? -step : step;
                if (c.backwards) v.voiceFlags |= VoiceBackwards;
                v.voiceVolLeft = v.voiceVolRight = 1 << 15;
                v.filterOn = filtered ? 1 : 0;
                v.filterA0 = 1.0f;
                v.outPan = 128;
                v.delayFrames = 3;
                mixVoice(&v, 600);
                rendered[simd] = buffer;
            }
            SCOPED_TRACE(filtered ? "filtered" : "unfiltered");
            EXPECT_EQ(rendered[0], rendered[1])
                << "the SIMD routines differ from the scalar ones at step " << stepRatio;

            // The left side's frames, in order (a delayed left side starts late).
            const std::vector<int32_t>& b = rendered[0];
            std::vector<int32_t> left;
            const size_t stride = c.layout == OutLayout::Mono ? 1 : 2;
            const size_t first = c.layout == OutLayout::Surround ? 2 * 3 : 0;
            for (size_t i = first; i < first + 600 * stride && i < b.size(); i += stride) left.push_back(b[i]);

            // The largest step between frames the voice plays in turn (the sine, its
            // faded end, the loop's turns), times the frames passed per output frame,
            // with room for a kernel's overshoot.
            double ownStep = std::abs(data[LoopEnd - 1]);  // a one-shot's end into silence
            for (int32_t i = LoopStart; i + 1 < LoopEnd; ++i)
                ownStep = std::max(ownStep, std::abs(data[i + 1] - data[i]) + 0.0);
            ownStep = std::max(ownStep, std::abs(data[LoopStart] - data[LoopEnd - 1]) + 0.0);
            const double bound = 1.25 * ownStep * std::max(1.0, stepRatio) + 2;
            // Linear interpolation (also the filtered routines' without a kernel) reads
            // the frame after a sustain loop, where the sample goes on: only the
            // kernels are held to the sustain loop's seam.
            const bool linear = c.interpolation == MixLinear || (c.interpolation == MixNearest && filtered);
            const bool checkSeams = !(c.loop == LoopKind::Sustain && linear);
            size_t end = left.size();
            if (oneShot) {
                // Silence after the end: the voice has ended and wrote nothing after it.
                EXPECT_EQ(channels[0].voiceActive, 0);
                const double frames = 32 / stepRatio;
                end = static_cast<size_t>(std::ceil(frames)) + 1;
                for (size_t i = end; i < left.size(); ++i)
                    ASSERT_EQ(left[i], 0) << "frame " << i << " after the end at step " << stepRatio;
            }
            if (!checkSeams) continue;
            for (size_t i = 1; i < end && i < left.size(); ++i) {
                ASSERT_LE(std::abs(static_cast<double>(left[i]) - left[i - 1]), bound)
                    << "frame " << i << " at step " << stepRatio;
            }
        }
}

std::vector<SeamCase> allSeamCases() {
    std::vector<SeamCase> cases;
    for (MixInterpolation i : {MixNearest, MixLinear, MixCubic, MixSinc})
        for (LoopKind l : {LoopKind::None, LoopKind::Forward, LoopKind::PingPong, LoopKind::Sustain})
            for (bool back : {false, true})
                for (OutLayout o : {OutLayout::Mono, OutLayout::Stereo, OutLayout::Surround, OutLayout::StereoSample})
                    cases.push_back({i, l, back, o});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Mixer, SeamCases, ::testing::ValuesIn(allSeamCases()), seamName);

// Where the calls cut a voice does not change what it plays: two calls of 300 frames
// against 600 calls of one frame (a call of one frame is one span, read straight
// from memory or from a window of that frame's taps). Spans that run on past a loop
// end, read from a window of the loop unrolled, must give the frames the wraps give.
TEST_F(Mixer, KernelVoicesPlayAlikeHoweverTheCallsCutThem) {
    struct Case {
        const char* name;
        int32_t loopStart, loopEnd;
        bool wrapped;   // the voice has looped before
        bool ramp;      // a volume ramp runs through the first 150 frames
        int32_t amiga;  // 0: no sample swap; 1: the same instrument named again; 2: another
        bool released;  // halfway, the loop becomes 40..104 (a sustain loop let go)
    };
    const Case cases[] = {
        {"long loop", 40, 104, false, false, 0, false},
        {"loop as long as the kernel", 60, 68, false, false, 0, false},
        {"loop shorter than the kernel reaches back", 61, 63, false, false, 0, false},
        {"looped before, loop shorter than the kernel", 61, 63, true, false, 0, false},
        {"long loop with a ramp", 40, 104, false, true, 0, false},
        {"short loop with a ramp", 60, 66, true, true, 0, false},
        {"swap to the same instrument", 40, 104, false, false, 1, false},
        {"swap to another instrument", 40, 104, false, false, 2, false},
        {"short loop let go", 60, 63, true, false, 0, true},
    };
    std::vector<int16_t> data(200 + 80);
    uint32_t noise = 11;
    for (auto& d : data) {
        noise = noise * 1664525u + 1013904223u;
        d = static_cast<int16_t>(static_cast<int32_t>(noise >> 16) - 32768);
    }
    for (const Case& c : cases)
        for (MixInterpolation interpolation : {MixCubic, MixSinc})
            for (const double stepRatio : {0.37, 1.7, 5.0})
                for (int32_t outChannels : {1, 2}) {
                    SCOPED_TRACE(std::string(c.name) + (interpolation == MixCubic ? ", cubic" : ", sinc") + ", step " +
                                 std::to_string(stepRatio) + (outChannels == 1 ? ", mono" : ", stereo"));
                    std::vector<int32_t> rendered[2];
                    int32_t endPos[2] = {0, 0};
                    for (int cut = 0; cut < 2; ++cut) {
                        setUp(44100, outChannels, 2, interpolation == MixCubic ? MusicCubic : MusicSinc);
                        samples.assign(2, Sample{});
                        for (Sample& s : samples) {
                            s.data = data.data();
                            s.length = 200;
                            s.loopStart = c.loopStart;
                            s.loopEnd = c.loopEnd;
                            s.sampleFlags = Loop;
                        }
                        useTwoInstruments();
                        if (c.amiga != 0) {
                            song.flags = ModExtraRule | ModMode | NonXmMode;
                            setBehaviours(song);
                        }
                        Channel& v = voice(0, data, 200, c.wrapped ? c.loopStart : 20,
                                           static_cast<int32_t>(stepRatio * 32768), 20000 << 15, 9000 << 15);
                        startVoice(&v, &samples[0], v.voicePos);
                        v.voiceStep = static_cast<int32_t>(stepRatio * 32768);
                        v.voicePosFrac = 1234;
                        if (c.wrapped) v.voiceFlags |= VoiceWrapped;
                        v.instrument = &instruments[0];
                        v.sample = &samples[0];
                        v.rowInstrument = c.amiga == 2 ? &instruments[1] : &instruments[0];
                        v.outPan = 128;
                        if (c.ramp) {
                            v.rampFramesLeft = 150;
                            v.rampStepLeft = -(20000 << 15) / 150;
                            v.rampStepRight = (9000 << 15) / 150;
                        }
                        // Frames [from, to) in calls of `frames`.
                        int32_t* const base = g.mixBuffer;
                        const uint32_t length = g.mixBufferLength;
                        auto mix = [&](uint32_t from, uint32_t to, uint32_t frames) {
                            for (uint32_t i = from; i < to && v.voiceActive; i += frames) {
                                g.mixBuffer = base + i * outChannels;
                                g.mixBufferLength = length - i * outChannels;
                                mixVoice(&v, std::min(frames, to - i));
                            }
                            g.mixBuffer = base;
                            g.mixBufferLength = length;
                        };
                        mix(0, 300, cut == 0 ? 300 : 1);
                        if (c.released) {
                            v.voiceLoopStart = 40;
                            v.voiceLoopEnd = 104;
                        }
                        mix(300, 600, cut == 0 ? 300 : 1);
                        rendered[cut] = buffer;
                        endPos[cut] = v.voicePos;
                    }
                    EXPECT_EQ(endPos[0], endPos[1]);
                    ASSERT_EQ(rendered[0], rendered[1]);
                }
}

}  // namespace

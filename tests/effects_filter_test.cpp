// Resonant filter control: the Zxx filter macros and their selection by SFy, the
// coefficients that updateFilter derives from cutoff and resonance, what a
// filtered voice sounds like through the mixer, and the filter in a playing IT
// song (macros, instrument defaults and the filter envelope).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "effects_fixture.h"
#include "engine/load/finish.h"
#include "engine/load/front.h"
#include "engine/mix/mixer.h"
#include "engine/mix/mixsetup.h"
#include "engine/notes/filterupdate.h"
#include "engine/play/sequencer.h"
#include "engine/records/state.h"
#include "play_fixture.h"
#include "tests/support/it_writer.h"

namespace {

using namespace engine;

// The macro set of an IT file without its own configuration, plus SF1 =
// resonance and a few fixed macros of other kinds, as a file could define them.
void installMacros(Song* song) {
    std::memset(song->filterMacroKind, 0, sizeof song->filterMacroKind);
    std::memset(song->filterMacros, 0, sizeof song->filterMacros);
    song->filterMacroKind[0] = 1;
    song->filterMacroKind[1] = 2;
    for (int i = 0; i < 16; ++i) song->filterMacros[i] = static_cast<uint16_t>(0x200 + 8 * i);
    song->filterMacros[0x20] = 0x310;  // ZA0: high-pass mode
    song->filterMacros[0x21] = 0x300;  // ZA1: low-pass mode
    song->filterMacros[0x22] = 0x330;  // ZA2: another mode value, low-pass
    song->filterMacros[0x30] = 0x1FF;  // ZB0: cutoff, value beyond 0x7F
    song->filterMacros[0x31] = 0x133;  // ZB1: cutoff 0x33
    song->filterMacros[0x40] = 0x440;  // ZC0: unknown kind
}

// ---- Filter macros through the effect pass --------------------------------------------------

struct MacroCase {
    std::string name;
    uint32_t flags;                       // the song's rules
    int32_t macroKind;                    // the channel's macro kind before the row
    int32_t cutoff, resonance, highPass;  // the channel's filter before the row
    std::vector<fxtest::Pair> row;
    int tick;     // the tick that runs
    bool repeat;  // a pattern-delay repeat of the row
    int32_t wantCutoff, wantResonance, wantHighPass;
    bool recomputed;  // coefficients follow the new values
};

void PrintTo(const MacroCase& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t It = ItMode | NonXmMode;
constexpr uint32_t S3m = S3mMode | NonXmMode;
constexpr uint32_t Xm = 0;

class FilterMacro : public fxtest::EffectFixture, public ::testing::WithParamInterface<MacroCase> {
  protected:
    void SetUp() override {
        EffectFixture::SetUp();
        g.outputRate = 44100;
    }
    // The song as its loader leaves it: IT songs carry the macros and tables.
    void prepareSong(uint32_t flags) {
        useFlags(flags);
        if (flags & ItMode) {
            installMacros(song.get());
            BuildFilterTables(*song);
        }
    }
};

TEST_P(FilterMacro, SetsCutoffResonanceOrMode) {
    const MacroCase& c = GetParam();
    prepareSong(c.flags);
    Channel& channel = ch();
    channel.macroKind = c.macroKind;
    channel.filterCutoff = c.cutoff;
    channel.filterResonance = c.resonance;
    channel.filterHighPass = c.highPass;
    // Coefficients that no update would produce, to see whether one happened.
    channel.filterOn = 7;
    channel.filterA0 = channel.filterB0 = channel.filterB1 = -3.0f;
    setRow(c.row);
    runTick(c.tick, 0, c.repeat);

    EXPECT_EQ(channel.filterCutoff, c.wantCutoff);
    EXPECT_EQ(channel.filterResonance, c.wantResonance);
    EXPECT_EQ(channel.filterHighPass, c.wantHighPass);
    if (!c.recomputed) {
        EXPECT_EQ(channel.filterOn, 7);
        EXPECT_EQ(channel.filterA0, -3.0f);
        return;
    }
    Channel expected{};
    expected.filterResonance = c.wantResonance;
    expected.filterHighPass = c.wantHighPass;
    updateFilter(&expected, c.wantCutoff);
    EXPECT_EQ(channel.filterOn, expected.filterOn);
    if (expected.filterOn) {
        EXPECT_EQ(channel.filterA0, expected.filterA0);
        EXPECT_EQ(channel.filterB0, expected.filterB0);
        EXPECT_EQ(channel.filterB1, expected.filterB1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Zxx, FilterMacro,
    ::testing::Values(
        MacroCase{
            "Z40WithCutoffKindSetsTheCutoff", It, 1, 127, 0, 0, {{FxFilterMacro, 0x40}}, 0, false, 0x40, 0, 0, true},
        MacroCase{"Z7FWithResonance0BypassesTheFilter",
                  It,
                  1,
                  0x20,
                  0,
                  0,
                  {{FxFilterMacro, 0x7F}},
                  0,
                  false,
                  0x7F,
                  0,
                  0,
                  true},
        MacroCase{
            "Z7FWithResonanceKeepsItOn", It, 1, 0x20, 0x10, 0, {{FxFilterMacro, 0x7F}}, 0, false, 0x7F, 0x10, 0, true},
        MacroCase{"Z40WithResonanceKindSetsTheResonance",
                  It,
                  2,
                  0x30,
                  0,
                  0,
                  {{FxFilterMacro, 0x40}},
                  0,
                  false,
                  0x30,
                  0x40,
                  0,
                  true},
        MacroCase{"SF1ThenZ40SetsTheResonance",
                  It,
                  1,
                  127,
                  0,
                  0,
                  {{FxS3mExtended, 0xF1}, {FxFilterMacro, 0x40}},
                  0,
                  false,
                  127,
                  0x40,
                  0,
                  true},
        MacroCase{"SF2OfKind0ThenZ40DoesNothing",
                  It,
                  1,
                  127,
                  0,
                  0,
                  {{FxS3mExtended, 0xF2}, {FxFilterMacro, 0x40}},
                  0,
                  false,
                  127,
                  0,
                  0,
                  false},
        MacroCase{"Z80SetsResonance0", It, 1, 0x50, 0x30, 0, {{FxFilterMacro, 0x80}}, 0, false, 0x50, 0, 0, true},
        MacroCase{"Z8FSetsResonance120", It, 1, 0x50, 0, 0, {{FxFilterMacro, 0x8F}}, 0, false, 0x50, 120, 0, true},
        MacroCase{"Mode0x10SelectsHighPass", It, 1, 0x50, 0, 0, {{FxFilterMacro, 0xA0}}, 0, false, 0x50, 0, -1, true},
        MacroCase{"Mode0x00RestoresLowPass", It, 1, 0x50, 0, -1, {{FxFilterMacro, 0xA1}}, 0, false, 0x50, 0, 0, true},
        MacroCase{"OtherModeValuesAreLowPass", It, 1, 0x50, 0, -1, {{FxFilterMacro, 0xA2}}, 0, false, 0x50, 0, 0, true},
        MacroCase{
            "FixedCutoffKeepsSevenBits", It, 1, 0x10, 0x20, 0, {{FxFilterMacro, 0xB0}}, 0, false, 0x7F, 0x20, 0, true},
        MacroCase{"FixedCutoffMacro", It, 2, 0x10, 0x20, 0, {{FxFilterMacro, 0xB1}}, 0, false, 0x33, 0x20, 0, true},
        MacroCase{"UnknownFixedKindDoesNothing",
                  It,
                  1,
                  0x10,
                  0x20,
                  0,
                  {{FxFilterMacro, 0xC0}},
                  0,
                  false,
                  0x10,
                  0x20,
                  0,
                  false},
        MacroCase{"EmptyFixedMacroDoesNothing",
                  It,
                  1,
                  0x10,
                  0x20,
                  0,
                  {{FxFilterMacro, 0xFF}},
                  0,
                  false,
                  0x10,
                  0x20,
                  0,
                  false},
        MacroCase{"ParametricKind0DoesNothing",
                  It,
                  0,
                  0x10,
                  0x20,
                  0,
                  {{FxFilterMacro, 0x40}},
                  0,
                  false,
                  0x10,
                  0x20,
                  0,
                  false},
        MacroCase{"LaterTicksDoNothing", It, 1, 0x10, 0, 0, {{FxFilterMacro, 0x40}}, 2, false, 0x10, 0, 0, false},
        MacroCase{
            "PatternDelayRepeatDoesNothing", It, 1, 0x10, 0, 0, {{FxFilterMacro, 0x40}}, 0, true, 0x10, 0, 0, false},
        // XM and S3M songs: no macro tables, macro kind 0.
        MacroCase{"XmSongChangesNothing", Xm, 0, 0, 0, 0, {{FxFilterMacro, 0x40}}, 0, false, 0, 0, 0, false},
        MacroCase{"XmSongFixedMacroChangesNothing", Xm, 0, 0, 0, 0, {{FxFilterMacro, 0x8F}}, 0, false, 0, 0, 0, false},
        MacroCase{"S3mSongChangesNothing", S3m, 0, 0, 0, 0, {{FxFilterMacro, 0x40}}, 0, false, 0, 0, 0, false},
        // Outside IT rules a value is stored but the coefficients stay.
        MacroCase{
            "NonItSongStoresWithoutUpdate", S3m, 1, 0, 0, 0, {{FxFilterMacro, 0x40}}, 0, false, 0x40, 0, 0, false}),
    [](const ::testing::TestParamInfo<MacroCase>& info) { return info.param.name; });

// ---- Coefficients ----------------------------------------------------------------------------

struct CoefficientCase {
    uint32_t rate;
    bool extended;
    int32_t cutoff, resonance;
    float a0, b0, b1;  // worked out independently in double precision
};

class FilterCoefficients : public ::testing::TestWithParam<CoefficientCase> {
  protected:
    void SetUp() override {
        std::memset(static_cast<void*>(&song), 0, sizeof song);
        g.currentSong = &song;
    }
    void TearDown() override { g.currentSong = nullptr; }
    void tablesFor(uint32_t rate, bool extended) {
        g.outputRate = rate;
        song.flags = ItMode | NonXmMode | (extended ? static_cast<uint32_t>(ExtendedFilterRange) : 0u);
        setBehaviours(song);
        BuildFilterTables(song);
    }
    Song song;
};

TEST_P(FilterCoefficients, MatchWorkedValuesForBothRanges) {
    const CoefficientCase& c = GetParam();
    tablesFor(c.rate, c.extended);
    Channel channel{};
    channel.filterResonance = c.resonance;
    updateFilter(&channel, c.cutoff);
    EXPECT_EQ(channel.filterOn, 1);
    EXPECT_NEAR(channel.filterA0, c.a0, 2e-6 * std::fabs(c.a0) + 1e-9);
    EXPECT_NEAR(channel.filterB0, c.b0, 2e-6);
    EXPECT_NEAR(channel.filterB1, c.b1, 2e-6);
    // Unity gain for a constant input.
    EXPECT_NEAR(channel.filterA0 / (1.0 - channel.filterB0 - channel.filterB1), 1.0, 1e-3);

    channel.filterHighPass = -1;
    updateFilter(&channel, c.cutoff);
    EXPECT_NEAR(channel.filterA0, 1.0f - c.a0, 2e-6);
    EXPECT_NEAR(channel.filterB0, c.b0, 2e-6);
    EXPECT_NEAR(channel.filterB1, c.b1, 2e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Filter, FilterCoefficients,
    ::testing::Values(CoefficientCase{44100, false, 64, 0, 0.0123615041f, 1.87079203f, -0.883153558f},
                      CoefficientCase{44100, false, 0, 127, 0.000346745335f, 1.99843109f, -0.998777807f},
                      CoefficientCase{44100, false, 100, 32, 0.0914961845f, 1.72560918f, -0.817105412f},
                      CoefficientCase{44100, true, 64, 0, 0.0209251717f, 1.69280708f, -0.713732243f},
                      CoefficientCase{44100, true, 127, 64, 0.79001224f, 0.551976085f, -0.341988295f},
                      CoefficientCase{48000, true, 10, 100, 0.000582755601f, 1.99372315f, -0.994305968f}));

TEST_F(FilterCoefficients, FullyOpenWithoutResonanceIsBypassedOtherwiseOn) {
    tablesFor(44100, false);
    Channel channel{};
    channel.filterOn = 1;
    updateFilter(&channel, 127);
    EXPECT_EQ(channel.filterOn, 0);
    channel.filterResonance = 1;
    updateFilter(&channel, 127);
    EXPECT_EQ(channel.filterOn, 1);
    channel.filterResonance = 0;
    updateFilter(&channel, 126);
    EXPECT_EQ(channel.filterOn, 1);
}

TEST_F(FilterCoefficients, SongsWithoutFilterTablesNeverFilter) {
    // XM, S3M and MOD songs have no filter tables; nothing may switch a filter on.
    song.flags = NonXmMode | S3mMode;
    setBehaviours(song);
    Channel channel{};
    channel.filterOn = 1;
    updateFilter(&channel, 0);
    EXPECT_EQ(channel.filterOn, 0);
    g.currentSong = nullptr;
    channel.filterOn = 1;
    updateFilter(&channel, 10);
    EXPECT_EQ(channel.filterOn, 0);
}

TEST_F(FilterCoefficients, IndicesOutsideTheTablesAreClamped) {
    tablesFor(44100, false);
    Channel low{}, clamped{};
    low.filterResonance = clamped.filterResonance = 300;
    clamped.filterResonance = 127;
    updateFilter(&low, -5);
    updateFilter(&clamped, 0);
    EXPECT_EQ(low.filterA0, clamped.filterA0);
    EXPECT_EQ(low.filterB0, clamped.filterB0);
    Channel high{};
    updateFilter(&high, 1000);  // fully open, resonance 0
    EXPECT_EQ(high.filterOn, 0);
}

// Every cutoff and resonance at every usual output rate gives a stable filter:
// poles inside the unit circle (b1 > -1, 1 - b0 - b1 > 0, 1 + b0 - b1 > 0). At
// low output rates the highest cutoffs lie above half the rate, where the plain
// formula would give a filter that grows without bound.
TEST_F(FilterCoefficients, EveryCutoffAndResonanceIsStable) {
    for (uint32_t rate : {8000u, 11025u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
        for (bool extended : {false, true}) {
            tablesFor(rate, extended);
            int failures = 0;
            for (int32_t n = 0; n < 128; ++n) {
                for (int32_t r = 0; r < 128; ++r) {
                    Channel channel{};
                    channel.filterResonance = r;
                    updateFilter(&channel, n);
                    if (!channel.filterOn) continue;
                    const double b0 = channel.filterB0, b1 = channel.filterB1;
                    const bool stable =
                        std::isfinite(channel.filterA0) && b1 > -1.0 && 1.0 - b0 - b1 > 0.0 && 1.0 + b0 - b1 > 0.0;
                    if (!stable && failures++ < 3)
                        ADD_FAILURE() << "rate " << rate << (extended ? " extended" : "") << " cutoff " << n
                                      << " resonance " << r << ": b0 " << b0 << " b1 " << b1;
                }
            }
            EXPECT_EQ(failures, 0) << "rate " << rate << (extended ? " extended" : "");
        }
    }
}

// ---- A filtered voice through the mixer --------------------------------------------------------

class FilteredVoice : public ::testing::Test {
  protected:
    void SetUp() override { setRate(44100, false); }
    void TearDown() override {
        g.currentSong = nullptr;
        g.mixBuffer = nullptr;
    }

    // A mono 16-bit engine at this rate with an IT song whose tables match it.
    void setRate(uint32_t rate, bool extended) {
        std::memset(static_cast<void*>(&g), 0, sizeof g);
        std::memset(static_cast<void*>(&seq), 0, sizeof seq);
        g.outputRate = rate;
        g.outputChannels = 1;
        g.outputBytesPerSample = 2;
        g.mixBufferLength = (rate >> 6) * 4 + 4;
        buffer.assign(g.mixBufferLength, 0);
        g.mixBuffer = buffer.data();
        g.rampFrames = rate / 200;
        g.amplification = 50;
        g.panSeparation = 50;
        std::memset(static_cast<void*>(&song), 0, sizeof song);
        channel = Channel{};
        song.channelCount = 1;
        song.channels = &channel;
        song.flags = ItMode | NonXmMode | (extended ? static_cast<uint32_t>(ExtendedFilterRange) : 0u);
        setBehaviours(song);
        g.currentSong = &song;
        BuildFilterTables(song);
        resetMixer();
    }

    // Plays `data` (one output frame per sample frame, looping) at unit gain with
    // this filter for `frames` frames; the output after the first `settle` frames.
    std::vector<int32_t> play(const std::vector<int16_t>& data, int32_t cutoff, int32_t resonance, int32_t highPass,
                              int frames, int settle = 1024) {
        channel = Channel{};
        channel.voiceActive = 1;
        channel.voiceData = data.data();
        channel.voiceLength = static_cast<int32_t>(data.size()) - 1;
        channel.voiceLoopStart = 0;
        channel.voiceLoopEnd = channel.voiceLength;
        channel.voiceFlags = VoiceLoop;
        channel.voiceStep = 1 << 15;
        channel.voiceVolLeft = 1 << 15;
        channel.outPan = 0x80;
        channel.filterResonance = resonance;
        channel.filterHighPass = highPass;
        updateFilter(&channel, cutoff);
        std::vector<int32_t> out;
        const int chunk = 256;
        for (int done = 0; done < frames; done += chunk) {
            std::fill(buffer.begin(), buffer.end(), 0);
            g.mixBufferFilled = 0;
            mixVoice(&channel, chunk);
            EXPECT_EQ(channel.voiceActive, 1);
            if (done >= settle) out.insert(out.end(), buffer.begin(), buffer.begin() + chunk);
        }
        return out;
    }

    static double rms(const std::vector<int32_t>& v) {
        double sum = 0;
        for (int32_t x : v) sum += static_cast<double>(x) * x;
        return std::sqrt(sum / static_cast<double>(v.size()));
    }
    static int64_t peak(const std::vector<int32_t>& v) {
        int64_t m = 0;
        for (int32_t x : v) m = std::max<int64_t>(m, x < 0 ? -static_cast<int64_t>(x) : x);
        return m;
    }

    // A square wave of the given period in frames, with one guard frame.
    static std::vector<int16_t> square(int period, int16_t level, int length = 4096) {
        std::vector<int16_t> d(length + 1);
        for (int i = 0; i <= length; ++i) d[i] = (i % period) < period / 2 ? level : static_cast<int16_t>(-level);
        return d;
    }
    static std::vector<int16_t> sine(double frequency, double rate, int16_t level, int length) {
        // A whole number of cycles, so the loop joins without a step.
        const int cycles = std::max(1, static_cast<int>(std::lround(frequency * length / rate)));
        std::vector<int16_t> d(length + 1);
        for (int i = 0; i <= length; ++i)
            d[i] = static_cast<int16_t>(std::lround(level * std::sin(2.0 * M_PI * cycles * i / length)));
        return d;
    }

    std::vector<int32_t> buffer;
    Song song;
    Channel channel;
};

TEST_F(FilteredVoice, HighFrequencyEnergyFallsWithTheCutoff) {
    const std::vector<int16_t> wave = square(4, 8000);  // 11025 Hz
    for (bool extended : {false, true}) {
        setRate(44100, extended);
        const double open = rms(play(wave, 127, 0, 0, 8192));
        EXPECT_EQ(channel.filterOn, 0);
        EXPECT_NEAR(open, 8000.0, 1.0) << "a bypassed filter leaves the voice as it is";
        double previous = open;
        for (int32_t cutoff : {120, 100, 80, 60, 40, 20, 0}) {
            const double level = rms(play(wave, cutoff, 0, 0, 8192));
            EXPECT_EQ(channel.filterOn, 1);
            EXPECT_LT(level, previous * 0.8) << "cutoff " << cutoff << (extended ? " extended" : "");
            previous = level;
        }
        EXPECT_LT(previous, open * 0.002);
    }
}

TEST_F(FilteredVoice, LowPassKeepsConstantLevelsAndSlowWaves) {
    const std::vector<int16_t> dc(2049, 8000);
    const std::vector<int32_t> held = play(dc, 20, 0, 0, 16384, 12288);
    for (int32_t x : held) ASSERT_NEAR(x, 8000, 1);
    // A 100 Hz sine under a corner near 830 Hz keeps its level.
    const std::vector<int16_t> slow = sine(100.0, 44100.0, 8000, 4410);
    EXPECT_NEAR(rms(play(slow, 64, 0, 0, 16384, 4096)), 8000 / std::sqrt(2.0), 8000 * 0.05);
}

TEST_F(FilteredVoice, ResonanceLiftsTheCorner) {
    // Cutoff 60 has its corner at rate / (2 pi c), about 740 Hz at 44100 Hz.
    const double corner = 44100.0 / (2.0 * M_PI * song.filterCutoffTable[60]);
    const std::vector<int16_t> wave = sine(corner, 44100.0, 2000, 44100);
    const double flat = rms(play(wave, 60, 0, 0, 16384, 8192));
    const double lifted = rms(play(wave, 60, 100, 0, 16384, 8192));
    const double highest = rms(play(wave, 60, 127, 0, 16384, 8192));
    EXPECT_GT(lifted, 3.0 * flat);
    EXPECT_GT(highest, 1.5 * lifted);
}

TEST_F(FilteredVoice, HighPassDropsConstantLevelsAndKeepsHighs) {
    const std::vector<int16_t> dc(2049, 8000);
    const std::vector<int32_t> held = play(dc, 40, 0, -1, 16384, 12288);
    for (int32_t x : held) ASSERT_NEAR(x, 0, 1);
    const std::vector<int16_t> wave = square(4, 8000);
    EXPECT_GT(rms(play(wave, 40, 0, -1, 8192)), 8000 * 0.9);
    // The same settings as a low-pass take the high square nearly away.
    EXPECT_LT(rms(play(wave, 40, 0, 0, 8192)), 8000 * 0.01);
}

TEST_F(FilteredVoice, StaysBoundedAtLowOutputRates) {
    // At 8000 and 11025 Hz the top cutoffs lie above half the output rate.
    for (uint32_t rate : {8000u, 11025u}) {
        for (bool extended : {false, true}) {
            setRate(rate, extended);
            for (int32_t cutoff : {127, 120, 110}) {
                const std::vector<int32_t> out = play(square(4, 8000), cutoff, 127, 0, 16384, 0);
                // Sound that neither runs away nor collapses into silence.
                EXPECT_LT(peak(out), 8000 * 64) << "rate " << rate << " cutoff " << cutoff;
                EXPECT_GT(rms(std::vector<int32_t>(out.end() - 4096, out.end())), 1000.0)
                    << "rate " << rate << " cutoff " << cutoff;
            }
        }
    }
}

// ---- The filter in a playing IT song --------------------------------------------------------------

class FilterSong : public playtest::PlayFixture {
  protected:
    // An IT song of one channel: C-8 (a square of about 2 kHz) with instrument 0
    // and the given row-0 pairs, the instrument changed by `shape`.
    template <class Shape>
    Song* start(std::vector<playtest::Pair> pairs, Shape shape) {
        playtest::SongSpec spec;
        spec.channels = 1;
        spec.flags = ItMode | NonXmMode | InstrumentMode;
        spec.sampleLength = 2048;
        spec.speed = 6;
        spec.put(0, 0, 0, CellNote, 96).put(0, 0, 0, CellInstrument, 0);
        for (const playtest::Pair& p : pairs) spec.put(0, 0, 0, p.type, p.value);
        Song* song = spec.build();
        installMacros(song);
        shape(&song->instruments[0]);
        g.currentSong = song;
        g.positionScaler = 1;
        g.songLengthBytes = 0;
        ApplyPlayFlags(0);
        resetSong();
        g.playPrepared = 0;
        g.tickFramesLeft = 0;
        g.renderPosition = 0;
        return song;
    }
    Song* start(std::vector<playtest::Pair> pairs) {
        return start(pairs, [](Instrument*) {});
    }

    // Renders the next `seconds` of 16-bit stereo sound; the RMS of the left
    // channel over the part after the first `skip` seconds.
    double level(double skip, double seconds) {
        const uint32_t frames = static_cast<uint32_t>(seconds * 44100);
        std::vector<int16_t> out(static_cast<size_t>(frames) * 2);
        uint32_t done = 0;
        while (done < frames) {
            const uint32_t want = std::min<uint32_t>(frames - done, 4096);
            const uint32_t bytes = render(out.data() + 2 * done, want * 4);
            if (bytes == 0) break;
            done += bytes / 4;
        }
        double sum = 0;
        const uint32_t first = static_cast<uint32_t>(skip * 44100);
        for (uint32_t i = first; i < done; ++i) sum += static_cast<double>(out[2 * i]) * out[2 * i];
        return done > first ? std::sqrt(sum / (done - first)) : 0.0;
    }
};

TEST_F(FilterSong, ZxxLowPassesTheChannel) {
    start({});
    const double open = level(0.02, 0.12);
    EXPECT_EQ(g.currentSong->channels[0].filterOn, 0);
    ASSERT_GT(open, 100.0);
    MusicFree();
    start({{FxFilterMacro, 0x40}});
    const double mid = level(0.02, 0.12);
    EXPECT_EQ(g.currentSong->channels[0].filterOn, 1);
    EXPECT_EQ(g.currentSong->channels[0].filterCutoff, 0x40);
    MusicFree();
    start({{FxFilterMacro, 0x10}});
    const double low = level(0.02, 0.12);
    // The square's fundamental lies near 2 kHz: Z40 (corner about 830 Hz) takes most
    // of it away, Z10 (about 210 Hz) nearly all.
    EXPECT_LT(mid, open * 0.3);
    EXPECT_LT(low, mid * 0.3);
    MusicFree();
    // Z7F after the default SF0 reopens it: the same level as no filter.
    start({{FxFilterMacro, 0x10}, {FxFilterMacro, 0x7F}});
    EXPECT_NEAR(level(0.02, 0.12), open, open * 0.001);
    EXPECT_EQ(g.currentSong->channels[0].filterOn, 0);
}

TEST_F(FilterSong, InstrumentDefaultsAndTheFilterEnvelopeDriveTheCutoff) {
    // The instrument's own cutoff 0x30 (bit 7 = use) closes the filter at the note.
    start({}, [](Instrument* ins) { ins->filterCutoff = 0x80 | 0x30; });
    const double fixed = level(0.02, 0.12);
    EXPECT_EQ(g.currentSong->channels[0].filterOn, 1);
    EXPECT_EQ(g.currentSong->channels[0].filterCutoff, 0x30);
    MusicFree();
    // A filter envelope falling from fully open to closed over 12 ticks: loud at
    // first, nearly silent once it has closed.
    start({}, [](Instrument* ins) {
        Envelope& e = ins->pitchEnvelope;
        e.envFlags = EnvEnabled | EnvFilter;
        e.pointCount = 2;
        e.points[0] = EnvelopePoint{0, 2048};
        e.points[1] = EnvelopePoint{12, 0};
    });
    const Channel& c = g.currentSong->channels[0];
    EXPECT_EQ(c.filterCutoff, 0x7F);
    const double early = level(0.0, 0.04);  // ticks 0 and 1: cutoff 126 and 115
    EXPECT_EQ(c.filterOn, 1);
    level(0.0, 0.24);                       // the envelope reaches 0 at tick 12
    const double closed = level(0.0, 0.1);  // cutoff 0
    EXPECT_EQ(c.filterOn, 1);
    EXPECT_LT(fixed, early * 0.2);
    EXPECT_LT(closed, early * 0.05);
}

// ---- IT files through the loader ----------------------------------------------------------------

constexpr int LetterS = 19, LetterZ = 26;

// An IT file of one channel: C-8 with instrument 1 on a looping square sample of
// about 2 kHz, and the given letter command in row 0 (0: none).
testsupport::ItFile squareIt(int command, int param) {
    testsupport::ItFile f;
    f.flags |= 0x04;
    f.instruments.emplace_back();
    testsupport::ItSample s;
    s.flags = 0x01 | 0x10;  // data, loop
    s.length = s.loopEnd = 2048;
    for (int i = 0; i < 2048; ++i) s.data.push_back((i / 16) % 2 ? 0xC0 : 0x40);
    f.samples.push_back(s);
    testsupport::ItPattern p;
    p.rows = 8;
    p.cell(0, 96, 1, -1, command, param).endRow();
    f.patterns.push_back(p);
    return f;
}

class FilterItFile : public FilterSong {
  protected:
    // Loads the file in place of any song and measures 0.02 .. 0.12 s of it.
    double levelOf(const testsupport::ItFile& file) {
        MusicFree();
        const testsupport::Bytes bytes = file.bytes();
        EXPECT_EQ(MusicLoad(1, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0), 1)
            << "error " << GetErrorCode();
        if (g.currentSong == nullptr) return -1.0;
        return level(0.02, 0.1);
    }
};

TEST_F(FilterItFile, DefaultMacrosFilterTheNote) {
    const double open = levelOf(squareIt(0, 0));
    ASSERT_GT(open, 100.0);
    EXPECT_NEAR(levelOf(squareIt(LetterZ, 0x7F)), open, open * 0.001);
    EXPECT_EQ(g.currentSong->channels[0].filterOn, 0);
    EXPECT_LT(levelOf(squareIt(LetterZ, 0x10)), open * 0.05);
    EXPECT_EQ(g.currentSong->channels[0].filterCutoff, 0x10);
    // Z8F: resonance 120 on a fully open cutoff switches the filter on without
    // taking the square away.
    const double resonant = levelOf(squareIt(LetterZ, 0x8F));
    EXPECT_EQ(g.currentSong->channels[0].filterOn, 1);
    EXPECT_EQ(g.currentSong->channels[0].filterResonance, 120);
    EXPECT_GT(resonant, open * 0.5);
    // No fixed macro ZA0 in a file without its own macro set.
    EXPECT_NEAR(levelOf(squareIt(LetterZ, 0xA0)), open, open * 0.001);
}

TEST_F(FilterItFile, EmbeddedMacrosAndTheExtendedRange) {
    const double open = levelOf(squareIt(0, 0));
    testsupport::ItFile withMacros = squareIt(LetterZ, 0xA0);
    withMacros.special |= 0x08;
    withMacros.macros.assign(153, "");
    withMacros.macros[9 + 0] = "F0F001z";       // SF0: resonance
    withMacros.macros[25 + 0x20] = "F0F00010";  // ZA0: cutoff 0x10
    EXPECT_LT(levelOf(withMacros), open * 0.05);
    EXPECT_EQ(g.currentSong->channels[0].filterCutoff, 0x10);
    // Z10 under SF0 = resonance sets the resonance, and the open cutoff stays.
    withMacros.patterns[0] = testsupport::ItPattern{};
    withMacros.patterns[0].rows = 8;
    withMacros.patterns[0].cell(0, 96, 1, -1, LetterZ, 0x10).endRow();
    levelOf(withMacros);
    EXPECT_EQ(g.currentSong->channels[0].filterCutoff, 0x7F);
    EXPECT_EQ(g.currentSong->channels[0].filterResonance, 0x10);
    EXPECT_EQ(g.currentSong->channels[0].filterOn, 1);
    // The extended range reaches further down: Z00 closes the filter further.
    testsupport::ItFile plain = squareIt(LetterZ, 0x00);
    testsupport::ItFile extended = squareIt(LetterZ, 0x00);
    extended.flags |= 0x1000;
    const double plainLevel = levelOf(plain);
    const double extendedLevel = levelOf(extended);
    EXPECT_EQ(g.currentSong->flags & ExtendedFilterRange, ExtendedFilterRange);
    EXPECT_LT(extendedLevel, plainLevel * 0.8);
    EXPECT_LT(plainLevel, open * 0.05);
}

TEST_F(FilterItFile, SF1SelectsTheResonanceMacroForLaterRows) {
    testsupport::ItFile f = squareIt(0, 0);
    f.special |= 0x08;
    f.macros.assign(153, "");
    f.macros[9 + 0] = "F0F000z";
    f.macros[9 + 1] = "F0F001z";
    f.patterns[0] = testsupport::ItPattern{};
    f.patterns[0].rows = 8;
    f.patterns[0].cell(0, 96, 1, -1, LetterS, 0xF1).endRow();
    f.patterns[0].cell(0, -1, -1, -1, LetterZ, 0x40).endRow();
    levelOf(f);
    level(0.0, 0.12);  // past the second row
    EXPECT_EQ(g.currentSong->channels[0].filterResonance, 0x40);
    EXPECT_EQ(g.currentSong->channels[0].filterCutoff, 0x7F);
}

}  // namespace

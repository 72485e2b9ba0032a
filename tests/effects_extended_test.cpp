// The extended sub-commands: MOD/XM E-commands and S3M/IT S-commands.
#include <stdlib.h>

#include <set>
#include <vector>

#include "effects_fixture.h"

namespace fxtest {
namespace {

constexpr uint32_t ModRules = NonXmMode | ModMode;
constexpr uint32_t AmigaModRules = NonXmMode | ModMode | AmigaLimits | ModExtraRule;
constexpr uint32_t ItRules = ItMode | NonXmMode;
constexpr uint32_t ItInstruments = ItMode | NonXmMode | InstrumentMode;

class ExtendedTest : public EffectFixture {
  protected:
    // A channel playing note 48 of instrument 0, ready to be retriggered.
    void preparePlayingNote() {
        ch().rowInstrument = ch().instrument = &instrument;
        ch().sample = &sample;
        ch().note = 48;
        ch().voiceActive = 1;
    }

    // Ticks (of `speed` ticks and `repeats` pattern-delay repeats) on which an
    // E9y retrigger fired, as (pass, tick).
    std::vector<std::pair<int, int>> retriggerTicks(uint8_t value, int speed, int repeats) {
        seq.speed = speed;
        setRow({{FxModExtended, value}});
        std::vector<std::pair<int, int>> fired;
        for (int pass = 0; pass <= repeats; ++pass) {
            for (int t = 0; t < speed; ++t) {
                ch().startOffset = 77;  // a retrigger resets it
                runTick(t, 0, pass > 0);
                if (ch().startOffset == 0) fired.emplace_back(pass, t);
            }
        }
        return fired;
    }
};

using Ticks = std::vector<std::pair<int, int>>;

TEST_F(ExtendedTest, E9RetriggerTicks) {
    useFlags(ModRules);
    preparePlayingNote();
    EXPECT_EQ(retriggerTicks(0x90, 6, 0), (Ticks{{0, 0}}));
    EXPECT_EQ(retriggerTicks(0x93, 6, 0), (Ticks{{0, 3}}));
    EXPECT_EQ(retriggerTicks(0x93, 7, 0), (Ticks{{0, 3}, {0, 6}}));
    EXPECT_EQ(retriggerTicks(0x93, 6, 2), (Ticks{{0, 3}, {1, 0}, {1, 3}, {2, 0}, {2, 3}}));
    // The retrigger starts the sample again at the end of the tick.
    setRow({{FxModExtended, 0x92}});
    runTick(2);
    EXPECT_NE(ch().tickEvents & TickStartSample, 0);
}

TEST_F(ExtendedTest, FinePortamentoAndFineVolumeSlides) {
    struct Case {
        const char* name;
        uint32_t flags;
        std::vector<Pair> rows;  // one pair per row, each row played `repeats` + 1 times
        int repeats;
        int32_t period, volume;
    };
    const Case cases[] = {
        {"XM: E13 then E10 lowers by 12 twice", 0, {{FxModExtended, 0x13}, {FxModExtended, 0x10}}, 0, 1712 - 24, 32},
        {"MOD rules: E13 then E10 lowers by 12 twice",
         ModRules,
         {{FxModExtended, 0x13}, {FxModExtended, 0x10}},
         0,
         1712 - 24,
         32},
        {"extra MOD rule: E10 does nothing",
         AmigaModRules,
         {{FxModExtended, 0x13}, {FxModExtended, 0x10}},
         0,
         1712 - 12,
         32},
        {"E22 raises by 8", ModRules, {{FxModExtended, 0x22}}, 0, 1712 + 8, 32},
        {"XM: EA1 on a row played twice adds 1", 0, {{FxModExtended, 0xA1}}, 1, 1712, 33},
        {"MOD rules: EA1 on a row played twice adds 2", ModRules, {{FxModExtended, 0xA1}}, 1, 1712, 34},
        {"XM: EB4 then EB0 lowers by 8", 0, {{FxModExtended, 0xB4}, {FxModExtended, 0xB0}}, 0, 1712, 24},
        {"MOD rules: EB0 does nothing", ModRules, {{FxModExtended, 0xB4}, {FxModExtended, 0xB0}}, 0, 1712, 28},
        {"XM: fine portamento on a repeat acts once", 0, {{FxModExtended, 0x21}}, 2, 1712 + 4, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        useFlags(c.flags);
        ch().period = 1712;
        ch().baseVolume = ch().volume = 32;
        for (const Pair& p : c.rows) {
            setRow({p});
            runRow(0, c.repeats);
        }
        EXPECT_EQ(ch().period, c.period);
        EXPECT_EQ(ch().baseVolume, c.volume);
    }
}

TEST_F(ExtendedTest, NoteCutSilencesFromItsTick) {
    struct Case {
        uint32_t flags;
        uint8_t type, value;
        std::vector<int32_t> volumes;  // per tick
        std::vector<int32_t> cuts;
        std::vector<int32_t> ramps;  // the mixer is asked for a quick ramp, not one across the tick
    };
    const Case cases[] = {
        {ModRules, FxModExtended, 0xC0, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}},
        {ModRules, FxModExtended, 0xC3, {40, 40, 40, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 1, 1}},
        {ItRules, FxS3mExtended, 0xC0, {40, 40, 40, 40, 40, 40}, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}},
        {ItRules, FxS3mExtended, 0xC4, {40, 40, 40, 40, 40, 40}, {0, 0, 0, 0, 1, 1}, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        SetUp();
        useFlags(c.flags);
        ch().baseVolume = ch().volume = 40;
        ch().period = 1712;
        setRow({{c.type, c.value}});
        std::vector<int32_t> volumes, cuts, ramps;
        for (int t = 0; t < 6; ++t) {
            runTick(t);
            volumes.push_back(ch().volume);
            cuts.push_back(ch().cutNow);
            ramps.push_back((ch().tickEvents & TickRampVolume) ? 1 : 0);
        }
        EXPECT_EQ(volumes, c.volumes);
        EXPECT_EQ(cuts, c.cuts);
        EXPECT_EQ(ramps, c.ramps);
    }
}

TEST_F(ExtendedTest, WaveformSelectionWithRandomSubstitution) {
    useFlags(ModRules);
    // E47: random among sine, ramp and square, keep bit set, drawn again every tick.
    srand(3);
    std::set<int> seen;
    setRow({{FxModExtended, 0x47}});
    ch().waveControl = 0x50;
    for (int i = 0; i < 60; ++i) {
        runTick(i % 6);
        const int w = ch().waveControl & 0x0F;
        EXPECT_TRUE(w == 4 || w == 5 || w == 6) << w;
        EXPECT_EQ(ch().waveControl & 0xF0, 0x50);
        seen.insert(w);
    }
    EXPECT_EQ(seen.size(), 3u);
    // E4A (y = 10, low bits not 3) is stored as it is; E72 sets the tremolo nibble.
    setRow({{FxModExtended, 0x4A}, {FxModExtended, 0x72}});
    runTick(0);
    EXPECT_EQ(ch().waveControl, 0x2A);
    // E4B has 3 in its low bits: a random choice without the keep bit.
    setRow({{FxModExtended, 0x4B}});
    runTick(0);
    EXPECT_LE(ch().waveControl & 0x0F, 2);
    // S33 under IT uses the same substitution, on tick zero only.
    SetUp();
    useFlags(ItRules);
    setRow({{FxS3mExtended, 0x33}});
    seen.clear();
    for (int i = 0; i < 60; ++i) {
        runTick(0);
        seen.insert(ch().waveControl & 0x0F);
    }
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
    ch().waveControl = 0x0F;
    runTick(1);
    EXPECT_EQ(ch().waveControl, 0x0F);
    // S5y sets the panbrello waveform as given.
    setRow({{FxS3mExtended, 0x53}});
    runTick(0);
    EXPECT_EQ(ch().panbrelloWaveform, 3);
}

TEST_F(ExtendedTest, PanningGlissandoAndInvertLoop) {
    useFlags(ModRules);
    ch().pitchPanOffset = 9;
    setRow({{FxModExtended, 0x8C}, {FxModExtended, 0x31}, {FxModExtended, 0xF5}});
    runTick(0);
    EXPECT_EQ(ch().pan, 0xC0);
    EXPECT_EQ(ch().defaultPan, 0xC0);
    EXPECT_EQ(ch().pitchPanOffset, 0);
    EXPECT_EQ(ch().glissando, 1);
    EXPECT_EQ(ch().invertSpeed, 5);
    // E8y acts on the first tick only and not at all under the extra MOD rule.
    ch().pan = 0x10;
    runTick(0, 0, true);
    EXPECT_EQ(ch().pan, 0x10);
    SetUp();
    useFlags(AmigaModRules);
    setRow({{FxModExtended, 0x8C}});
    runTick(0);
    EXPECT_EQ(ch().pan, 0x80);
    // S8y goes through E8y; S91 sets surround.
    SetUp();
    useFlags(ItRules);
    setRow({{FxS3mExtended, 0x84}});
    runTick(0);
    EXPECT_EQ(ch().pan, 0x40);
    setRow({{FxS3mExtended, 0x91}});
    runTick(0);
    EXPECT_EQ(ch().pan, -1);
    EXPECT_EQ(ch().defaultPan, -1);
}

TEST_F(ExtendedTest, S3mExtendedMemoryAndSampleControls) {
    useFlags(ItRules);
    ch().offsetParam = 0x3400;
    setRow({{FxS3mExtended, 0xA2}});
    runTick(0);
    EXPECT_EQ(ch().offsetParam, 0x23400);
    EXPECT_EQ(ch().lastExtParam, 0xA2);
    // S00 repeats the last parameter.
    ch().offsetParam = 0x100;
    setRow({{FxS3mExtended, 0}});
    runTick(0);
    EXPECT_EQ(ch().offsetParam, 0x20100);
    // S9F on a starting sample: start from the end and play backwards; S9E clears it.
    setRow({{FxS3mExtended, 0x9F}});
    seq.tick = seq.effectTick = 0;
    ch().tickEvents = TickStartSample;
    runEffects(&ch());
    EXPECT_NE(ch().tickEvents & TickStartBackwards, 0);
    EXPECT_NE(ch().voiceFlags & VoiceBackwards, 0u);
    setRow({{FxS3mExtended, 0x9E}});
    runTick(0);
    EXPECT_EQ(ch().voiceFlags & VoiceBackwards, 0u);
    // SFy selects the filter macro kind of the song.
    song->filterMacroKind[5] = 2;
    setRow({{FxS3mExtended, 0xF5}});
    runTick(0);
    EXPECT_EQ(ch().macroKind, 2);
}

TEST_F(ExtendedTest, PastNoteActionsReachOnlyThisChannelsBackgroundVoices) {
    useFlags(ItInstruments);
    ch(1).channelIndex = 1;
    for (int i = 0; i < 6; ++i) {
        background[i].voiceActive = i < 5 ? 1 : 0;
        background[i].channelIndex = i < 3 ? 1 : 2;
        background[i].keyState = 3;
    }
    setRow({{FxS3mExtended, 0x72}}, 1);  // fade
    runTick(0, 1);
    EXPECT_EQ(background[0].keyState, 1);
    EXPECT_EQ(background[2].keyState, 1);
    EXPECT_EQ(background[3].keyState, 3);
    setRow({{FxS3mExtended, 0x71}}, 1);  // note off
    runTick(0, 1);
    EXPECT_EQ(background[1].keyState, 0);
    EXPECT_EQ(background[4].keyState, 3);
    setRow({{FxS3mExtended, 0x70}}, 1);  // cut
    runTick(0, 1);
    EXPECT_EQ(background[0].cutNow, 1);
    EXPECT_EQ(background[2].cutNow, 1);
    EXPECT_EQ(background[3].cutNow, 0);
    // Without instrument mode nothing happens.
    useFlags(ItRules);
    background[3].channelIndex = 1;
    runTick(0, 1);
    EXPECT_EQ(background[3].cutNow, 0);
}

TEST_F(ExtendedTest, NewNoteActionAndEnvelopeSwitches) {
    useFlags(ItInstruments);
    ch().instrument = &instrument;
    instrument.volumeEnvelope.pointCount = 2;
    instrument.panEnvelope.pointCount = 2;
    instrument.pitchEnvelope.pointCount = 2;
    struct Case {
        uint8_t value;
        int32_t newNoteAction, volEnvOn;
        uint8_t vol, pan, pitch;  // bit 0 of each envelope state's flags
    };
    const Case cases[] = {
        {0x73, 0, 0, 0, 0, 0}, {0x76, 3, 0, 0, 0, 0}, {0x78, 3, 1, 1, 0, 0},
        {0x7A, 3, 1, 1, 1, 0}, {0x7C, 3, 1, 1, 1, 1}, {0x77, 3, 0, 0, 1, 1},
        {0x79, 3, 0, 0, 0, 1}, {0x7B, 3, 0, 0, 0, 0}, {0x7D, 3, 0, 0, 0, 0},
    };
    ch().newNoteAction = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setRow({{FxS3mExtended, c.value}});
        runTick(0);
        EXPECT_EQ(ch().newNoteAction, c.newNoteAction);
        EXPECT_EQ(ch().volEnvOn, c.volEnvOn);
        EXPECT_EQ(ch().volEnv.flags & 1, c.vol);
        EXPECT_EQ(ch().panEnv.flags & 1, c.pan);
        EXPECT_EQ(ch().pitchEnv.flags & 1, c.pitch);
    }
    // An instrument without volume envelope points keeps its envelope off.
    instrument.volumeEnvelope.pointCount = 0;
    setRow({{FxS3mExtended, 0x78}});
    runTick(0);
    EXPECT_EQ(ch().volEnvOn, 0);
}

}  // namespace
}  // namespace fxtest

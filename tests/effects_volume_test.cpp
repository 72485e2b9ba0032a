// Volume, panning, channel and global volume, tempo slide, retrigger and tremor
// effects.
#include <vector>

#include "effects_fixture.h"
#include "engine/effects/effects.h"

namespace fxtest {
namespace {

constexpr uint32_t ModRules = NonXmMode | ModMode;
constexpr uint32_t AmigaModRules = NonXmMode | ModMode | AmigaLimits | ModExtraRule;
constexpr uint32_t S3mRules = S3mMode | NonXmMode;
constexpr uint32_t ItRules = ItMode | NonXmMode;

// One row of one effect, run from startVolume; both baseVolume and volume must end at endVolume.
// repeats is handed to runRow, and the DF2 case below (30 to 24 with repeats 2, three steps of 2)
// shows that it adds passes of the same row.
struct VolumeCase {
    const char* name;
    uint32_t flags;
    int speed;
    std::vector<Pair> row;
    int repeats;
    int32_t startVolume;
    int32_t endVolume;
};

class VolumeTest : public EffectFixture {
  protected:
    // Each case starts from fresh records with these memories: volSlideMemory
    // 0x04, s3mVolSlideMemory 0x03, itVolColMemory 3.
    void runCases(const std::vector<VolumeCase>& cases) {
        for (const VolumeCase& c : cases) {
            SCOPED_TRACE(c.name);
            // SetUp is called again so each case starts from a fresh fixture instead of the state
            // the previous case left behind.
            SetUp();
            useFlags(c.flags);
            seq.speed = c.speed;
            // Both fields start equal, so a case fails if the effect moves only one of them.
            ch().baseVolume = ch().volume = c.startVolume;
            // These memories are what the zero-parameter cases fall back on. XM A00 at speed 6
            // slides down 4 on five later ticks, 32 to 12. S3M D00 slides down 3 the same way, 30
            // to 15.
            ch().volSlideMemory = 0x04;
            ch().s3mVolSlideMemory = 0x03;
            ch().itVolColMemory = 3;
            setRow(c.row);
            runRow(0, c.repeats);
            EXPECT_EQ(ch().baseVolume, c.endVolume);
            EXPECT_EQ(ch().volume, c.endVolume);
        }
    }
};

// ---- Volume slides ------------------------------------------------------------------------

TEST_F(VolumeTest, VolumeSlidesOfEveryFamily) {
    // Speed 6 gives five ticks after tick zero. MOD A20 goes 32 + 5*2 = 42. S3M D0F at speed 3
    // also acts on tick zero, 60 - 3*15 = 15. FastVolumeSlides turns D04 into six steps, 30 - 24 =
    // 6. The XM volume column fine slide acts once even with an extra pass, 32 + 3 = 35.
    const std::vector<VolumeCase> cases = {
        {"MOD A20: +2 on five later ticks", ModRules, 6, {{FxVolSlide, 0x20}}, 0, 32, 42},
        {"MOD A04: -4 on five later ticks", ModRules, 6, {{FxVolSlide, 0x04}}, 0, 32, 12},
        {"MOD A24: the up nibble wins", ModRules, 6, {{FxVolSlide, 0x24}}, 0, 32, 42},
        {"XM A00 repeats the memory", 0, 6, {{FxVolSlide, 0}}, 0, 32, 12},
        {"MOD A00 does nothing", ModRules, 6, {{FxVolSlide, 0}}, 0, 32, 32},
        {"extra MOD rule: A00 does nothing", AmigaModRules, 6, {{FxVolSlide, 0}}, 0, 32, 32},
        {"clamped at 64", ModRules, 6, {{FxVolSlide, 0xF0}}, 0, 32, 64},
        {"clamped at 0", ModRules, 6, {{FxVolSlide, 0x0F}}, 0, 32, 0},
        {"tone porta + slide slides on later ticks", ModRules, 6, {{FxTonePortaVolSlide, 0x02}}, 0, 32, 22},
        {"vibrato + slide", ModRules, 6, {{FxVibratoVolSlide, 0x10}}, 0, 32, 37},
        {"XM volume column slide down", 0, 6, {{FxVolColVolSlide, 0x03}}, 0, 32, 17},
        {"XM volume column slide up", 0, 6, {{FxVolColVolSlide, 0x30}}, 0, 32, 47},
        {"XM volume column fine up, once per row", 0, 6, {{FxVolColFineVolSlide, 0x30}}, 1, 32, 35},
        {"XM volume column fine down", 0, 6, {{FxVolColFineVolSlide, 0x03}}, 0, 32, 29},
        {"S3M D0F: -15 on every tick, tick zero too", S3mRules, 3, {{FxS3mVolSlide, 0x0F}}, 0, 60, 15},
        {"S3M DF0: +15 on every tick", S3mRules, 2, {{FxS3mVolSlide, 0xF0}}, 0, 10, 40},
        {"S3M DFF: fine up by 15 on tick zero", S3mRules, 6, {{FxS3mVolSlide, 0xFF}}, 0, 10, 25},
        {"S3M DF2: fine down once per pass", S3mRules, 6, {{FxS3mVolSlide, 0xF2}}, 2, 30, 24},
        {"S3M D12: down by 2 per non-zero tick", S3mRules, 6, {{FxS3mVolSlide, 0x12}}, 0, 30, 20},
        {"IT D12: nothing", ItRules, 6, {{FxS3mVolSlide, 0x12}}, 0, 30, 30},
        {"S3M D04: -4 on non-zero ticks", S3mRules, 6, {{FxS3mVolSlide, 0x04}}, 0, 30, 10},
        {"fast slides: D04 on tick zero too", S3mRules | FastVolumeSlides, 6, {{FxS3mVolSlide, 0x04}}, 0, 30, 6},
        {"S3M D00 repeats the memory", S3mRules, 6, {{FxS3mVolSlide, 0}}, 0, 30, 15},
        {"IT volume column fine up 3 on the first tick", ItRules, 6, {{FxItVolColVolSlide, 3}}, 1, 30, 33},
        {"IT volume column 10 takes the remembered digit", ItRules, 6, {{FxItVolColVolSlide, 10}}, 0, 30, 27},
        {"IT volume column slide up 2", ItRules, 6, {{FxItVolColVolSlide, 22}}, 0, 30, 40},
        {"IT volume column slide down with memory", ItRules, 6, {{FxItVolColVolSlide, 30}}, 0, 30, 15},
    };
    runCases(cases);
}

TEST_F(VolumeTest, SetVolumeActsOnTickZeroAndOnRepeatsOnlyWithANoteDelay) {
    // 0x50 is 80, which is limited to 64. In the second case, 20 is set on tick zero and A01 then
    // slides down 1 on five later ticks, giving 15.
    const std::vector<VolumeCase> cases = {
        {"C50 is limited to 64", ModRules, 6, {{FxSetVolume, 0x50}}, 0, 10, 64},
        {"set volume, then a slide in the same row", ModRules, 6, {{FxSetVolume, 20}, {FxVolSlide, 1}}, 0, 10, 15},
    };
    runCases(cases);

    // This part runs on the fixture the last case left, so it sets the flags and baseVolume again.
    useFlags(ModRules);
    ch().baseVolume = 10;
    setRow({{FxSetVolume, 40}});
    runTick(0);
    EXPECT_EQ(ch().volume, 40);
    // Setting a volume on tick zero also asks for a volume ramp.
    EXPECT_NE(ch().tickEvents & TickRampVolume, 0);
    ch().baseVolume = ch().volume = 10;
    // The third argument marks a repeat of tick zero. Without a note delay, the set volume must
    // not be applied again.
    runTick(0, 0, true);  // a repeat without note delay
    EXPECT_EQ(ch().baseVolume, 10);
    // With a note delay pending, the same repeat applies the set volume, so baseVolume becomes 40.
    ch().noteDelay = 1;
    runTick(0, 0, true);
    EXPECT_EQ(ch().baseVolume, 40);
}

TEST_F(VolumeTest, FirstTickOnlySlidesLeaveTheMemoryAloneAtSpeedOne) {
    useFlags(ModRules);
    seq.speed = 1;
    ch().baseVolume = 32;
    setRow({{FxVolSlide, 0x20}});
    // At speed 1 the row has only tick zero. The MOD slide never gets a later tick, so its memory
    // keeps 0 and the volume stays 32.
    runRow();
    EXPECT_EQ(ch().volSlideMemory, 0);
    // The vibrato variant runs the slide's memory step on the first tick.
    setRow({{FxVibratoVolSlide, 0x20}});
    runRow();
    EXPECT_EQ(ch().volSlideMemory, 0x20);
    // The vibrato variant stores 0x20 but still has no later tick to slide on, so the volume is
    // unchanged.
    EXPECT_EQ(ch().baseVolume, 32);
}

// ---- Channel and global volume ----------------------------------------------------------

TEST_F(VolumeTest, ChannelVolumeSlides) {
    struct Case {
        const char* name;
        uint32_t flags;
        uint8_t value;
        int32_t start, end;
    };
    // The fixture's speed gives five later ticks here. N03 goes 40 - 5*3 = 25, and with
    // FastVolumeSlides tick zero counts too, 40 - 6*3 = 22. NFF and NF2 act once, on tick zero.
    // N20 is stopped at 64.
    const Case cases[] = {
        {"NFF fine up by 15 on tick zero", ItRules, 0xFF, 40, 55},
        {"NF2 fine down 2", ItRules, 0xF2, 40, 38},
        {"N03 down 3 per non-zero tick", ItRules, 0x03, 40, 25},
        {"N20 up, clamped at 64", ItRules, 0x20, 60, 64},
        {"fast slides: N03 on tick zero too", ItRules | FastVolumeSlides, 0x03, 40, 22},
        {"N12: nothing", ItRules, 0x12, 40, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        useFlags(c.flags);
        ch().channelVolume = c.start;
        setRow({{FxChannelVolSlide, c.value}});
        runRow();
        EXPECT_EQ(ch().channelVolume, c.end);
    }
    // A fresh fixture checks that the set-channel-volume effect stores its parameter as it is.
    SetUp();
    useFlags(ItRules);
    setRow({{FxSetChannelVolume, 0x20}});
    runRow();
    EXPECT_EQ(ch().channelVolume, 0x20);
}

TEST_F(VolumeTest, GlobalVolumeSlidesAndTheirRange) {
    struct Case {
        const char* name;
        uint32_t flags;
        uint8_t value;
        int32_t start, end;
    };
    // W02 under S3M rules drops 2 on five later ticks, 60 to 50. W20 is capped at 128 under IT
    // rules but at 64 in an S3M song.
    const Case cases[] = {
        {"WFF fine down by 15", ItRules, 0xFF, 100, 85},
        {"W1F fine up by 1", ItRules, 0x1F, 100, 101},
        {"W20 up to 128 under IT rules", ItRules, 0x20, 120, 128},
        {"W20 up to 64 in an S3M song", S3mRules, 0x20, 60, 64},
        {"W02 down per non-zero tick", S3mRules, 0x02, 60, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        useFlags(c.flags);
        seq.globalVolume = c.start;
        setRow({{FxS3mGlobalVolSlide, c.value}});
        runRow();
        EXPECT_EQ(seq.globalVolume, c.end);
    }
}

TEST_F(VolumeTest, XmGlobalVolumeLeavesEarlierChannelsAtTheOldValueUntilTheirNextUpdate) {
    useFlags(0);
    // Every channel gets the same volume and fade and has its outVolume computed before the row,
    // so any channel left untouched still reads the full value.
    for (int c = 0; c < ChannelCount; ++c) {
        ch(c).volume = ch(c).baseVolume = 64;
        ch(c).fadeVolume = 0x7EF4;
        updateVolume(&ch(c));
    }
    const int32_t full = ch(0).outVolume;
    // The effect sits on channel 3. Channels 0 to 2 are expected to keep the full output while
    // channel 3 already gets half, because global volume 32 halves the product.
    setRow({{FxSetGlobalVolume, 32}}, 3);
    runTick(0, 3);
    EXPECT_EQ(seq.globalVolume, 32);
    EXPECT_EQ(ch(0).outVolume, full);
    EXPECT_EQ(ch(2).outVolume, full);
    EXPECT_EQ(ch(3).outVolume, full / 2);
    // Under other rules every channel follows at once, and IT allows up to 128.
    SetUp();
    useFlags(ItRules);
    // 0xFF is 255, which IT rules limit to 128.
    setRow({{FxSetGlobalVolume, 0xFF}}, 3);
    runTick(0, 3);
    EXPECT_EQ(seq.globalVolume, 128);
}

// With GlobalVolumeItRules a global volume beyond 128 is ignored instead of clamped,
// and W00 recalls the slide of its own channel, not the last one of any channel.
TEST_F(VolumeTest, ItGlobalVolumeRules) {
    for (const uint32_t flags : {ItRules, ItRules | GlobalVolumeItRules}) {
        SCOPED_TRACE(flags);
        // The same steps run with and without GlobalVolumeItRules, and only the expected values
        // depend on this flag.
        const bool it = (flags & GlobalVolumeItRules) != 0;
        SetUp();
        useFlags(flags);
        seq.globalVolume = 100;
        // 0x90 is 144, above 128. With the flag it is dropped and the global volume stays 100;
        // without the flag it is clamped to 128.
        setRow({{FxSetGlobalVolume, 0x90}}, 1);
        runTick(0, 1);
        EXPECT_EQ(seq.globalVolume, it ? 100 : 128);
        seq.globalVolume = 100;
        // W02 on channel 0 drops 2 on five later ticks, from 100 to 90.
        setRow({{FxS3mGlobalVolSlide, 0x02}}, 0);
        runRow(0);
        EXPECT_EQ(seq.globalVolume, 90);
        // W00 on channel 1 is the memory test. Without the flag it reuses channel 0's 0x02 and
        // reaches 80. With the flag, channel 1 has never slid, so nothing changes.
        setRow({{FxS3mGlobalVolSlide, 0}}, 1);
        runRow(1);
        EXPECT_EQ(seq.globalVolume, it ? 90 : 80);
    }
}

TEST_F(VolumeTest, XmGlobalVolumeSlideWithSharedMemory) {
    useFlags(0);
    seq.globalVolume = 40;
    // XM slide down 2 on five later ticks, from 40 to 30.
    setRow({{FxXmGlobalVolSlide, 0x02}});
    runRow();
    EXPECT_EQ(seq.globalVolume, 30);
    // The zero parameter reuses the remembered 0x02, from 30 to 20.
    setRow({{FxXmGlobalVolSlide, 0}});
    runRow();
    EXPECT_EQ(seq.globalVolume, 20);
    // The high nibble slides up by 5 on five later ticks, from 20 to 45.
    setRow({{FxXmGlobalVolSlide, 0x50}});
    runRow();
    EXPECT_EQ(seq.globalVolume, 45);
}

// ---- Panning -----------------------------------------------------------------------------

TEST_F(VolumeTest, SetPanningByRules) {
    struct Case {
        const char* name;
        uint32_t flags;
        uint8_t value;
        int32_t pan;
    };
    // S3M values are doubled: 0x20 becomes 0x40, and 0x90 becomes 0x120, which is limited to 255.
    // A4 gives the surround value -1. Under the extra MOD rule the effect is ignored and the
    // fixture's pan of 0x80 remains.
    const Case cases[] = {
        {"S3M A4: surround", S3mRules, 0xA4, -1},
        {"S3M 0x90 doubled and limited", S3mRules, 0x90, 255},
        {"S3M 0x20 doubled", S3mRules, 0x20, 0x40},
        {"XM 0x90 as it is", 0, 0x90, 0x90},
        {"extra MOD rule: ignored", AmigaModRules, 0x10, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        useFlags(c.flags);
        setRow({{FxSetPan, c.value}});
        runRow();
        EXPECT_EQ(ch().pan, c.pan);
        EXPECT_EQ(ch().defaultPan, c.pan);
    }
}

TEST_F(VolumeTest, PanSlides) {
    struct Case {
        const char* name;
        uint32_t flags;
        Pair pair;
        int32_t start, end;
    };
    // XM P20 moves 2 on five later ticks, 0x80 to 0x8A. S3M P04 moves 16 per later tick, 5*16 =
    // 80, so each unit of the nibble is worth 4. PFF is a fine step of 15*4 = 60 and PF2 is one of
    // 2*4 = 8.
    const Case cases[] = {
        {"XM P20 right by 2 per later tick", 0, {FxXmPanSlide, 0x20}, 0x80, 0x8A},
        {"XM P03 left by 3", 0, {FxXmPanSlide, 0x03}, 0x80, 0x80 - 15},
        {"XM P00 with memory 0x03", 0, {FxXmPanSlide, 0x00}, 0x80, 0x80 - 15},
        {"XM volume column right, clamped", 0, {FxVolColPanSlide, 0xF0}, 0xF0, 0xFF},
        {"S3M P04 right by 16 per non-zero tick", S3mRules, {FxS3mPanSlide, 0x04}, 0x80, 0x80 + 80},
        {"S3M P40 left", S3mRules, {FxS3mPanSlide, 0x40}, 0x80, 0x80 - 80},
        {"S3M PFF fine left by 60", S3mRules, {FxS3mPanSlide, 0xFF}, 0x80, 0x80 - 60},
        {"S3M PF2 fine right by 8", S3mRules, {FxS3mPanSlide, 0xF2}, 0x80, 0x88},
        {"S3M slide clamps at 0", S3mRules, {FxS3mPanSlide, 0xF0}, 0x20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        useFlags(c.flags);
        ch().pan = c.start;
        // The 0x03 memory is what the XM P00 case reuses, giving the same result as P03.
        ch().panSlideMemory = 0x03;
        setRow({c.pair});
        runRow();
        EXPECT_EQ(ch().pan, c.end);
        EXPECT_EQ(ch().defaultPan, c.end);
    }
}

// ---- Tempo slide --------------------------------------------------------------------------

TEST_F(VolumeTest, TempoSlideStaysInRangeAndStopsAfterATempoSet) {
    struct Case {
        const char* name;
        uint8_t value;
        int32_t memory, start, end;
    };
    // T02 lowers the tempo by 2 on five later ticks, 125 to 115. T15 and T05 stop at the limits
    // 255 and 32. T00 reuses a memory of 0x11 and rises 1 per tick, 125 to 130. A memory of 0x80
    // and the parameter 0x20 leave the tempo alone.
    const Case cases[] = {
        {"T15 from 252 stops at 255", 0x15, 0, 252, 255},
        {"T05 from 35 stops at 32", 0x05, 0, 35, 32},
        {"T02 from 125", 0x02, 0, 125, 115},
        {"T00 with memory 0x11", 0x00, 0x11, 125, 130},
        {"T00 after a tempo set: nothing", 0x00, 0x80, 125, 125},
        {"T20: nothing", 0x20, 0, 125, 125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        useFlags(ItRules);
        seq.tempo = c.start;
        ch().tempoMemory = c.memory;
        setRow({{FxTempoSlide, c.value}});
        runRow();
        EXPECT_EQ(seq.tempo, c.end);
    }
}

// ---- Retrigger --------------------------------------------------------------------------------

TEST_F(VolumeTest, RetriggerVolumeCodes) {
    // Each entry is the volume expected from 32 after one retrigger with that code. For example,
    // code 5 gives 16, code 13 gives 48 and code 15 gives 64.
    const int32_t expected[16] = {32, 31, 30, 28, 24, 16, 21, 16, 32, 33, 34, 36, 40, 48, 48, 64};
    for (int code = 0; code < 16; ++code) {
        SCOPED_TRACE(code);
        SetUp();
        useFlags(S3mRules);
        ch().baseVolume = 32;
        ch().retrigVolumeCode = static_cast<uint8_t>(code);
        // The volume step is called directly, without a row, so only the code decides the result.
        applyRetrigVolume(&ch());
        EXPECT_EQ(ch().baseVolume, expected[code]);
        EXPECT_EQ(ch().volume, expected[code]);
    }
}

TEST_F(VolumeTest, S3mRetriggerRestartsOnMultiplesOfTheInterval) {
    useFlags(S3mRules);
    seq.speed = 7;
    ch().voiceActive = 1;
    ch().baseVolume = 40;
    setRow({{FxS3mRetrig, 0x13}});  // every 3 ticks, volume -1
    std::vector<int> restarts;
    for (int t = 0; t < 7; ++t) {
        // Each tick's events are inspected right after that tick runs. TickStartSample marks a
        // restart.
        runTick(t);
        if (ch().tickEvents & TickStartSample) restarts.push_back(t);
    }
    EXPECT_EQ(restarts, (std::vector<int>{3, 6}));
    // Two restarts at -1 each take the volume from 40 to 38.
    EXPECT_EQ(ch().baseVolume, 38);
    // Tick 0 of a pattern-delay repeat restarts too.
    runTick(0, 0, true);
    EXPECT_EQ(ch().tickEvents, TickStartSample);
}

TEST_F(VolumeTest, ItRetriggerCountsDownFromTheNoteStart) {
    useFlags(ItRules);
    seq.speed = 8;
    ch().baseVolume = 40;
    // 0x03 gives a restart every third tick counted from the note start. Ticks are driven by hand
    // so that tick zero can look like a fresh note.
    setRow({{FxS3mRetrig, 0x03}});
    std::vector<int> restarts;
    for (int t = 0; t < 8; ++t) {
        seq.tick = seq.effectTick = t;
        ch().cutNow = 0;
        ch().tickEvents = t == 0 ? TickStartSample : 0;  // the note starts on tick 0
        // outPeriod is reset from period before each tick, as a normal tick would start.
        ch().outPeriod = ch().period;
        runEffects(&ch());
        if (t > 0 && (ch().tickEvents & TickStartSample)) restarts.push_back(t);
        ch().voiceActive = 1;
    }
    EXPECT_EQ(restarts, (std::vector<int>{3, 6}));
    // One tick after the restart at tick 6, the counter reads 2.
    EXPECT_EQ(ch().retrigCounter, 2);
}

TEST_F(VolumeTest, XmMultiRetriggerWaitsOnRowsWithOtherEffectsAndReappliesTheRowVolume) {
    useFlags(0);
    seq.speed = 6;
    ch().rowInstrument = ch().instrument = &instrument;
    ch().sample = &sample;
    ch().note = 48;
    ch().baseVolume = ch().volume = 64;
    // The counter starts at 1, so the restarts fall on even ticks while another effect shares the
    // row.
    ch().retrigCounter = 1;
    // R12: every 2 ticks, volume -1 before the row's volume is set again.
    setRow({{FxSetVolume, 20}, {FxMultiRetrig, 0x12}});
    std::vector<int> restarts;
    for (int t = 0; t < 6; ++t) {
        runTick(t);
        if (ch().tickEvents & TickStartSample) restarts.push_back(t);
    }
    // The first tick does nothing (the counter keeps its 1); tick 1 counts to 2.
    EXPECT_EQ(restarts, (std::vector<int>{2, 4}));
    // Each restart lowers the volume by 1, but the row's set volume of 20 is applied again, so 20
    // is what remains.
    EXPECT_EQ(ch().baseVolume, 20);
    EXPECT_EQ(ch().retrigInterval, 2);
    // Without another effect on the row the first tick takes part.
    ch().retrigCounter = 1;
    setRow({{FxMultiRetrig, 0x52}});  // every 2 ticks, volume -16
    ch().baseVolume = 64;
    restarts.clear();
    for (int t = 0; t < 6; ++t) {
        runTick(t);
        if (ch().tickEvents & TickStartSample) restarts.push_back(t);
    }
    // With R52 alone, tick zero takes part, so restarts fall on ticks 1, 3 and 5. Three restarts
    // of -16 each take the volume from 64 to 16.
    EXPECT_EQ(restarts, (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(ch().baseVolume, 64 - 3 * 16);
}

// ---- Tremor -----------------------------------------------------------------------------------

struct TremorCase {
    const char* name;
    uint32_t flags;
    Pair pair;
    int ticks;
    std::vector<int32_t> volumes;
};

TEST_F(VolumeTest, TremorPhases) {
    // Each list holds the volume after every tick of one long row starting from 40. For example,
    // XM T12 gives three ticks on, then three off. The I00 case reads the 0x20 set in
    // tremorMemory.
    const TremorCase cases[] = {
        {"XM T12: on 3 ticks, off 3", 0, {FxXmTremor, 0x12}, 6, {40, 40, 40, 0, 0, 0}},
        {"S3M I12: on 2, off 3", S3mRules, {FxS3mTremor, 0x12}, 12, {40, 40, 0, 0, 0, 40, 40, 0, 0, 0, 40, 40}},
        {"IT new effects I12: on 1, off 2", ItRules | ItNewEffects, {FxS3mTremor, 0x12}, 7, {40, 0, 0, 40, 0, 0, 40}},
        {"IT new effects I00 with memory 0x20: on 2, off 1",
         ItRules | ItNewEffects,
         {FxS3mTremor, 0},
         6,
         {40, 40, 0, 40, 40, 0}},
    };
    for (const TremorCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        useFlags(c.flags);
        // Speed 64 keeps every tested tick inside one row, so a new row never resets the phase.
        seq.speed = 64;  // one long row
        ch().baseVolume = ch().volume = 40;
        ch().tremorMemory = 0x20;
        setRow({c.pair});
        std::vector<int32_t> volumes;
        for (int t = 0; t < c.ticks; ++t) {
            runTick(t);
            volumes.push_back(ch().volume);
            // Each tick must request a volume ramp, whether the tremor is on or off.
            EXPECT_NE(ch().tickEvents & TickRampVolume, 0);
        }
        EXPECT_EQ(volumes, c.volumes);
    }
    // XM: the counter does not move on the last tick of a row (it would wrap to 2).
    SetUp();
    useFlags(0);
    ch().baseVolume = 40;
    setRow({{FxXmTremor, 0x12}});
    runRow();
    // After a full XM row of T12, the state is -1 because the last tick does not advance the
    // counter.
    EXPECT_EQ(ch().tremorState, -1);
    // ... unless a pattern delay is pending.
    SetUp();
    useFlags(0);
    // With a row delay pending, the last tick does advance it, and the state reads 2.
    seq.rowDelay = 1;
    setRow({{FxXmTremor, 0x12}});
    runRow();
    EXPECT_EQ(ch().tremorState, 2);
}

// A row after a tremor or tremolo row plays at the channel's own volume again: the
// pass that undoes the last tick's change also hands it to the mixer (outVolume),
// even on a row without any entry for the channel.
TEST_F(VolumeTest, VolumeAfterTremorAndTremoloIsHeardAgainOnTheNextRow) {
    struct Case {
        const char* name;
        uint32_t flags;
        int speed;
        Pair pair;
        int32_t lastTickVolume;
    } cases[] = {
        {"MOD square tremolo ends in its low half", ModRules, 6, {FxTremolo, 0x8F}, 4},
        {"S3M I11 ends silent", S3mRules, 4, {FxS3mTremor, 0x11}, 0},
        {"IT new effects I11 ends silent", ItRules | ItNewEffects, 4, {FxS3mTremor, 0x11}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        useFlags(c.flags);
        seq.speed = c.speed;
        ch().baseVolume = ch().volume = 64;
        // The tremolo case needs a square wave to end in its low half. The tremor cases set it too
        // but do not read it.
        ch().waveControl = 0x20;  // square tremolo
        // outVolume is computed once before the row so that full is the reference level at volume
        // 64.
        updateVolume(&ch());
        const int32_t full = ch().outVolume;
        ASSERT_GT(full, 0);
        setRow({c.pair});
        runRow();
        // After the whole row, volume holds the last tick's change and outVolume is below full.
        ASSERT_EQ(ch().volume, c.lastTickVolume);
        ASSERT_LT(ch().outVolume, full);
        // The next row is empty, yet its tick zero must restore volume 64 and hand full back to
        // the mixer.
        clearRow();
        runTick(0);
        EXPECT_EQ(ch().volume, 64);
        EXPECT_EQ(ch().outVolume, full);
    }
}

// ---- Key off and envelope position ---------------------------------------------------------

TEST_F(VolumeTest, KeyOffAtATickSilencesANoteWithoutVolumeEnvelope) {
    useFlags(0);
    ch().instrument = &instrument;
    ch().keyState = 1;
    ch().baseVolume = ch().volume = 50;
    // The key is released on tick 2. Ticks 0 and 1 leave both the key and the volume alone.
    setRow({{FxKeyOffAt, 2}});
    runTick(0);
    runTick(1);
    EXPECT_EQ(ch().keyState, 1);
    EXPECT_EQ(ch().volume, 50);
    runTick(2);
    EXPECT_EQ(ch().keyState, 0);
    // Without a volume envelope, the release also sets baseVolume to 0 and requests a ramp.
    EXPECT_EQ(ch().baseVolume, 0);
    EXPECT_NE(ch().tickEvents & TickRampVolume, 0);
    // With a running volume envelope only the key is released.
    SetUp();
    useFlags(0);
    ch().instrument = &instrument;
    // With the volume envelope on, even a release on tick 0 only clears the key, and the volume
    // stays 50.
    ch().volEnvOn = 1;
    ch().keyState = 1;
    ch().baseVolume = 50;
    setRow({{FxKeyOffAt, 0}});
    runTick(0);
    EXPECT_EQ(ch().keyState, 0);
    EXPECT_EQ(ch().baseVolume, 50);
}

TEST_F(VolumeTest, SetEnvelopePositionMovesTheVolumeEnvelopeOnTheFirstTick) {
    useFlags(0);
    Envelope& env = instrument.volumeEnvelope;
    env.envFlags = EnvEnabled;
    env.pointCount = 3;
    // Three points give a falling line: 64 at 0, 32 at 10 and 0 at 20.
    env.points[0] = {0, 64};
    env.points[1] = {10, 32};
    env.points[2] = {20, 0};
    setRow({{FxSetEnvelopePos, 15}});
    // The channel has no instrument yet, so the row leaves the envelope position at 0.
    runRow();  // no instrument: nothing
    EXPECT_EQ(ch().volEnv.position, 0);
    ch().instrument = &instrument;
    // The instrument is now set, but only tick zero moves the position.
    runTick(1);  // a later tick: nothing
    EXPECT_EQ(ch().volEnv.position, 0);
    runTick(0);
    EXPECT_EQ(ch().volEnv.position, 15);
    // Position 15 lies between points 1 and 2, so point index 1 is current. The value is kept with
    // 16 fraction bits, and half-way from 32 to 0 is 16.
    EXPECT_EQ(ch().volEnv.pointIndex, 1);
    EXPECT_EQ(ch().volEnv.value >> 16, 16);  // half-way from 32 to 0
}

}  // namespace
}  // namespace fxtest

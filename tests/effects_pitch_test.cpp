// Pitch effects of the effect pass: portamentos, tone portamento and glissando,
// arpeggio, and the final pitch of a tick with its limits.
#include <vector>

#include "effects_fixture.h"

namespace fxtest {
namespace {

// Flags 0 stands for the XM rules, so XmLinear is XM with linear slides only.
constexpr uint32_t ModRules = NonXmMode | ModMode;
// Adds Amiga output limits and the extra MOD rule, under which a zero portamento value stays
// inert.
constexpr uint32_t AmigaModRules = NonXmMode | ModMode | AmigaLimits | ModExtraRule;
constexpr uint32_t XmLinear = LinearSlides;
constexpr uint32_t S3mRules = S3mMode | NonXmMode;
constexpr uint32_t ItLinear = ItMode | NonXmMode | LinearSlides;

class PitchTest : public EffectFixture {};

// ---- Portamento up and down ----------------------------------------------------------

struct SlideCase {
    const char* name;
    uint32_t flags;
    int speed;
    Pair pair;
    int32_t startPeriod;
    // Memories before the row; they hold four times the value of the pair that set them.
    int32_t upMemory, downMemory;
    // Expected after ticks 0 to speed - 1.
    int32_t endPeriod;
    int32_t endUpMemory;
};

// Slides act on ticks 1 to speed - 1 only, each by four times the value: up 2 at speed 6 gives 5 x
// 8 = 40, so 1712 becomes 1672. The memory is written only on those later ticks, so speed 1 leaves
// it at 0. A zero value reuses the memory under XM rules but not under MOD rules. Up 0xFF stores
// 1020; XM stops at 1 (0x601 with linear slides) and at 0x7FFF, while FT2 quirks or MOD rules let
// the period go negative.
TEST_F(PitchTest, PortamentoSlidesOnLaterTicksWithMemoryAndLimits) {
    const SlideCase cases[] = {
        {"up 2 at speed 6: five slides of 8", ModRules, 6, {FxPortaUp, 2}, 1712, 0, 0, 1672, 8},
        {"down 3: five slides of 12", ModRules, 6, {FxPortaDown, 3}, 1712, 0, 0, 1772, 0},
        {"XM: up 0 repeats the memory", 0, 6, {FxPortaUp, 0}, 1712, 8, 0, 1672, 8},
        {"MOD: up 0 does nothing", ModRules, 6, {FxPortaUp, 0}, 1712, 8, 0, 1712, 8},
        {"up 0 under the extra MOD rule does nothing", AmigaModRules, 6, {FxPortaUp, 0}, 1712, 8, 0, 1712, 8},
        {"speed 1: no later tick, no memory", ModRules, 1, {FxPortaUp, 2}, 1712, 0, 0, 1712, 0},
        {"up and down keep their own memories", 0, 6, {FxPortaDown, 0}, 1712, 8, 4, 1732, 8},
        {"XM: up below 1 stops at 1", 0, 6, {FxPortaUp, 0xFF}, 500, 0, 0, 1, 1020},
        {"XM linear: up stops at 0x601", XmLinear, 6, {FxPortaUp, 0xFF}, 0x700, 0, 0, 0x601, 1020},
        {"XM: down stops at 0x7FFF", 0, 6, {FxPortaDown, 0xFF}, 0x7F00, 0, 0, 0x7FFF, 0},
        {"XM with FT2 quirks: no base limit", Ft2Quirks, 6, {FxPortaUp, 0xFF}, 500, 0, 0, 500 - 5 * 1020, 1020},
        {"MOD rules: no base limit", ModRules, 6, {FxPortaUp, 0xFF}, 500, 0, 0, 500 - 5 * 1020, 1020},
    };
    for (const SlideCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the fixture for each case, since the loop runs inside one test and earlier
        // cases change the channel.
        SetUp();
        useFlags(c.flags);
        seq.speed = c.speed;
        ch().period = c.startPeriod;
        ch().portaUpMemory = c.upMemory;
        ch().portaDownMemory = c.downMemory;
        setRow({c.pair});
        runRow();
        EXPECT_EQ(ch().period, c.endPeriod);
        // The down case proves that its zero value used the down memory (5 x 4 = 20) and left this
        // one at 8.
        EXPECT_EQ(ch().portaUpMemory, c.endUpMemory);
    }
}

// Under IT linear rules E10 moves the period by 16 x 4 = 64 on each later tick. Passing the lowest
// pitch sets cutNow on that tick instead of clamping, so the period keeps growing on tick 2.
TEST_F(PitchTest, ItLinearSlideBelowTheLowestPitchCutsAndLeavesThePeriod) {
    useFlags(ItLinear);
    ch().period = 0x3BF0;
    setRow({{FxS3mPortaDown, 0x10}});
    runTick(0);
    // Tick 0 neither slides nor cuts.
    EXPECT_EQ(ch().cutNow, 0);
    runTick(1);
    EXPECT_EQ(ch().period, 0x3BF0 + 64);
    EXPECT_EQ(ch().cutNow, 1);
    runTick(2);
    EXPECT_EQ(ch().period, 0x3BF0 + 128);  // not clamped
}

// ---- S3M/IT portamento and its shared memory ------------------------------------------------

struct S3mSlideCase {
    const char* name;
    Pair pair;
    int repeats;
    int32_t change;
};

// F and E prefixes give fine (x4) and extra fine (x1) steps that act on tick 0 of every pass,
// pattern-delay repeats included; plain values act on ticks 1 to 5 of each pass. E02 played three
// times: 3 passes x 5 ticks x 8 = 120.
TEST_F(PitchTest, S3mPortamentoFineFormsActOncePerPassNormalFormOnNonZeroTicks) {
    const S3mSlideCase cases[] = {
        {"F2 fine down, row played 3 times", {FxS3mPortaDown, 0xF2}, 2, 3 * 8},
        {"02 down, row played 3 times", {FxS3mPortaDown, 0x02}, 2, 3 * 5 * 8},
        {"E2 extra fine down, 3 times", {FxS3mPortaDown, 0xE2}, 2, 3 * 2},
        {"F2 fine up once", {FxS3mPortaUp, 0xF2}, 0, -8},
        {"03 up", {FxS3mPortaUp, 0x03}, 0, -5 * 12},
    };
    for (const S3mSlideCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        useFlags(S3mRules);
        ch().period = 1712;
        setRow({c.pair});
        // Two repeats make three passes through the row.
        runRow(0, c.repeats);
        EXPECT_EQ(ch().period, 1712 + c.change);
    }
}

// With SharedPortaMemory the IT volume-column portamento, E/F and G all read and write one memory.
TEST_F(PitchTest, S3mPortamentoMemoryIsSharedWithTheItVolumeColumnAndTonePortamento) {
    useFlags(ItMode | NonXmMode | SharedPortaMemory);
    ch().period = 1712;
    // Volume-column portamento down 2: memory 8, four times that per non-zero tick.
    setRow({{FxItVolColPortaDown, 2}});
    runRow();
    EXPECT_EQ(ch().portaMemory, 8);
    EXPECT_EQ(ch().period, 1712 + 5 * 32);
    // E00 continues with the same memory: 4 * 8 per non-zero tick.
    setRow({{FxS3mPortaDown, 0}});
    runRow();
    EXPECT_EQ(ch().period, 1712 + 10 * 32);
    // F05 stores 5, and a G00 under shared memory takes its speed from it.
    setRow({{FxS3mPortaUp, 5}});
    runTick(0);
    setRow({{FxTonePorta, 0}});
    runTick(0);
    // 5 x 4 = 20.
    EXPECT_EQ(ch().tonePortaSpeed, 20);
}

// ---- Tone portamento and glissando ------------------------------------------------------

TEST_F(PitchTest, TonePortamentoStepsLandsOnTheTargetAndKeepsItsDirection) {
    useFlags(ModRules);
    ch().period = ch().notePeriod = 2000;
    ch().portaTarget = 1712;
    setRow({{FxTonePorta, 0x20}});  // 128 units a tick
    std::vector<int32_t> periods;
    for (int t = 0; t < 6; ++t) {
        runTick(t);
        periods.push_back(ch().period);
    }
    // Tick 0 does not move; after 1872 and 1744 the next step, 1744 - 128 = 1616, would pass 1712,
    // so it lands on the target and stays.
    EXPECT_EQ(periods, (std::vector<int32_t>{2000, 1872, 1744, 1712, 1712, 1712}));
    // notePeriod follows the slide, so the target becomes the note's period.
    EXPECT_EQ(ch().notePeriod, 1712);
    EXPECT_EQ(ch().tonePortaDirection, 1);
    // The direction stays 1, so a new smaller target is reached at the next step.
    ch().portaTarget = 1600;
    runTick(1);
    EXPECT_EQ(ch().period, 1600);
}

// Target equal to the period: no step and direction stays 0, but the speed 0x10 x 4 = 64 is still
// stored.
TEST_F(PitchTest, TonePortamentoTowardsTheCurrentPeriodDoesNothing) {
    useFlags(ModRules);
    ch().period = 1712;
    ch().portaTarget = 1712;
    setRow({{FxTonePorta, 0x10}});
    runRow();
    EXPECT_EQ(ch().period, 1712);
    EXPECT_EQ(ch().tonePortaDirection, 0);
    EXPECT_EQ(ch().tonePortaSpeed, 64);
}

TEST_F(PitchTest, TonePortamentoOnPatternDelayRepeatsOutsideItRulesOnly) {
    for (uint32_t flags : {static_cast<uint32_t>(ModRules), static_cast<uint32_t>(ItMode | NonXmMode)}) {
        SCOPED_TRACE(flags);
        SetUp();
        useFlags(flags);
        seq.speed = 2;
        ch().period = ch().notePeriod = 3000;
        ch().portaTarget = 1000;
        setRow({{FxTonePorta, 1}});  // 4 units a tick
        runRow(0, 1);                // ticks 0, 1 and the repeat's ticks 0, 1
        // MOD rules step on tick 1 and on both ticks of the repeat (3 x 4 = 12); IT rules skip the
        // repeat's tick 0 (2 x 4 = 8).
        const int steps = (flags & ItMode) ? 2 : 3;
        EXPECT_EQ(ch().period, 3000 - 4 * steps);
    }
}

// Glissando lets notePeriod slide by 16 a tick but sets period to the nearest semitone on the
// linear scale, 6208 for note 48 and 6144 for note 49.
TEST_F(PitchTest, GlissandoSnapsToTheNearestSemitoneAndPrefersTheLowerNoteOnATie) {
    useFlags(XmLinear);  // 64 units a semitone; finetune 0 puts note n at (145 - n) * 64
    ch().finetune = 0;
    ch().period = ch().notePeriod = 97 * 64;  // note 48
    ch().portaTarget = 95 * 64;               // note 50
    ch().glissando = 1;
    setRow({{FxTonePorta, 4}});  // 16 units a tick
    struct Step {
        int32_t notePeriod, period;
    };
    const Step expected[] = {
        {6192, 6208},  // 16 past note 48: still note 48
        {6176, 6208},  // half-way between notes 48 and 49: the lower note
        {6160, 6144},  // nearer note 49
        {6144, 6144}, {6128, 6144},
    };
    // Only ticks 1 to 5 are run; tick 0 does not slide.
    for (int t = 1; t <= 5; ++t) {
        SCOPED_TRACE(t);
        runTick(t);
        EXPECT_EQ(ch().notePeriod, expected[t - 1].notePeriod);
        EXPECT_EQ(ch().period, expected[t - 1].period);
    }
}

// ---- Arpeggio -----------------------------------------------------------------------------

struct ArpeggioCase {
    const char* name;
    uint32_t flags;
    int speed;
    uint8_t value;
    int32_t period;
    std::vector<int32_t> outPeriods;  // per tick
};

// Ticks cycle through base and the two offsets: MOD periods 3 and 7 semitones above 1712 are 1439
// and 1142, while XM linear plays y before x, subtracting 64 a semitone (7 x 64 = 448, 3 x 64 =
// 192). Under XM linear rules the output is raised to 0xC30 where the offset is zero and to 0xC04
// otherwise: 0xC10 - 12 x 64 = 0x910 becomes 0xC04.
TEST_F(PitchTest, ArpeggioOrderAndPitchDependOnTheRules) {
    const ArpeggioCase cases[] = {
        {"MOD: base, x, y", ModRules, 6, 0x37, 1712, {1712, 1439, 1142, 1712, 1439, 1142}},
        {"MOD: an octave is 855 after single-precision rounding", ModRules, 3, 0xC0, 1712, {1712, 855, 1712}},
        {"XM linear: base, y, x",
         XmLinear,
         6,
         0x37,
         6208,
         {6208, 6208 - 448, 6208 - 192, 6208, 6208 - 448, 6208 - 192}},
        {"XM speed 20: y on ticks 1 to 3, base on 4 and 5", XmLinear, 20, 0x37, 6208, {6208, 5760, 5760, 5760, 6208,
                                                                                       6208, 5760, 6016, 6208, 5760,
                                                                                       6016, 6208, 5760, 6016, 6208,
                                                                                       5760, 6016, 6208, 5760, 6016}},
        {"XM linear: a zero nibble raises to 0xC30", XmLinear, 3, 0x00, 0xB00, {0xB00, 0xC30, 0xC30}},
        {"XM linear: at least 0xC04 with an offset", XmLinear, 3, 0xC0, 0xC10, {0xC10, 0xC30, 0xC04}},
        {"Amiga: a zero nibble changes nothing", ModRules, 3, 0x00, 1712, {1712, 1712, 1712}},
    };
    for (const ArpeggioCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        useFlags(c.flags);
        seq.speed = c.speed;
        ch().period = c.period;
        setRow({{FxArpeggio, c.value}});
        std::vector<int32_t> out;
        for (int t = 0; t < c.speed; ++t) {
            runTick(t);
            // Sampled after every tick, tick 0 included.
            out.push_back(ch().outPeriod);
        }
        EXPECT_EQ(out, c.outPeriods);
    }
}

// Under S3M rules a zero value reuses the stored 0x37, so tick 1 plays x = 3 (1439), and the
// arpeggio step also flags a volume ramp for the tick.
TEST_F(PitchTest, ArpeggioMemoryOnlyUnderS3mAndItRules) {
    useFlags(S3mRules);
    ch().period = 1712;
    setRow({{FxArpeggio, 0x37}});
    runTick(0);
    setRow({{FxArpeggio, 0}});
    runTick(1);
    EXPECT_EQ(ch().outPeriod, 1439);
    EXPECT_EQ(ch().arpeggioMemory, 0x37);
    EXPECT_NE(ch().tickEvents & TickRampVolume, 0);
}

// Sample 0xFFFF in the key map marks note 60 as having no sample in the row's instrument; the
// arpeggio is then skipped entirely and the held vibrato 40 still adds 40 / 4 = 10.
TEST_F(PitchTest, ArpeggioIsIgnoredWhenTheRowsInstrumentHasNoSampleForTheNote) {
    useFlags(ItMode | NonXmMode | InstrumentMode);
    ch().period = 1712;
    ch().note = 60;
    ch().vibratoHold = 40;
    ch().rowInstrumentNo = 1;
    ch().rowInstrument = &instrument;
    instrument.keyMap[60].sample = 0xFFFF;
    setRow({{FxArpeggio, 0x37}});
    runTick(1);
    EXPECT_EQ(ch().outPeriod, 1712 + 10);  // the held vibrato stays, no arpeggio
    EXPECT_EQ(ch().tickEvents & TickRampVolume, 0);
    // With a sample for the note the arpeggio plays and clears the held offset.
    instrument.keyMap[60].sample = 0;
    runTick(1);
    EXPECT_EQ(ch().outPeriod, 1439);
    EXPECT_EQ(ch().vibratoHold, 0);
}

// ---- Final pitch -------------------------------------------------------------------------

TEST_F(PitchTest, AChannelWithoutRowEntryKeepsItsPeriodUnlimited) {
    // With no row entry, outPeriod stays at -5 without a cut, even under Amiga limits, yet the
    // volume is reset to baseVolume.
    useFlags(AmigaModRules);
    ch().period = ch().outPeriod = -5;
    ch().volume = 10;
    ch().baseVolume = 30;
    clearRow();
    // Called directly, so outPeriod is not first copied from period as runTick does.
    runEffects(&ch());
    EXPECT_EQ(ch().outPeriod, -5);
    EXPECT_EQ(ch().cutNow, 0);
    EXPECT_EQ(ch().volume, 30);  // the per-tick volume still returns to the base volume
}

TEST_F(PitchTest, AmigaLimitsClampTheOutputPeriodButNotThePeriod) {
    struct Case {
        int32_t period;
        int32_t outPeriod;
    };
    // Held vibrato adds 32: 0x100 + 32 is raised to 0x1C5, 0x1000 + 32 lowered to 0xD60, 0x800 +
    // 32 left alone; the stored period never changes.
    const Case cases[] = {{0x100, 0x1C5}, {0x1000, 0xD60}, {0x800, 0x800 + 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        SetUp();
        useFlags(AmigaModRules);
        ch().period = c.period;
        ch().vibratoHold = 128;  // +32 on the output period
        // Set volume carries no pitch effect, so the held offset survives the tick.
        setRow({{FxSetVolume, 64}});
        runTick(1);
        EXPECT_EQ(ch().period, c.period);
        EXPECT_EQ(ch().outPeriod, c.outPeriod);
    }
}

TEST_F(PitchTest, OutputPeriodBelowOneBecomesOneAndCutsUnderNonXmRules) {
    struct Case {
        uint32_t flags;
        int32_t cut;
    };
    // Period 2 plus -40 / 4 = -10 gives -8, raised to 1; MOD and S3M rules also cut the note, XM
    // with FT2 quirks does not.
    for (const Case& c : {Case{ModRules, 1}, Case{S3mRules, 1}, Case{Ft2Quirks, 0}}) {
        SCOPED_TRACE(c.flags);
        SetUp();
        useFlags(c.flags);
        ch().period = 2;
        ch().vibratoHold = -40;  // -10 on the output period
        setRow({{FxSetVolume, 64}});
        runTick(1);
        EXPECT_EQ(ch().outPeriod, 1);
        EXPECT_EQ(ch().cutNow, c.cut);
    }
}

// ---- Extra fine portamento and the held volume-column vibrato -------------------------------

TEST_F(PitchTest, ExtraFinePortamentoActsOnTheFirstTickWithItsOwnMemories) {
    // Extra fine steps move by the value once, on tick 0 of the first pass only. Up and down keep
    // separate memories, so the second row reuses 3 up and adds 5 down: 1709 - 3 + 5 = 1711.
    useFlags(0);
    ch().period = 1712;
    setRow({{FxExtraFinePortaUp, 3}});
    runRow();
    EXPECT_EQ(ch().period, 1709);
    setRow({{FxExtraFinePortaUp, 0}, {FxExtraFinePortaDown, 5}});
    runRow();
    EXPECT_EQ(ch().period, 1709 - 3 + 5);
    setRow({{FxExtraFinePortaDown, 0}});
    runRow(0, 1);  // not on a repeat's tick 0
    // The down memory 5 applies once, so the repeat adds nothing more.
    EXPECT_EQ(ch().period, 1711 + 5);
}

// The volume-column vibrato offset is held in the channel and added to outPeriod on later ticks
// and rows until a pitch effect such as portamento clears it; set volume and volume slide leave it
// in place.
TEST_F(PitchTest, VolumeColumnVibratoOffsetStaysUntilAPitchEffectClearsIt) {
    useFlags(0);
    ch().period = 1712;
    ch().waveControl = 2;  // square: a constant +256 in the first half
    ch().vibratoSpeed = 4;
    setRow({{FxVolColVibrato, 4}});  // depth 16: offset 128, 32 on the period
    runTick(0);
    EXPECT_EQ(ch().outPeriod, 1712);  // the first tick repeats the last offset (0)
    runTick(1);
    EXPECT_EQ(ch().outPeriod, 1712 + 32);
    setRow({{FxSetVolume, 20}});  // a later row without pitch effect
    runRow();
    EXPECT_EQ(ch().outPeriod, 1712 + 32);
    setRow({{FxVolSlide, 1}});
    runTick(0);
    EXPECT_EQ(ch().outPeriod, 1712 + 32);
    setRow({{FxPortaDown, 1}});  // clears the held offset on every tick, even the first
    runTick(0);
    EXPECT_EQ(ch().outPeriod, 1712);
}

// Both pairs set the depth and the later one is applied last: vibrato 1 gives 4 x 1 = 4, replacing
// fine vibrato's 8, so the square wave's 256 yields (4 x 256 >> 5) >> 2 = 8.
TEST_F(PitchTest, TheLaterOfTwoVibratoPairsWins) {
    useFlags(ItMode | NonXmMode);
    ch().period = 1712;
    ch().waveControl = 2;
    // Fine vibrato depth 8 (not multiplied), then vibrato depth 4 * 1.
    setRow({{FxFineVibrato, 0x08}, {FxVibrato, 0x01}});
    runTick(1);
    EXPECT_EQ(ch().outPeriod, 1712 + ((4 * 256) >> 5 >> 2));
}

}  // namespace
}  // namespace fxtest

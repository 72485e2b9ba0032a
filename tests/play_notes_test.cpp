// Notes and instruments: periods and rates, the rule families of the row notes,
// new-note actions, background voices and the volume product.
#include <set>

#include "tests/play_fixture.h"

namespace playtest {
namespace {

// These four flag sets pick a format's rules for a song; each test passes one to SongSpec::flags
// or useFlags. MOD, S3M and IT add NonXmMode to their mode bit.
constexpr uint32_t Mod = ModMode | NonXmMode;
// XM rules are the absence of every mode bit, so this set is zero. Extra bits such as LinearSlides
// or Ft2Quirks are OR'd onto it.
constexpr uint32_t Xm = 0;
constexpr uint32_t S3m = S3mMode | NonXmMode;
constexpr uint32_t It = ItMode | NonXmMode;

// ---- Pitch ---------------------------------------------------------------------------------

struct PitchCase {
    // Becomes the suffix of the test name through the lambda given to INSTANTIATE_TEST_SUITE_P.
    // GoogleTest needs it unique and made only of letters, digits and underscores.
    const char* name;
    uint32_t flags;
    int note;
    // The sample tuning in the unit of the case's pitch model. That is 128-based finetune for
    // MOD/XM, a middle-C rate such as 8363 for S3M/IT, or a signed value for IT linear slides, as
    // the cases show.
    int finetune;
    // The period that noteToPeriod must return for note and finetune.
    int period;
    // The rate in Hz that periodToFrequency must return for that period, on a channel holding this
    // finetune.
    int rate;
};

// Each parameter installs its own song, because the conversions follow the installed song's rules.
// PeriodsOutsideTheTablesStayInRange shows this: it gets other results after useFlags.
class Pitch : public PlayFixture, public ::testing::WithParamInterface<PitchCase> {};

TEST_P(Pitch, NoteToPeriodAndRate) {
    SongSpec spec;
    spec.flags = GetParam().flags;
    install(spec);
    // A zeroed channel whose only meaningful field is finetune. periodToFrequency reads the tuning
    // from the channel, not from the period alone.
    Channel c;
    memset(&c, 0, sizeof c);
    c.finetune = GetParam().finetune;
    const int period = noteToPeriod(GetParam().note, GetParam().finetune);
    EXPECT_EQ(period, GetParam().period);
    EXPECT_EQ(periodToFrequency(&c, period), GetParam().rate);
}

// Worked pairs: S3M note 60 is 12 semitones above note 48, so the period halves from 1712 to 856
// and the rate doubles from 8363 to 16726. AmigaOctaveDown doubles the period to 3424 and halves
// the rate, and 8363 / 2 truncates to 4181.
INSTANTIATE_TEST_SUITE_P(Examples, Pitch,
                         ::testing::Values(PitchCase{"XmLinearC4", Xm | LinearSlides, 48, 128, 6144, 8363},
                                           PitchCase{"XmAmigaC4", Xm, 48, 128, 1712, 8363},
                                           PitchCase{"ItC5At8363", It, 60, 8363, 1712, 8363},
                                           PitchCase{"S3mC4At8363", S3m, 48, 8363, 1712, 8363},
                                           PitchCase{"S3mC5At8363IsAnOctaveUp", S3m, 60, 8363, 856, 16726},
                                           PitchCase{"AmigaFinetune136Interpolates", Xm, 48, 136, 1705, 8397},
                                           PitchCase{"LinearFinetune136", Xm | LinearSlides, 48, 136, 6140, 8393},
                                           PitchCase{"ItLinearC5", It | LinearSlides, 60, -1408, 6144, 8363},
                                           // The period drops bit 0; the rate adds 2^(1/1536) for it.
                                           PitchCase{"ItLinearOddFinetune", It | LinearSlides, 60, -1407, 6144, 8366},
                                           PitchCase{"ModDefaultRulesUseThePalClock", Mod, 48, 128, 1712, 8287},
                                           PitchCase{"AmigaOctaveDown", Xm, 36, 128, 3424, 4181},
                                           PitchCase{"ItZeroRatePlaysAtTheStandardRate", It, 60, 0, 1712, 8363}),
                         [](const ::testing::TestParamInfo<PitchCase>& info) { return std::string(info.param.name); });

// A middle-C rate far above 8363 Hz leaves few period units a semitone: the whole
// period plays C-4 at 44100 Hz 0.2% sharp. An S3M that Impulse Tracker wrote keeps
// the fraction and plays the rate itself (ExactNotePitch).
TEST_F(PlayFixture, ExactNotePitchKeepsTheFractionOfAPeriodUnit) {
    // The same note and tuning under two rule sets, so that only ExactNotePitch differs.
    // SCOPED_TRACE prints the flags value of a failing pass.
    for (const uint32_t flags : {S3m, S3m | ExactNotePitch}) {
        SCOPED_TRACE(flags);
        SongSpec spec;
        spec.flags = flags;
        install(spec);
        Channel c;
        memset(&c, 0, sizeof c);
        // A middle-C rate of 44100 Hz, far above the 8363 the builder gives S3M samples. It makes
        // the period for note 48 short.
        c.finetune = 44100;
        // setNotePeriod stores the period both as the playing period and as the note's own period.
        // The two EXPECTs below check that they agree.
        setNotePeriod(&c, 48);
        EXPECT_EQ(c.period, 324);
        EXPECT_EQ(c.notePeriod, 324);
        // Without ExactNotePitch the rate is the integer division of the constant by the period:
        // 14317456 / 324 = 44189. That is about 0.2% above 44100, as the comment above the test
        // says.
        if (flags & ExactNotePitch)
            EXPECT_NEAR(periodToFrequency(&c, c.period), 44100, 1);
        else
            EXPECT_EQ(periodToFrequency(&c, c.period), 14317456 / 324);
    }
}

TEST_F(PlayFixture, PeriodsOutsideTheTablesStayInRange) {
    SongSpec spec;
    spec.flags = Xm | LinearSlides;
    install(spec);
    Channel c;
    memset(&c, 0, sizeof c);
    // Under XM linear slides, any period past 9216 gives the rate that 9216 gives. A huge period
    // therefore cannot drive the rate towards zero.
    EXPECT_EQ(periodToFrequency(&c, 100000), periodToFrequency(&c, 9216));
    // A negative period still yields a positive rate rather than a negative or wrapped one.
    EXPECT_GT(periodToFrequency(&c, -100000), 0);
    useFlags(It | LinearSlides);
    // IT linear rules handle an over-long period differently from XM: the rate becomes 0 instead
    // of being held at a floor.
    EXPECT_EQ(periodToFrequency(&c, 20000), 0);
    EXPECT_GT(periodToFrequency(&c, -50000), 0);
    useFlags(Xm);
    // An XM Amiga period of 0 must not divide by zero. The test expects the bare constant as the
    // rate.
    EXPECT_EQ(periodToFrequency(&c, 0), 14317456);
    // Notes below 0 or above the usual 0..119 range, with extreme finetunes, still give a positive
    // period.
    EXPECT_GT(noteToPeriod(-20, 128), 0);
    EXPECT_GT(noteToPeriod(200, 255), 0);
}

// ---- Volume product -------------------------------------------------------------------------

TEST_F(PlayFixture, UpdateVolumeFullScale) {
    // One case per rule set and set of volume inputs. expect is the outVolume that updateVolume
    // must produce.
    struct Case {
        uint32_t flags;
        // volume is the channel's 0..64 note volume and fade the fade-out level up to 0x7FFF.
        // global, channelVolume and instrumentVolume are the other factors of the product.
        int volume, fade, global, channelVolume, instrumentVolume, expect;
    } cases[] = {
        {It, 64, 0x7FFF, 128, 64, 64, 16383}, {Xm, 64, 0x7EF4, 64, 0, 0, 16250}, {It, 32, 0x7FFF, 128, 64, 64, 8191},
        {It, 64, 0x7FFF, 128, 32, 64, 8191},  {Mod, 64, 0x7EF4, 32, 0, 0, 8125}, {Xm, 0, 0x7EF4, 64, 64, 64, 0},
    };
    SongSpec spec;
    // One install serves every case: useFlags swaps the rule bits and their behaviours on the same
    // song, so no rebuild is needed between cases.
    install(spec);
    for (const Case& tc : cases) {
        useFlags(tc.flags);
        Channel c;
        memset(&c, 0, sizeof c);
        c.volume = tc.volume;
        c.fadeVolume = tc.fade;
        // The product reads the running global volume from the sequencer state seq, so the case
        // writes it there rather than into the song.
        seq.globalVolume = tc.global;
        c.channelVolume = tc.channelVolume;
        c.instrumentVolume = tc.instrumentVolume;
        // Worked IT numbers: 64, 0x7FFF, 128, 64, 64 give 16383. Halving either the note volume or
        // the channel volume gives 8191. XM and MOD cases reach 16250 and 8125 with channel and
        // instrument volume 0, so those two inputs do not enter under those rules.
        updateVolume(&c);
        EXPECT_EQ(c.outVolume, tc.expect) << tc.flags << " " << tc.volume;
    }
}

// ---- Rule families ----------------------------------------------------------------------------

class Notes : public PlayFixture {
  protected:
    // Runs ticks until tick 0 of row `row` has run (speed 6).
    void toRowStart(int row) { ticks(static_cast<long>(row) * 6 + 1 - tickCount); }
    // A reference into the installed song's channel array. It refers to a freed song after install
    // or restartEngine replaces it, so it must be fetched again after either.
    Channel& ch(int i = 0) { return g.currentSong->channels[i]; }
};

// Row 0: note 48 with instrument 0; row 1: note 52 with instrument 1 under a tone
// portamento.
SongSpec portaToAnotherInstrument(uint32_t flags) {
    // Under the tone portamento on row 1, each format decides differently whether instrument 1
    // takes over from instrument 0.
    SongSpec spec;
    spec.flags = flags;
    // Two samples also means two instruments, since build sets instrumentCount and sampleCount
    // alike.
    spec.samples = 2;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
    spec.put(0, 1, 0, CellNote, 52).put(0, 1, 0, CellInstrument, 1).put(0, 1, 0, FxTonePorta, 0x10);
    return spec;
}

TEST_F(Notes, TonePortamentoToAnotherInstrumentModRestartsTheNewSampleAtTheOldPitch) {
    // Row 1 portamentos with speed 0x10 towards note 52 while instrument 1 arrives in the same
    // cell.
    Song* song = install(portaToAnotherInstrument(Mod));
    // The song is already built, so a change made straight to its sample still reaches the next
    // note start.
    song->samples[1].volume = 32;
    // At speed 6, row r's first tick is tick r * 6 + 1. From a fresh install this runs 1 * 6 + 1 -
    // 0 = 7 ticks.
    toRowStart(1);
    EXPECT_EQ(ch().sample, &song->samples[1]);
    EXPECT_EQ(ch().instrument, &song->instruments[1]);
    // 1712 is note 48 at finetune 128, row 0's pitch. The new sample starts there, and the slide
    // still has to reach the target.
    EXPECT_EQ(ch().period, 1712);
    EXPECT_EQ(ch().portaTarget, noteToPeriod(52, 128));
    // The volume comes from the new sample (32), not the default 64 of sample 0.
    EXPECT_EQ(ch().volume, 32);
    EXPECT_EQ(ch().voiceActive, 1);
}

TEST_F(Notes, TonePortamentoToAnotherInstrumentXmKeepsThePlayingInstrumentAndSample) {
    Song* song = install(portaToAnotherInstrument(Xm));
    toRowStart(1);
    // Under XM rules the playing sample and instrument stay. Only rowInstrument records the
    // instrument named in the cell.
    EXPECT_EQ(ch().sample, &song->samples[0]);
    EXPECT_EQ(ch().instrument, &song->instruments[0]);
    EXPECT_EQ(ch().portaTarget, noteToPeriod(52, 128));
    EXPECT_EQ(ch().rowInstrument, &song->instruments[1]);
}

TEST_F(Notes, XmInstrumentCellUnderPortamentoResetsVolumeFromThePlayingSample) {
    Song* song = install(portaToAnotherInstrument(Xm));
    song->samples[1].volume = 32;
    song->samples[0].volume = 50;
    toRowStart(0);
    // Lowering both volumes after row 0 makes row 1's reset visible. Without it, 64 before and
    // after would prove nothing.
    ch().volume = ch().baseVolume = 10;
    toRowStart(1);
    // 50 is sample 0's volume, not sample 1's 32. The reset follows the sample that keeps playing,
    // not the cell's instrument.
    EXPECT_EQ(ch().baseVolume, 50);
}

TEST_F(Notes, ItNoteWithoutInstrumentKeepsTheVolume) {
    SongSpec spec;
    spec.flags = It;
    spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
    spec.put(0, 1, 0, CellNote, 62);
    // The instrument cell on row 2 restores the default 64. Row 1's bare note keeps whatever
    // volume the channel had.
    spec.put(0, 2, 0, CellNote, 64).put(0, 2, 0, CellInstrument, 0);
    install(spec);
    toRowStart(0);
    EXPECT_EQ(ch().volume, 64);
    // The channel's volume is changed by hand between rows, so only row 1's note can decide
    // whether 20 survives.
    ch().volume = ch().baseVolume = 20;
    toRowStart(1);
    EXPECT_EQ(ch().note, 62);
    EXPECT_EQ(ch().volume, 20);
    toRowStart(2);
    EXPECT_EQ(ch().note, 64);
    EXPECT_EQ(ch().volume, 64);
}

TEST_F(Notes, XmNoteOffWithoutVolumeEnvelopeSilencesAtOnce) {
    for (bool envelope : {false, true}) {
        SCOPED_TRACE(envelope);
        SongSpec spec;
        spec.flags = Xm;
        spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
        spec.put(0, 1, 0, CellNote, NoteOff);
        Song* song = install(spec);
        // The instrument's volume envelope is set only in the second pass. The first pass checks a
        // note-off with no envelope enabled.
        Envelope& e = song->instruments[0].volumeEnvelope;
        if (envelope) {
            e.envFlags = EnvEnabled | EnvSustain;
            e.pointCount = 3;
            // Three points, each pairing a position with a level: 64 at 0, 48 at 4, 0 at 20.
            // sustainStart 1 holds at the middle point while the key is down.
            e.points[0] = {0, 64};
            e.points[1] = {4, 48};
            e.points[2] = {20, 0};
            e.sustainStart = 1;
        }
        // toRowStart counts from tickCount, so the run record must start at zero for this song.
        // The first pass also relies on the fixture's fresh state.
        entered.clear();
        tickCount = 0;
        toRowStart(1);
        // Both passes release the key. Only the presence of an envelope decides whether sound goes
        // on.
        EXPECT_EQ(ch().keyState, 0);
        if (envelope) {
            EXPECT_EQ(ch().volume, 64);
            EXPECT_GT(ch().outVolume, 0);
            EXPECT_EQ(ch().volEnv.flags & 0x02, 0);  // left the sustain
        } else {
            // With no volume envelope, the note-off drops the note volume itself to 0, so the
            // output is silent on that very tick.
            EXPECT_EQ(ch().volume, 0);
            EXPECT_EQ(ch().outVolume, 0);
        }
        // Frees the engine and starts a new one so the next pass installs onto clean state. ASSERT
        // stops the loop if the engine does not come back.
        ASSERT_TRUE(restartEngine());
    }
}

// A note with K00 on its row: with K00NoteIsKeyOff the note is not played and the
// key is released instead; otherwise the note starts and K00 releases it.
TEST_F(Notes, XmK00OnANoteRow) {
    for (const uint32_t flags : {Xm, Xm | K00NoteIsKeyOff}) {
        SCOPED_TRACE(flags);
        SongSpec spec;
        spec.flags = flags;
        spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
        // FxKeyOffAt with value 0 is the K00 case: a key-off on the row's first tick, sharing the
        // cell with note 55.
        spec.put(0, 1, 0, CellNote, 55).put(0, 1, 0, FxKeyOffAt, 0);
        install(spec);
        toRowStart(1);
        EXPECT_EQ(ch().keyState, 0);
        // With K00NoteIsKeyOff the row's note is dropped, so the channel still holds row 0's note
        // 48.
        EXPECT_EQ(ch().note, (flags & K00NoteIsKeyOff) ? 48 : 55);
        // TickStartSample in tickEvents marks a sample start on this tick. It is present only when
        // the row's note is played.
        EXPECT_EQ((ch().tickEvents & TickStartSample) != 0, !(flags & K00NoteIsKeyOff));
        ASSERT_TRUE(restartEngine());
    }
}

// Kxx counts a delayed row's ticks on through its pattern-delay repeats: at speed 2
// with EE2, K03 releases the key on the second tick of the first repeat.
TEST_F(Notes, XmKeyOffCountsThroughDelayRepeats) {
    struct Case {
        const char* name;
        uint8_t keyOffAt, delay;
        long releasedAfter;  // ticks run when the key is released; 0: never on the row
    };
    // Worked case: speed 2 with EE2 plays the row three times, 2 ticks each, so 6 ticks. K02
    // counts ticks 0, 1, 2 and releases on the third tick run, the first tick of the first repeat.
    // K05 reaches the sixth and last tick, and K06 is never reached.
    const Case cases[] = {{"FirstRepeat", 2, 0xE2, 3},
                          {"SecondTickOfARepeat", 3, 0xE2, 4},
                          {"LastRepeat", 5, 0xE2, 6},
                          {"BeyondTheRepeats", 6, 0xE2, 0},
                          {"NoDelay", 2, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SongSpec spec;
        spec.flags = Xm;
        spec.speed = 2;
        // The note and the key-off sit on channel 0. The delay sits on channel 1, yet its repeats
        // lengthen the row for channel 0 as well.
        spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0).put(0, 0, 0, FxKeyOffAt, c.keyOffAt);
        if (c.delay != 0) spec.put(0, 0, 1, FxModExtended, c.delay);
        install(spec);
        long released = 0;
        // At most 6 ticks are run, the whole delayed row. The loop stops at the first tick after
        // which the key is released.
        for (long t = 1; t <= 6 && released == 0; ++t) {
            ticks(1);
            // Tests only the KeyHeld bit. A release may leave other key-state bits as they were.
            if ((ch().keyState & KeyHeld) == 0) released = t;
        }
        EXPECT_EQ(released, c.releasedAfter);
        ASSERT_TRUE(restartEngine());
    }
}

TEST_F(Notes, XmNoteBeyondReachWithRelativeNote) {
    for (bool quirks : {false, true}) {
        SCOPED_TRACE(quirks);
        SongSpec spec;
        spec.flags = Xm | (quirks ? static_cast<uint32_t>(Ft2Quirks) : 0u);
        spec.samples = 2;
        spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
        // Note 100 with sample 1's relative note of 20 gives 120, one past the highest note the
        // key map covers (0..119).
        spec.put(0, 1, 0, CellNote, 100).put(0, 1, 0, CellInstrument, 1);
        Song* song = install(spec);
        // The relative note is set after build, so sample 0 keeps 0 and only instrument 1's note
        // goes out of reach.
        song->samples[1].relativeNote = 20;
        entered.clear();
        tickCount = 0;
        toRowStart(1);
        if (quirks) {
            EXPECT_EQ(ch().sample, &song->samples[1]);
            // With Ft2Quirks the note is kept but lowered to 99, so that 99 + 20 = 119 is the
            // sounding pitch the period shows.
            EXPECT_EQ(ch().note, 99);
            EXPECT_EQ(ch().period, noteToPeriod(119, 128));
        } else {
            // Without the quirk the whole cell is ignored: row 0's sample, note and period remain.
            EXPECT_EQ(ch().sample, &song->samples[0]);
            EXPECT_EQ(ch().note, 48);
            EXPECT_EQ(ch().period, noteToPeriod(48, 128));
        }
        ASSERT_TRUE(restartEngine());
    }
}

TEST_F(Notes, ModOffsetBeyondTheEnd) {
    for (bool loop : {true, false}) {
        SCOPED_TRACE(loop);
        SongSpec spec;
        spec.flags = Mod;
        spec.sampleLoop = loop;
        // 9xx counts in units of 256 frames (2 gives 0x200 in the next test), so 0x10 asks for
        // frame 4096 of a 1000-frame sample.
        spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0).put(0, 0, 0, FxSampleOffset, 0x10);
        Song* song = install(spec);
        // loopStart is set after build, whose loop runs from 0 to the sample's end at 1000. A
        // looped sample then starts at its loop start instead.
        if (loop) song->samples[0].loopStart = 200;
        entered.clear();
        tickCount = 0;
        toRowStart(0);
        if (loop) {
            EXPECT_EQ(ch().startOffset, 200);
            EXPECT_EQ(ch().voiceActive, 1);
        } else {
            // A non-looping sample with an offset past its end is dropped from the channel
            // altogether, not merely silenced.
            EXPECT_EQ(ch().sample, nullptr);
            EXPECT_EQ(ch().voiceActive, 0);
        }
        ASSERT_TRUE(restartEngine());
    }
}

// 9xx on a row with tone portamento is not remembered under XM rules; without it, it
// is, note or no note. Other formats remember every 9xx.
TEST_F(Notes, OffsetMemoryAndTonePortamento) {
    struct Case {
        const char* name;
        uint32_t flags;
        // Worked trace: row 0 sets 2 and row 1 offers 5 under a portamento, then row 2's 900
        // reuses the remembered value. XM ignored the 5, giving 0x200; MOD took it, giving 0x500.
        int32_t afterPorta, afterLoneOffset;  // the offset a later 900 starts from
    };
    // Both rule sets remember row 3's lone 903, which has no note, so row 4's 900 starts at 0x300
    // in each.
    const Case cases[] = {{"XM", Xm, 0x200, 0x300}, {"MOD", Mod, 0x500, 0x300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SongSpec spec;
        spec.flags = c.flags;
        // 4000 frames keep every tested offset, up to 0x500, inside the sample, so no case takes
        // the past-the-end path.
        spec.sampleLength = 4000;
        spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0).put(0, 0, 0, FxSampleOffset, 2);
        spec.put(0, 1, 0, CellNote, 50).put(0, 1, 0, FxTonePorta, 0x10).put(0, 1, 0, FxSampleOffset, 5);
        spec.put(0, 2, 0, CellNote, 48).put(0, 2, 0, FxSampleOffset, 0);
        spec.put(0, 3, 0, FxSampleOffset, 3);
        spec.put(0, 4, 0, CellNote, 48).put(0, 4, 0, FxSampleOffset, 0);
        install(spec);
        toRowStart(2);
        EXPECT_EQ(ch().startOffset, c.afterPorta);
        toRowStart(4);
        EXPECT_EQ(ch().startOffset, c.afterLoneOffset);
        ASSERT_TRUE(restartEngine());
    }
}

TEST_F(Notes, AmigaRulesAccumulateTheOffsetUntilAnInstrumentCell) {
    SongSpec spec;
    spec.flags = Mod | ModExtraRule;
    spec.sampleLength = 4000;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0).put(0, 0, 0, FxSampleOffset, 1);
    spec.put(0, 1, 0, CellNote, 48).put(0, 1, 0, FxSampleOffset, 1);
    spec.put(0, 2, 0, CellNote, 48).put(0, 2, 0, CellInstrument, 0).put(0, 2, 0, FxSampleOffset, 1);
    // MusicModAmiga passes through ApplyPlayFlags during install. The assert below checks that
    // ModExtraRule is still set once that has run.
    install(spec, MusicModAmiga);
    ASSERT_NE(g.currentSong->flags & ModExtraRule, 0u);
    toRowStart(0);
    // Under these rules a 901 on a fresh instrument cell yields 512. A second 901 with a bare note
    // adds to it, giving 1024.
    EXPECT_EQ(ch().startOffset, 512);
    toRowStart(1);
    EXPECT_EQ(ch().startOffset, 1024);
    toRowStart(2);
    // An instrument cell clears the running sum, so row 2 starts again from 512.
    EXPECT_EQ(ch().startOffset, 512);
}

TEST_F(Notes, AmigaRulesOffsetSumStopsPastTheLargestSample) {
    // A looping song whose every row adds 9FF: the sum would pass 2^31 after some
    // 16500 rows. It stops where every offset means "past the end".
    SongSpec spec;
    spec.flags = Mod | ModExtraRule;
    spec.speed = 1;
    spec.tempo = 255;
    // A one-row pattern that starts the note, then a 64-row pattern of 9FF. restart 1 loops back
    // to order 1, so the note is never struck again.
    spec.patternRows = {1, 64};
    spec.orders = {0, 1};
    spec.restart = 1;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
    for (int row = 0; row < 64; ++row) spec.put(1, row, 0, FxSampleOffset, 0xFF);
    // MusicLoop keeps the song running past its end, so ticks(17000) must run all 17000 ticks, at
    // speed 1 one row each.
    install(spec, MusicModAmiga | MusicLoop);
    ASSERT_EQ(ticks(17000), 17000);
    // The sum stops at MaxSampleFrames instead of overflowing the 32-bit startOffset.
    EXPECT_EQ(ch().startOffset, MaxSampleFrames);
}

TEST_F(Notes, NoteCutAndOffInS3mRulesLeaveTheMarkerInNote) {
    SongSpec spec;
    spec.flags = S3m;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
    spec.put(0, 1, 0, CellNote, NoteCut);
    install(spec);
    toRowStart(0);
    EXPECT_EQ(ch().voiceActive, 1);
    toRowStart(1);
    // S3M rules keep the NoteCut marker as the channel's note instead of the previous pitch, while
    // the voice stops.
    EXPECT_EQ(ch().note, NoteCut);
    EXPECT_EQ(ch().voiceActive, 0);
}

TEST_F(Notes, InstrumentOutOfRangeGivesNoSound) {
    SongSpec spec;
    spec.flags = Xm;
    // Instrument 9 does not exist in a one-instrument song. The note gets no instrument, no sample
    // and no voice.
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 9);
    install(spec);
    toRowStart(0);
    EXPECT_EQ(ch().rowInstrument, nullptr);
    EXPECT_EQ(ch().sample, nullptr);
    EXPECT_EQ(ch().voiceActive, 0);
}

// A mapped sample without data is still the channel's sample under XM rules: the note
// is silent, but the sample's volume and pan apply.
TEST_F(Notes, XmEmptySampleGivesItsVolumeAndPan) {
    SongSpec spec;
    spec.flags = Xm;
    spec.samples = 2;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 1);
    Song* song = install(spec);
    Sample& empty = song->samples[1];
    // The builder allocated this data, so it is freed here before the sample is emptied to zero
    // length.
    free(empty.data);
    empty.data = nullptr;
    empty.length = empty.loopEnd = 0;
    empty.volume = 16;
    empty.pan = 0xF0;
    toRowStart(0);
    // The empty sample is still the channel's sample under XM rules, so its volume 16 and pan 0xF0
    // take effect though nothing sounds.
    EXPECT_EQ(ch().sample, &empty);
    EXPECT_EQ(ch().volume, 16);
    EXPECT_EQ(ch().pan, 0xF0);
    EXPECT_EQ(ch().voiceActive, 0);
}

// An instrument number the song lacks silences its note but leaves the channel's
// sample: a later lone instrument takes its volume and pan again.
TEST_F(Notes, XmInvalidInstrumentLeavesTheSampleForALaterLoneInstrument) {
    SongSpec spec;
    spec.flags = Xm;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
    // Row 1 names a missing instrument: the note is silenced, but channel 0 keeps sample 0 from
    // row 0.
    spec.put(0, 1, 0, CellNote, 48).put(0, 1, 0, CellInstrument, 9);
    spec.put(0, 2, 0, CellInstrument, 0);
    spec.put(0, 3, 0, CellNote, 48);
    Song* song = install(spec);
    song->samples[0].volume = 50;
    song->samples[0].pan = 0x30;
    toRowStart(1);
    EXPECT_EQ(ch().voiceActive, 0);
    EXPECT_EQ(ch().sample, &song->samples[0]);
    // Both volume and pan are moved away from the sample's own values, so row 2's lone instrument
    // must restore them to prove the sample was kept.
    ch().volume = ch().baseVolume = 10;
    ch().pan = 0x80;
    toRowStart(2);
    EXPECT_EQ(ch().volume, 50);
    EXPECT_EQ(ch().pan, 0x30);
    toRowStart(3);
    // Row 3's bare note plays again with sample 0 at the restored volume 50.
    EXPECT_EQ(ch().voiceActive, 1);
    EXPECT_EQ(ch().volume, 50);
}

// ---- IT note paths ------------------------------------------------------------------------------

// After a note-off, a lone instrument under tone portamento brings the playing note
// back with compatible Gxx; with the portamento memory shared it leaves the off.
TEST_F(Notes, ItPortaInstrumentAfterNoteOff) {
    struct Case {
        const char* name;
        uint32_t flags;
        int note;
        bool keyHeld;
    };
    // Compatible Gxx brings note 60 back and holds the key again. With SharedPortaMemory the
    // channel keeps NoteOff as its note and the key stays released.
    const Case cases[] = {{"CompatibleGxx", It, 60, true}, {"SharedMemory", It | SharedPortaMemory, NoteOff, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SongSpec spec;
        spec.flags = c.flags;
        spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
        spec.put(0, 1, 0, CellNote, NoteOff);
        spec.put(0, 2, 0, CellInstrument, 0).put(0, 2, 0, FxTonePorta, 0x10);
        install(spec);
        toRowStart(1);
        // After the note-off the voice still sounds (release phase), so row 2 acts on a live voice
        // with the key up.
        ASSERT_EQ(ch().voiceActive, 1);
        EXPECT_EQ(ch().keyState & KeyHeld, 0);
        toRowStart(2);
        EXPECT_EQ(ch().note, c.note);
        EXPECT_EQ((ch().keyState & KeyHeld) != 0, c.keyHeld);
        EXPECT_EQ(ch().voiceActive, 1);
        ASSERT_TRUE(restartEngine());
    }
}

// The key map picks both the sample and the note that sounds; a tone portamento aims
// at the mapped note with the pitch model of the sample that keeps playing.
TEST_F(Notes, ItKeyMapTransposesAndPicksTheSample) {
    // Every case runs under both the Amiga-period and the linear pitch models, because the target
    // period depends on the tuning model.
    for (uint32_t linear : {0u, static_cast<uint32_t>(LinearSlides)}) {
        SCOPED_TRACE(linear);
        struct Case {
            int note;
            bool porta;
            int sample;  // the sample that plays
            // The note whose period is expected. It may differ from the cell's note when the key
            // map transposes it.
            int mappedNote;
        } cases[] = {
            {60, false, 0, 60}, {62, false, 1, 55}, {64, false, 0, 72}, {62, true, 0, 55}, {64, true, 0, 72},
        };
        for (const Case& tc : cases) {
            SCOPED_TRACE(testing::Message() << tc.note << (tc.porta ? " with portamento" : ""));
            SongSpec spec;
            spec.flags = It | InstrumentMode | linear;
            spec.samples = 2;
            spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
            spec.put(0, 1, 0, CellNote, static_cast<uint8_t>(tc.note)).put(0, 1, 0, CellInstrument, 0);
            if (tc.porta) spec.put(0, 1, 0, FxTonePorta, 0x01);
            Song* song = install(spec);
            // Sample 1 is tuned an octave up.
            song->samples[1].finetune = linear ? song->samples[0].finetune + 1536 : 16726;
            KeyMapEntry* keys = song->instruments[0].keyMap;
            // Each entry pairs a sounding note with a sample index, as the case table's sample and
            // mappedNote columns show.
            keys[62] = {55, 1};
            keys[64] = {72, 0};
            toRowStart(1);
            const Sample& played = song->samples[tc.sample];
            EXPECT_EQ(ch().sample, &played);
            // The expected period uses the finetune of the sample that actually plays. Sample 1,
            // an octave up, gives a different period for the same note.
            const int32_t mappedPeriod = noteToPeriod(tc.mappedNote, played.finetune);
            if (tc.porta) {
                // Under portamento the period stays at row 0's note 60 on that sample, and only
                // the target takes the mapped note.
                EXPECT_EQ(ch().period, noteToPeriod(60, played.finetune));
                EXPECT_EQ(ch().portaTarget, mappedPeriod);
            } else {
                EXPECT_EQ(ch().period, mappedPeriod);
            }
            ASSERT_TRUE(restartEngine());
        }
    }
}

// A tone portamento with an instrument in the cell: the volume comes from the
// instrument's sample, and the rules decide whether the envelopes restart and
// whether another instrument's sample takes over at the old pitch.
TEST_F(Notes, TonePortamentoWithAnInstrumentInTheCell) {
    struct Case {
        const char* name;
        uint32_t flags;
        int instrument;  // of row 1, -1: none
        bool restarts;   // a sample starts again on row 1
        int sample;      // that plays after row 1
        int volume;
        bool envelopeRestarted;
    } cases[] = {
        {"IT shared memory, same instrument", It | InstrumentMode | SharedPortaMemory, 0, false, 0, 64, false},
        {"IT, same instrument", It | InstrumentMode, 0, false, 0, 64, true},
        {"IT shared memory, instrument only", It | InstrumentMode | SharedPortaMemory, -1, false, 0, 64, true},
        {"IT, instrument only", It | InstrumentMode, -1, false, 0, 64, false},
        {"IT shared memory, other instrument", It | InstrumentMode | SharedPortaMemory, 1, true, 1, 32, true},
        {"IT, other instrument", It | InstrumentMode, 1, false, 0, 32, true},
        {"S3M, other instrument", S3m, 1, true, 1, 32, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        SongSpec spec;
        spec.flags = tc.flags;
        spec.samples = 2;
        // 20000 frames keep sample 0 sounding through both rows, so no case ends for lack of data.
        spec.sampleLength = 20000;
        // 10 from row 0's FxSetVolume marks the old note. The expected volumes 64 and 32 then show
        // that row 1's instrument reset it.
        spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0).put(0, 0, 0, FxSetVolume, 10);
        if (tc.instrument >= 0) {
            spec.put(0, 1, 0, CellNote, 55).put(0, 1, 0, CellInstrument, static_cast<uint8_t>(tc.instrument));
        } else {
            spec.put(0, 1, 0, CellInstrument, 0);
        }
        spec.put(0, 1, 0, FxTonePorta, 0x01);
        Song* song = install(spec);
        song->samples[1].volume = 32;
        // Doubling the middle-C rate tunes sample 1 an octave up. A restarted sample then aims at
        // a target period different from sample 0's.
        song->samples[1].finetune = song->samples[0].finetune * 2;  // an octave up
        for (Instrument* ins : {&song->instruments[0], &song->instruments[1]})
            ins->volumeEnvelope = Envelope{EnvEnabled, 2, 0, 0, 0, 0, {{0, 64}, {200, 0}}};
        toRowStart(0);
        // The period after row 0. Row 1 must not jump to the new note, even when another sample
        // restarts.
        const int32_t oldPeriod = ch().period;
        toRowStart(1);
        EXPECT_EQ(ch().sample, &song->samples[tc.sample]);
        EXPECT_EQ((ch().tickEvents & TickStartSample) != 0, tc.restarts);
        EXPECT_EQ(ch().volume, tc.volume);
        EXPECT_EQ(ch().period, oldPeriod);  // the slide starts from the old pitch
        if (tc.instrument >= 0) {
            // The target follows the finetune of the sample that will play: sample 1 when it
            // restarted, sample 0 otherwise.
            EXPECT_EQ(ch().portaTarget, noteToPeriod(55, song->samples[tc.restarts ? tc.sample : 0].finetune));
        }
        if (tc.flags & InstrumentMode) {
            if (tc.envelopeRestarted) {
                // toRowStart(1) has run 7 ticks, 6 of them on row 0. An envelope that was not
                // restarted is therefore at position 6 or more, and a restarted one at 1 or less.
                EXPECT_LE(ch().volEnv.position, 1);
            } else {
                EXPECT_GE(ch().volEnv.position, 6);
            }
        }
        ASSERT_TRUE(restartEngine());
    }
}

// A note off with an instrument number: the old effect rules play the instrument
// anew (volume reset, key held again); the new ones only release the key.
TEST_F(Notes, ItNoteOffWithAnInstrument) {
    for (uint32_t newEffects : {0u, static_cast<uint32_t>(ItNewEffects)}) {
        SCOPED_TRACE(newEffects);
        SongSpec spec;
        spec.flags = It | InstrumentMode | newEffects;
        spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0).put(0, 0, 0, FxSetVolume, 10);
        spec.put(0, 1, 0, CellNote, NoteOff).put(0, 1, 0, CellInstrument, 0);
        Song* song = install(spec);
        // A three-point envelope with a sustain, so that a key release can be seen in keyState
        // instead of the voice ending.
        song->instruments[0].volumeEnvelope =
            Envelope{EnvEnabled | EnvSustain, 3, 1, 1, 0, 0, {{0, 64}, {2, 48}, {30, 0}}};
        toRowStart(1);
        EXPECT_EQ(ch().note, 60);
        EXPECT_EQ(ch().voiceActive, 1);
        if (newEffects) {
            // With ItNewEffects the instrument number does not replay the note: row 0's volume 10
            // survives and the key is released.
            EXPECT_EQ(ch().volume, 10);
            EXPECT_EQ(ch().keyState & KeyHeld, 0);
        } else {
            EXPECT_EQ(ch().volume, 64);
            // The old rules hold the key again and clear any fade: keyState goes back to both bits
            // set, KeyHeld and KeyNotFading.
            EXPECT_EQ(ch().keyState, KeyHeld | KeyNotFading);
        }
        ASSERT_TRUE(restartEngine());
    }
}

// Random volume and pan vary each note within the instrument's ranges; a
// surround-panned channel stays surround.
TEST_F(Notes, ItRandomVolumeAndPanVaryWithinTheirRanges) {
    SongSpec spec;
    spec.flags = It | InstrumentMode;
    // Speed 1 makes each ticks(1) a new row, so the loop below sees 64 note starts, each with its
    // own random draw.
    spec.speed = 1;
    spec.patternRows = {64};
    for (int r = 0; r < 64; ++r) {
        spec.put(0, r, 0, CellNote, 60).put(0, r, 0, CellInstrument, 0);
        spec.put(0, r, 1, CellNote, 60).put(0, r, 1, CellInstrument, 0);
    }
    Song* song = install(spec);
    song->instruments[0].randomVolume = 25;
    song->instruments[0].randomPan = 64;
    song->instruments[0].globalVolume = 128;
    // A default pan of -1 marks channel 1 as surround. Random pan must leave it at -1 on every
    // note.
    song->channels[1].defaultPan = -1;
    std::set<int32_t> volumes, pans;
    for (int r = 0; r < 64; ++r) {
        ticks(1);  // a row
        volumes.insert(ch().instrumentVolume);
        pans.insert(ch().pan);
        EXPECT_EQ(ch(1).pan, -1);
    }
    // Over 64 draws at least 6 distinct volumes and 11 distinct pans must appear, so a constant
    // result fails.
    EXPECT_GT(volumes.size(), 5u);
    EXPECT_GT(pans.size(), 10u);
    // randomVolume 25 must keep the instrument volume between 64 * 76 / 100 = 48 and 64.
    EXPECT_GE(*volumes.begin(), 64 * 76 / 100);
    EXPECT_LE(*volumes.rbegin(), 64);
    // randomPan 64 keeps the pan within 64 either side of the centre 0x80.
    EXPECT_GE(*pans.begin(), 0x80 - 64);
    EXPECT_LT(*pans.rbegin(), 0x80 + 64);
}

// Pitch-pan separation moves the pan by half the separation per semitone away from
// the centre note, rounded towards zero.
TEST_F(Notes, ItPitchPanSeparation) {
    struct Case {
        int note, centre, separation, outPan;
    } cases[] = {{72, 60, 8, 128 + 48}, {48, 60, 8, 128 - 48}, {72, 60, -4, 128 - 24},
                 {61, 60, 1, 128},      {59, 60, 1, 128},      {119, 0, 32, 255}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.note << " " << tc.separation);
        SongSpec spec;
        spec.flags = It | InstrumentMode;
        spec.put(0, 0, 0, CellNote, static_cast<uint8_t>(tc.note)).put(0, 0, 0, CellInstrument, 0);
        Song* song = install(spec);
        // The song's stereo separation is set outright, so each case's outPan depends only on the
        // note, centre and separation.
        song->stereoSeparation = 128;
        song->instruments[0].pitchPanCentre = tc.centre;
        song->instruments[0].pitchPanSeparation = tc.separation;
        toRowStart(0);
        EXPECT_EQ(ch().outPan, tc.outPan);
        ASSERT_TRUE(restartEngine());
    }
}

// Envelope carry: a new note of the same instrument on a sounding voice goes on with
// the running envelopes; anything else starts them afresh.
TEST_F(Notes, ItEnvelopeCarry) {
    struct Case {
        const char* name;
        bool carry;
        int secondInstrument;
        bool cutBefore;
        bool carried;
    } cases[] = {
        {"carry, same instrument", true, 0, false, true},
        {"no carry", false, 0, false, false},
        {"carry, other instrument", true, 1, false, false},
        {"carry, voice already cut", true, 0, true, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        SongSpec spec;
        spec.flags = It | InstrumentMode;
        spec.samples = 2;
        spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
        // Cutting row 1's note leaves no sounding voice on row 2. Carry then has nothing to
        // continue even with EnvCarry set.
        if (tc.cutBefore) spec.put(0, 1, 0, CellNote, NoteCut);
        spec.put(0, 2, 0, CellNote, 62).put(0, 2, 0, CellInstrument, static_cast<uint8_t>(tc.secondInstrument));
        Song* song = install(spec);
        for (Instrument* ins : {&song->instruments[0], &song->instruments[1]}) {
            ins->volumeEnvelope = Envelope{EnvEnabled, 2, 0, 0, 0, 0, {{0, 64}, {200, 0}}};
            ins->panEnvelope = Envelope{EnvEnabled, 2, 0, 0, 0, 0, {{0, 0}, {200, 64}}};
            if (tc.carry) {
                ins->volumeEnvelope.envFlags |= EnvCarry;
                ins->panEnvelope.envFlags |= EnvCarry;
            }
        }
        toRowStart(2);
        // toRowStart(2) runs 2 * 6 + 1 = 13 ticks. A carried envelope has counted them all since
        // row 0's note started it.
        if (tc.carried) {  // 13 ticks on from the first note
            EXPECT_EQ(ch().volEnv.position, 13);
            EXPECT_EQ(ch().panEnv.position, 13);
        } else {
            EXPECT_LE(ch().volEnv.position, 1);
            EXPECT_LE(ch().panEnv.position, 1);
        }
        EXPECT_EQ(ch().note, 62);
        EXPECT_EQ(ch().voiceActive, 1);
        ASSERT_TRUE(restartEngine());
    }
}

// ---- New-note actions and background voices ------------------------------------------------------

struct ActionCase {
    const char* name;
    uint32_t action;
    bool allBusy;
    // Whether the old note must be found in background voice 0 after row 1's new note.
    bool copied;
    // Bit 1 is KeyHeld and bit 2 KeyNotFading: Continue keeps both (3), NoteOff clears both (0),
    // NoteFade keeps only the held key (1).
    int keyState;  // of the copy
};

// Adds the Notes helpers, toRowStart and ch, to a parameterised suite over ActionCase.
class NewNoteAction : public Notes, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(NewNoteAction, HandsTheOldNoteToABackgroundVoice) {
    SongSpec spec;
    spec.flags = It | InstrumentMode;
    // On channel 2: the copy keeps the number of the channel it came from.
    spec.put(0, 0, 2, CellNote, 48).put(0, 0, 2, CellInstrument, 0);
    spec.put(0, 1, 2, CellNote, 55).put(0, 1, 2, CellInstrument, 0);
    Song* song = install(spec);
    // The action number, 0 to 3, is the value each case's name describes, set on the instrument
    // after build.
    song->instruments[0].newNoteAction = GetParam().action;
    toRowStart(0);
    ASSERT_EQ(ch(2).voiceActive, 1);
    // Filling every background voice with a live copy leaves no free voice. The old note then
    // cannot be handed over and must stop.
    if (GetParam().allBusy)
        for (int i = 0; i < BackgroundVoiceCount; ++i) {
            Channel& v = song->backgroundChannels[i];
            memcpy(&v, &ch(2), sizeof v);  // sounding copies of some other channel's note
            // Channel 77 and note 12 mark these voices as someone else's, so the checks below can
            // tell them apart from a copy of channel 2.
            v.channelIndex = 77;
            v.note = 12;
        }
    toRowStart(1);
    EXPECT_EQ(ch(2).note, 55);
    EXPECT_EQ(ch(2).voiceActive, 1);
    const Channel& b = song->backgroundChannels[0];
    if (GetParam().copied) {
        EXPECT_EQ(b.note, 48);
        EXPECT_EQ(b.channelIndex, 2);
        EXPECT_EQ(b.instrument, &song->instruments[0]);
        EXPECT_EQ(b.keyState & 3, GetParam().keyState);
        EXPECT_EQ(b.voiceActive, 1);
        // The copy takes the first free voice only, so voice 1 stays silent.
        EXPECT_EQ(song->backgroundChannels[1].voiceActive, 0);
    } else {
        for (int i = 0; i < BackgroundVoiceCount; ++i) {
            const Channel& v = song->backgroundChannels[i];
            // Voices nobody touched keep channel index 0 from the zeroed song, or 77 from the fill
            // above.
            EXPECT_EQ(v.channelIndex, GetParam().allBusy ? 77 : 0) << i;  // untouched
            EXPECT_NE(v.note, 48) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, NewNoteAction,
                         ::testing::Values(ActionCase{"Cut", 0, false, false, 0},
                                           ActionCase{"Continue", 1, false, true, 3},
                                           ActionCase{"NoteOff", 2, false, true, 0},
                                           ActionCase{"NoteFade", 3, false, true, 1},
                                           ActionCase{"ContinueWithAllVoicesBusyStopsTheOldNote", 1, true, false, 0}),
                         [](const ::testing::TestParamInfo<ActionCase>& info) { return std::string(info.param.name); });

TEST_F(Notes, CopyToBackgroundNeedsAnAudibleNote) {
    SongSpec spec;
    spec.flags = It | InstrumentMode;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
    Song* song = install(spec);
    toRowStart(0);
    Channel& c = ch();
    // The first copy takes background voice 0. Freeing it straight after lets the same voice be
    // reused by each later call.
    ASSERT_NE(copyToBackground(&c), nullptr);
    song->backgroundChannels[0].voiceActive = 0;
    // Any one of the channel, instrument or note volume at zero makes the note inaudible, and
    // copyToBackground then returns nullptr.
    for (int32_t* field : {&c.channelVolume, &c.instrumentVolume, &c.volume}) {
        const int32_t kept = *field;
        *field = 0;
        EXPECT_EQ(copyToBackground(&c), nullptr);
        *field = kept;
    }
    // With every field restored the copy succeeds again, in the voice freed above.
    EXPECT_EQ(copyToBackground(&c), &song->backgroundChannels[0]);
}

TEST_F(Notes, DuplicateCheckActsOnMatchingBackgroundVoicesOfTheChannel) {
    struct Case {
        uint32_t type, action;
        int bgNote, bgChannel;
        bool cut, off, fade;
    } cases[] = {
        {1, 0, 55, 0, true, false, false},  {1, 0, 50, 0, false, false, false}, {1, 0, 55, 2, false, false, false},
        {3, 1, 12, 0, false, true, false},  {3, 2, 12, 0, false, false, true},  {2, 0, 12, 0, true, false, false},
        {0, 0, 55, 0, false, false, false},
    };
    for (const Case& tc : cases) {
        // The trace shows type and action as one number, such as 31 for type 3, action 1.
        SCOPED_TRACE(tc.type * 10 + tc.action);
        SongSpec spec;
        spec.flags = It | InstrumentMode;
        spec.put(0, 0, 0, CellNote, 55).put(0, 0, 0, CellInstrument, 0);
        Song* song = install(spec);
        song->instruments[0].duplicateCheckType = tc.type;
        song->instruments[0].duplicateCheckAction = tc.action;
        // Voice 3 is used so that a match must search the voices, not just look at the first.
        Channel& b = song->backgroundChannels[3];
        b.voiceActive = 1;
        b.note = tc.bgNote;
        b.channelIndex = tc.bgChannel;
        b.instrument = &song->instruments[0];
        b.sample = &song->samples[0];
        // keyState 3 is key held and not fading, so a cleared bit after the trigger can only come
        // from the duplicate check.
        b.keyState = 3;
        b.fadeVolume = 100;
        b.voiceFrequency = 100;
        b.volEnvOn = 0;
        // The note start reads the row; look at the voice before the voice pass runs on.
        Channel& c = ch();
        uint8_t none[4];
        render(none, 0);
        c.rowInstrument = &song->instruments[0];
        c.note = 55;
        g.prevVoiceActive = 0;
        // Starts the note directly on channel 0 with row instrument and note already set,
        // bypassing the row parser.
        triggerNote(&c, SelectSample | ResetVolume);
        EXPECT_EQ(b.cutNow, static_cast<int32_t>(tc.cut ? 1 : 0));
        // Bit 1 cleared means the background voice got a key-off. Bit 2 cleared below means it was
        // made to fade, which a key-off also causes.
        EXPECT_EQ((b.keyState & 1) == 0, tc.off);
        EXPECT_EQ((b.keyState & 2) == 0, tc.off || tc.fade);
        ASSERT_TRUE(restartEngine());
    }
}

// ---- Sample start --------------------------------------------------------------------------------

TEST_F(Notes, StartSampleTakesTheSustainLoopAndRefusesOffsetsPastTheEnd) {
    SongSpec spec;
    spec.flags = It | InstrumentMode;
    Song* song = install(spec);
    Sample& s = song->samples[0];
    s.sampleFlags = Loop | SustainLoop | PingPongSustain;
    s.loopStart = 100;
    s.loopEnd = 900;
    s.sustainStart = 300;
    s.sustainEnd = 400;
    Channel c;
    memset(&c, 0, sizeof c);
    c.sample = &s;
    // Offset 1000 is at or past the 1000-frame sample's end and its loop end of 900, so
    // startSample refuses the start and returns 0.
    c.startOffset = 1000;
    EXPECT_EQ(startSample(&c), 0);
    EXPECT_EQ(c.voiceActive, 0);
    c.startOffset = 20;
    // Stale mixer state is planted so the test can check that a successful start clears both the
    // voice volumes and the filter history.
    c.voiceVolLeft = c.voiceVolRight = 99;
    c.filterY1 = 1.0f;
    EXPECT_EQ(startSample(&c), 1);
    EXPECT_EQ(c.voiceActive, 1);
    EXPECT_EQ(c.voicePos, 20);
    // A sample with a sustain loop starts inside it (300 to 400), ping-pong because of
    // PingPongSustain, not in its main loop.
    EXPECT_EQ(c.voiceLoopStart, 300);
    EXPECT_EQ(c.voiceLoopEnd, 400);
    EXPECT_EQ(c.voiceFlags & (VoiceLoop | VoicePingPong | VoiceSustainLoop),
              static_cast<uint32_t>(VoiceLoop | VoicePingPong | VoiceSustainLoop));
    EXPECT_EQ(c.voiceVolLeft, 0);
    EXPECT_EQ(c.filterY1, 0.0f);
    // Key off leaves the sustain loop for the sample loop.
    c.volEnvOn = 0;
    // Releasing the key swaps the voice over to the main loop, 100 to 900, forward only, and
    // clears keyState.
    keyOff(&c);
    EXPECT_EQ(c.voiceLoopStart, 100);
    EXPECT_EQ(c.voiceLoopEnd, 900);
    EXPECT_EQ(c.voiceFlags & (VoiceLoop | VoicePingPong | VoiceSustainLoop), static_cast<uint32_t>(VoiceLoop));
    EXPECT_EQ(c.keyState, 0);
    // Backwards from the start of a looping voice begins at the loop end.
    c.tickEvents = TickStartBackwards;
    c.startOffset = 0;
    s.sampleFlags = Loop;
    EXPECT_EQ(startSample(&c), 1);
    // Backwards from offset 0 on a looping sample starts at the last frame before loopEnd, 900 - 1
    // = 899, with the fraction at 0x7FFF.
    EXPECT_EQ(c.voicePos, 899);
    EXPECT_EQ(c.voicePosFrac, 0x7FFF);
    EXPECT_NE(c.voiceFlags & VoiceBackwards, 0u);
}

// An IT note fade starts the note's fade-out while the key stays held: the volume
// envelope keeps its sustain, and the voice ends once the fade reaches zero. A
// note fade with an instrument does not start a new note.
TEST_F(Notes, ItNoteFadeFadesTheNoteWithTheKeyHeld) {
    for (bool withInstrument : {false, true}) {
        SCOPED_TRACE(withInstrument);
        SongSpec spec;
        spec.flags = It | InstrumentMode;
        spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
        spec.put(0, 1, 0, CellNote, NoteFade);
        if (withInstrument) spec.put(0, 1, 0, CellInstrument, 0);
        Song* song = install(spec);
        Instrument& ins = song->instruments[0];
        // Each tick subtracts the fadeout from fadeVolume: 8 * 4096 = 32768 exceeds 0x7FFF.
        ins.fadeout = 4096;  // 0x7FFF in 8 ticks
        Envelope& e = ins.volumeEnvelope;
        e.envFlags = EnvEnabled | EnvSustain;
        e.pointCount = 3;
        e.points[0] = {0, 64};
        e.points[1] = {2, 48};
        e.points[2] = {40, 0};
        // Sustain on point 1 alone, at position 2. A held key keeps the envelope there.
        e.sustainStart = e.sustainEnd = 1;
        toRowStart(1);
        // Only KeyHeld remains: the key is down but KeyNotFading is cleared, so the fade runs
        // without a release.
        EXPECT_EQ(ch().keyState, KeyHeld);
        const int32_t fade = ch().fadeVolume;
        EXPECT_LT(fade, 0x7FFF);
        ticks(1);
        // One more tick lowers the fade by exactly the instrument's fadeout.
        EXPECT_EQ(ch().fadeVolume, fade - 4096);
        EXPECT_EQ(ch().volEnv.position, 2);  // held at the sustain point
        // Eight more ticks take the fade past zero, and the voice stops without any note-off.
        ticks(8);
        EXPECT_EQ(ch().voiceActive, 0);
        ASSERT_TRUE(restartEngine());
    }
}

// A note off releases a sample's sustain loop whether or not the song uses
// instruments: the voice goes on to the sample's own loop, or plays out to the end.
TEST_F(Notes, NoteOffReleasesTheSustainLoopInSampleAndInstrumentMode) {
    for (uint32_t mode : {0u, static_cast<uint32_t>(InstrumentMode)}) {
        for (bool sampleLoop : {false, true}) {
            SCOPED_TRACE(testing::Message() << "instruments " << (mode != 0) << " loop " << sampleLoop);
            SongSpec spec;
            spec.flags = It | mode;
            spec.sampleLength = 2000;
            spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
            spec.put(0, 2, 0, CellNote, NoteOff);
            Song* song = install(spec);
            Sample& s = song->samples[0];
            // The sustain loop is always on. The sample loop is added only in the second pass, to
            // see where the voice goes after release.
            s.sampleFlags = SustainLoop | (sampleLoop ? static_cast<uint32_t>(Loop) : 0u);
            s.loopStart = 1500;
            s.loopEnd = 2000;
            // A small sustain loop near the start, well before the main loop at 1500 to 2000, so
            // the two are easy to tell apart.
            s.sustainStart = 100;
            s.sustainEnd = 200;
            toRowStart(1);
            EXPECT_EQ(ch().voiceLoopEnd, 200);  // held: inside the sustain loop
            EXPECT_LT(ch().voicePos, 200);
            toRowStart(2);
            // Row 2's note-off clears VoiceSustainLoop in both instrument and sample mode.
            EXPECT_EQ(ch().voiceFlags & VoiceSustainLoop, 0u);
            // 2000 frames at 8363 Hz last about 12 ticks.
            ticks(14);
            if (sampleLoop) {
                EXPECT_EQ(ch().voiceActive, 1);
                EXPECT_EQ(ch().voiceLoopStart, 1500);
                // With a sample loop the voice settles into 1500 to 2000 after release. Without
                // one it runs off the 2000-frame end and stops.
                EXPECT_GE(ch().voicePos, 1500);
            } else {
                EXPECT_EQ(ch().voiceActive, 0);
            }
            ASSERT_TRUE(restartEngine());
        }
    }
}

}  // namespace
}  // namespace playtest

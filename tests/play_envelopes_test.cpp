// The instrument stage: both envelope engines, fade-out, final panning,
// auto-vibrato and the invert loop.
#include <algorithm>

#include "engine/records/tables.h"
#include "tests/play_fixture.h"

namespace playtest {
namespace {

// XM rules are chosen by setting no mode flags at all; the IT tests set both ItMode and NonXmMode,
// and add InstrumentMode where instruments are used.
constexpr uint32_t Xm = 0;
constexpr uint32_t It = ItMode | NonXmMode;

// Drives the instrument-stage functions directly on the channel `c`, which each test zeroes, after
// installing a song whose flags select XM or IT rules; other tests install a full song and step it
// with ticks() instead.
class Envelopes : public PlayFixture {
  protected:
    void SetUp() override {
        PlayFixture::SetUp();
        // Zeroing gives each test a channel with key state, envelope positions and auto-vibrato
        // state all at 0, so leftovers from the fixture's setup cannot leak into the expected
        // sequences.
        memset(&c, 0, sizeof c);
    }
    void useFlags(uint32_t flags) {
        SongSpec spec;
        spec.flags = flags;
        install(spec);
    }
    // Calls tickEnvelopeXm once per tick on the volume envelope state and collects what it
    // returns; the -1 is what comes back while the envelope is disabled, as the disabled-envelope
    // test shows with 33.
    std::vector<int> xmValues(const Envelope& e, int n) {
        std::vector<int> out;
        for (int i = 0; i < n; ++i) out.push_back(tickEnvelopeXm(&c, &c.volEnv, &e, -1));
        return out;
    }
    // The IT counterpart of xmValues; `kind` defaults to the volume envelope, since the IT engine
    // also runs pitch and panning envelopes.
    std::vector<int> itValues(const Envelope& e, int n, EnvelopeKind kind = EnvelopeVolume) {
        std::vector<int> out;
        for (int i = 0; i < n; ++i) out.push_back(tickEnvelopeIt(&c, &c.volEnv, &e, kind));
        return out;
    }
    Channel c;
};

// Points (0,64) (4,32) (8,16) (12,0) with sustain on point 2: held, the value falls 8 a tick to
// 32, then 4 a tick to 16 at position 8 and stays there; released, it runs on 4 a tick to 0 at the
// last point and stays 0.
TEST_F(Envelopes, XmSustainHoldsUntilTheKeyIsReleasedThenRunsOn) {
    useFlags(Xm);
    Envelope e = makeEnvelope(EnvEnabled | EnvSustain, {{0, 64}, {4, 32}, {8, 16}, {12, 0}});
    e.sustainStart = 2;
    c.keyState = 1;
    setEnvelopePosition(&c, &c.volEnv, &e, 0);
    EXPECT_EQ(xmValues(e, 12), (std::vector<int>{64, 56, 48, 40, 32, 28, 24, 20, 16, 16, 16, 16}));
    c.keyState = 0;
    EXPECT_EQ(xmValues(e, 7), (std::vector<int>{16, 12, 8, 4, 0, 0, 0}));
}

// One pass of the loop lasts four ticks and reads 0, 4, 8, 4: the loop start and end both lie on
// points whose value is 0, so the sequence shows no seam at the jump.
TEST_F(Envelopes, XmLoopRepeatsBetweenItsPoints) {
    useFlags(Xm);
    Envelope e = makeEnvelope(EnvEnabled | EnvLoop, {{0, 0}, {2, 8}, {4, 0}});
    e.loopStart = 0;
    e.loopEnd = 2;
    c.keyState = 1;
    setEnvelopePosition(&c, &c.volEnv, &e, 0);
    EXPECT_EQ(xmValues(e, 10), (std::vector<int>{0, 4, 8, 4, 0, 4, 8, 4, 0, 4}));
}

// With EnvelopeSilenceAtTick a tick on which the volume envelope steps to 0 or up
// from 0 asks for the short ramp of a sudden change, so the silence (or the sound)
// is heard from the tick's start; every other step, as on a slow fade or swell,
// leaves the mixer to glide to the new level over the whole tick.
TEST_F(Envelopes, XmEnvelopeStepsIntoAndOutOfSilenceAskForTheShortRamp) {
    // Runs the same envelope with and without EnvelopeSilenceAtTick; without the flag no tick may
    // ask for the short volume ramp.
    for (const uint32_t flags : {Xm, Xm | EnvelopeSilenceAtTick}) {
        SCOPED_TRACE(flags);
        useFlags(flags);
        Instrument instrument;
        memset(&instrument, 0, sizeof instrument);
        // 64, a fade to 48, a drop to silence, silence, a rise to 32, a swell to 48.
        instrument.volumeEnvelope = makeEnvelope(EnvEnabled, {{0, 64}, {4, 48}, {5, 0}, {7, 0}, {8, 32}, {10, 48}});
        memset(&c, 0, sizeof c);
        c.instrument = &instrument;
        c.volEnvOn = 1;
        c.keyState = 1;
        c.volume = 64;
        c.fadeVolume = 0x7EF4;
        c.period = c.outPeriod = 1000;
        setEnvelopePosition(&c, &c.volEnv, &instrument.volumeEnvelope, 0);
        std::vector<int> ramps;
        for (int t = 0; t < 11; ++t) {
            // Cleared before each instrumentTick so that the ramp bit read afterwards belongs to
            // that tick alone.
            c.tickEvents = 0;
            instrumentTick(&c);
            ramps.push_back((c.tickEvents & TickRampVolume) ? 1 : 0);
        }
        // Tick t reads envelope position t, so only tick 5 (48 down to 0) and tick 8 (0 up to 32)
        // ask for the ramp; the fade from 64 to 48 and the swell from 32 to 48 do not.
        const std::vector<int> expected = (flags & EnvelopeSilenceAtTick)
                                              ? std::vector<int>{0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0}
                                              : std::vector<int>(11, 0);
        EXPECT_EQ(ramps, expected);
    }
}

// Three ticks bring the panning envelope to its sustain point at position 2 (value 64); after the
// key is released it must keep returning 64 instead of running on towards 0.
TEST_F(Envelopes, XmPanningSustainCarriesTheHoldFlagAndNeverReleases) {
    useFlags(Xm);
    Envelope e = makeEnvelope(EnvEnabled | EnvSustain | EnvXmPan, {{0, 32}, {2, 64}, {4, 0}});
    e.sustainStart = 1;
    c.keyState = 1;
    setEnvelopePosition(&c, &c.panEnv, &e, 0);
    for (int i = 0; i < 3; ++i) tickEnvelopeXm(&c, &c.panEnv, &e, 0);
    c.keyState = 0;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tickEnvelopeXm(&c, &c.panEnv, &e, 0), 64);
}

// Position 15 lies between points 1 and 2 (10..20), so pointIndex is 1 and the value is 40 -
// 5*40/10 = 20, then falls 4 a tick. Position 50 is past the last point: bit 0x08 is set, as it
// also is at the IT envelope's end below, and the last point's value 0 holds.
TEST_F(Envelopes, XmSetPositionLandsInsideASegment) {
    useFlags(Xm);
    Envelope e = makeEnvelope(EnvEnabled, {{0, 0}, {10, 40}, {20, 0}});
    c.keyState = 1;
    setEnvelopePosition(&c, &c.volEnv, &e, 15);
    EXPECT_EQ(c.volEnv.pointIndex, 1);
    EXPECT_EQ(xmValues(e, 3), (std::vector<int>{20, 16, 12}));
    setEnvelopePosition(&c, &c.volEnv, &e, 50);
    EXPECT_NE(c.volEnv.flags & 0x08, 0);
    EXPECT_EQ(xmValues(e, 2), (std::vector<int>{0, 0}));
}

// A disabled envelope ignores its points and returns the default passed as the last argument.
TEST_F(Envelopes, XmDisabledEnvelopeGivesTheDefault) {
    useFlags(Xm);
    Envelope e = makeEnvelope(0, {{0, 10}});
    setEnvelopePosition(&c, &c.volEnv, &e, 0);
    EXPECT_EQ(tickEnvelopeXm(&c, &c.volEnv, &e, 33), 33);
}

// ---- Fade-out through whole rows ---------------------------------------------------------------

TEST_F(Envelopes, XmFadeOutAfterNoteOff) {
    // At speed 31, row 0 lasts 31 ticks, so the ten sampled ticks are the first ten after the note
    // off on row 1. Fadeout 4096 silences on the eighth of them, 32500 on the first, and 0 never.
    struct Case {
        uint32_t fadeout;
        int silentAfter;  // instrument ticks after the note off, 0 = never
    } cases[] = {{4096, 8}, {0, 0}, {32500, 1}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.fadeout);
        SongSpec spec;
        spec.flags = Xm;
        spec.speed = 31;
        spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
        spec.put(0, 1, 0, CellNote, NoteOff);
        Song* song = install(spec);
        song->instruments[0].volumeEnvelope = makeEnvelope(EnvEnabled | EnvSustain, {{0, 48}, {10, 48}});
        song->instruments[0].fadeout = tc.fadeout;
        Channel& ch = song->channels[0];
        // Plays the whole of row 0, so the note off on row 1 takes effect on the next tick.
        ticks(31);
        std::vector<int> volumes;
        for (int i = 0; i < 10; ++i) {
            ticks(1);
            volumes.push_back(ch.outVolume);
        }
        for (int i = 0; i < 10; ++i) {
            if (tc.silentAfter != 0 && i + 1 >= tc.silentAfter)
                EXPECT_EQ(volumes[i], 0) << i;
            else
                EXPECT_GT(volumes[i], 0) << i;
        }
        if (tc.fadeout == 0) {
            // The held level is ((64*32500*64) >> 13) = 16250 scaled by the envelope's 48:
            // 16250*48 >> 6 = 12187, unchanged ten ticks after the note off when fadeout is 0.
            EXPECT_EQ(volumes[9], (((64 * 32500 * 64) >> 13) * 48) >> 6);
        }
        ASSERT_TRUE(restartEngine());
    }
}

// ED2 delays by two ticks either the note on row 0 or the note off on row 1; at speed 6 the
// delayed note off lands on tick 8 of the 18 sampled.
TEST_F(Envelopes, XmDelayedNotesAndNoteOffsWithEnvelopes) {
    struct Case {
        const char* name;
        bool noteOffRow;          // row 1 holds a note off with ED2; else row 0 delays its note by ED2
        bool envelope;            // volume envelope (0,64) (2,32) (4,0), sustain at point 1 (none: level 64)
        std::vector<int> levels;  // envelope level per tick of rows 0..2 (speed 6), 0 = silent
    };
    const Case cases[] = {
        {"a delayed note starts its envelope on the delay tick",
         false,
         true,
         {0, 0, 64, 48, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32}},
        {"a delayed note off restarts the envelope with the key held again",
         true,
         true,
         {64, 48, 32, 32, 32, 32, 32, 32, 64, 48, 32, 32, 32, 32, 32, 32, 32, 32}},
        {"a delayed note off without an envelope silences on the delay tick",
         true,
         false,
         {64, 64, 64, 64, 64, 64, 64, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        SongSpec spec;
        spec.flags = Xm;
        spec.speed = 6;
        spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
        if (tc.noteOffRow)
            spec.put(0, 1, 0, CellNote, NoteOff).put(0, 1, 0, FxModExtended, 0xD2);
        else
            spec.put(0, 0, 0, FxModExtended, 0xD2);
        Song* song = install(spec);
        if (tc.envelope) {
            song->instruments[0].volumeEnvelope = makeEnvelope(EnvEnabled | EnvSustain, {{0, 64}, {2, 32}, {4, 0}});
            song->instruments[0].volumeEnvelope.sustainStart = 1;
        }
        song->instruments[0].fadeout = 4096;
        const Channel& ch = song->channels[0];
        std::vector<int> volumes, expected;
        for (size_t i = 0; i < tc.levels.size(); ++i) {
            ticks(1);
            volumes.push_back(ch.outVolume);
            // Each expected output is 16250 scaled by the envelope level: 64 gives 16250, 48 gives
            // 12187, 32 gives 8125, 0 gives silence.
            expected.push_back((((64 * 32500 * 64) >> 13) * tc.levels[i]) >> 6);
        }
        EXPECT_EQ(volumes, expected);
        ASSERT_TRUE(restartEngine());
    }
}

TEST_F(Envelopes, XmSustainOnTheLoopEndLoopsWhileHeldAndLeavesTheLoopAfterRelease) {
    useFlags(Xm);
    struct Case {
        const char* name;
        uint8_t sustain;
        std::vector<int> held, released;  // values while the key is held, then after the release
    };
    // Points (0,64) (4,32) (8,64) (12,0), loop from point 1 to point 2.
    const Case cases[] = {
        {"sustain on the loop end: loops while held, runs on to the last point after the release",
         2,
         {64, 56, 48, 40, 32, 40, 48, 56, 32, 40},
         {48, 56, 64, 48, 32, 16, 0, 0, 0}},
        {"sustain on the loop start: holds while held, loops from the next tick after the release",
         1,
         {64, 56, 48, 40, 32, 32, 32, 32, 32, 32},
         {32, 40, 48, 56, 32, 40, 48, 56, 32}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Envelope e = makeEnvelope(EnvEnabled | EnvSustain | EnvLoop, {{0, 64}, {4, 32}, {8, 64}, {12, 0}});
        e.sustainStart = tc.sustain;
        e.loopStart = 1;
        e.loopEnd = 2;
        memset(&c, 0, sizeof c);
        c.keyState = 1;
        setEnvelopePosition(&c, &c.volEnv, &e, 0);
        EXPECT_EQ(xmValues(e, static_cast<int>(tc.held.size())), tc.held);
        c.keyState = 0;
        EXPECT_EQ(xmValues(e, static_cast<int>(tc.released.size())), tc.released);
    }
}

// ---- IT engine -------------------------------------------------------------------------------------

TEST_F(Envelopes, ItVolumeEnvelopeEndingAtZeroCutsTheVoiceAtNonzeroStartsTheFade) {
    // The envelope's last point is at position 3: after two ticks the voice still sounds with the
    // key held (keyState 3); four ticks later a last point of 0 has cut the voice, while 32 keeps
    // it and clears KeyNotFading so the fade starts.
    for (int last : {0, 32}) {
        SCOPED_TRACE(last);
        SongSpec spec;
        spec.flags = It | InstrumentMode;
        spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
        Song* song = install(spec);
        song->instruments[0].volumeEnvelope = makeEnvelope(EnvEnabled, {{0, 64}, {3, static_cast<uint16_t>(last)}});
        Channel& ch = song->channels[0];
        ticks(2);
        EXPECT_EQ(ch.voiceActive, 1);
        EXPECT_EQ(ch.keyState, 3);
        ticks(4);
        if (last == 0) {
            EXPECT_EQ(ch.voiceActive, 0);
        } else {
            EXPECT_EQ(ch.voiceActive, 1);
            EXPECT_EQ(ch.keyState & KeyNotFading, 0);
        }
        ASSERT_TRUE(restartEngine());
    }
}

// Sustain loop from point 0 to point 2 (positions 0..4); keyState 3 is the held key and 2 the
// released one, with KeyNotFading still set.
TEST_F(Envelopes, ItSustainLoopHoldsWhileTheKeyIsHeld) {
    useFlags(It | InstrumentMode);
    Envelope e = makeEnvelope(EnvEnabled | EnvSustain, {{0, 0}, {2, 8}, {4, 0}, {6, 16}});
    e.sustainStart = 0;
    e.sustainEnd = 2;
    c.keyState = 3;
    startEnvelope(&c, &c.volEnv, &e, -64);
    // The tick that jumps back shows the value before the jump.
    EXPECT_EQ(itValues(e, 10), (std::vector<int>{0, 4, 8, 4, 0, 0, 4, 8, 4, 0}));
    c.keyState = 2;
    // Released: on through point 2 to the end, which keeps its value and fades.
    EXPECT_EQ(itValues(e, 8), (std::vector<int>{0, 4, 8, 4, 0, 8, 16, 16}));
    // Bit 0x08 marks that the envelope has run past its last point (position 6), and the IT engine
    // has begun the fade by clearing KeyNotFading.
    EXPECT_NE(c.volEnv.flags & 0x08, 0);
    EXPECT_EQ(c.keyState & KeyNotFading, 0);
}

// A volume envelope that loops without a sustain keeps looping through and after the
// note off, which starts the fade at once (the loop never runs out to start it); the
// voice ends when the fade reaches 0.
TEST_F(Envelopes, ItLoopWithoutSustainLoopsOnAfterTheNoteOffWhileTheNoteFades) {
    SongSpec spec;
    spec.flags = It | InstrumentMode;
    spec.sampleLength = 40000;
    spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
    spec.put(0, 2, 0, CellNote, NoteOff);
    Song* song = install(spec);
    Instrument& ins = song->instruments[0];
    ins.fadeout = 2048;  // 0x7FFF in 16 ticks
    ins.volumeEnvelope = makeEnvelope(EnvEnabled | EnvLoop, {{0, 64}, {2, 16}, {4, 64}, {8, 0}});
    ins.volumeEnvelope.loopStart = 0;
    ins.volumeEnvelope.loopEnd = 2;
    const Channel& ch = song->channels[0];
    // Positions of the envelope, tick by tick: 0 to 4, then back to 0 (never to 8).
    std::vector<int> positions;
    // The note off sits on row 2, which starts at tick 12 at this song's speed; before it, the key
    // stays held and the fade volume full.
    for (int t = 0; t < 24; ++t) {
        ticks(1);
        positions.push_back(ch.volEnv.position);
        if (t < 12) {
            EXPECT_EQ(ch.keyState, 3) << "tick " << t;
            EXPECT_EQ(ch.fadeVolume, 0x7FFF) << "tick " << t;
        }
    }
    for (int p : positions) EXPECT_LE(p, 4);
    EXPECT_EQ(std::count(positions.begin(), positions.end(), 0), 4);  // a pass lasts 6 ticks
    // From the note off on row 2 the key is up and the fade runs: 16 ticks.
    EXPECT_EQ(ch.keyState, 0);
    // Twelve ticks of fading after the note off: 0x7FFF - 12*2048 = 32767 - 24576 = 8191; the next
    // four ticks would take it below 0, so it stops at 0.
    EXPECT_EQ(ch.fadeVolume, 0x7FFF - 12 * 2048);
    ticks(4);
    EXPECT_EQ(ch.fadeVolume, 0);
    EXPECT_EQ(ch.voiceActive, 1);
    ticks(1);  // a faded-out voice is cut on the next tick
    EXPECT_EQ(ch.voiceActive, 0);
}

// Under XM rules the note off pulls a volume envelope that stands past its next
// point back to one tick before that point (so the envelope moves on at once);
// under IT rules, or without a volume envelope, the position stays.
TEST_F(Envelopes, NoteOffClampsAnXmEnvelopePositionBeyondItsNextPoint) {
    // The XM cases: from point 0 the next point is at 10, so position 15 is pulled back to 9; a
    // position on that point, inside segment 1 or on the last point stays as it was.
    struct Case {
        const char* name;
        uint32_t flags;
        bool envelopeOn;
        int32_t pointIndex, position, expect;
    } cases[] = {
        {"XM beyond the next point", Xm, true, 0, 15, 9},
        {"XM on the next point", Xm, true, 0, 10, 10},
        {"XM inside the segment", Xm, true, 1, 15, 15},
        {"XM on the last point", Xm, true, 2, 30, 30},
        {"XM without volume envelope", Xm, false, 0, 15, 15},
        {"IT beyond the next point", It | InstrumentMode, true, 0, 15, 15},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        SongSpec spec;
        spec.flags = tc.flags;
        Song* song = install(spec);
        Instrument& ins = song->instruments[0];
        ins.volumeEnvelope = makeEnvelope(EnvEnabled, {{0, 64}, {10, 32}, {20, 0}});
        memset(&c, 0, sizeof c);
        c.instrument = &ins;
        c.keyState = 3;
        c.volEnvOn = tc.envelopeOn;
        c.volEnv.flags = EnvEnabled;
        c.volEnv.pointIndex = tc.pointIndex;
        c.volEnv.position = tc.position;
        c.rowInstrumentNo = 1;
        noteOff(&c);
        EXPECT_EQ(c.volEnv.position, tc.expect);
        ASSERT_TRUE(restartEngine());
    }
}

// Non-linear cases: 1024 leaves the rate at 8363, 1792 doubles it to 16726 and 256 halves it to
// 4181 (8363/2 truncated). The linear case, 1088, is one semitone above neutral.
TEST_F(Envelopes, ItPitchEnvelopeShiftsThePeriod) {
    struct Case {
        uint16_t value;
        uint32_t linear;
        int rate;
    } cases[] = {{1024, 0, 8363}, {1792, 0, 16726}, {256, 0, 4181}, {1024 + 64, LinearSlides, 8363 * 2 / 2}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.value);
        SongSpec spec;
        spec.flags = It | InstrumentMode | tc.linear;
        spec.sampleFinetune = -1408;  // linear IT: 8363 Hz at C-5
        spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
        Song* song = install(spec);
        song->instruments[0].pitchEnvelope = makeEnvelope(EnvEnabled, {{0, tc.value}, {10, tc.value}});
        ticks(1);
        const Channel& ch = song->channels[0];
        if (tc.linear) {
            // One semitone up: 64 linear units off the period.
            EXPECT_EQ(ch.outPeriod, ch.period - 64);
            EXPECT_GT(ch.voiceFrequency, 8363 * 105 / 100);
        } else {
            EXPECT_EQ(ch.voiceFrequency, tc.rate);
        }
        ASSERT_TRUE(restartEngine());
    }
}

// ---- Final panning ------------------------------------------------------------------------------

TEST_F(Envelopes, FinalPan) {
    // The XM rows fit pan + (envelope - 32) * (128 - |pan - 128|) / 32, capped at 255: 0xC0 with
    // 48 gives 192 + 16*64/32 = 0xE0. The IT rows fit 128 + (pan - 128) * separation / 128, then
    // panbrello and pitch pan: 0xF0 at 64 gives 184, +20 gives 148, -200 clamps to 0. A pan of -1
    // stays -1 in both.
    struct Case {
        uint32_t flags;
        int pan, envelope, separation, panbrello, pitchPan, expect;
    } cases[] = {
        {Xm, 0x80, 32, 0, 0, 0, 0x80}, {Xm, 0x80, 64, 0, 0, 0, 255},    {Xm, 0x80, 0, 0, 0, 0, 0},
        {Xm, 0x40, 0, 0, 0, 0, 0},     {Xm, 0x40, 64, 0, 0, 0, 128},    {Xm, 0xC0, 48, 0, 0, 0, 0xE0},
        {Xm, -1, 64, 0, 0, 0, -1},     {It, -1, 0, 128, 30, 10, -1},    {It, 0x80, 32, 128, 0, 0, 0x80},
        {It, 0xF0, 32, 64, 0, 0, 184}, {It, 0x80, 32, 128, 20, 0, 148}, {It, 0x80, 32, 128, 0, -200, 0},
    };
    SongSpec spec;
    install(spec);
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.pan << " " << tc.envelope);
        g.currentSong->flags = tc.flags;
        // setBehaviours rereads the flags just written; without it the rules of the previous case
        // would still apply.
        setBehaviours(*g.currentSong);
        g.currentSong->stereoSeparation = tc.separation;
        memset(&c, 0, sizeof c);
        c.pan = tc.pan;
        c.panbrelloOn = tc.panbrello != 0;
        c.panbrelloDelta = tc.panbrello;
        c.pitchPanOffset = tc.pitchPan;
        finalPan(&c, tc.envelope);
        EXPECT_EQ(c.outPan, tc.expect);
    }
}

// ---- Auto-vibrato -----------------------------------------------------------------------------------

TEST_F(Envelopes, XmAutoVibratoSweepsInOverItsSweepTicks) {
    // Sweep 10 ticks, depth 8: the constant waveform's offset grows from 0 towards -8, reaching it
    // on the tenth step and holding it after.
    useFlags(Xm);
    Instrument instrument;
    memset(&instrument, 0, sizeof instrument);
    instrument.vibratoType = 1;  // constant
    instrument.vibratoDepth = 8;
    instrument.vibratoSpeed = 4;
    instrument.vibratoSweep = 10;
    keyOn(&c, &instrument);
    ASSERT_EQ(c.autoVibOn, 1);
    std::vector<int> offsets;
    for (int i = 0; i < 12; ++i) {
        autoVibratoStep(&c);
        offsets.push_back(c.autoVibOffset);
    }
    EXPECT_EQ(offsets, (std::vector<int>{0, -1, -2, -3, -4, -4, -5, -6, -7, -8, -8, -8}));
}

// The sweep position grows by 200 a step and stops at depth*256 = 512 on the third step; the
// offset follows the growing sweep, 0, 0, -1, -2, then holds.
TEST_F(Envelopes, ItAutoVibratoSweepGrowsBySweepUntilDepthTimes256) {
    useFlags(It);
    c.autoVibOn = 1;
    c.autoVibType = 2;  // square: 256 in the first half
    c.autoVibDepth = 2;
    c.autoVibSweep = 200;
    c.autoVibRate = 1;
    std::vector<int> sweep, offsets;
    for (int i = 0; i < 5; ++i) {
        autoVibratoStep(&c);
        sweep.push_back(c.autoVibSweepPos);
        offsets.push_back(c.autoVibOffset);
    }
    EXPECT_EQ(sweep, (std::vector<int>{200, 400, 512, 512, 512}));
    EXPECT_EQ(offsets, (std::vector<int>{0, -0, -1, -2, -2}));
}

// Sample auto-vibrato under IT rules without instrument mode; after 100 ticks the full sweep has
// been reached and the offset is negative, so it indexes the linear frequency table by its
// magnitude and divides the Amiga period by that factor.
TEST_F(Envelopes, AutoVibratoMovesAnAmigaPeriodByTheLinearTable) {
    SongSpec spec;
    spec.flags = It;
    spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
    Song* song = install(spec);
    song->samples[0].vibratoType = 2;
    song->samples[0].vibratoDepth = 64;
    song->samples[0].vibratoSpeed = 1;
    song->samples[0].vibratoSweep = 255;
    ticks(100);
    const Channel& ch = song->channels[0];
    ASSERT_EQ(ch.autoVibOn, 1);
    ASSERT_LT(ch.autoVibOffset, 0);
    EXPECT_EQ(ch.outPeriod, static_cast<int>(static_cast<double>(ch.period) /
                                             static_cast<double>(linearFreqFloat[-ch.autoVibOffset])));
}

// ---- Invert loop ----------------------------------------------------------------------------------

TEST_F(Envelopes, InvertLoopComplementsOneSampleAtTheSpeedsRate) {
    // Speed 15 flips a sample on every tick; speed 1 on every 26th tick (none in 25, one in 26,
    // two in 52); speed 0 never.
    struct Case {
        int speed;
        int ticks;
        int expectFlips;
    } cases[] = {{15, 5, 5}, {1, 26, 1}, {1, 25, 0}, {1, 52, 2}, {0, 30, 0}};
    SongSpec spec;
    // Installed as an Amiga module so the invert loop's rules apply; clearing ModExtraRule at the
    // end shows they stop applying.
    install(spec, MusicModAmiga);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.speed);
        // Twenty-one samples: the loop spans 10..19 and index 20 is the guard sample after the
        // loop; fresh data each case so flips are counted per case.
        std::vector<int16_t> data(21, 100);
        memset(&c, 0, sizeof c);
        c.voiceActive = 1;
        c.voiceData = data.data();
        c.voiceLength = 20;
        c.voiceLoopStart = 10;
        c.voiceLoopEnd = 20;
        c.invertPos = 10;
        c.invertSpeed = tc.speed;
        for (int i = 0; i < tc.ticks; ++i) invertLoopStep(&c);
        int flips = 0;
        for (int16_t v : data) flips += v != 100;
        EXPECT_EQ(flips, tc.expectFlips);
    }
    // Wrapping to the loop start also flips the guard sample after the loop.
    std::vector<int16_t> data(21, 100);
    memset(&c, 0, sizeof c);
    c.voiceActive = 1;
    c.voiceData = data.data();
    c.voiceLength = 20;
    c.voiceLoopStart = 10;
    c.voiceLoopEnd = 20;
    // One step from the loop's last sample wraps to the loop start, flipping both sample 10 and
    // the guard at 20.
    c.invertPos = 19;
    c.invertSpeed = 15;
    invertLoopStep(&c);
    EXPECT_EQ(data[10], static_cast<int16_t>(~100));
    EXPECT_EQ(data[20], static_cast<int16_t>(~100));
    // Outside the Amiga rules nothing changes.
    g.currentSong->flags &= ~ModExtraRule;
    setBehaviours(*g.currentSong);
    invertLoopStep(&c);
    EXPECT_EQ(data[11], 100);
}

}  // namespace
}  // namespace playtest

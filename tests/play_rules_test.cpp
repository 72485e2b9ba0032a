// The trackers' rules for notes, instruments and voices, each seen at its one
// decision point: a small song played under one format's flags to a tick of a
// row, and what channel 0 holds there, as that format's tracker plays it.
#include "tests/play_fixture.h"

namespace playtest {
namespace {

constexpr uint32_t Mod = ModMode | NonXmMode;
constexpr uint32_t Amiga = Mod | AmigaLimits | ModExtraRule;  // MOD under the Amiga rules (MusicModAmiga)
constexpr uint32_t Mtm = NonXmMode;
constexpr uint32_t Xm = 0;
constexpr uint32_t It = ItMode | NonXmMode;
constexpr uint32_t ItInstruments = It | InstrumentMode;

// ---- Fixtures: each a song for the flags, and changes to the built song ---------------------

// Row 0 pans the channel to 0x20 and plays instrument 0; row 1 plays instrument 1,
// which maps no sample.
SongSpec panThenEmptyInstrument(uint32_t flags) {
    SongSpec spec;
    spec.flags = flags;
    spec.samples = 2;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0).put(0, 0, 0, FxSetPan, 0x20);
    spec.put(0, 1, 0, CellNote, 48).put(0, 1, 0, CellInstrument, 1);
    return spec;
}
void instrument1MapsNoSample(Song* song) {
    for (auto& key : song->instruments[1].keyMap) key.sample = 0xFFFF;
}

// Row 0 plays instrument 0 (sample volume 64); row 1 names instrument 1 (sample
// volume 20) without a note.
SongSpec loneInstrumentNumber(uint32_t flags) {
    SongSpec spec;
    spec.flags = flags;
    spec.samples = 2;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
    spec.put(0, 1, 0, CellInstrument, 1);
    return spec;
}
void sample1AtVolume20(Song* song) { song->samples[1].volume = 20; }

// Row 0 plays instrument 0, row 1 sets the volume to 0x10, row 2 has a note-off
// with instrument 0.
SongSpec noteOffWithInstrument(uint32_t flags) {
    SongSpec spec;
    spec.flags = flags;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
    spec.put(0, 1, 0, FxSetVolume, 0x10);
    spec.put(0, 2, 0, CellNote, NoteOff).put(0, 2, 0, CellInstrument, 0);
    return spec;
}
// A volume envelope held at 64 by its sustain point, so that the key-off alone
// does not silence the note.
void sustainedVolumeEnvelope(Song* song) {
    song->instruments[0].volumeEnvelope = makeEnvelope(EnvEnabled | EnvSustain, {{0, 64}, {10, 64}, {20, 0}});
    song->instruments[0].volumeEnvelope.sustainStart = 1;
}

// Row 0 plays note 48 of instrument 0; row 1 plays it with instrument 5, which the
// song lacks; row 2 names instrument 0 alone and row 3 has note 48 alone.
SongSpec instrumentBackAfterAnInvalidOne(uint32_t flags) {
    SongSpec spec;
    spec.flags = flags;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
    spec.put(0, 1, 0, CellNote, 48).put(0, 1, 0, CellInstrument, 5);
    spec.put(0, 2, 0, CellInstrument, 0);
    spec.put(0, 3, 0, CellNote, 48);
    return spec;
}

// Row 0 plays note 48 of instrument 0 under tremor 01 (one tick on, two off); row 1
// has a note-off with instrument 0, delayed by a tick; row 2 has tremor 01 again.
SongSpec delayedOffBetweenTremors(uint32_t flags) {
    SongSpec spec;
    spec.flags = flags;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0).put(0, 0, 0, FxXmTremor, 0x01);
    spec.put(0, 1, 0, CellNote, NoteOff).put(0, 1, 0, CellInstrument, 0).put(0, 1, 0, FxModExtended, 0xD1);
    spec.put(0, 2, 0, FxXmTremor, 0x01);
    return spec;
}

// Row 0 plays note 48 of instrument 0 under tremor 01 (one tick on, two off), which
// leaves the count in its silent phase; row 1 sets the volume to 0x20 (the volume
// column, read before the effect) and has K00, along with `cell` if given; row 2 has
// tremor 01 again, audible from its tick 2 at the volume row 1 left.
SongSpec keyOffAtZeroUnderTremor(uint32_t flags, int cell, uint8_t value) {
    SongSpec spec;
    spec.flags = flags;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0).put(0, 0, 0, FxXmTremor, 0x01);
    if (cell >= 0) spec.put(0, 1, 0, static_cast<uint8_t>(cell), value);
    spec.put(0, 1, 0, FxSetVolume, 0x20).put(0, 1, 0, FxKeyOffAt, 0);
    spec.put(0, 2, 0, FxXmTremor, 0x01);
    return spec;
}
SongSpec keyOffAtZeroAlone(uint32_t flags) { return keyOffAtZeroUnderTremor(flags, -1, 0); }
SongSpec keyOffAtZeroWithInstrument(uint32_t flags) { return keyOffAtZeroUnderTremor(flags, CellInstrument, 0); }
SongSpec keyOffAtZeroWithNote(uint32_t flags) { return keyOffAtZeroUnderTremor(flags, CellNote, 48); }

// Row 0 plays note 60 of instrument 0, row 1 releases the key, row 2 has note 62
// with instrument 0 under G10.
SongSpec portaNoteAfterKeyOff(uint32_t flags) {
    SongSpec spec;
    spec.flags = flags;
    spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
    spec.put(0, 1, 0, CellNote, NoteOff);
    spec.put(0, 2, 0, CellNote, 62).put(0, 2, 0, CellInstrument, 0).put(0, 2, 0, FxTonePorta, 0x10);
    return spec;
}

// Row 0 plays note 60 of instrument 0; row 2 names instrument 0 again, without a note.
SongSpec instrumentAgainWithoutNote(uint32_t flags) {
    SongSpec spec;
    spec.flags = flags;
    spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
    spec.put(0, 2, 0, CellInstrument, 0);
    return spec;
}
// A volume envelope falling from 64 to 0 over 192 ticks.
void longVolumeEnvelope(Song* song) {
    song->instruments[0].volumeEnvelope = makeEnvelope(EnvEnabled, {{0, 64}, {192, 0}});
}

// Row 0 plays C-2 (note 48, period 1712), row 1 slides by 3 08 towards C-3 (856),
// row 2 plays C-1 (3424) without portamento, row 3 has 3 00: the last speed,
// towards the target if one is kept.
SongSpec noteBetweenPortamentos(uint32_t flags) {
    SongSpec spec;
    spec.flags = flags;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
    spec.put(0, 1, 0, CellNote, 60).put(0, 1, 0, FxTonePorta, 0x08);
    spec.put(0, 2, 0, CellNote, 36);
    spec.put(0, 3, 0, FxTonePorta, 0x00);
    return spec;
}

// Row 0 plays note 60; row 1 has note 72 with G10 and a note delay of 2 ticks.
SongSpec delayedTonePortamento(uint32_t flags) {
    SongSpec spec;
    spec.flags = flags;
    spec.put(0, 0, 0, CellNote, 60).put(0, 0, 0, CellInstrument, 0);
    spec.put(0, 1, 0, CellNote, 72).put(0, 1, 0, FxTonePorta, 0x10).put(0, 1, 0, FxS3mExtended, 0xD2);
    return spec;
}

// Row 0 plays a 300-frame sample without loop, over in two ticks; row 1 names the
// instrument again without a note.
SongSpec instrumentAfterTheSampleEnded(uint32_t flags) {
    SongSpec spec;
    spec.flags = flags;
    spec.sampleLength = 300;
    spec.sampleLoop = false;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
    spec.put(0, 1, 0, CellInstrument, 0);
    return spec;
}

// Row 0 plays a 4000-frame sample; row 1 has a sample offset of 0x800 without a note.
SongSpec offsetWithoutNote(uint32_t flags) {
    SongSpec spec;
    spec.flags = flags;
    spec.sampleLength = 4000;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
    spec.put(0, 1, 0, FxSampleOffset, 0x08);
    return spec;
}

// Row 0 plays a 2000-frame sample whose loop runs from 0 to 400.
SongSpec loopFromTheStart(uint32_t flags) {
    SongSpec spec;
    spec.flags = flags;
    spec.sampleLength = 2000;
    spec.sampleLoopEnd = 400;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
    return spec;
}

// Row 0 plays a 100-frame sample without loop, over within its first tick, under a
// volume envelope that runs for 192 ticks.
SongSpec shortSampleUnderEnvelope(uint32_t flags) {
    SongSpec spec;
    spec.flags = flags;
    spec.sampleLength = 100;
    spec.sampleLoop = false;
    spec.put(0, 0, 0, CellNote, 48).put(0, 0, 0, CellInstrument, 0);
    return spec;
}

// ---- The table ------------------------------------------------------------------------------

struct RuleCase {
    const char* name;
    const char* behaviour;  // the rule that decides the reading
    uint32_t flags;
    SongSpec (*song)(uint32_t flags);
    void (*edit)(Song*);  // or nullptr
    int row, tick;        // the reading is taken once this tick has run (speed 6)
    int32_t (*read)(const Channel&);
    int32_t expect;
};

int32_t pan(const Channel& c) { return c.pan; }
int32_t volume(const Channel& c) { return c.volume; }
int32_t period(const Channel& c) { return c.period; }
int32_t envelopePosition(const Channel& c) { return c.volEnv.position; }
int32_t voicePos(const Channel& c) { return c.voicePos; }
int32_t keyHeld(const Channel& c) { return c.keyState & KeyHeld; }

void PrintTo(const RuleCase& rc, std::ostream* os) { *os << rc.name; }

class Rules : public PlayFixture, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(Rules, ChannelAtTheTick) {
    const RuleCase& rc = GetParam();
    Song* song = install(rc.song(rc.flags), (rc.flags & ModExtraRule) ? static_cast<uint32_t>(MusicModAmiga) : 0u);
    if (rc.edit != nullptr) rc.edit(song);
    ticks(static_cast<long>(rc.row) * 6 + rc.tick + 1);
    EXPECT_EQ(rc.read(song->channels[0]), rc.expect) << rc.behaviour;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rules,
    ::testing::Values(
        // A note whose instrument has no sample centres the pan; not so in MOD.
        RuleCase{"MtmEmptyNoteCentresThePan", "EmptyNoteCentresPan", Mtm, panThenEmptyInstrument,
                 instrument1MapsNoSample, 1, 0, pan, 0x80},
        RuleCase{"ModEmptyNoteKeepsThePan", "EmptyNoteCentresPan", Mod, panThenEmptyInstrument, instrument1MapsNoSample,
                 1, 0, pan, 0x20},
        // A lone instrument number sets the volume: in MOD its own sample's, in XM
        // that of the sample still playing.
        RuleCase{"ModLoneInstrumentTakesItsSampleVolume", "VolumeFromFirstSample", Mod, loneInstrumentNumber,
                 sample1AtVolume20, 1, 0, volume, 20},
        RuleCase{"XmLoneInstrumentKeepsThePlayingSampleVolume", "VolumeFromFirstSample", Xm, loneInstrumentNumber,
                 sample1AtVolume20, 1, 0, volume, 64},
        // An XM note-off with an instrument number puts the sample's volume back.
        RuleCase{"XmNoteOffWithInstrumentResetsTheVolume", "OffWithInstrumentKeepsEnvelopes", Xm, noteOffWithInstrument,
                 sustainedVolumeEnvelope, 2, 0, volume, 64},
        // IT with the new effects: a lone instrument on the playing note lets its
        // envelope run on (13 ticks since the note); with the old effects it starts
        // again (1 tick).
        RuleCase{"ItNewEffectsLoneInstrumentKeepsTheEnvelope", "InstrumentKeepsEnvelopes", ItInstruments | ItNewEffects,
                 instrumentAgainWithoutNote, longVolumeEnvelope, 2, 0, envelopePosition, 13},
        RuleCase{"ItOldEffectsLoneInstrumentRestartsTheEnvelope", "InstrumentKeepsEnvelopes", ItInstruments,
                 instrumentAgainWithoutNote, longVolumeEnvelope, 2, 0, envelopePosition, 1},
        // XM: without an instrument on the channel (rows 1 and 2) the envelope stands
        // still; the lone instrument puts it back to its start, so row 3's note plays
        // it from there. MOD rules leave it where row 0's six ticks took it.
        RuleCase{"XmLoneInstrumentResetsTheHeldEnvelope", "LoneInstrumentResetsHeldEnvelopes", Xm,
                 instrumentBackAfterAnInvalidOne, longVolumeEnvelope, 3, 0, envelopePosition, 0},
        RuleCase{"ModLoneInstrumentLeavesTheHeldEnvelope", "LoneInstrumentResetsHeldEnvelopes", Mod,
                 instrumentBackAfterAnInvalidOne, longVolumeEnvelope, 3, 0, envelopePosition, 6},
        // XM: the delayed note-off with an instrument starts the tremor count again,
        // so row 2's tremor is in its audible tick on tick 1 (without the restart the
        // count left by row 0 keeps it silent there).
        RuleCase{"XmDelayedOffRestartsTheTremor", "DelayedOffRestartsTremor", Xm, delayedOffBetweenTremors, nullptr, 2,
                 1, volume, 64},
        // XM reads K00 with the row's notes, as a note-off: the key-off comes before the
        // volume column's 0x20, which stays, and the tremor brings it back on row 2's
        // tick 2. With an instrument on the row it is a note-off with instrument, which
        // keeps the tremor count (a lone instrument would start it again, ending row 2
        // silent); on a note's row the note became the note-off, and K00 does not key
        // off again after the volume. Read as an effect, K00 silences the note after
        // the volume column, and the tremor brings back nothing.
        RuleCase{"XmKeyOffAtZeroComesBeforeTheVolume", "KeyOffAtZeroReadWithRow", Xm, keyOffAtZeroAlone, nullptr, 2, 2,
                 volume, 0x20},
        RuleCase{"XmKeyOffAtZeroWithInstrumentKeepsTheTremorCount", "KeyOffAtZeroReadWithRow", Xm,
                 keyOffAtZeroWithInstrument, nullptr, 2, 2, volume, 0x20},
        RuleCase{"XmKeyOffAtZeroOnANoteKeysOffOnce", "KeyOffAtZeroReadWithRow", Xm | K00NoteIsKeyOff,
                 keyOffAtZeroWithNote, nullptr, 2, 2, volume, 0x20},
        // IT with the shared portamento memory: a note and instrument under Gxx leave
        // the released key released; with separate memories they take the key again.
        RuleCase{"ItSharedPortaNoteLeavesTheKeyReleased", "PortaNoteLeavesKeyReleased",
                 ItInstruments | SharedPortaMemory, portaNoteAfterKeyOff, longVolumeEnvelope, 2, 0, keyHeld, 0},
        RuleCase{"ItSeparatePortaNoteTakesTheKeyAgain", "PortaNoteLeavesKeyReleased", ItInstruments,
                 portaNoteAfterKeyOff, longVolumeEnvelope, 2, 0, keyHeld, KeyHeld},
        // A MOD note without portamento drops the target: 3 00 then stays at C-1.
        // In XM the target stays, and 3 00 slides 5 ticks of 8 * 4 towards it.
        RuleCase{"ModNoteDropsThePortamentoTarget", "NoteCancelsPortaTarget", Mod, noteBetweenPortamentos, nullptr, 3,
                 5, period, 3424},
        RuleCase{"XmNoteKeepsThePortamentoTarget", "NoteCancelsPortaTarget", Xm, noteBetweenPortamentos, nullptr, 3, 5,
                 period, 3424 - 5 * 32},
        // IT plays a delayed note under Gxx as the portamento's target: from the
        // delayed tick (2) the row runs as from its first, so by tick 3 the period
        // has slid once by 0x10 * 4 from 1712, and the note did not start again.
        RuleCase{"ItDelayedNoteUnderPortamentoSlides", "TonePortaNeedsVoice", It, delayedTonePortamento, nullptr, 1, 3,
                 period, 1712 - 64},
        // Under the Amiga rules a lone instrument starts a stopped voice again: one
        // tick (882 frames at 44100 Hz) of the 8287 Hz sample later it is at 165.
        // Otherwise the voice stays at the sample's end.
        RuleCase{"AmigaLoneInstrumentRestartsTheStoppedVoice", "StoppedVoiceRestarts", Amiga,
                 instrumentAfterTheSampleEnded, nullptr, 1, 0, voicePos, 165},
        RuleCase{"ModLoneInstrumentLeavesTheVoiceStopped", "StoppedVoiceRestarts", Mod, instrumentAfterTheSampleEnded,
                 nullptr, 1, 0, voicePos, 300},
        // An MTM sample offset without a note moves the playing voice to 0x800
        // (plus one tick at 8363 Hz: 167); a MOD one leaves it where 7 ticks at
        // 8287 Hz took it.
        RuleCase{"MtmLoneOffsetMovesTheVoice", "LoneOffsetMovesVoice", Mtm, offsetWithoutNote, nullptr, 1, 0, voicePos,
                 0x800 + 167},
        RuleCase{"ModLoneOffsetLeavesTheVoice", "LoneOffsetMovesVoice", Mod, offsetWithoutNote, nullptr, 1, 0, voicePos,
                 1160},
        // Under the Amiga rules a loop starting at 0 first plays the whole sample: 6
        // ticks at 8287 Hz reach frame 994. Otherwise the voice loops at 400 at once
        // and is at 994 - 2 * 400.
        RuleCase{"AmigaLoopFromTheStartPlaysTheWholeSampleFirst", "LoopFromStartPlaysWhole", Amiga, loopFromTheStart,
                 nullptr, 0, 5, voicePos, 994},
        RuleCase{"ModLoopFromTheStartLoopsAtOnce", "LoopFromStartPlaysWhole", Mod, loopFromTheStart, nullptr, 0, 5,
                 voicePos, 194},
        // An XM envelope runs on after its sample ended, as if it still played (at
        // its 7th tick, position 6); an IT one stops with the voice after the two
        // ticks that the 4181 Hz sample lasted.
        RuleCase{"XmEnvelopeRunsOnAfterTheSampleEnds", "EnvelopesOnSilentChannels", Xm, shortSampleUnderEnvelope,
                 longVolumeEnvelope, 1, 0, envelopePosition, 6},
        RuleCase{"ItEnvelopeStopsWithTheSample", "EnvelopesOnSilentChannels", ItInstruments, shortSampleUnderEnvelope,
                 longVolumeEnvelope, 1, 0, envelopePosition, 2}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playtest

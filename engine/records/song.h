// The format-independent song model that every loader fills.
#pragma once
#include <cstdint>

namespace engine {

struct Channel;
struct SequencerState;

enum SongFlag : uint32_t {
    LinearSlides = 0x00000001,
    S3mMode = 0x00000002,
    FastVolumeSlides = 0x00000004,
    NonXmMode = 0x00000008,
    AmigaLimits = 0x00000010,
    ModMode = 0x00000080,
    ItMode = 0x00000100,
    InstrumentMode = 0x00000200,
    SharedPortaMemory = 0x00000400,
    ItNewEffects = 0x00000800,
    ModExtraRule = 0x00001000,
    Ft2Quirks = 0x00010000,
    StopOnBackJump = 0x00040000,
    // A module NoiseTracker wrote: its rules follow from this bit.
    NoiseTracker = 0x00080000,
    ExtendedFilterRange = 0x00200000,
    // The tempo counts steps of the 709379 Hz Amiga timer per tick (a tick lasts
    // tempo / 709379 s) instead of beats per minute: 15-sample Soundtracker modules.
    AmigaTimerTempo = 0x00400000,
    // A pattern loop that jumps back holds off a position jump or pattern break on
    // the same row until its last pass, whichever channel holds which command.
    LoopHoldsJump = 0x00800000,
    // A pattern loop that would repeat for ever goes on with the next order at its
    // first row, with the song's first speed and tempo, instead of ending the song.
    EndlessLoopMovesOn = 0x01000000,
    // Of several S3M/IT pattern delays (SEx) on one row the first, in channel order,
    // sets the delay, SE0 included; otherwise the last one does.
    FirstRowDelayWins = 0x02000000,
    // A position jump (Bxx) takes the new order from its first row, even when a
    // pattern break of an earlier channel named another row.
    JumpClearsBreakRow = 0x04000000,
    // A step of an XM volume envelope into or out of silence is heard from the start
    // of its tick, with the short ramp of a sudden change; its other steps glide over
    // the whole tick, so a slow fade or swell stays smooth.
    EnvelopeSilenceAtTick = 0x08000000,
    // F00 leaves the speed as it is instead of ending the song: XM modules.
    SpeedZeroKeepsSpeed = 0x10000000,
    // K00 on a row with a note turns the note into a note-off.
    K00NoteIsKeyOff = 0x20000000,
    // A global volume beyond the song's range (Vxx above 0x80) is ignored instead of
    // clamped, and each channel keeps its own memory of the global volume slide (W00).
    GlobalVolumeItRules = 0x40000000,
    // Notes play at the exact pitch of their sample's middle-C rate, as Impulse
    // Tracker plays the S3M files it writes, not at the nearest whole period unit.
    ExactNotePitch = 0x80000000,
};

// ---- Behaviours ----------------------------------------------------------------
//
// Where trackers play the same command differently, the song carries one named
// behaviour per rule: a bit that says what the player does, asked for at the
// rule's one decision point with follows(song, Behaviour) (follows(Behaviour) for
// the current song, in state.h). Playback code never asks for a format flag.
// The loaders set the SongFlag bits above from the file (format, header flags,
// tracker and version); setBehaviours (model.cpp) derives the behaviour word from
// them, after every load and again when the play flags change the MOD rules.
//
// To add a behaviour:
//   1. add its name below, before BehaviourCount, with a line on what it does and
//      for which files it is set;
//   2. set it in setBehaviours from the SongFlag bits; when it belongs to a tracker
//      or version no bit tells apart yet, add a SongFlag the loader sets for that
//      tracker or version (as NoiseTracker or LoopHoldsJump) and derive from it;
//   3. ask for it with follows() at the one place the rule decides;
//   4. add a test that fails when the bit is flipped, and check that it does
//      (scripts/check-behaviour-tests BUILD NAME, in a PELLUMO_BEHAVIOUR_MUTATION build).
enum Behaviour : uint8_t {
    // ---- Periods and pitch ----
    LinearPeriods,         // 64 period units a semitone, linear slides (LinearSlides)
    MiddleCPeriods,        // periods from the sample's middle-C rate (S3M, IT Amiga periods)
    ExactMiddleCPitch,     // a note keeps the fraction of a period unit its middle-C rate gives (ExactNotePitch)
    NoteNumbersOctaveLow,  // note numbers sit an octave low on the middle-C scale (S3M)
    PalClock,              // periods count the PAL Amiga clock, not the NTSC one (MOD)
    TenOctaveLinearTable,  // linear periods span ten octaves down from 9216 (XM)
    NotesThroughKeyMap,    // notes play the key map's note, not the key (IT)
    AmigaPeriodRange,      // periods clamp to the Amiga's range (AmigaLimits)
    SlideClampsPeriod,  // slides hold the period within 1..0x7FFF, linear ones above 0x600 (XM without the FT2 quirks)
    SlideBelowRangeCutsNote,  // a linear slide past the lowest pitch ends the note (MOD, MTM, S3M, IT)
    ArpeggioClampsLinear,     // linear arpeggio notes stop at the table's top (XM)
    ZeroPeriodCutsNote,       // a period slid to 0 or below ends the note (MOD, MTM, S3M, IT)
    SignedFinetuneCommand,    // E5x counts -8..7 as a sample's stored finetune does (MOD, MTM)
    FinetuneCommandOffset,    // E5x's finetune moves by half a range more (MTM)

    // ---- Notes, instruments and samples ----
    ScreamTrackerNoteStep,  // notes and instruments follow the S3M/IT note step (S3M, IT)
    InstrumentVoices,  // new-note actions, background voices, key fade, IT instrument volumes and envelopes (InstrumentMode)
    RetriggerKeepsSample,           // a retrigger restarts the playing sample, not the instrument's (MOD, MTM)
    UnreachableNoteKeepsOldSample,  // a note beyond the top key leaves the old sample playing (XM without the FT2 quirks)
    HighNoteClampsToTopKey,         // a note beyond the top key plays the top key (XM)
    OffsetPastEndFromLoopStart,  // an offset past a looped sample's end starts at the loop (MOD, MTM, S3M, IT old effects, XM with the FT2 quirks)
    OffsetPastEndFromZero,  // an offset past the sample's end starts at 0 (MTM, IT new effects, XM with the FT2 quirks)
    EmptyNoteCentresPan,    // a note whose instrument has no sample centres the pan (all but MOD)
    EmptySampleKeepsDefaults,  // a mapped sample without data stays the channel's sample: its volume and pan apply (XM)
    InvalidInstrumentKeepsSample,  // an instrument number the song lacks cuts its note but leaves the channel's sample (XM)
    LoneInstrumentResetsHeldEnvelopes,  // a lone instrument on a channel left without one resets the envelopes it will play, still held (XM)
    VolumeFromFirstSample,            // an instrument's volume is that of its first sample (MOD)
    OffWithInstrumentRetriggers,      // a note-off with an instrument resets volume and envelopes (S3M, IT old effects)
    OffWithInstrumentKeepsEnvelopes,  // a note-off with an instrument resets the volume only (XM)
    DelayedOffRestartsTremor,         // a delayed note-off with an instrument starts the tremor count again (XM)
    InstrumentKeepsEnvelopes,         // a lone instrument on a playing note keeps its envelopes (IT new effects)
    PortaInstrumentAloneRestartsEnvelopes,  // under tone portamento an instrument restarts envelopes only without a note; with a note it keeps them, and a new instrument takes the row's note (SharedPortaMemory)
    PortaInstrumentRevivesNote,  // after a note-off, a lone instrument under tone portamento brings the playing note back (IT without SharedPortaMemory)
    PortaNoteLeavesKeyReleased,  // a note and instrument under tone portamento leave a released key released, its envelopes running on (SharedPortaMemory)
    PortaNewInstrumentSwitchesSample,  // tone portamento to another instrument switches to its sample (S3M, IT with SharedPortaMemory, MOD)
    NoteCancelsPortaTarget,  // a note without tone portamento, or on a channel without instrument, drops the target (MOD, MTM)
    TonePortaKeepsInstrument,    // under tone portamento the row's instrument number keeps the playing instrument (XM)
    TonePortaNeedsVoice,         // tone portamento counts under a note delay, and only while a voice plays (IT)
    StoppedVoiceRestarts,        // tone portamento or a lone instrument restarts a stopped voice (MOD Amiga rules)
    LoneOffsetMovesVoice,        // a sample offset without a note moves the playing voice (MTM)
    OffsetsAccumulate,           // sample offsets add up and last from row to row (MOD Amiga rules)
    HighOffsetKept,              // the SAx high offset stays for later offsets (IT)
    TonePortaSkipsOffsetMemory,  // 9xx on a row with tone portamento is not remembered (XM)
    KeyOffClampsEnvelope,        // a key-off pulls the volume envelope back before its next point (XM)
    KeyOffSilencesWithoutEnvelope,  // a key-off without volume envelope silences the note (MOD, MTM, S3M, XM)
    ChannelVolumeScales,            // channel and instrument volume scale the voice (IT)
    LoopFromStartPlaysWhole,        // a loop that starts at 0 plays the whole sample first (MOD Amiga rules)
    AmigaSampleSwap,                // a new instrument takes over at the playing sample's end (MOD Amiga rules)
    PingPongStartExtraFrame,        // a backward ping-pong pass turns one frame further at the loop start (XM, IT)
    PingPongEndFrameOnce,           // a ping-pong loop turns at its last frame without playing it twice (IT)

    // ---- Row flow ----
    PositionJumpClearsBreakRow,  // a position jump starts the next pattern at row 0 (JumpClearsBreakRow)
    LoopBackSetsBreakRow,        // a pattern loop jumping back sets the break row to its start (XM)
    // a pattern loop whose start lies ahead of its row (left by an earlier pattern)
    // jumps there without setting the break row (XM)
    ForwardLoopJumpLeavesBreakRow,
    SharedPatternLoop,    // one pattern-loop state for all channels (S3M)
    LoopOverridesBreak,   // a pending pattern loop wins over a pattern break (IT)
    HexBreakRow,          // the pattern break's row is hexadecimal, not decimal (IT)
    SpeedZeroIgnored,     // speed 0 is ignored (MOD, SpeedZeroKeepsSpeed)
    SpeedCommandOnly,     // Fxx sets the speed whatever its value: no tempo command, 50 ticks a second (NoiseTracker)
    OrderFFEndsSong,      // an order entry of 255 ends the song (S3M, IT)
    BackJumpEndsSong,     // a jump back to an earlier position ends the song (StopOnBackJump)
    LoopPlaysBeforeJump,  // a pattern loop jumping back holds off a jump or break on its row (LoopHoldsJump)
    EndlessLoopGoesOn,    // a loop that would never end goes on with the next order (EndlessLoopMovesOn)
    FirstSexOfRowWins,    // of several SEx on a row the first sets the delay, SE0 included (FirstRowDelayWins)
    DelayedNoteIdlesChannel,  // before a delayed note the channel does nothing (IT)

    // ---- Per tick ----
    EnvelopeSilenceAtTickStart,  // an XM volume envelope's step to or from 0 is heard from its tick's start (EnvelopeSilenceAtTick)
    VolumeStepsAtTickStart,  // every volume change is heard from its tick's start, as the Amiga sets a voice's volume (MOD)
    EnvelopeVolumeEveryTick,    // the volume is worked out again each tick while the volume envelope runs (XM)
    EnvelopesOnSilentChannels,  // envelopes and auto-vibrato run on after the voice has stopped (XM)
    PanStageSpreads,            // the pan stage adds panbrello and pitch-pan and spreads by the separation (IT)
    AutoVibratoScalesPeriod,    // auto-vibrato scales Amiga periods by the frequency table (IT)
    AutoVibratoDepthSweeps,     // auto-vibrato's depth grows by the sweep; IT waveforms (IT)
    AmigaChannelPans,           // channels pan hard left and right as the Amiga's voices (MOD)
    ChannelPan7FSurround,       // a channel pan of 0x7F means surround (IT)
    ResonantFilters,            // the resonant filter and filter macros act (IT)
    WideFilterRange,            // the filter's cutoff spans the wider range (ExtendedFilterRange)
    LedFilter,                  // E0x switches the Amiga's LED low-pass filter (MOD Amiga rules)
    InvertLoop,                 // EFx inverts the loop's samples as it plays (MOD Amiga rules)

    // ---- Effects ----
    NoZeroParameterMemory,     // a parameter of 0 repeats nothing for volume slides and portamento up and down (MOD)
    NoZeroFinePortaMemory,     // nor for fine portamento, E10 and E20 (MOD Amiga rules)
    PanCommandsIgnored,        // 8xx and E8x do nothing (MOD Amiga rules)
    ArpeggioMemory,            // arpeggio 0 repeats the last one (S3M, IT)
    ArpeggioFromRowEnd,        // arpeggio counts ticks from the row's end (XM)
    TonePortaSharesMemory,     // tone portamento shares the portamento memory (SharedPortaMemory)
    TonePortaOnDelayRepeats,   // tone portamento slides on a pattern-delay repeat's first tick (all but IT)
    FineSlidesOnDelayRepeats,  // fine slides act again on pattern-delay repeats (MOD, MTM, S3M, IT)
    VolumeRestoredEachTick,    // tremolo and tremor are undone at the next tick (MOD, MTM, S3M, IT)
    VolumeSlidesOnFirstTick,   // volume slides act on the row's first tick too (FastVolumeSlides)
    DoubleNibbleSlideIgnored,  // a volume slide with both nibbles set does nothing (IT)
    GlobalVolumeTo128,         // the global volume runs 0..128 (IT)
    GlobalVolumeLateForEarlierChannels,  // a global volume set reaches the channels already played this tick at the next (XM)
    PanCommandHalfRange,                 // 8xx counts 0..0x80, A4 surround (S3M)
    S5xSetsFinetune,                     // S5x sets the finetune of a note started on the row (S3M)
    TremoloIdleOnFirstTick,              // the tremolo command does nothing on the row's first tick (MOD, MTM, XM)
    TremoloMovesOnFirstTick,             // tremolo moves on the row's first tick too (IT new effects)
    TremoloHalfDepth,                    // tremolo's depth is halved (S3M, IT)
    VibratoMovesFirst,                   // vibrato moves before it is read and acts on the first tick (IT)
    VibratoHalfDepth,                    // vibrato's depth is halved and its ramp reversed (IT new effects)
    RetrigCountsFromNote,                // Qxy counts down from the note and cuts the old voice (IT)
    TremorPhaseCounter,                  // tremor counts ticks in each on and off phase (IT new effects)

    GlobalVolumePerChannelRules,  // Gxx above the limit is ignored; the global slide's memory is per channel (GlobalVolumeItRules)
    KeyOffAtZeroIsNoteOff,  // K00 on a note's row turns the note into a note-off (K00NoteIsKeyOff)
    // Kxx counts the ticks of a delayed row on through its repeats (XM)
    KeyOffCountsDelayRepeats,
    // K00 is read with the row's notes: a note-off before the row's instrument and
    // volume, on a row without a note too, and not acted on again as an effect (XM)
    KeyOffAtZeroReadWithRow,

    BehaviourCount
};

// Behaviours as bits of the song's behaviour words.
constexpr int BehaviourWords = 2;
static_assert(BehaviourCount <= 64 * BehaviourWords, "more behaviours than the song's behaviour words hold");

// Steps per second of the Amiga timer that AmigaTimerTempo counts.
constexpr uint32_t AmigaTimerRate = 709379;

enum SampleFlag : uint32_t {
    Bits16 = 0x00000001,
    Unsigned = 0x00000002,
    Delta = 0x00000004,
    Loop = 0x00000010,
    PingPongLoop = 0x00000020,
    SustainLoop = 0x00000100,
    PingPongSustain = 0x00000200,
    Stereo = 0x00000400,
    Adpcm4 = 0x00020000,
    ItCompressed = 0x00040000,
    ItCompressed215 = 0x00080000,
};

enum EnvelopeFlag : uint8_t {
    EnvEnabled = 0x01,
    EnvSustain = 0x02,
    EnvLoop = 0x04,
    EnvFilter = 0x10,
    EnvCarry = 0x20,
    EnvXmPan = 0x80,
};

// The type byte of a (type, value) pair in a track.
enum CellType : uint8_t {
    CellNone = 0x00,
    CellNote = 0x01,
    CellInstrument = 0x02,
    FxArpeggio = 0x03,
    FxPortaUp = 0x04,
    FxPortaDown = 0x05,
    FxTonePorta = 0x06,
    FxVibrato = 0x07,
    FxTonePortaVolSlide = 0x08,
    FxVibratoVolSlide = 0x09,
    FxTremolo = 0x0A,
    FxSetPan = 0x0B,
    FxSampleOffset = 0x0C,
    FxVolSlide = 0x0D,
    FxPositionJump = 0x0E,
    FxSetVolume = 0x0F,
    FxPatternBreak = 0x10,
    FxModExtended = 0x11,
    FxSpeedTempo = 0x12,
    FxXmTremor = 0x13,
    FxVolColVolSlide = 0x14,
    FxVolColFineVolSlide = 0x15,
    FxSetGlobalVolume = 0x16,
    FxXmGlobalVolSlide = 0x17,
    FxKeyOffAt = 0x18,
    FxSetEnvelopePos = 0x19,
    FxXmPanSlide = 0x1A,
    FxVolColPanSlide = 0x1B,
    FxMultiRetrig = 0x1C,
    FxExtraFinePortaUp = 0x1D,
    FxExtraFinePortaDown = 0x1E,
    FxSetVibratoSpeed = 0x1F,
    FxVolColVibrato = 0x20,
    FxSetSpeed = 0x21,
    FxS3mVolSlide = 0x22,
    FxS3mPortaDown = 0x23,
    FxS3mPortaUp = 0x24,
    FxS3mTremor = 0x25,
    FxS3mRetrig = 0x26,
    FxFineVibrato = 0x27,
    FxSetChannelVolume = 0x28,
    FxChannelVolSlide = 0x29,
    FxS3mPanSlide = 0x2A,
    FxS3mExtended = 0x2B,
    FxTempoSlide = 0x2C,
    FxS3mGlobalVolSlide = 0x2D,
    FxPanbrello = 0x2E,
    FxFilterMacro = 0x2F,
    FxItVolColVolSlide = 0x30,
    FxItVolColPortaDown = 0x31,
    FxItVolColPortaUp = 0x32,
    FxSync = 0x33,
};

// Each command has one owner, in one of three passes over a row:
//   row start   the sequencer as it enters the row (applyRowFlow: jumps, breaks,
//               speed, tempo, loops, delays, syncs; scanNoteDelay: note delays)
//   note start  the note step of the row (rowNotes: notes, instruments, sample
//               offset, tone portamento's target, MOD/XM finetune)
//   tick pass   the effect pass on every tick (runEffects); each handler picks
//               the ticks it acts on
// The extended commands split over the passes so:
//   MOD/XM Ex (FxModExtended)           S3M/IT Sx (FxS3mExtended)
//   E0  LED filter        row start     S1  glissando             tick pass
//   E1  E2  fine porta    tick pass     S2  sync                  row start
//   E3  glissando         tick pass     S3  S4  waveforms         tick pass
//   E4  E7  waveforms     tick pass     S5  panbrello waveform,
//   E5  finetune          note start        S3M finetune          tick pass
//   E6  pattern loop      row start     S6  fine row delay        row start
//   E8  pan               tick pass     S7  past notes, NNA,
//       its sync          row start         envelope switches     tick pass
//   E9  retrigger         tick pass     S8  pan                   tick pass
//   EA  EB  fine volume   tick pass     S9  sound control         tick pass
//   EC  note cut          tick pass     SA  high sample offset    tick pass
//   ED  note delay        row start     SB  pattern loop          row start
//   EE  pattern delay     row start     SC  note cut              tick pass
//   EF  invert loop       tick pass     SD  note delay            row start
//                                       SE  pattern delay         row start
//                                       SF  filter macro select   tick pass

// The default panning of MOD channel c: hard left, right, right, left in every
// group of four, as the Amiga's four voices were wired.
inline int32_t modDefaultPan(int32_t channel) { return (channel % 4 == 0 || channel % 4 == 3) ? 0x40 : 0xC0; }

// Note values in a CellNote pair besides 0..119.
constexpr uint8_t NoteFade = 0xFD;  // IT: the note starts its fade-out, the key stays held
constexpr uint8_t NoteCut = 0xFE;
constexpr uint8_t NoteOff = 0xFF;

struct EnvelopePoint {
    uint16_t tick;
    uint16_t value;
};

struct Envelope {
    uint8_t envFlags;
    uint8_t pointCount;
    uint8_t sustainStart;
    uint8_t sustainEnd;
    uint8_t loopStart;
    uint8_t loopEnd;
    EnvelopePoint points[25];
};

struct KeyMapEntry {
    uint16_t note;
    uint16_t sample;  // 0-based, 0xFFFF = none
};

// Instrument::flags.
enum InstrumentFlag : uint32_t {
    KeepEmptySample = 0x1,  // a mapped sample without data stays the channel's sample
    NoSampleStart = 0x2,    // notes of the instrument start no sample
};

// What the playing note does when a new note starts on its channel
// (Instrument::newNoteAction, Channel::newNoteAction; IT's values).
enum NewNoteAction : uint32_t { ActionCut = 0, ActionContinue = 1, ActionNoteOff = 2, ActionFade = 3 };

// The IT duplicate check: which background voices count as duplicates of a new
// note, and what happens to them.
enum DuplicateCheckType : uint32_t {
    DuplicateOff = 0,
    DuplicateNote = 1,
    DuplicateSample = 2,
    DuplicateInstrument = 3
};
enum DuplicateCheckAction : uint32_t { DuplicateCut = 0, DuplicateNoteOff = 1, DuplicateFade = 2 };

struct Instrument {
    uint32_t flags;  // InstrumentFlag bits
    KeyMapEntry keyMap[120];
    Envelope volumeEnvelope;
    Envelope panEnvelope;
    uint32_t fadeout;
    uint8_t vibratoType;
    uint8_t vibratoSweep;
    uint8_t vibratoDepth;
    uint8_t vibratoSpeed;
    uint32_t midiChannel;
    Envelope pitchEnvelope;
    uint32_t globalVolume;
    char name[32];  // as the module names it (see copyName); "" when it has none
    int32_t defaultPan;
    uint32_t newNoteAction;
    int32_t pitchPanSeparation;
    int32_t pitchPanCentre;
    uint32_t duplicateCheckType;
    uint32_t duplicateCheckAction;
    uint32_t randomVolume;
    uint32_t randomPan;
    uint32_t filterCutoff;
    uint32_t filterResonance;
};

// The most frames a sample may hold. A voice's position stays within a step
// (65536 frames at most) of its sample, so twice this bound plus a step fits in
// 32 bits: loop reflections, offsets and spans never overflow.
constexpr int32_t MaxSampleFrames = 1 << 29;

// A loaded sample keeps 0 <= loopStart, loopEnd, sustainStart, sustainEnd <= length
// <= MaxSampleFrames whether or not its loops are on.
struct Sample {
    int32_t finetune;
    int32_t relativeNote;
    int32_t volume;
    int32_t pan;
    int32_t length;
    int32_t loopStart;
    int32_t loopEnd;
    uint32_t sampleFlags;
    uint32_t dataOffset;
    int16_t* data;
    int16_t* dataRight;
    uint8_t vibratoType;
    uint8_t vibratoSweep;
    uint8_t vibratoDepth;
    uint8_t vibratoSpeed;
    int32_t globalVolume;
    int32_t sustainStart;
    int32_t sustainEnd;
    char name[32];  // as the module names it (see copyName); "" when it has none
};

struct Song {
    // ---- How the song starts: the rules it plays by and the starting values ----
    char* name;                           // the title, NUL-terminated
    char* message;                        // the song message, lines ending in '\n', or null
    const char* packer;                   // the packer that packed the module (a static name), or null
    uint32_t flags;                       // SongFlag bits
    uint64_t behaviours[BehaviourWords];  // Behaviour bits, from flags (setBehaviours)
    int32_t channelCount;
    int32_t initialSpeed;       // ticks per row
    int32_t initialTempo;       // beats per minute (Amiga timer steps per tick with AmigaTimerTempo)
    int32_t globalVolume;       // the starting global volume: 0..64, IT 0..128
    int32_t stereoSeparation;   // IT: 0..128, how far pans spread from the centre
    int32_t mixVolume;          // IT: the header's mix volume as a gain offset for the mixer
    uint8_t channelVolume[64];  // each channel's starting volume, 0..64
    uint8_t channelPan[64];     // and its starting pan, 0..255 (IT: 0x7F surround)

    // ---- The order list ----
    int32_t orderCount;
    int32_t restartOrder;  // where the song goes on after its last order
    uint8_t orders[256];   // pattern numbers

    // ---- Patterns, as tracks of (type, value) pairs ----
    int32_t patternCount;
    int32_t trackCount;
    uint16_t* patternRows;  // patternCount entries: the rows of each pattern
    uint16_t* trackIndex;   // pattern x channelCount + channel: the track it plays
    uint8_t** tracks;       // trackCount tracks

    // ---- Instruments and samples ----
    int32_t instrumentCount;
    int32_t sampleCount;
    Instrument* instruments;
    Sample* samples;
    // Samples whose data the file lacks, counted when the data is decoded: wholly
    // (it lies past the file's end) and in part (the end cuts it short). What is
    // missing plays as silence.
    int32_t samplesPastEnd;
    int32_t samplesCutShort;

    // ---- IT filter macros (the kinds are those of filter.cpp) ----
    uint8_t filterMacroKind[16];  // each parametered macro's kind: what Zxx below 0x80 sets once SFx picks it
    uint16_t filterMacros[128];   // Zxx from 0x80: kind in the high byte, value in the low one

    // ---- What the engine makes for playing the song, released with it ----
    Channel* channels;            // channelCount channels
    Channel* backgroundChannels;  // instrument mode: the voices of past notes
    int32_t seekSnapshotCount;
    SequencerState* seekSnapshots;  // the play position block every 20 s of the song
    uint8_t* userVolume;            // percent: the channels', then the instruments'
    float filterCutoffTable[128];   // IT: the filter's cutoff and damping at each value
    float filterDampingTable[128];
};

// Whether the song plays by behaviour b.
inline bool follows(const Song& song, Behaviour b) { return ((song.behaviours[b / 64] >> (b % 64)) & 1) != 0; }

}  // namespace engine

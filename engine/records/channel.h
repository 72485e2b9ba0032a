// Per-channel playback state; the same record is the mixer's voice.
#pragma once
#include <cstdint>

#include "engine/records/song.h"
#include "engine/records/track.h"

namespace engine {

// EnvelopeState::flags: the EnvelopeFlag bits of the definition the walk started
// from (EnvEnabled, EnvSustain, EnvLoop, EnvFilter, EnvXmPan) and the walk's own bits.
constexpr uint8_t EnvWalkHolding = 0x02;  // XM walk: held at the sustain point while the key is down
constexpr uint8_t EnvWalkEnded = 0x08;    // past the last point: the value stays
constexpr uint8_t EnvWalkPlaced = 0x40;   // just placed: the next tick reads the value without a step

// A channel's walk along one envelope.
struct EnvelopeState {
    uint8_t flags;  // EnvelopeFlag and EnvWalk bits
    int32_t pointIndex;
    int32_t position;
    int32_t segStart;
    int32_t segEnd;
    int32_t value;  // 16.16
    int32_t slope;  // 16.16 per tick
};

// voiceFlags bits.
enum VoiceFlag : uint32_t {
    VoiceLoop = 0x10,
    VoicePingPong = 0x20,
    VoiceSustainLoop = 0x100,
    VoicePingPongSustain = 0x200,
    VoiceBackwards = 0x10000,
    VoiceFading = 0x100000,
    // The voice has wrapped or turned in its loop since it started (or since its
    // loop last changed): the frames before its position are the loop's.
    VoiceWrapped = 0x1000000,
};

// tickEvents bits.
enum TickEvent : uint8_t {
    TickStartSample = 0x01,
    TickRampVolume = 0x02,
    TickInstrumentApplied = 0x04,
    TickStartBackwards = 0x08,
};

// One channel's state. The same record is the mixer's voice: the background voices
// that a new-note action leaves playing are copies of it. Fields are grouped by
// who reads them, the mixer's first.
struct Channel {
    // ---- The voice: what the mixer reads and moves (setupVoiceTick, mixVoice) ----
    uint8_t voiceActive;
    uint32_t voiceFlags;  // VoiceFlag bits
    const int16_t* voiceData;
    const int16_t* voiceDataRight;  // the right half of a stereo sample, else null
    int32_t voiceLength;
    int32_t voiceLoopStart;
    int32_t voiceLoopEnd;
    int32_t voiceFrequency;  // Hz
    int32_t voicePos;        // frames into voiceData
    int32_t voicePosFrac;    // and 1/32768 frames
    int32_t voiceStep;       // frames per output frame, 17.15, negative backwards
    int32_t voiceVolLeft;
    int32_t voiceVolRight;
    int32_t rampFramesLeft;
    int32_t rampStepLeft;
    int32_t rampStepRight;
    int32_t outVolume;  // the volume product of this tick
    int32_t outPan;     // 0..255, -1 surround
    int32_t delayPan;
    int32_t delayFrames;  // surround spread: how late one side plays
    // The resonant filter, its coefficients and each side's history.
    int32_t filterOn;
    int32_t filterHighPass;
    float filterA0;
    float filterB0;
    float filterB1;
    float filterY1;
    float filterY2;
    float filterY1Right;
    float filterY2Right;
    int32_t filterCutoff;
    int32_t filterResonance;
    int32_t macroKind;  // what the filter macro command sets
    // The invert-loop command (EFx) rewrites the sample as the voice plays it.
    int32_t invertSpeed;
    int32_t invertPos;
    uint8_t invertAccum;

    // ---- The row: the channel's commands and what the passes leave for each other ----
    TrackCursor trackCursor;  // the sequencer's place in the channel's track
    const uint8_t* rowCmds;
    const uint8_t* rowCmdsEnd;
    const uint8_t* rowCmdsRead;
    int32_t channelIndex;
    uint8_t tickEvents;  // TickEvent bits
    int32_t noteDelay;
    uint8_t keyOffRead;  // the row's K00 was taken as its note-off when its notes were read
    int32_t rowInstrumentNo;
    Instrument* rowInstrument;
    int32_t cutNow;
    int32_t lastExtParam;  // S00 repeats the last extended command

    // ---- Note, instrument and sample ----
    Instrument* instrument;
    Sample* sample;
    int32_t note;
    int32_t noteBeforeOff;  // the note a note-off, cut or fade marker in `note` replaced
    int32_t relativeNote;
    int32_t finetune;
    int32_t period;
    int32_t notePeriod;
    int32_t periodFraction;  // 1/65536 period units beyond `period` (ExactMiddleCPitch)
    int32_t outPeriod;       // the period of this tick, after vibrato and arpeggio
    int32_t startOffset;
    int32_t offsetParam;
    int32_t keyState;  // KeyHeld, KeyNotFading (notes.h)
    int32_t newNoteAction;

    // ---- Volume and panning ----
    int32_t volume;
    int32_t baseVolume;
    int32_t instrumentVolume;
    int32_t channelVolume;
    int32_t fadeVolume;
    int32_t fadeOutRate;
    int32_t pan;
    int32_t defaultPan;
    int32_t pitchPanOffset;

    // ---- Envelopes ----
    int32_t volEnvOn;
    int32_t panEnvOn;
    EnvelopeState volEnv;
    EnvelopeState panEnv;
    EnvelopeState pitchEnv;

    // ---- Each effect's memory and state ----
    // Portamento.
    int32_t portaUpMemory;
    int32_t portaDownMemory;
    int32_t finePortaUpMemory;
    int32_t finePortaDownMemory;
    int32_t portaMemory;
    int32_t extraFinePortaDownMemory;
    int32_t portaTarget;
    int32_t tonePortaSpeed;
    int32_t tonePortaDirection;
    int32_t glissando;
    // Vibrato (waveControl also holds the tremolo's waveform).
    uint8_t waveControl;
    uint8_t vibratoPos;
    uint8_t vibratoSpeed;
    int32_t vibratoDepth;
    int32_t vibratoHold;
    int32_t vibratoDelta;
    // Tremolo.
    uint8_t tremoloPos;
    uint8_t tremoloSpeed;
    uint8_t tremoloDepth;
    // The instrument's automatic vibrato.
    int32_t autoVibOn;
    uint8_t autoVibType;
    uint8_t autoVibPos;
    uint8_t autoVibDepth;
    uint8_t autoVibRate;
    uint8_t autoVibSweep;
    int32_t autoVibSweepPos;
    int32_t autoVibOffset;
    // Panbrello.
    int32_t panbrelloOn;
    uint8_t panbrelloWaveform;
    uint8_t panbrelloPos;
    uint8_t panbrelloSpeed;
    uint8_t panbrelloDepth;
    int32_t panbrelloDelta;
    // Volume, channel volume and pan slides.
    int32_t volSlideMemory;
    int32_t fineVolUpMemory;
    int32_t fineVolDownMemory;
    int32_t s3mVolSlideMemory;
    int32_t itVolColMemory;
    int32_t channelVolSlideMemory;
    int32_t globalVolSlideMemory;  // with GlobalVolumeItRules
    int32_t panSlideMemory;
    // Tremor.
    int32_t tremorState;
    int32_t tremorMemory;
    // Retrigger.
    int32_t retrigCounter;
    uint8_t retrigInterval;
    uint8_t retrigVolumeCode;
    // Arpeggio.
    int32_t arpeggioMemory;
    // Pattern loop.
    int32_t loopRow;
    int32_t loopCount;
    uint32_t loopSeenAt;
    // Tempo slide.
    int32_t tempoMemory;
};

constexpr int BackgroundVoiceCount = 64;

// SequencerState::rowEvent: how the sequencer came to the current row.
enum RowEvent : int32_t {
    RowNext = 0,         // the row after the last one
    RowNewOrder = 1,     // a jump, a break or a pattern's end into another order
    RowSameOrder = 2,    // a jump or a break within the same order
    RowPatternLoop = 3,  // a pattern loop back
    RowEndlessLoop = 4,  // a pattern loop back that would never end
};

// SequencerState::pendingOrder: the order to go to when the row ends, plus one of
// these marks (0: stay in the pattern).
constexpr int32_t PendingJump = 0x10000;     // a jump, a break or the pattern's end
constexpr int32_t PendingStart = 0x20000;    // the song's start or a position set
constexpr int32_t PendingNewPass = 0x40000;  // with either: speed and tempo start over
// SequencerState::pendingLoop: the loop's kind in the high half, its row in the low.
constexpr int32_t PendingLoopBack = 0x10000;
constexpr int32_t PendingLoopEndless = 0x20000;

// The play position block; copied whole (88 bytes) into the seek snapshots.
struct SequencerState {
    int32_t effectTick;
    int32_t tick;
    int32_t breakRow;
    int32_t rowDelay;
    int32_t rowRepeating;  // 0, or which repeat of a delayed row plays (from 1)
    int32_t globalLoopRow;
    int32_t globalLoopCount;
    int32_t pendingLoop;
    int32_t rowEvent;
    int32_t patternRows;
    int32_t pendingOrder;
    int32_t row;
    int32_t order;
    int32_t speed;
    int32_t tempo;
    int32_t globalVolume;
    int32_t globalVolSlideMemory;
    int32_t ledFilterOn;
    float ledFilterStateLeft;
    float ledFilterStateRight;
    int32_t songEnded;
    float snapshotSeconds;
};
static_assert(sizeof(SequencerState) == 88, "the seek snapshots copy 22 32-bit fields");

}  // namespace engine

// Per-channel playback state; the same record is the mixer's voice.
#pragma once
#include <cstdint>

#include "engine/load/song.h"
#include "engine/load/track.h"

namespace engine {

struct EnvelopeState {
    uint8_t flags;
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
};

// tickEvents bits.
enum TickEvent : uint8_t {
    TickStartSample = 0x01,
    TickRampVolume = 0x02,
    TickInstrumentApplied = 0x04,
    TickStartBackwards = 0x08,
};

// Every channel and each of the 64 background voices is zeroed wholesale by resetSong, so all-zero
// must be a valid idle state for every field. The sequencer's row and effect passes and the
// mixer's per-tick voice setup all work on this same record.
struct Channel {
    Instrument* instrument;
    Instrument* rowInstrument;
    Sample* sample;
    int32_t fadeVolume;
    int32_t fadeOutRate;
    int32_t volEnvOn;
    int32_t panEnvOn;
    EnvelopeState volEnv;
    EnvelopeState panEnv;
    int32_t keyState;
    // 0 means no delay. A delay of x ticks is stored as x + 1, so effectTick = tick - noteDelay +
    // 1 reaches 0 on tick x (ED3 stores 4, and effect tick 0 falls on tick 3).
    int32_t noteDelay;
    int32_t pan;
    int32_t panSlideMemory;
    int32_t volume;
    // Copied from period at the start of each tick, before the row's notes and effects run.
    int32_t outPeriod;
    int32_t relativeNote;
    int32_t note;
    // Command/value byte pairs of the current row, with rowCmdsEnd = rowCmds + 2 * count. All
    // three are null on an empty row, and rowCmdsRead is rewound to rowCmds before each read of
    // the row.
    const uint8_t* rowCmds;
    const uint8_t* rowCmdsEnd;
    const uint8_t* rowCmdsRead;
    int32_t retrigCounter;
    int32_t finetune;
    int32_t baseVolume;
    int32_t period;
    int32_t portaTarget;
    int32_t vibratoDelta;
    int32_t portaUpMemory;
    int32_t portaDownMemory;
    int32_t finePortaUpMemory;
    int32_t finePortaDownMemory;
    int32_t portaMemory;
    int32_t extraFinePortaDownMemory;
    int32_t tonePortaSpeed;
    int32_t tonePortaDirection;
    int32_t tremorState;
    int32_t tremorMemory;
    int32_t volSlideMemory;
    int32_t fineVolUpMemory;
    int32_t fineVolDownMemory;
    int32_t s3mVolSlideMemory;
    int32_t arpeggioMemory;
    uint8_t retrigInterval;
    uint8_t retrigVolumeCode;
    int32_t glissando;
    int32_t notePeriod;
    uint8_t waveControl;
    uint8_t vibratoPos;
    uint8_t vibratoSpeed;
    int32_t vibratoDepth;
    int32_t vibratoHold;
    uint8_t tremoloPos;
    uint8_t tremoloSpeed;
    uint8_t tremoloDepth;
    int32_t autoVibOn;
    uint8_t autoVibType;
    uint8_t autoVibPos;
    uint8_t autoVibDepth;
    uint8_t autoVibRate;
    uint8_t autoVibSweep;
    int32_t autoVibSweepPos;
    int32_t autoVibOffset;
    // Cleared each tick. Any nonzero value fades the voice out, and an odd value also deactivates
    // it.
    int32_t cutNow;
    int32_t offsetParam;
    int32_t loopRow;
    int32_t loopCount;
    // Order + 1 in the low 16 bits and the row in the high 16 bits of the last E6x with x > 0. An
    // E60 resets it to 0, which the +1 keeps distinct from order 0, row 0.
    uint32_t loopSeenAt;
    int32_t invertSpeed;
    int32_t invertPos;
    uint8_t invertAccum;
    // Cleared at the start of each tick's channel pass. TickStartSample makes the voice pass start
    // the sample.
    uint8_t tickEvents;
    int32_t startOffset;
    // The row's instrument column plus one, or 0 when the row has none.
    int32_t rowInstrumentNo;
    // Latest nonzero S3M extended parameter, recorded while each row is read so that a later S00
    // repeats it even in the length scan.
    int32_t lastExtParam;
    int32_t channelIndex;
    int32_t instrumentVolume;
    int32_t channelVolume;
    int32_t channelVolSlideMemory;
    int32_t itVolColMemory;
    int32_t newNoteAction;
    EnvelopeState pitchEnv;
    int32_t pitchPanOffset;
    int32_t tempoMemory;
    int32_t panbrelloOn;
    uint8_t panbrelloWaveform;
    uint8_t panbrelloPos;
    uint8_t panbrelloSpeed;
    uint8_t panbrelloDepth;
    int32_t panbrelloDelta;
    int32_t defaultPan;
    int32_t macroKind;
    int32_t filterOn;
    int32_t filterCutoff;
    int32_t filterResonance;
    int32_t filterHighPass;
    float filterA0;
    float filterB0;
    float filterB1;
    float filterY1;
    float filterY2;
    float filterY1Right;
    float filterY2Right;
    int32_t outVolume;
    int32_t outPan;
    uint8_t voiceActive;
    uint32_t voiceFlags;
    const int16_t* voiceData;
    const int16_t* voiceDataRight;
    int32_t voiceLength;
    int32_t voiceLoopStart;
    int32_t voiceLoopEnd;
    int32_t voiceFrequency;
    int32_t voicePos;
    int32_t voicePosFrac;
    int32_t voiceStep;
    int32_t voiceVolLeft;
    int32_t voiceVolRight;
    int32_t rampFramesLeft;
    int32_t rampStepLeft;
    int32_t rampStepRight;
    int32_t delayPan;
    int32_t delayFrames;
    // The sequencer's place in the channel's track.
    TrackCursor trackCursor;
};

// These voices are ticked only while voiceActive. They stop once cut, faded to 0, or left with
// voiceFrequency 0.
constexpr int BackgroundVoiceCount = 64;

// The play position block; copied whole (88 bytes) into the seek snapshots.
struct SequencerState {
    // Rewritten per channel as tick minus that channel's note delay; it stays negative while the
    // delayed note waits.
    int32_t effectTick;
    int32_t tick;
    int32_t breakRow;
    // Remaining row repeats. Bit 0x100 marks a fine delay: advanceRow turns it into one repeat
    // that starts at tick speed - x (speed 6 with S63 starts it at tick 3).
    int32_t rowDelay;
    // 0 on a fresh row, then 1 plus the number of repeats so far.
    int32_t rowRepeating;
    int32_t globalLoopRow;
    int32_t globalLoopCount;
    // Target row in the low 16 bits and loop kind in the high 16 bits; advanceRow adds
    // RowSameOrder to the kind to get rowEvent.
    int32_t pendingLoop;
    int32_t rowEvent;
    int32_t patternRows;
    // Target order in the low 16 bits, Pending flags above them, and 0 to stay. resetSong sets
    // PendingStart so that the first render enters the start row.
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

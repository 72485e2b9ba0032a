// Notes, instruments, envelopes and the per-tick instrument stage.
//
// Everything here acts on one Channel (a pattern channel or a background voice)
// and runs inside the sequencer's tick with engineLock held.
#pragma once
#include <cstdint>

#include "engine/records/state.h"

namespace engine {

// What triggerNote is asked to do.
enum TriggerMode : uint32_t {
    SelectSample = 0x01,        // take rowInstrument and pick the sample for `note`
    ResetVolume = 0x02,         // volume and panning from the sample
    RestartEnvelopes = 0x04,    // as SelectSample; MOD/XM rules also restart envelopes
    KeepSample = 0x08,          // a retrigger keeps the playing sample (under RetriggerKeepsSample)
    SkipDuplicateCheck = 0x10,  // S3M/IT path: no filter reset, no duplicate check
    KeepEnvelopes = 0x20,       // keep envelopes (and S3M/IT: panning)
    KeepVolume = 0x40,          // S3M/IT path: keep volume, baseVolume, instrumentVolume
};

// keyState bits.
constexpr int32_t KeyHeld = 0x1;
constexpr int32_t KeyNotFading = 0x2;

// Reads the next (type, value) pair of the channel's row at rowCmdsRead and
// advances it; at or past rowCmdsEnd (or with no row) the type is CellNone.
inline uint8_t readRowPair(Channel* channel, uint8_t* value) {
    const uint8_t* p = channel->rowCmdsRead;
    if (p == nullptr || p >= channel->rowCmdsEnd) {
        *value = 0;
        return CellNone;
    }
    channel->rowCmdsRead = p + 2;
    *value = p[1];
    return p[0];
}

// ---- Notes and instruments (engine/notes/notes.cpp) -----------------------------

// Reads the row's note, instrument and note-related columns on the channel's note
// tick. Returns 1 when the row's effects are to be skipped on this tick.
int32_t applyRowNotes(Channel* channel);
// Prepares sample, pitch, volume and envelopes for a note (mode: TriggerMode bits).
void triggerNote(Channel* channel, uint32_t mode);
// Period of a note for a finetune, in the song's period units.
int32_t noteToPeriod(int32_t note, int32_t finetune);
// Sets the channel's period and note period for a note at its finetune, and the
// fraction of a period unit the whole period leaves out where the song keeps it.
void setNotePeriod(Channel* c, int32_t note);
// Playback rate in Hz for a period.
int32_t periodToFrequency(const Channel* channel, int32_t period);
// Releases the key (note off by an effect, the duplicate check, a past-note action).
void keyOff(Channel* channel);
// The note-off cell.
void noteOff(Channel* channel);
// Hands the playing note to a background voice (or cuts it), by newNoteAction.
void applyNewNoteAction(Channel* channel);
// Copies the channel into a free background voice; returns it, or nullptr.
Channel* copyToBackground(Channel* channel);
// Starts the channel's sample as a voice; 1 when it sounds.
int32_t startSample(Channel* channel);
// Recomputes outVolume from the volume inputs.
void updateVolume(Channel* channel);
// The instrument (1-based) of a Channel's instrument pointer, 0 for none.
uint32_t instrumentNumber(const Instrument* instrument);

// ---- Envelopes, fade-out, auto-vibrato (engine/play/envelopes.cpp) ----------------

// Per-tick instrument stage: fade-out, envelopes, final panning, auto-vibrato, rate.
void instrumentTick(Channel* channel);
// Final panning from the envelope's panning e (0..64, 32 centre).
void finalPan(Channel* channel, int32_t envelopePan);
// MOD/XM note start of an instrument: key, fade-out, envelopes, auto-vibrato.
void keyOn(Channel* channel, Instrument* instrument);
// XM envelope engine. position 0x10000 moves to the next segment.
constexpr int32_t EnvelopeNextSegment = 0x10000;
void setEnvelopePosition(Channel* channel, EnvelopeState* state, const Envelope* envelope, int32_t position);
int32_t tickEnvelopeXm(Channel* channel, EnvelopeState* state, const Envelope* envelope, int32_t defaultValue);
// IT envelope engine. code <= 0 starts at value -code; code > 0 jumps to point
// (code & 0xFF) - 1, plus 0x100 for the volume envelope.
void startEnvelope(Channel* channel, EnvelopeState* state, const Envelope* envelope, int32_t code);
enum EnvelopeKind : int32_t { EnvelopeVolume = 0, EnvelopeOther = 1 };
int32_t tickEnvelopeIt(Channel* channel, EnvelopeState* state, const Envelope* envelope, EnvelopeKind kind);
// Starts the auto-vibrato with an instrument's or a sample's settings, or turns it
// off when their depth or speed is 0. The sweep starts at sweepPos: XM counts it
// down from the sweep, IT up from 0.
void startAutoVibrato(Channel* channel, uint8_t type, uint8_t sweep, uint8_t depth, uint8_t speed, int32_t sweepPos);
// Auto-vibrato phase step (channel pass, when autoVibOn).
void autoVibratoStep(Channel* channel);
// One step of the invert-loop effect (acts only under InvertLoop).
void invertLoopStep(Channel* channel);

}  // namespace engine

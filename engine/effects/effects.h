// The effect pass and its handlers. runEffects walks a channel's row pairs once per
// tick and hands each effect pair to the handlers below; everything here runs
// inside the sequencer's tick with engineLock held.
#pragma once
#include <cstdint>

#include "engine/records/state.h"

namespace engine {

// ---- Tick classes, from the sequencer's view of the channel being processed -----

// The row's first tick: the note tick, not a pattern-delay repeat.
inline bool isFirstTick() { return seq.effectTick == 0 && seq.rowRepeating == 0; }
// Every other tick (including tick 0 of a repeat and ticks before a delayed note).
inline bool isLaterTick() { return !isFirstTick(); }
// The note tick, whether or not the row is a repeat.
inline bool isTickZero() { return seq.effectTick == 0; }
inline bool isNonZeroTick() { return seq.effectTick != 0; }

inline int32_t clampInt(int32_t v, int32_t low, int32_t high) { return v < low ? low : (v > high ? high : v); }

// Adds a slide to a period without leaving a range in which every later period
// computation stays defined, however long a slide runs.
constexpr int32_t PeriodSlideLimit = 0x10000000;
inline int32_t slidePeriod(int32_t period, int32_t delta) {
    int64_t p = static_cast<int64_t>(period) + delta;
    if (p > PeriodSlideLimit) return PeriodSlideLimit;
    if (p < -PeriodSlideLimit) return -PeriodSlideLimit;
    return static_cast<int32_t>(p);
}

// A command's parameter memory: a parameter of 0 takes the command's last one,
// any other becomes the last one. The parameter to act on.
inline uint8_t recallParameter(int32_t& memory, uint8_t value) {
    if (value == 0) return static_cast<uint8_t>(memory);
    memory = value;
    return value;
}

// Values that live for one pass over a row only.
struct PassState {
    int32_t arpeggio;  // semitone offset chosen by an arpeggio, -1 = none
    int32_t vibrato;   // offset of the last vibrato-type pair, 0 = none
};

// ---- The effect pass (pass.cpp) -------------------------------------------------------
// Runs the effects of the channel's row for this tick, then sets the tick's period.
void runEffects(Channel* channel);

// ---- Pitch (pass.cpp) ---------------------------------------------------------------
// One tick of tone portamento towards portaTarget.
void tonePortaStep(Channel* channel);
// The period of this tick from period, arpeggio and vibrato, with the song's limits.
void finalPitchStep(Channel* channel, const PassState& pass);

// ---- Volume, panning and global effects (volume.cpp) --------------------------------
void modVolSlide(Channel* channel, uint8_t value);
void applyRetrigVolume(Channel* channel);
void fxTremolo(Channel* channel, uint8_t value);
void fxSetPan(Channel* channel, uint8_t value);
void fxVolSlide(Channel* channel, uint8_t value);
void fxSetVolume(Channel* channel, uint8_t value);
void fxVolColVolSlide(Channel* channel, uint8_t value);
void fxVolColFineVolSlide(Channel* channel, uint8_t value);
void fxKeyOffAt(Channel* channel, uint8_t value);
void fxSetEnvelopePos(Channel* channel, uint8_t value);
void fxXmPanSlide(Channel* channel, uint8_t value);
void fxVolColPanSlide(Channel* channel, uint8_t value);
void fxSetChannelVolume(Channel* channel, uint8_t value);
void fxPanbrello(Channel* channel, uint8_t value);
void fxS3mVolSlide(Channel* channel, uint8_t value);
void fxItVolColVolSlide(Channel* channel, uint8_t value);
void fxChannelVolSlide(Channel* channel, uint8_t value);
void fxS3mGlobalVolSlide(Channel* channel, uint8_t value);
void fxS3mPanSlide(Channel* channel, uint8_t value);
void fxSetGlobalVolume(Channel* channel, uint8_t value);
void fxXmGlobalVolSlide(Channel* channel, uint8_t value);
void fxTempoSlide(Channel* channel, uint8_t value);
void fxMultiRetrig(Channel* channel, uint8_t value);
void fxS3mRetrig(Channel* channel, uint8_t value);
void fxXmTremor(Channel* channel, uint8_t value);
void fxS3mTremor(Channel* channel, uint8_t value);

// ---- Modulation generators (waveforms.cpp) ------------------------------------------
// Vibrato pitch offset of this tick (also kept in vibratoDelta).
int32_t vibratoStep(Channel* channel);
// Sets volume from baseVolume and the tremolo, and updates the output volume.
void tremoloStep(Channel* channel);
// Sets panbrelloDelta for this tick.
void panbrelloStep(Channel* channel);

// ---- Filter macros (filter.cpp) -------------------------------------------------------------
// The filter macro Zxx (FxFilterMacro).
void fxFilterMacro(Channel* channel, uint8_t value);

// ---- Extended sub-commands (extended.cpp) -------------------------------------------
void modExtended(Channel* channel, uint8_t value);
void s3mExtended(Channel* channel, uint8_t value);

}  // namespace engine

// The per-tick effect pass, the pitch effects and the final pitch of a tick.
#include <math.h>

#include "engine/effects/effects.h"
#include "engine/notes/notes.h"

namespace engine {

namespace {

// ---- Arpeggio ------------------------------------------------------------------------

void fxArpeggio(Channel* ch, uint8_t value, PassState* pass) {
    // The parameter memory is updated before the first-tick check, so a row's arpeggio value is
    // remembered even on the note tick, where the base note plays and pass.arpeggio stays -1.
    if (follows(ArpeggioMemory)) value = recallParameter(ch->arpeggioMemory, value);
    if (isFirstTick()) return;

    const int32_t x = value >> 4;
    const int32_t y = value & 0xF;
    const int32_t t = seq.effectTick;
    const int32_t s = seq.speed;
    int32_t chosen = -1;
    const bool fromEnd = follows(ArpeggioFromRowEnd);
    // Counting from the row end at speeds above 18, ticks more than 16 before the end play y, then
    // x, y and the base note cycle; e.g. speed 20, tick 5 gives (5-20+15)%3 = 0 (base) and tick 6
    // gives 1 (y).
    if (fromEnd && s > 18) {
        if (s - t > 16) {
            chosen = y;
        } else {
            const int32_t m = (t - s + 15) % 3;
            if (m == 1) chosen = y;
            if (m == 2) chosen = x;
        }
    } else {
        // This early return also skips clearing vibratoHold and the volume ramp below.
        if (follows(InstrumentVoices) && ch->rowInstrumentNo != 0) {
            const Instrument* ins = ch->rowInstrument;
            const bool mapped =
                ins != nullptr && ch->note >= 0 && ch->note < 120 && ins->keyMap[ch->note].sample != 0xFFFF;
            if (!mapped) return;  // the row's instrument has nothing for this note
        }
        // With fromEnd, n counts ticks left in the row: speed 6, tick 2 gives n=4, m=1, so x
        // plays; otherwise tick 2 gives m=2, so y plays.
        const int32_t n = fromEnd ? s - t : t;
        const int32_t m = n % 3;
        if (m == 1) chosen = x;
        if (m == 2) chosen = y;
    }
    // A value of 0 is still stored: finalPitchStep then leaves the period unchanged, apart from
    // the linear clamp.
    if (chosen >= 0) pass->arpeggio = chosen;
    ch->vibratoHold = 0;
    ch->tickEvents |= TickRampVolume;
}

// ---- Portamento ------------------------------------------------------------------------

void fxPortaUpDown(Channel* ch, uint8_t value, int32_t* memory, int32_t sign) {
    // vibratoHold is cleared even on the first tick, where no slide happens.
    ch->vibratoHold = 0;
    if (isFirstTick()) return;
    // Memory holds four times the parameter: value 3 slides the period by 12 on each later tick,
    // down for porta up (higher pitch) and up for porta down.
    if (value != 0) {
        *memory = 4 * value;
    } else if (follows(NoZeroParameterMemory)) {
        return;
    }
    ch->period = slidePeriod(ch->period, sign * *memory);
}

void fxTonePorta(Channel* ch, uint8_t value) {
    // With shared memory, portaMemory keeps the raw parameter and the speed is rebuilt from it;
    // otherwise a 0 parameter keeps the previous tonePortaSpeed.
    if (follows(TonePortaSharesMemory)) {
        if (value != 0) ch->portaMemory = value;
        ch->tonePortaSpeed = 4 * ch->portaMemory;
    } else if (value != 0) {
        ch->tonePortaSpeed = 4 * value;
    }
    ch->vibratoHold = 0;
    // Called on every tick; tonePortaStep decides itself whether this tick moves the pitch.
    tonePortaStep(ch);
}

// The raw parameter is kept in portaMemory. Fy slides 4*y and Ey slides y, both once on tick zero;
// other values slide 4*m on each non-zero tick, e.g. 0x08 moves 32 per tick.
void fxS3mPorta(Channel* ch, uint8_t value, int32_t sign) {
    int32_t m = value;
    if (m == 0) {
        m = ch->portaMemory;
    } else {
        ch->portaMemory = m;
    }
    const int32_t x = (m >> 4) & 0xF;
    const int32_t y = m & 0xF;
    if (x == 0xF) {
        if (isTickZero()) ch->period = slidePeriod(ch->period, sign * 4 * y);
    } else if (x == 0xE) {
        if (isTickZero()) ch->period = slidePeriod(ch->period, sign * y);
    } else if (isNonZeroTick()) {
        ch->period = slidePeriod(ch->period, sign * 4 * m);
    }
}

void fxItVolColPorta(Channel* ch, uint8_t value, int32_t sign) {
    // Memory holds 4*value and each non-zero tick slides four times that: value 2 stores 8 and
    // moves the period by 32.
    if (value != 0) ch->portaMemory = 4 * value;
    if (isNonZeroTick()) ch->period = slidePeriod(ch->period, sign * 4 * ch->portaMemory);
}

// ---- Vibrato parameters ------------------------------------------------------------------

void setVibrato(Channel* ch, uint8_t value, int32_t depthScale) {
    // A zero nibble keeps the previous depth or speed; depthScale is 4 for normal vibrato and 1
    // for fine vibrato.
    if (value & 0xF) ch->vibratoDepth = depthScale * (value & 0xF);
    if (value >> 4) ch->vibratoSpeed = static_cast<uint8_t>(4 * (value >> 4));
}

}  // namespace

void tonePortaStep(Channel* ch) {
    const int32_t target = ch->portaTarget;
    // A target of 0 means no portamento is set up.
    if (target == 0 || target == ch->period) return;
    // The direction is chosen once and kept: 2 heads to smaller periods, 1 to larger ones.
    if (ch->tonePortaDirection == 0) ch->tonePortaDirection = target <= ch->period ? 2 : 1;

    const bool acts =
        (seq.effectTick != 0 && seq.tick != 0) || (follows(TonePortaOnDelayRepeats) && seq.rowRepeating != 0);
    if (!acts) return;

    const bool upward = ch->tonePortaDirection == 1;  // towards larger periods
    const int32_t step = upward ? ch->tonePortaSpeed : -ch->tonePortaSpeed;
    // With glissando, notePeriod carries the unsnapped slide and period is snapped to a semitone
    // below.
    if (ch->glissando == 0) {
        ch->period = slidePeriod(ch->period, step);
    } else {
        ch->notePeriod = slidePeriod(ch->notePeriod, step);
        ch->period = ch->notePeriod;
    }

    // Overshooting the target lands exactly on it, in both period and notePeriod.
    if ((upward && ch->period >= target) || (!upward && ch->period <= target)) {
        ch->period = target;
        ch->notePeriod = target;
        ch->tonePortaDirection = 1;
        return;
    }
    if (ch->glissando == 0) return;

    // Snap to the nearest semitone; on a tie the lower note (larger period) wins.
    int32_t best = 0x100000 - ch->period;
    // The scan stops at the first note whose distance stops shrinking, so best is the closest note
    // met so far, and >= keeps the earlier note on a tie.
    for (int32_t note = 0; note < 120; ++note) {
        const int32_t e = noteToPeriod(note, ch->finetune) - ch->period;
        if ((e < 0 ? -e : e) >= (best < 0 ? -best : best)) break;
        best = e;
    }
    ch->period += best;
}

void finalPitchStep(Channel* ch, const PassState& pass) {
    const bool linear = follows(LinearPeriods);
    // This clamp rewrites ch->period itself, so it carries into later ticks, not just this tick's
    // output.
    if (follows(SlideClampsPeriod)) {
        ch->period = clampInt(ch->period, 1, 0x7FFF);
        if (linear && ch->period < 0x601) ch->period = 0x601;
    } else if (follows(SlideBelowRangeCutsNote) && linear && ch->period > 0x3BFF) {
        ch->cutNow = 1;  // slid below the lowest pitch: the note ends
    }

    int32_t out = ch->period;
    if (pass.arpeggio >= 0) {
        const int32_t k = pass.arpeggio;
        if (linear) {
            const bool clamps = follows(ArpeggioClampsLinear);
            // Linear periods use 64 units per semitone: k=7 takes 448 off the period, with a floor
            // of 0xC04 under the clamp rule.
            if (k > 0) {
                out = ch->period - 64 * k;
                if (clamps && out < 0xC04) out = 0xC04;
            } else if (clamps && out < 0xC30) {
                out = 0xC30;
            }
        } else if (k > 0) {
            const double semitone = static_cast<double>(1.0f / 12.0f);
            // Amiga-style periods are scaled by 2^(-k/12): period 428 with k=12 gives 214.
            out = static_cast<int32_t>(static_cast<double>(ch->period) * pow(2.0, -k * semitone));
        }
    }

    // The arithmetic shift rounds towards minus infinity: a sum of 10 adds 2 and -10 adds -3.
    out += (ch->vibratoHold + pass.vibrato) >> 2;

    if (follows(AmigaPeriodRange)) out = clampInt(out, 0x1C5, 0xD60);
    if (out < 1 && !linear) {
        if (follows(ZeroPeriodCutsNote)) ch->cutNow = 1;
        out = 1;
    }
    ch->outPeriod = out;
}

// Without row commands the function returns before finalPitchStep, so outPeriod keeps its previous
// value.
void runEffects(Channel* ch) {
    // Tremolo and tremor of the previous tick are undone, and heard undone.
    if (follows(VolumeRestoredEachTick) && ch->volume != ch->baseVolume) {
        ch->volume = ch->baseVolume;
        updateVolume(ch);
    }
    // Rewinding the read position lets every tick re-read the row's pairs from the start.
    ch->rowCmdsRead = ch->rowCmds;
    if (ch->rowCmds == nullptr) return;

    PassState pass{-1, 0};
    for (;;) {
        uint8_t v = 0;
        const uint8_t type = readRowPair(ch, &v);
        if (type == CellNone) break;
        switch (type) {
        case FxArpeggio: fxArpeggio(ch, v, &pass); break;
        case FxPortaUp: fxPortaUpDown(ch, v, &ch->portaUpMemory, -1); break;
        case FxPortaDown: fxPortaUpDown(ch, v, &ch->portaDownMemory, +1); break;
        case FxTonePorta: fxTonePorta(ch, v); break;
        case FxVibrato:
            setVibrato(ch, v, 4);
            ch->vibratoHold = 0;
            pass.vibrato = vibratoStep(ch);
            break;
        // Unlike FxTonePorta, the portamento here and its volume slide run only on later ticks.
        case FxTonePortaVolSlide:
            ch->vibratoHold = 0;
            if (isLaterTick()) {
                tonePortaStep(ch);
                modVolSlide(ch, v);
            }
            break;
        case FxVibratoVolSlide:
            ch->vibratoHold = 0;
            pass.vibrato = vibratoStep(ch);
            modVolSlide(ch, v);
            break;
        case FxTremolo: fxTremolo(ch, v); break;
        case FxSetPan: fxSetPan(ch, v); break;
        case FxVolSlide: fxVolSlide(ch, v); break;
        case FxSetVolume: fxSetVolume(ch, v); break;
        case FxModExtended: modExtended(ch, v); break;
        case FxXmTremor: fxXmTremor(ch, v); break;
        case FxVolColVolSlide: fxVolColVolSlide(ch, v); break;
        case FxVolColFineVolSlide: fxVolColFineVolSlide(ch, v); break;
        case FxSetGlobalVolume: fxSetGlobalVolume(ch, v); break;
        case FxXmGlobalVolSlide: fxXmGlobalVolSlide(ch, v); break;
        case FxKeyOffAt: fxKeyOffAt(ch, v); break;
        case FxSetEnvelopePos: fxSetEnvelopePos(ch, v); break;
        case FxXmPanSlide: fxXmPanSlide(ch, v); break;
        case FxVolColPanSlide: fxVolColPanSlide(ch, v); break;
        case FxMultiRetrig: fxMultiRetrig(ch, v); break;
        case FxExtraFinePortaUp:
            // Extra-fine porta up shares portaMemory with the S3M and tone portas and uses the raw
            // value unscaled, while porta down has its own memory.
            if (isFirstTick()) {
                if (v != 0) ch->portaMemory = v;
                ch->period = slidePeriod(ch->period, -ch->portaMemory);
                ch->vibratoHold = 0;
            }
            break;
        case FxExtraFinePortaDown:
            if (isFirstTick()) {
                if (v != 0) ch->extraFinePortaDownMemory = v;
                ch->period = slidePeriod(ch->period, ch->extraFinePortaDownMemory);
                ch->vibratoHold = 0;
            }
            break;
        // No zero check here: a parameter of 0 sets the speed to 0.
        case FxSetVibratoSpeed: ch->vibratoSpeed = static_cast<uint8_t>(4 * v); break;
        case FxVolColVibrato:
            if (v != 0) ch->vibratoDepth = 4 * v;
            // This offset goes into vibratoHold instead of pass.vibrato, so it stays in each
            // tick's output until a pitch effect clears it.
            ch->vibratoHold = vibratoStep(ch);
            break;
        case FxS3mVolSlide: fxS3mVolSlide(ch, v); break;
        case FxS3mPortaDown: fxS3mPorta(ch, v, +1); break;
        case FxS3mPortaUp: fxS3mPorta(ch, v, -1); break;
        case FxS3mTremor: fxS3mTremor(ch, v); break;
        case FxS3mRetrig: fxS3mRetrig(ch, v); break;
        case FxFineVibrato:
            setVibrato(ch, v, 1);
            pass.vibrato = vibratoStep(ch);
            break;
        case FxSetChannelVolume: fxSetChannelVolume(ch, v); break;
        case FxChannelVolSlide: fxChannelVolSlide(ch, v); break;
        case FxS3mPanSlide: fxS3mPanSlide(ch, v); break;
        case FxS3mExtended: s3mExtended(ch, v); break;
        case FxTempoSlide: fxTempoSlide(ch, v); break;
        case FxS3mGlobalVolSlide: fxS3mGlobalVolSlide(ch, v); break;
        case FxPanbrello: fxPanbrello(ch, v); break;
        case FxItVolColVolSlide: fxItVolColVolSlide(ch, v); break;
        case FxItVolColPortaDown: fxItVolColPorta(ch, v, +1); break;
        case FxItVolColPortaUp: fxItVolColPorta(ch, v, -1); break;
        case FxFilterMacro: fxFilterMacro(ch, v); break;
        // Notes and instruments belong to the note step; sample offset, jumps,
        // breaks, speed, tempo and syncs to the sequencer at the row start.
        default: break;
        }
    }
    // Arpeggio and vibrato gathered from all pairs are applied only once, after the last pair.
    finalPitchStep(ch, pass);
}

}  // namespace engine

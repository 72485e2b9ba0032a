// The per-tick instrument stage: fade-out, the two envelope engines, final
// panning, auto-vibrato and the invert loop.
#include <cmath>
#include <cstdlib>

#include "engine/mix/mixer.h"
#include "engine/notes/filterupdate.h"
#include "engine/notes/notes.h"
#include "engine/records/tables.h"

namespace engine {

namespace {

// The published ProTracker invert-loop speeds.
constexpr uint8_t invertSpeedTable[16] = {0, 5, 6, 7, 8, 10, 11, 13, 16, 19, 22, 26, 32, 43, 64, 128};

// The cap shared by point() and pointCount(): indices are clamped into 0..24 and counts to at most
// 25.
constexpr int32_t MaxPoints = 25;

// Envelope points addressed by an index that a file may have set anywhere.
inline const EnvelopePoint& point(const Envelope* e, int32_t index) {
    // An index of -1 reads point 0 and an index of 30 reads point 24, so a bad index from a file
    // never reads past the array.
    if (index < 0) index = 0;
    if (index >= MaxPoints) index = MaxPoints - 1;
    return e->points[index];
}
inline int32_t pointCount(const Envelope* e) { return e->pointCount > MaxPoints ? MaxPoints : e->pointCount; }

// XM engine: the segment starting at the state's point.
void buildXmSegment(EnvelopeState* st, const Envelope* e) {
    // The segment runs from point pointIndex to the next one. Slope is the value change per tick
    // in 16.16, and value is placed at the current position. For points (tick 0, value 64) and
    // (tick 10, value 0), the slope is -419430, and at position 5 the value is 2097154, which
    // reads as 32.
    const EnvelopePoint& a = point(e, st->pointIndex);
    const EnvelopePoint& b = point(e, st->pointIndex + 1);
    st->segStart = a.tick;
    st->segEnd = b.tick;
    // A segment whose end tick is not after its start tick gets slope 0, so there is no division
    // by zero.
    st->slope = st->segEnd > st->segStart ? ((static_cast<int32_t>(b.value) - static_cast<int32_t>(a.value)) * 65536) /
                                                (st->segEnd - st->segStart)
                                          : 0;
    st->value = static_cast<int32_t>(a.value) * 65536 + (st->position - st->segStart) * st->slope;
}

// IT engine: one step along the segment.
inline void stepIt(EnvelopeState* st) {
    st->position += 1;
    st->value += st->slope;
}

}  // namespace

// A held key restarts fade-out from 0x7EF4 and places both envelopes at tick 0. The auto-vibrato
// sweep starts from its full sweep value. Bits 0x40 and 0x04 of waveControl keep the tremolo and
// vibrato positions from resetting.
void keyOn(Channel* c, Instrument* instrument) {
    c->keyState = KeyHeld;
    if (instrument != nullptr) {
        c->fadeVolume = 0x7EF4;
        c->fadeOutRate = static_cast<int32_t>(instrument->fadeout);
        setEnvelopePosition(c, &c->volEnv, &instrument->volumeEnvelope, 0);
        setEnvelopePosition(c, &c->panEnv, &instrument->panEnvelope, 0);
        startAutoVibrato(c, instrument->vibratoType, instrument->vibratoSweep, instrument->vibratoDepth,
                         instrument->vibratoSpeed, instrument->vibratoSweep);
    }
    if (!(c->waveControl & 0x40)) c->tremoloPos = 0;
    if (!(c->waveControl & 0x04)) {
        c->vibratoPos = 0;
        c->vibratoDelta = 0;
    }
}

// Places an XM envelope in one of two modes. EnvelopeNextSegment moves on to the following
// segment, and any other value places the envelope at that tick. The flags keep only EnvXmPan and
// set EnvEnabled, which clears every walk flag set before.
void setEnvelopePosition(Channel* c, EnvelopeState* st, const Envelope* e, int32_t position) {
    if (e == nullptr || !(e->envFlags & EnvEnabled)) return;
    const int32_t n = pointCount(e);
    if (n == 0) return;
    st->flags = static_cast<uint8_t>((e->envFlags & (EnvXmPan | EnvEnabled)) | EnvEnabled);
    // When the sustain point is also the loop end and the key has been released, reaching the loop
    // end does not jump back to the loop start.
    const bool sustainOnLoopEnd = (e->envFlags & EnvSustain) && e->sustainStart == e->loopEnd && c->keyState == 0;
    if (position == EnvelopeNextSegment) {
        st->pointIndex += 1;
        if ((e->envFlags & EnvLoop) && st->pointIndex == e->loopEnd && !sustainOnLoopEnd) {
            st->pointIndex = e->loopStart;
            st->position = point(e, e->loopStart).tick;
        }
        // Past the last segment: the value stays at the last point's value with no slope, and
        // pointIndex stays on the last segment.
        if (st->pointIndex + 1 >= n) {
            st->slope = 0;
            st->pointIndex = n >= 2 ? n - 2 : 0;
            st->value = static_cast<int32_t>(point(e, n - 1).value) << 16;
            return;
        }
    } else {
        st->pointIndex = 0;
        st->flags |= EnvWalkPlaced;
        st->position = position;
        while (st->pointIndex < n && position >= point(e, st->pointIndex).tick) st->pointIndex += 1;
        st->pointIndex -= 1;
        if (st->pointIndex < 0) st->pointIndex = 0;
    }
    // Being placed exactly on the loop end's tick jumps straight to the loop start.
    if ((e->envFlags & EnvLoop) && st->pointIndex == e->loopEnd && st->position == point(e, e->loopEnd).tick &&
        !sustainOnLoopEnd) {
        st->pointIndex = e->loopStart;
        st->position = point(e, e->loopStart).tick;
    }
    if (st->pointIndex + 1 >= n) {
        st->flags |= EnvWalkEnded;
        st->value = static_cast<int32_t>(point(e, n - 1).value) << 16;
        return;
    }
    buildXmSegment(st, e);
    // Holding starts only at the very start of the sustain segment while a key is held;
    // tickEnvelopeXm then leaves the value alone.
    if ((e->envFlags & EnvSustain) && st->pointIndex == e->sustainStart && st->position == st->segStart &&
        c->keyState != 0)
        st->flags |= EnvWalkHolding;
}

// The flag checks run in a set order. A fresh placement is returned once without a step, so the
// first tick reads the placed value. After that, an ended walk returns its fixed value, a disabled
// envelope returns defaultValue, and a hold stays until release. Pan envelopes (EnvXmPan) never
// leave the hold here.
int32_t tickEnvelopeXm(Channel* c, EnvelopeState* st, const Envelope* e, int32_t defaultValue) {
    if (st->flags & EnvWalkPlaced) {
        st->flags &= static_cast<uint8_t>(~EnvWalkPlaced);
        return st->value >> 16;
    }
    if (st->flags & EnvWalkEnded) return st->value >> 16;
    if (!(st->flags & EnvEnabled)) return defaultValue;
    if (st->flags & EnvWalkHolding) {
        if (c->keyState == 0 && !(st->flags & EnvXmPan)) {
            // Released: the segment after the sustain point runs from the next tick.
            st->flags &= static_cast<uint8_t>(~EnvWalkHolding);
            st->position = point(e, st->pointIndex).tick;
            buildXmSegment(st, e);
        }
        return st->value >> 16;
    }
    // The value is clamped to 0..0x400000, which reads as 0..64. On reaching the next point's
    // tick, the walk moves on to the next segment.
    st->value += st->slope;
    if (st->value < 0) st->value = 0;
    if (st->value > 0x400000) st->value = 0x400000;
    st->position += 1;
    if (st->pointIndex + 1 < pointCount(e) && st->position == point(e, st->pointIndex + 1).tick)
        setEnvelopePosition(c, st, e, EnvelopeNextSegment);
    return st->value >> 16;
}

// The IT engine's placement and jumps. A code of 0 or less places the value at -code in 16.16 from
// point 0. A positive code jumps to point (code & 0xFF) - 1, and bit 0x100 marks a volume
// envelope.
void startEnvelope(Channel* c, EnvelopeState* st, const Envelope* e, int32_t code) {
    if (e == nullptr) return;
    const int32_t n = pointCount(e);
    st->flags = e->envFlags;
    const bool jump = code > 0;
    if (!jump) {
        st->pointIndex = 0;
        st->flags |= EnvWalkPlaced;
        st->value = -code * 65536;
        // On placement, segStart and segEnd hold the sustain-end and loop-end ticks, which
        // tickEnvelopeIt compares the position against. Jumps keep them as they were.
        st->segStart = point(e, e->sustainEnd).tick;
        st->segEnd = point(e, e->loopEnd).tick;
    } else {
        st->flags |= EnvEnabled;
        st->pointIndex = (code & 0xFF) - 1;
    }
    // While a segment follows, a jump starts there with the point's value and the segment's slope.
    if (st->pointIndex < n - 1) {
        const EnvelopePoint& a = point(e, st->pointIndex);
        const EnvelopePoint& b = point(e, st->pointIndex + 1);
        const int32_t dt = static_cast<int32_t>(b.tick) - static_cast<int32_t>(a.tick);
        st->slope = dt > 0 ? ((static_cast<int32_t>(b.value) - static_cast<int32_t>(a.value)) * 65536) / dt : 0;
        st->position = a.tick;
        if (jump) st->value = static_cast<int32_t>(a.value) << 16;
        return;
    }
    if (jump && n > 0) st->value = static_cast<int32_t>(point(e, n - 1).value) << 16;
    st->slope = 0;
    // Only volume envelopes go on to the sustain and loop test; any other jump past the last point
    // simply ends.
    if (jump && !(code & 0x100)) {
        st->flags |= EnvWalkEnded;
        return;
    }
    // A volume envelope ends unless it is sustained or looping. Clearing KeyNotFading lets
    // instrumentTick start the fade-out, and an end at value 0 also silences the voice.
    const bool sustained = (st->flags & EnvSustain) && (c->keyState & KeyHeld) && st->position >= st->segStart;
    const bool looping = (st->flags & EnvLoop) && st->position >= st->segEnd;
    if (!sustained && !looping) {
        st->flags |= EnvWalkEnded;
        c->keyState &= ~KeyNotFading;
        if (st->value == 0) {
            fadeOutVoice(c);
            c->voiceActive = 0;
        }
    }
}

// r is taken before any step, so each call returns the value that held before this tick's advance.
int32_t tickEnvelopeIt(Channel* c, EnvelopeState* st, const Envelope* e, EnvelopeKind kind) {
    int32_t r = st->value;
    if (!(st->flags & EnvEnabled) || (st->flags & EnvWalkEnded)) return r >> 16;
    if (st->flags & EnvWalkPlaced) {
        st->flags &= static_cast<uint8_t>(~EnvWalkPlaced);
        st->value = static_cast<int32_t>(point(e, st->pointIndex).value) << 16;
        r = st->value;
    }
    const int32_t volume = kind == EnvelopeVolume ? 0x100 : 0;
    const bool held = (st->flags & EnvSustain) && (c->keyState & KeyHeld);
    // Held at the sustain end's tick: the walk jumps back to the sustain start, since code
    // sustainStart+1 gives pointIndex sustainStart.
    if (held && st->position == st->segStart) {
        startEnvelope(c, st, e, (e->sustainStart + 1) | volume);
        return r >> 16;
    }
    // Still inside the segment: loop back once past the loop end, or else take one step.
    if (st->pointIndex + 1 < pointCount(e) && st->position < point(e, st->pointIndex + 1).tick) {
        if ((st->flags & EnvLoop) && st->position >= st->segEnd)
            startEnvelope(c, st, e, (e->loopStart + 1) | volume);
        else
            stepIt(st);
        return r >> 16;
    }
    // At the segment's end, the next point is chosen. A held key before the sustain end moves on,
    // a held key past it returns to the sustain start, a loop past its end returns to the loop
    // start, and otherwise the walk moves on.
    if (held) {
        if (st->position < st->segStart) {
            startEnvelope(c, st, e, (st->pointIndex + 2) | volume);
            stepIt(st);
        } else {
            startEnvelope(c, st, e, (e->sustainStart + 1) | volume);
        }
    } else if ((st->flags & EnvLoop) && st->position >= st->segEnd) {
        startEnvelope(c, st, e, (e->loopStart + 1) | volume);
    } else {
        startEnvelope(c, st, e, (st->pointIndex + 2) | volume);
        stepIt(st);
    }
    return r >> 16;
}

// A negative pan is passed through unchanged. room is the distance to the nearer edge, and an
// envelope value of 32 is the centre. With p=64 and e=64, p gains 64*32>>5 = 64 and reaches 128.
// Under PanStageSpreads the clamped pan is scaled about 128, so with separation 64, 255 becomes
// 191.
void finalPan(Channel* c, int32_t e) {
    int32_t p = c->pan;
    if (p < 0) {
        c->outPan = p;
        return;
    }
    const int32_t room = 128 - (p > 128 ? p - 128 : 128 - p);
    p += (room * (e - 32)) >> 5;
    if (follows(PanStageSpreads)) {
        if (c->panbrelloOn) p += c->panbrelloDelta;
        p += c->pitchPanOffset;
    }
    if (p < 0) p = 0;
    if (p > 255) p = 255;
    if (follows(PanStageSpreads)) p = (g.currentSong->stereoSeparation * (p - 128)) / 128 + 128;
    c->outPan = p;
}

void instrumentTick(Channel* c) {
    const Instrument* instrument = c->instrument;
    // The fade runs once the key is released or, under InstrumentVoices, once KeyNotFading has
    // been cleared.
    if (c->keyState == 0 || (follows(InstrumentVoices) && !(c->keyState & KeyNotFading))) {
        c->fadeVolume -= c->fadeOutRate;
        if (c->fadeVolume < 0) c->fadeVolume = 0;
        updateVolume(c);
    }
    if (follows(InstrumentVoices) && instrument != nullptr) {
        updateVolume(c);
        const int32_t v = tickEnvelopeIt(c, &c->volEnv, &instrument->volumeEnvelope, EnvelopeVolume);
        // An envelope value of 64 keeps outVolume unchanged; 32 halves it.
        c->outVolume = (v * c->outVolume) >> 6;
        finalPan(c, tickEnvelopeIt(c, &c->panEnv, &instrument->panEnvelope, EnvelopeOther));
        const int32_t e = tickEnvelopeIt(c, &c->pitchEnv, &instrument->pitchEnvelope, EnvelopeOther);
        // In the pitch envelope, 1024 is neutral. With the filter flag the cutoff is scaled
        // instead: e of 2049 keeps it, and lower values close it.
        if (c->pitchEnv.flags & EnvFilter) {
            updateFilter(c, c->filterCutoff * e / 2049);
        } else if (e != 1024) {
            // With non-linear periods the period is scaled by 2^(-d/768), so d=768 halves it and
            // raises the pitch an octave.
            const int32_t d = e - 1024;
            if (follows(LinearPeriods))
                c->outPeriod -= d;
            else
                c->outPeriod = static_cast<int32_t>(static_cast<double>(c->outPeriod) *
                                                    std::pow(2.0, -static_cast<double>(d) / 768.0));
        }
    } else {
        // XM path: both envelopes use the XM engine, and a disabled pan envelope gives the centre
        // value 32.
        if (c->volEnvOn && instrument != nullptr) {
            const int32_t before = c->volEnv.value >> 16;
            const int32_t e = tickEnvelopeXm(c, &c->volEnv, &instrument->volumeEnvelope, 0);
            // A step into or out of silence is heard from the start of the tick; any
            // other step glides over the tick like every volume change.
            if (follows(EnvelopeSilenceAtTickStart) && e != before && (e == 0 || before == 0))
                c->tickEvents |= TickRampVolume;
            c->outVolume = (e * c->outVolume) >> 6;
        }
        finalPan(
            c, c->panEnvOn && instrument != nullptr ? tickEnvelopeXm(c, &c->panEnv, &instrument->panEnvelope, 0) : 32);
    }
    // Linear periods take the offset as it is. Otherwise the offset is clamped to ±768 and applied
    // either as a table factor or as a plain addition, and the period is kept at 1 or more.
    if (c->autoVibOn) {
        if (follows(LinearPeriods)) {
            c->outPeriod += c->autoVibOffset;
        } else {
            if (follows(AutoVibratoScalesPeriod)) {
                int32_t d = c->autoVibOffset;
                if (d > 768) d = 768;
                if (d < -768) d = -768;
                if (d >= 0)
                    c->outPeriod = static_cast<int32_t>(static_cast<double>(c->outPeriod) *
                                                        static_cast<double>(linearFreqFloat[d]));
                else
                    c->outPeriod = static_cast<int32_t>(static_cast<double>(c->outPeriod) /
                                                        static_cast<double>(linearFreqFloat[-d]));
            } else {
                c->outPeriod += c->autoVibOffset;
            }
            if (c->outPeriod < 1) c->outPeriod = 1;
        }
    }
    c->voiceFrequency = periodToFrequency(c, c->outPeriod);
}

// A depth or speed of zero turns auto-vibrato off. The position starts at the speed value, so the
// first step reads one speed into the wave.
void startAutoVibrato(Channel* c, uint8_t type, uint8_t sweep, uint8_t depth, uint8_t speed, int32_t sweepPos) {
    if (depth == 0 || speed == 0) {
        c->autoVibOn = 0;
        return;
    }
    c->autoVibOn = 1;
    c->autoVibType = type;
    c->autoVibDepth = depth;
    c->autoVibPos = c->autoVibRate = speed;
    c->autoVibSweep = sweep;
    c->autoVibSweepPos = sweepPos;
}

// p runs over 0..255, and a is its place within each half. ramp rises over the first half and
// falls over the second: a=32 gives 64 low and 192 high. The sign flips for the first half.
void autoVibratoStep(Channel* c) {
    const int32_t p = c->autoVibPos;
    const int32_t a = p & 0x7F;
    const bool high = p >= 128;
    const int32_t ramp = high ? 256 - 2 * a : 2 * a;
    int32_t w;
    int32_t v;
    if (!follows(AutoVibratoDepthSweeps)) {
        switch (c->autoVibType & 3) {
        case 0: w = sineTable[a]; break;
        case 1: w = 256; break;
        case 2: w = -ramp; break;
        default: w = ramp; break;
        }
        v = (c->autoVibDepth * w) >> 8;
        // The sweep counts down from autoVibSweep and scales the depth in. With sweep 4, the first
        // step keeps a quarter of v.
        if (c->autoVibSweepPos != 0) {
            c->autoVibSweepPos -= 1;
            v = ((c->autoVibSweep - c->autoVibSweepPos) * v) / c->autoVibSweep;
        }
    } else {
        switch (c->autoVibType & 3) {
        case 0: w = sineTable[a]; break;
        case 1: w = -ramp; break;
        case 2: w = p < 128 ? 256 : 0; break;
        default: w = engineRandom() % 257; break;
        }
        // In this mode sweepPos grows by autoVibSweep each step up to depth*256, and v takes
        // sweepPos*w/65536.
        v = (c->autoVibSweepPos * w) >> 16;
        c->autoVibSweepPos += c->autoVibSweep;
        if (c->autoVibSweepPos > c->autoVibDepth * 256) c->autoVibSweepPos = c->autoVibDepth * 256;
    }
    if (p < 128) v = -v;
    c->autoVibOffset = v;
    c->autoVibPos = static_cast<uint8_t>(p + c->autoVibRate);
}

void invertLoopStep(Channel* c) {
    if (!follows(InvertLoop) || c->invertSpeed == 0 || !c->voiceActive || c->voiceData == nullptr) return;
    // The event fires once bit 7 of the accumulator is set. Speed 15 adds 128 and fires every
    // tick; speed 1 adds 5 and fires on the 26th tick.
    c->invertAccum = static_cast<uint8_t>(c->invertAccum + invertSpeedTable[c->invertSpeed & 15]);
    if (!(c->invertAccum & 0x80)) return;
    c->invertAccum = 0;
    c->invertPos += 1;
    if (c->invertPos >= c->voiceLoopEnd) c->invertPos = c->voiceLoopStart;
    // The data block holds voiceLength frames plus the guard frame.
    int16_t* data = const_cast<int16_t*>(c->voiceData);
    // Only positions 0..voiceLength are flipped, the guard frame included. On a wrap to the loop
    // start, the loop end's frame is flipped as well.
    if (c->invertPos >= 0 && c->invertPos <= c->voiceLength)
        data[c->invertPos] = static_cast<int16_t>(~data[c->invertPos]);
    if (c->invertPos == c->voiceLoopStart && c->voiceLoopEnd >= 0 && c->voiceLoopEnd <= c->voiceLength)
        data[c->voiceLoopEnd] = static_cast<int16_t>(~data[c->voiceLoopEnd]);
}

}  // namespace engine

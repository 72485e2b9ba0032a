// Mix routines: one span of one voice resampled into the 32-bit accumulation buffer.
//
// Every routine is composed from four small policies:
//   interpolation  Nearest (the frame at f >> 15), Linear, or Table (a polyphase
//                  kernel: the cubic or the windowed sinc, engine/mixkernels.h)
//   gain           FixedGain (gains fixed for the span) or RampGain (per-frame change)
//   layout         MonoOut, StereoOut, SurroundOut (two destinations), HalfOut (one
//                  channel of an interleaved stereo buffer, used for stereo samples)
//   filter         none (integer family) or the resonant filter (float family)
// The scalar routines below define the results; a SIMD variant must match them bit
// for bit.
#pragma once
#include <cstdint>
#include <type_traits>

#include "engine/mix/mixkernels.h"
#include "engine/records/state.h"

namespace engine {

// One span of one voice.
struct MixCall {
    const int16_t* data;  // sample data at the voice's integer position
    int32_t* left;        // first destination entry (left channel, or mono)
    int32_t* right;       // SurroundOut only: first right-channel entry
    uint32_t frac;        // running position relative to data, 15-bit fraction
    int32_t step;         // 17.15 frames per output frame, negative backwards
    int32_t gainL;        // 17.15 gains
    int32_t gainR;
    int32_t rampL;  // per-frame gain change (ramp routines)
    int32_t rampR;
    uint32_t frames;
    // The readable sample frames (guard frame included): SIMD routines may read any
    // frame in [begin, end), the scalar ones read only what they mix.
    const int16_t* begin;
    const int16_t* end;
    // Filtered routines: coefficients and the history they update in place.
    float a0;
    float b0;
    float b1;
    float* y1;
    float* y2;
    int32_t highPassMask;  // 0 low-pass, -1 high-pass
    // Table routines: the kernel; they read kernelBefore frames before the frame at
    // the position and kernelAfter frames after it.
    const MixKernel* kernel;
};

// The resamplers the routines are built for.
enum MixInterpolation : int { MixNearest, MixLinear, MixCubic, MixSinc };

// Routine slots of EngineState::mixRoutines.
enum MixSlot : int {
    MixPlain = 0,
    MixRamp = 1,
    MixSurround = 2,
    MixSurroundRamp = 3,
    MixFiltered = 4,
    MixFilteredRamp = 5,
    MixFilteredSurround = 6,
    MixFilteredSurroundRamp = 7,
    // One channel of a stereo sample; with mono output these are the mono routines.
    MixHalf = 8,
    MixHalfRamp = 9,
    MixFilteredHalf = 10,
    MixFilteredHalfRamp = 11,
    MixSlotCount = 12,
};

// Adds with two's-complement wrap-around, so that an overloaded sum of many loud
// voices is well defined (it wraps, as 32-bit hardware addition does).
inline int32_t wrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

namespace mix {

// ---- interpolation -----------------------------------------------------------------
struct Nearest {
    explicit Nearest(const MixCall*) {}
    static int32_t read(const int16_t* d, uint32_t f) { return d[static_cast<int32_t>(f) >> 15]; }
};
struct Linear {
    explicit Linear(const MixCall*) {}
    static int32_t read(const int16_t* d, uint32_t f) {
        const int32_t i = static_cast<int32_t>(f) >> 15;
        const int32_t w = static_cast<int32_t>(f & 0x7FFF);
        const int32_t s0 = d[i];
        return s0 + (((d[i + 1] - s0) * w) >> 15);
    }
};
// A polyphase kernel: the row of the fraction's top KernelPhaseBits bits weighs the
// frames around the position. The products are taken two by two (as a SIMD
// multiply-add pairs them), each pair shifted by the kernel's extra bits; the sum
// wraps (two's complement), so any order of adding the pairs gives the same result.
struct Table {
    const int16_t* rows;
    const float* realRows;
    int32_t taps;
    int32_t before;
    int32_t shift;
    explicit Table(const MixCall* c)
        : rows(c->kernel->fixed),
          realRows(c->kernel->real),
          taps(c->kernel->taps),
          before(kernelBefore(c->kernel)),
          shift(c->kernel->shift) {}
    static uint32_t phase(uint32_t f) { return (f & 0x7FFF) >> (15 - KernelPhaseBits); }
    int32_t read(const int16_t* d, uint32_t f) const {
        const int16_t* p = d + (static_cast<int32_t>(f) >> 15) - before;
        const int16_t* w = rows + phase(f) * taps;
        uint32_t sum = 0x4000;
        for (int32_t j = 0; j < taps; j += 2)
            sum += static_cast<uint32_t>((w[j] * p[j] + w[j + 1] * p[j + 1]) >> shift);
        return static_cast<int32_t>(sum) >> 15;
    }
    float readReal(const int16_t* d, uint32_t f) const {
        const int16_t* p = d + (static_cast<int32_t>(f) >> 15) - before;
        const float* w = realRows + phase(f) * taps;
        float sum = 0.0f;
        for (int32_t j = 0; j < taps; ++j) sum += w[j] * static_cast<float>(p[j]);
        return sum;
    }
};

// ---- gains -----------------------------------------------------------------------------
struct FixedGain {
    int32_t l, r;
    explicit FixedGain(const MixCall* c) : l(c->gainL >> 15), r(c->gainR >> 15) {}
    int32_t left() const { return l; }
    int32_t right() const { return r; }
    float leftF() const { return static_cast<float>(l); }
    float rightF() const { return static_cast<float>(r); }
    void next() {}
};
struct RampGain {
    int32_t curL, curR, dL, dR;
    explicit RampGain(const MixCall* c) : curL(c->gainL), curR(c->gainR), dL(c->rampL), dR(c->rampR) {}
    int32_t left() const { return curL >> 15; }
    int32_t right() const { return curR >> 15; }
    float leftF() const { return static_cast<float>(curL) / 32768.0f; }
    float rightF() const { return static_cast<float>(curR) / 32768.0f; }
    void next() {
        curL = wrapAdd(curL, dL);
        curR = wrapAdd(curR, dR);
    }
};

// ---- output layouts ----------------------------------------------------------------
struct MonoOut {
    static constexpr bool usesRight = false;
    int32_t* d;
    explicit MonoOut(const MixCall* c) : d(c->left) {}
    void put(int32_t l, int32_t) { *d = wrapAdd(*d, l); }
    void next() { d += 1; }
};
struct StereoOut {
    static constexpr bool usesRight = true;
    int32_t* d;
    explicit StereoOut(const MixCall* c) : d(c->left) {}
    void put(int32_t l, int32_t r) {
        d[0] = wrapAdd(d[0], l);
        d[1] = wrapAdd(d[1], r);
    }
    void next() { d += 2; }
};
struct SurroundOut {
    static constexpr bool usesRight = true;
    int32_t* dl;
    int32_t* dr;
    explicit SurroundOut(const MixCall* c) : dl(c->left), dr(c->right) {}
    void put(int32_t l, int32_t r) {
        *dl = wrapAdd(*dl, l);
        *dr = wrapAdd(*dr, r);
    }
    void next() {
        dl += 2;
        dr += 2;
    }
};
struct HalfOut {
    static constexpr bool usesRight = false;
    int32_t* d;
    explicit HalfOut(const MixCall* c) : d(c->left) {}
    void put(int32_t l, int32_t) { *d = wrapAdd(*d, l); }
    void next() { d += 2; }
};

inline int32_t roundNearest(float x) { return static_cast<int32_t>(__builtin_lrintf(x)); }

// The integer family: interpolated (or not) sample times the integer gain.
template <class Interp, class Gain, class Layout>
void mixInteger(const MixCall* c) {
    const int16_t* const data = c->data;
    uint32_t f = c->frac;
    const uint32_t step = static_cast<uint32_t>(c->step);
    const Interp interp(c);
    Gain gain(c);
    Layout out(c);
    for (uint32_t n = c->frames; n != 0; --n) {
        const int32_t s = interp.read(data, f);
        out.put(s * gain.left(), Layout::usesRight ? s * gain.right() : 0);
        gain.next();
        out.next();
        f += step;
    }
}

// The filtered family: a two-pole resonant filter in float, then the gain, rounded
// to the nearest integer. Linear interpolation feeds it the integer sample, a
// table the float sum of its weights.
template <class Interp, class Gain, class Layout>
void mixFiltered(const MixCall* c) {
    const int16_t* const data = c->data;
    uint32_t f = c->frac;
    const uint32_t step = static_cast<uint32_t>(c->step);
    const float a0 = c->a0, b0 = c->b0, b1 = c->b1;
    const int32_t mask = c->highPassMask;
    float y1 = *c->y1, y2 = *c->y2;
    const Interp interp(c);
    Gain gain(c);
    Layout out(c);
    for (uint32_t n = c->frames; n != 0; --n) {
        float x, highPass;
        if constexpr (std::is_same_v<Interp, Table>) {
            x = interp.readReal(data, f);
            highPass = mask != 0 ? x : 0.0f;
        } else {
            const int32_t s = interp.read(data, f);
            x = static_cast<float>(s);
            highPass = static_cast<float>(s & mask);
        }
        const float y = a0 * x + b0 * y1 + b1 * y2;
        y2 = y1;
        y1 = y - highPass;
        out.put(roundNearest(y * gain.leftF()), Layout::usesRight ? roundNearest(y * gain.rightF()) : 0);
        gain.next();
        out.next();
        f += step;
    }
    *c->y1 = y1;
    *c->y2 = y2;
}

}  // namespace mix

// Fills EngineState::mixRoutines for the resampler, output channels and processor
// (scalar or SIMD variants). The cubic and the sinc share the table routines.
void fillMixRoutines(MixRoutine* slots, MixInterpolation interpolation, bool stereo, bool simd);
// The scalar routines, for tests that compare a variant against them.
void fillScalarMixRoutines(MixRoutine* slots, MixInterpolation interpolation, bool stereo);
// Replaces the slots that have a SIMD variant on this processor (none elsewhere).
void fillSimdMixRoutines(MixRoutine* slots, MixInterpolation interpolation, bool stereo);
// The AVX2 conversion for that output, or null where the processor has none.
ConvertRoutine simdConvertRoutine(int32_t bytesPerSample);
// The resampler the play flags in mixFlags choose.
MixInterpolation interpolationFor(uint32_t mixFlags);
// The output conversion for 1 (8-bit) or 2 (16-bit) bytes per sample, and its scalar
// reference.
ConvertRoutine convertRoutineFor(int32_t bytesPerSample);
ConvertRoutine scalarConvertRoutine(int32_t bytesPerSample);

}  // namespace engine

// The routine tables: every slot is an instance of the policy templates.
#include "engine/mix/mixroutines.h"

#include <emmintrin.h>

namespace engine {

namespace {

using namespace mix;

// Fills the six integer-family slots. Ramp slots get RampGain and the others FixedGain; with mono
// output all three layouts share the MonoOut routine of each gain kind.
template <class Interp>
void fillInteger(MixRoutine* slots, bool stereo) {
    if (stereo) {
        slots[MixPlain] = mixInteger<Interp, FixedGain, StereoOut>;
        slots[MixRamp] = mixInteger<Interp, RampGain, StereoOut>;
        slots[MixSurround] = mixInteger<Interp, FixedGain, SurroundOut>;
        slots[MixSurroundRamp] = mixInteger<Interp, RampGain, SurroundOut>;
        slots[MixHalf] = mixInteger<Interp, FixedGain, HalfOut>;
        slots[MixHalfRamp] = mixInteger<Interp, RampGain, HalfOut>;
    } else {
        // Mono output has no surround; a stereo sample's two halves both go to the
        // one channel.
        slots[MixPlain] = slots[MixSurround] = slots[MixHalf] = mixInteger<Interp, FixedGain, MonoOut>;
        slots[MixRamp] = slots[MixSurroundRamp] = slots[MixHalfRamp] = mixInteger<Interp, RampGain, MonoOut>;
    }
}

// The filtered-family slots, laid out the same way as fillInteger, with the resonant filter
// routines.
template <class Interp>
void fillFiltered(MixRoutine* slots, bool stereo) {
    if (stereo) {
        slots[MixFiltered] = mixFiltered<Interp, FixedGain, StereoOut>;
        slots[MixFilteredRamp] = mixFiltered<Interp, RampGain, StereoOut>;
        slots[MixFilteredSurround] = mixFiltered<Interp, FixedGain, SurroundOut>;
        slots[MixFilteredSurroundRamp] = mixFiltered<Interp, RampGain, SurroundOut>;
        slots[MixFilteredHalf] = mixFiltered<Interp, FixedGain, HalfOut>;
        slots[MixFilteredHalfRamp] = mixFiltered<Interp, RampGain, HalfOut>;
    } else {
        slots[MixFiltered] = slots[MixFilteredSurround] = slots[MixFilteredHalf] =
            mixFiltered<Interp, FixedGain, MonoOut>;
        slots[MixFilteredRamp] = slots[MixFilteredSurroundRamp] = slots[MixFilteredHalfRamp] =
            mixFiltered<Interp, RampGain, MonoOut>;
    }
}

// Drops the accumulator's extra bits and clips to the output range. The shift is 16 for 16-bit and
// 24 for 8-bit, less outputShift, held to 0..31. With outputShift 0, 16-bit turns 0x12345678 into
// 0x1234.
template <int Bits>
void convert(void* destination, const int32_t* source, uint32_t entries, int32_t outputShift) {
    int32_t shift = (Bits == 16 ? 16 : 24) - outputShift;
    if (shift < 0) shift = 0;
    if (shift > 31) shift = 31;
    if constexpr (Bits == 16) {
        int16_t* out = static_cast<int16_t*>(destination);
        for (uint32_t i = 0; i < entries; ++i) {
            int32_t v = source[i] >> shift;
            if (v > 32767) v = 32767;
            if (v < -32768) v = -32768;
            out[i] = static_cast<int16_t>(v);
        }
    } else {
        uint8_t* out = static_cast<uint8_t*>(destination);
        for (uint32_t i = 0; i < entries; ++i) {
            int32_t v = source[i] >> shift;
            if (v > 127) v = 127;
            if (v < -128) v = -128;
            // 8-bit output is unsigned with 128 as silence, so -128 becomes 0 and 127 becomes 255.
            out[i] = static_cast<uint8_t>(v + 128);
        }
    }
}

// The same conversions four entries at a time: SSE2's saturating packs clip exactly
// like the scalar limits (x86-64 always has SSE2).
template <int Bits>
void convertSse2(void* destination, const int32_t* source, uint32_t entries, int32_t outputShift) {
    // Same shift rule as convert, so the leftover tail handed to convert below is scaled
    // identically.
    int32_t shift = (Bits == 16 ? 16 : 24) - outputShift;
    if (shift < 0) shift = 0;
    if (shift > 31) shift = 31;
    // _mm_sra_epi32 takes its count from the low bits of a register and shifts every lane
    // arithmetically by it.
    const __m128i count = _mm_cvtsi32_si128(shift);
    uint32_t i = 0;
    if constexpr (Bits == 16) {
        int16_t* out = static_cast<int16_t*>(destination);
        // Eight entries per pass: two four-lane loads, packed with signed saturation into eight
        // int16, which clips to -32768..32767 like the scalar limits.
        for (; i + 8 <= entries; i += 8) {
            const __m128i a = _mm_sra_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i)), count);
            const __m128i b = _mm_sra_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 4)), count);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(a, b));
        }
    } else {
        uint8_t* out = static_cast<uint8_t*>(destination);
        // packs_epi16 leaves signed bytes in -128..127. XOR with 0x80 flips the top bit, which is
        // adding 128 modulo 256: 0x80 (-128) becomes 0x00 and 0x7F becomes 0xFF.
        const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
        for (; i + 16 <= entries; i += 16) {
            __m128i v[4];
            for (int k = 0; k < 4; ++k) {
                v[k] = _mm_sra_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 4 * k)), count);
            }
            const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(packed, bias));
        }
    }
    // Entries past the last whole block go through the scalar loop. For example, 21 16-bit
    // entries: the SSE2 loop writes 16, and convert writes the last 5 starting at byte 32.
    if (i < entries) {
        convert<Bits>(static_cast<uint8_t*>(destination) + i * (Bits / 8), source + i, entries - i, outputShift);
    }
}

}  // namespace

// The plain-loop conversion; anything other than 1 byte per sample is treated as 16-bit.
ConvertRoutine scalarConvertRoutine(int32_t bytesPerSample) { return bytesPerSample == 1 ? convert<8> : convert<16>; }

void fillScalarMixRoutines(MixRoutine* slots, MixInterpolation interpolation, bool stereo) {
    switch (interpolation) {
    case MixNearest:
        fillInteger<Nearest>(slots, stereo);
        fillFiltered<Linear>(slots, stereo);  // the filtered routines always interpolate
        break;
    case MixLinear:
        fillInteger<Linear>(slots, stereo);
        fillFiltered<Linear>(slots, stereo);
        break;
    // Cubic and sinc both use the Table routines; the kernel each call reads decides which one
    // applies.
    default:
        fillInteger<Table>(slots, stereo);
        fillFiltered<Table>(slots, stereo);
        break;
    }
}

// The scalar fill runs first so that every slot the SIMD fill leaves untouched still holds a
// working routine.
void fillMixRoutines(MixRoutine* slots, MixInterpolation interpolation, bool stereo, bool simd) {
    fillScalarMixRoutines(slots, interpolation, stereo);
    if (simd) fillSimdMixRoutines(slots, interpolation, stereo);
}

// Flags are checked in a fixed precedence. No-interpolation wins over sinc, and sinc over cubic,
// so flags with both sinc and cubic give MixSinc. No flag gives linear.
MixInterpolation interpolationFor(uint32_t mixFlags) {
    if (mixFlags & MusicNoInterpolation) return MixNearest;
    if (mixFlags & MusicSinc) return MixSinc;
    if (mixFlags & MusicCubic) return MixCubic;
    return MixLinear;
}

// The processor-specific conversion is used when one exists for this width; otherwise it falls
// back to the SSE2 loops.
ConvertRoutine convertRoutineFor(int32_t bytesPerSample) {
    if (const ConvertRoutine wide = simdConvertRoutine(bytesPerSample)) return wide;
    return bytesPerSample == 1 ? convertSse2<8> : convertSse2<16>;
}

}  // namespace engine

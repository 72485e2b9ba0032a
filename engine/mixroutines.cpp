// The routine tables: every slot is an instance of the policy templates.
#include "engine/mixroutines.h"

namespace engine {

namespace {

using namespace mix;

// Fills the six integer slots from one interpolation policy. Stereo output gets a separate routine
// for each pairing of fixed or ramping gain with stereo, surround or half output, while mono
// output points each plain-gain slot at one routine and each ramping slot at another.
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

// Lays out the filtered slots the same way as fillInteger, with no interpolation choice, so every
// filtered slot uses one routine family.
void fillFiltered(MixRoutine* slots, bool stereo) {
    if (stereo) {
        slots[MixFiltered] = mixFiltered<FixedGain, StereoOut>;
        slots[MixFilteredRamp] = mixFiltered<RampGain, StereoOut>;
        slots[MixFilteredSurround] = mixFiltered<FixedGain, SurroundOut>;
        slots[MixFilteredSurroundRamp] = mixFiltered<RampGain, SurroundOut>;
        slots[MixFilteredHalf] = mixFiltered<FixedGain, HalfOut>;
        slots[MixFilteredHalfRamp] = mixFiltered<RampGain, HalfOut>;
    } else {
        slots[MixFiltered] = slots[MixFilteredSurround] = slots[MixFilteredHalf] = mixFiltered<FixedGain, MonoOut>;
        slots[MixFilteredRamp] = slots[MixFilteredSurroundRamp] = slots[MixFilteredHalfRamp] =
            mixFiltered<RampGain, MonoOut>;
    }
}

template <int Bits>
void convert(void* destination, const int32_t* source, uint32_t entries, int32_t outputShift) {
    // 16-bit output drops 16 minus outputShift bits and 8-bit output drops 24 minus outputShift;
    // the clamp to 0..31 keeps the shift defined. With outputShift 4 and 16-bit output the shift
    // is 12, so 0x100000 becomes 256.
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
            // Adding 128 turns the clipped signed range -128..127 into the unsigned 0..255 of
            // 8-bit output.
            out[i] = static_cast<uint8_t>(v + 128);
        }
    }
}

}  // namespace

// interpolate picks Linear or Nearest for the integer slots; the filtered slots are filled either
// way.
void fillScalarMixRoutines(MixRoutine* slots, bool interpolate, bool stereo) {
    if (interpolate) {
        fillInteger<Linear>(slots, stereo);
    } else {
        fillInteger<Nearest>(slots, stereo);
    }
    fillFiltered(slots, stereo);
}

void fillMixRoutines(MixRoutine* slots, bool interpolate, bool stereo, bool simd) {
    fillScalarMixRoutines(slots, interpolate, stereo);
    (void)simd;
}

// Any size other than one byte gets the 16-bit conversion.
ConvertRoutine convertRoutineFor(int32_t bytesPerSample) {
    return bytesPerSample == 1 ? convert<8> : convert<16>;
}

}  // namespace engine

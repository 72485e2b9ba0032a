// The resampling kernels of the cubic and windowed-sinc mix routines: per kernel a
// polyphase table of KernelPhases rows, one row per fraction of a frame, each row
// the weights of `taps` consecutive frames, in 1.15 fixed point for the integer
// routines and in float for the filtered ones.
#pragma once
#include <cstdint>

namespace engine {

constexpr int32_t KernelPhaseBits = 10;
constexpr int32_t KernelPhases = 1 << KernelPhaseBits;

struct MixKernel {
    // KernelPhases rows of `taps` weights, each row summing to 32768 << shift: a wide
    // kernel's small weights keep `shift` more bits.
    const int16_t* fixed;
    const float* real;  // the same weights before rounding; each row sums to 1
    int32_t taps;       // 4, or a multiple of 4; frames i - taps/2 + 1 .. i + taps/2
    int32_t shift;      // the integer sum takes the products two by two, each pair shifted right by this
};

// The frames a kernel reads before and after the frame at the position.
inline int32_t kernelBefore(const MixKernel* k) { return k->taps / 2 - 1; }
inline int32_t kernelAfter(const MixKernel* k) { return k->taps / 2; }

// The 4-point cubic (Catmull-Rom).
const MixKernel* cubicKernel();
// The windowed sinc for a voice moving `step` (17.15, either sign) frames per output
// frame: 8 taps up to one frame per frame; above, its cut-off falls with the step and
// its taps grow with it (up to 64 taps at 8 frames per frame, the most it follows).
const MixKernel* sincKernel(int32_t step);

}  // namespace engine

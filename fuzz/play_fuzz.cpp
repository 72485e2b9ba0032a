// libFuzzer target: every input is a module in memory that is loaded, measured,
// sought and played for a short while in Decode mode, with every resampler. Playing a hostile module
// must never crash, hang or touch memory outside the engine's buffers.
#include <cstddef>
#include <cstdint>

#include "engine/engine.h"

namespace {
uint8_t output[8000 * 4];  // one second of 16-bit stereo at 8000 Hz
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    engine::Init(engine::DeviceDecode, 8000, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 0x7FFFFFFF) return 0;
    // The last byte picks play flags: interpolation, ramps, surround, loop, MOD rules.
    const uint8_t pick = data[size - 1];
    uint32_t flags = engine::MusicCalcLength | engine::MusicLoop;
    if (pick & 0x01) flags |= engine::MusicNoInterpolation;
    if (pick & 0x02) flags |= engine::MusicRamp;
    if (pick & 0x04) flags |= engine::MusicSensitiveRamp;
    if (pick & 0x08) flags |= engine::MusicSurround;
    if (pick & 0x10) flags |= engine::MusicSurroundSpread;
    if (pick & 0x20) flags |= engine::MusicModAmiga;
    if (pick & 0x40) flags |= engine::MusicModXmRules;
    if (pick & 0x80) flags |= engine::MusicStopBack;
    if (!engine::MusicLoad(1, data, 0, static_cast<uint32_t>(size - 1), flags)) return 0;
    engine::MusicDecode(output, sizeof output);
    // A seek by time, then by order and row, each followed by more sound: with the
    // cubic, then with the sinc resampler.
    const uint32_t kept = flags & ~(engine::MusicCalcLength | engine::MusicNoInterpolation);
    engine::MusicPlayEX(0xFFFFFFFFu, kept | engine::MusicCubic, 0);
    engine::MusicSetPosition(0xFFFF0000u | (pick & 0x0F));
    engine::MusicDecode(output, sizeof output / 2);
    engine::MusicPlayEX(0xFFFFFFFFu, kept | engine::MusicSinc, 0);
    engine::MusicSetPosition(static_cast<uint32_t>(pick >> 4));
    engine::MusicDecode(output, sizeof output / 2);
    engine::MusicFree();
    return 0;
}

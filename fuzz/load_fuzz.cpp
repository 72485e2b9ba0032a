// libFuzzer target: every input is a module in memory, loaded in Decode mode and
// released again. Loading must never crash, hang, leak or touch memory outside
// the input, whatever the bytes are.
#include <cstddef>
#include <cstdint>

#include "engine/engine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    engine::Init(engine::DeviceDecode, 44100, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Length 0 means "unbounded" to MusicLoad; an empty input has nothing to read.
    if (size == 0 || size > 0x7FFFFFFF) return 0;
    // The player's own flags: ramping, looping, surround.
    if (engine::MusicLoad(1, data, 0, static_cast<uint32_t>(size), 0x206)) engine::MusicFree();
    return 0;
}

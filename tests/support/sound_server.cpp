#include "tests/support/sound_server.h"

#include "engine/platform/platform.h"

namespace testsupport {

bool soundServerReachable() {
    platform::WaveFormat format{};
    format.formatTag = 1;
    format.channels = 2;
    format.samplesPerSec = 44100;
    format.bitsPerSample = 16;
    format.blockAlign = 4;
    format.avgBytesPerSec = 44100 * 4;
    platform::WaveDevice* device = nullptr;
    if (platform::waveOpen(&device, -1, &format) != platform::WaveOk) return false;
    platform::waveClose(device);
    return true;
}

}  // namespace testsupport

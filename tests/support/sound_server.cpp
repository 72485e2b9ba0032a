/*
 * Reaches the default sound device through the engine's platform layer for tests.
 * `soundServerReachable` opens and closes it with 44.1 kHz stereo 16-bit PCM. `secondsSince` turns
 * counter ticks into seconds. `heardAt` polls a position callback and back-dates the moment a
 * given byte was played.
 */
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

double secondsSince(uint64_t start) {
    return static_cast<double>(platform::counterNow() - start) / static_cast<double>(platform::counterFrequency());
}

// Reads the counter before each `heard` call. It then subtracts the time the bytes past `from`
// take at `bytesPerSecond`. Example: `from` 0 and position 17640 at 176400 bytes/s back-date by
// 0.1 s of ticks. Polls every millisecond.
uint64_t heardAt(const std::function<uint32_t()>& heard, uint32_t from, uint32_t bytesPerSecond, double limitSeconds) {
    const uint64_t start = platform::counterNow();
    const uint64_t perSecond = platform::counterFrequency();
    while (secondsSince(start) < limitSeconds) {
        const uint64_t before = platform::counterNow();
        const uint32_t position = heard();
        if (position > from) return before - static_cast<uint64_t>(position - from) * perSecond / bytesPerSecond;
        platform::sleepMs(1);
    }
    return 0;
}

}  // namespace testsupport

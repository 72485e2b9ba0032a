// Device tests play through ALSA's default device into the private, real-time
// paced sound server that scripts/setup-and-test starts. Without one every device
// test skips, and all of them say why in the same words.
#pragma once
#include <cstdint>
#include <functional>

namespace testsupport {

inline constexpr const char NoSoundServer[] =
    "no sound server behind ALSA's default device; scripts/setup-and-test starts one";

// Whether ALSA's default device opens, for programs that reach the engine some
// other way than its Init.
bool soundServerReachable();

// When the device played the byte at `from` (counter time in ns), worked out from
// the first position `heard` reports beyond it: timing measured from there leaves
// out however long the sound server took to start or resume the stream. 0 when the
// position does not pass `from` within `limitSeconds`.
uint64_t heardAt(const std::function<uint32_t()>& heard, uint32_t from, uint32_t bytesPerSecond, double limitSeconds);

// Seconds from counter time `start` to now.
double secondsSince(uint64_t start);

}  // namespace testsupport

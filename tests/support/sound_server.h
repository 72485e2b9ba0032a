// Device tests play through ALSA's default device into the private, real-time
// paced sound server that scripts/setup-and-test starts. Without one every device
// test skips, and all of them say why in the same words.
#pragma once

namespace testsupport {

inline constexpr const char NoSoundServer[] =
    "no sound server behind ALSA's default device; scripts/setup-and-test starts one";

// Whether ALSA's default device opens, for programs that reach the engine some
// other way than its Init.
bool soundServerReachable();

}  // namespace testsupport

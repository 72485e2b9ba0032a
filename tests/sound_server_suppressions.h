// Included by exactly one file of each test program that talks to the sound
// server. The PulseAudio client libraries behind ALSA's default device are not
// built with ThreadSanitizer, so their own locking looks like races to it; only
// reports raised from inside those libraries are silenced. Programs the tests
// run (pellumo-play) read the same list from tests/sound-server-tsan.supp.
#pragma once

extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libpulse.so.0\n"
           "called_from_lib:libpulsecommon-16.1.so\n"
           "called_from_lib:libasound_module_pcm_pulse.so\n";
}

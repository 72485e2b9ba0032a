// Small playable songs, one of each format, built with the writers: a looped
// square-wave sample, a few orders, notes on several channels and a handful of
// common effects. For tests, fuzzer seeds and benchmarks that want a whole song
// rather than a fixture showing one behaviour.
#pragma once
#include <string>
#include <vector>

#include "tests/support/module_writer.h"

namespace testsupport {

Bytes exampleMod();
Bytes exampleMtm();
Bytes exampleS3m();
Bytes exampleXm();
Bytes exampleIt(bool instruments);
// exampleMod() inside a UMX package.
Bytes exampleUmx();
// The MOD family beyond the signatures of the MOD loader: a 15-sample module by
// Ultimate Soundtracker's commands or by the later ones'; a 31-sample module under
// another tracker's signature ("FLT8", "FEST", "FA04/6/8", or 8 channels under
// "M.K."); a module of tracks ("MTN\0" or "IT10").
Bytes exampleSoundtracker(bool laterCommands);
Bytes exampleModVariant(const std::string& signature, int channels);
Bytes exampleTrackMod(const std::string& signature);
// A Digital Tracker module whose pattern loops meet a jump and each other.
Bytes exampleDigitalTrackerLoops();

// Every example with a file name that shows its format.
struct ExampleSong {
    std::string name;
    Bytes bytes;
};
std::vector<ExampleSong> exampleSongs();

// An XM song that keeps every one of `channels` channels sounding: each row
// starts a note on every channel (a short looped sample, notes spread over
// three octaves, volume and pan varying), at speed `speed` and tempo 125 (20 ms
// a tick), over `orders` orders of 64-row patterns. For load and soak runs.
Bytes busyXm(int channels, int orders, int speed);

// An XM of slow volume envelopes, as pads use them: two voices under a long fade
// from row 0, two under a slow swell from row 32, and on channel 4 a gate whose
// envelope drops to silence and comes back, struck every 4 rows. Speed 6, tempo
// 125 (882 frames a tick at 44100 Hz), 64 rows. Each pad plays a 32-frame tone, or
// with `flat` a constant level, so that a render shows each voice's gain as it is.
Bytes envelopePadsXm(bool flat);

}  // namespace testsupport

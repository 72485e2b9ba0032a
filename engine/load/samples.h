// Sample decoding: every sample's data into signed 16-bit frames with a guard
// frame after the last one.
#pragma once
#include <cstdint>

#include "engine/load/source.h"
#include "engine/records/song.h"

namespace engine {

// Keeps a sample's frame counts and loops inside its data, whatever the file said.
void sanitizeSample(Sample& sample);
// Frames of the longest sample any tracker writes (per channel); a header that
// declares more is broken and its sample is dropped.
constexpr int32_t LongestSample = 0x10000000;
// Decodes every sample's data from the module (false: out of memory). A sample
// keeps its declared length when the file is cut short; the frames the file lacks
// are silent.
bool DecodeSamples(Song& song, const Source& module);
// Guard value and tail fade of one decoded sample.
void FinishSample(Song& song, Sample* sample);
// Fills `length` values from the IT-compressed blocks at the cursor (zeros where the
// data ends or turns invalid); returns the count of values decoded before that;
// itcompress.cpp.
uint32_t itDecompress(Source& source, int16_t* out, uint32_t length, uint32_t sampleFlags);

}  // namespace engine

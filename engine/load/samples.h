// Sample decoding: every sample's data into signed 16-bit frames with a guard
// frame after the last one.
#pragma once
#include <cstdint>

#include "engine/load/song.h"
#include "engine/load/source.h"

namespace engine {

// Keeps a sample's frame counts and loops inside its data, whatever the file said.
void SanitizeSample(Sample& sample);
// Decodes every sample's data from the module (false: out of memory).
bool DecodeSamples(Song* song, const Source& module);
// Guard value and tail fade of one decoded sample.
void FinishSample(Song* song, Sample* sample);
// Fills `length` values from the IT-compressed blocks at the cursor (zeros where the
// data ends or turns invalid); itcompress.cpp.
void ItDecompress(Source& source, int16_t* out, uint32_t length, uint32_t sampleFlags);

}  // namespace engine

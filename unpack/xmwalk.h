// Where the parts of an XM module lie: enough of its structure to find each
// sample's header and data, for telling an OggMod and rewriting its samples.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace unpack {

struct XmSampleAt {
    size_t header = 0;  // offset of the sample's 40-byte header
    size_t data = 0;    // offset of its stored data
    size_t length = 0;  // stored bytes, as far as the file holds them
    bool ogg = false;   // the data is a 4-byte length and an Ogg stream
};

struct XmLayout {
    std::vector<XmSampleAt> samples;  // in file order
    size_t end = 0;                   // where the last sample's data ends
};

// Walks an XM module of version 0x104 (the one whose instruments each carry their
// samples' data). False when it is none, or its headers run past the end.
bool WalkXm(const uint8_t* data, size_t size, XmLayout* layout);

}  // namespace unpack

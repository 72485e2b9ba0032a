/*
 * Finds where each sample of a version 0x104 XM lies, by stepping through the header, every
 * pattern and then every instrument, using each block's stored size to reach the next. Offsets are
 * 64-bit, so sizes read from the file cannot wrap. A sample's data offset and length are clamped
 * to the buffer, so a file cut short in its sample data still walks.
 */
#include "unpack/xmwalk.h"

#include <cstring>

namespace unpack {

namespace {

constexpr size_t SampleHeaderBytes = 40;
constexpr uint32_t MostPatterns = 256;
constexpr uint32_t MostInstruments = 256;
constexpr uint32_t MostSamplesPerInstrument = 255;

uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool WalkXm(const uint8_t* d, size_t n, XmLayout* layout) {
    layout->samples.clear();
    // 80 bytes cover every header field read here, up to the instrument count at offset 72.
    if (n < 80 || std::memcmp(d, "Extended Module: ", 17) != 0 || le16(d + 58) != 0x104) return false;
    const uint64_t headerSize = le32(d + 60);
    const uint32_t patterns = le16(d + 70), instruments = le16(d + 72);
    if (patterns > MostPatterns || instruments > MostInstruments) return false;
    uint64_t at = 60 + headerSize;
    for (uint32_t p = 0; p < patterns; ++p) {
        if (at + 9 > n) return false;
        const uint64_t length = le32(d + at), packed = le16(d + at + 7);
        // A pattern header shorter than 9 bytes counts as 9, so every step moves forward.
        at += (length < 9 ? 9 : length) + packed;
    }
    for (uint32_t i = 0; i < instruments; ++i) {
        // Stopping cleanly between instruments is accepted, but only after at least one
        // instrument; a header that is only partly there fails.
        if (at + 29 > n) return i > 0 && at >= n;  // the last instruments may be missing
        const uint64_t size = le32(d + at);
        const uint32_t count = le16(d + at + 27);
        if (count > MostSamplesPerInstrument) return false;
        uint64_t headers = at + (size < 29 ? 29 : size);
        if (count == 0) {
            at = headers;
            continue;
        }
        if (headers + count * SampleHeaderBytes > n) return false;
        uint64_t data = headers + count * SampleHeaderBytes;
        for (uint32_t s = 0; s < count; ++s) {
            const uint8_t* h = d + headers + s * SampleHeaderBytes;
            XmSampleAt sample;
            sample.header = static_cast<size_t>(headers + s * SampleHeaderBytes);
            sample.data = static_cast<size_t>(data < n ? data : n);
            // 4-bit ADPCM (packing byte 0xAD) stores a table and two samples a byte.
            const uint64_t stored = h[17] == 0xAD ? 16 + (static_cast<uint64_t>(le32(h)) + 1) / 2 : le32(h);
            const uint64_t end = data + stored;
            sample.length = static_cast<size_t>((end < n ? end : n) - sample.data);
            sample.ogg = sample.length >= 8 && std::memcmp(d + sample.data + 4, "OggS", 4) == 0;
            layout->samples.push_back(sample);
            data = end;
        }
        at = data;
    }
    // Clamped like the sample offsets, so end never lies past the buffer.
    layout->end = static_cast<size_t>(at < n ? at : n);
    return true;
}

}  // namespace unpack

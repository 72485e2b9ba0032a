// The source reader: the one view of the module bytes that every loader reads
// through. No read goes past sourceSize; what lies beyond reads as zero.
#include <cstring>

#include "engine/load/load.h"

namespace engine {

LoadState ld;

void SourceOpen(const uint8_t* data, uint32_t size) {
    ld.sourceData = data;
    ld.sourceSize = data ? size : 0;
    ld.sourcePos = 0;
}

bool SourceSeek(uint32_t position) {
    if (position >= ld.sourceSize) return false;
    ld.sourcePos = position;
    return true;
}

uint8_t SourceReadByte() {
    if (ld.sourcePos >= ld.sourceSize) return 0;
    return ld.sourceData[ld.sourcePos++];
}

uint32_t SourceAvailable() { return ld.sourcePos < ld.sourceSize ? ld.sourceSize - ld.sourcePos : 0; }

uint32_t SourceRead(void* destination, uint32_t n) {
    uint32_t available = SourceAvailable();
    uint32_t count = n < available ? n : available;
    if (count < n) memset(destination, 0, n);
    if (count != 0) {
        memcpy(destination, ld.sourceData + ld.sourcePos, count);
        ld.sourcePos += count;
    }
    return count;
}

void SourceSkip(uint32_t n) {
    ld.sourcePos = (ld.sourcePos > 0xFFFFFFFFu - n) ? 0xFFFFFFFFu : ld.sourcePos + n;
}

uint16_t SourceReadLe16() {
    uint8_t b[2];
    SourceRead(b, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t SourceReadLe32() {
    uint8_t b[4];
    SourceRead(b, 4);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

uint16_t SourceReadBe16() {
    uint8_t b[2];
    SourceRead(b, 2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint8_t SourcePeek(uint32_t offset) { return offset < ld.sourceSize ? ld.sourceData[offset] : 0; }

}  // namespace engine

// The source reader over one bounded view of module bytes.
#include "engine/load/source.h"

#include <cstring>

namespace engine {

// Reads module bytes through bounded views. sourceOpen wraps a buffer, and sourceChunk and
// sourceFrom cut sub-views from it. Each cursor read either advances or, when it runs past the
// end, yields zeros and sets the failed flag, which stays set. Peeks read at absolute offsets and
// leave both the cursor and the flag alone. A null buffer gives an empty view, so every cursor
// read on it fails.
Source sourceOpen(const uint8_t* data, uint32_t size) { return Source{data, data != nullptr ? size : 0u, 0, false}; }

Source sourceChunk(const Source& source, uint64_t offset, uint64_t length) {
    // An offset at or past the end gives an empty view, which is failed only when bytes were asked
    // for: a chunk of 0 bytes at offset 10 of a 10-byte source is not failed.
    if (offset >= source.size) return Source{source.data, 0, 0, length != 0};
    const uint64_t room = source.size - offset;
    // Example: size 10, offset 6, length 8 gives room 4, so the view holds 4 bytes and starts
    // failed.
    const bool cut = length > room;
    return Source{source.data + offset, static_cast<uint32_t>(cut ? room : length), 0, cut};
}

Source sourceFrom(const Source& source, uint64_t offset) {
    return sourceChunk(source, offset, offset < source.size ? source.size - offset : 0);
}

void sourceMoveTo(Source& source, uint64_t position) {
    source.pos = position > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(position);
}

void SourceSkip(Source& source, uint32_t n) {
    // The cursor saturates rather than wrapping, so a huge skip can never bring it back inside the
    // view.
    source.pos = (source.pos > 0xFFFFFFFFu - n) ? 0xFFFFFFFFu : source.pos + n;
}

uint32_t sourceAvailable(const Source& source) { return source.pos < source.size ? source.size - source.pos : 0; }

uint8_t SourceReadByte(Source& source) {
    if (source.pos >= source.size) {
        source.failed = true;
        return 0;
    }
    return source.data[source.pos++];
}

SourceBytes SourceTake(Source& source, uint32_t n) {
    const uint32_t available = sourceAvailable(source);
    const uint32_t count = n < available ? n : available;
    if (count < n) source.failed = true;
    if (count == 0) return SourceBytes{source.data, 0};
    SourceBytes bytes{source.data + source.pos, count};
    source.pos += count;
    return bytes;
}

uint32_t SourceRead(Source& source, void* destination, uint32_t n) {
    const uint32_t available = sourceAvailable(source);
    const uint32_t count = n < available ? n : available;
    if (count < n) {
        // The whole destination is zeroed before the partial copy, so bytes past the end read as
        // 0.
        memset(destination, 0, n);
        source.failed = true;
    }
    if (count != 0) {
        memcpy(destination, source.data + source.pos, count);
        source.pos += count;
    }
    return count;
}

uint16_t sourceReadLe16(Source& source) {
    uint8_t b[2];
    SourceRead(source, b, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t sourceReadLe32(Source& source) {
    uint8_t b[4];
    SourceRead(source, b, 4);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

uint8_t sourcePeek(const Source& source, uint64_t offset) { return offset < source.size ? source.data[offset] : 0; }

uint32_t sourcePeekLe16(const Source& source, uint64_t offset) {
    return static_cast<uint32_t>(sourcePeek(source, offset)) |
           (static_cast<uint32_t>(sourcePeek(source, offset + 1)) << 8);
}

uint32_t sourcePeekLe32(const Source& source, uint64_t offset) {
    // Both halves go through sourcePeek, so a value straddling the end keeps its present low bytes
    // and reads the rest as zero.
    return sourcePeekLe16(source, offset) | (sourcePeekLe16(source, offset + 2) << 16);
}

bool sourceMatches(const Source& source, uint64_t offset, const char* text) {
    // Past the end sourcePeek yields 0, which never equals a text character, so a match cut by the
    // end fails.
    for (uint64_t i = 0; text[i] != 0; i++)
        if (sourcePeek(source, offset + i) != static_cast<uint8_t>(text[i])) return false;
    return true;
}

}  // namespace engine

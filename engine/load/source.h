// The source reader: a bounded view of module bytes with its own read cursor.
//
// Every detector and loader reads the module through a Source that it is handed;
// there is no global cursor. A view never reads outside its bytes: what lies beyond
// its end reads as zero, and a read that wanted such bytes marks the source failed
// (the mark stays, so a loader may read a whole header and check once). Parts of a
// module are read through chunk views of their own, bounded by their extent.
#pragma once
#include <cstdint>

namespace engine {

struct Source {
    const uint8_t* data;
    uint32_t size;  // bytes at data
    uint32_t pos;   // read cursor, an offset from data; may lie beyond size
    bool failed;    // a read wanted bytes beyond the end
};

// Bytes inside a view, for loops that walk many of them: data[0..size) are all there.
struct SourceBytes {
    const uint8_t* data;
    uint32_t size;
};

// A view of `size` bytes (none when data is null), cursor 0.
Source sourceOpen(const uint8_t* data, uint32_t size);
// A view of `length` bytes at `offset` of `source`, cut at its end (empty when the
// offset lies beyond it); cursor 0. The view is failed from the start when the
// source lacks some of the bytes asked for.
Source sourceChunk(const Source& source, uint64_t offset, uint64_t length);
// The view from `offset` to the end of `source`.
Source sourceFrom(const Source& source, uint64_t offset);

// Puts the cursor at position wherever that is; beyond the end every read yields zeros.
void sourceMoveTo(Source& source, uint64_t position);
// Advances the cursor by n (saturating); later reads beyond the end yield zeros.
void SourceSkip(Source& source, uint32_t n);
// Bytes left after the cursor (0 at or beyond the end).
uint32_t sourceAvailable(const Source& source);

// The byte at the cursor (advancing), or 0 at or beyond the end (not advancing).
uint8_t SourceReadByte(Source& source);
// The next n bytes at the cursor, as many of them as the view holds (fewer at the
// end: the source is then marked failed); the cursor moves past the bytes returned.
SourceBytes SourceTake(Source& source, uint32_t n);
// Copies n bytes to destination, zero-filling what lies beyond the end; returns
// the count copied from the source.
uint32_t SourceRead(Source& source, void* destination, uint32_t n);
// Little-endian values at the cursor (missing bytes read as 0).
uint16_t sourceReadLe16(Source& source);
uint32_t sourceReadLe32(Source& source);

// Bytes at an absolute offset of the view, without moving the cursor (0 beyond the end).
uint8_t sourcePeek(const Source& source, uint64_t offset);
uint32_t sourcePeekLe16(const Source& source, uint64_t offset);
uint32_t sourcePeekLe32(const Source& source, uint64_t offset);
// True when the view holds the characters of `text` at `offset`.
bool sourceMatches(const Source& source, uint64_t offset, const char* text);

}  // namespace engine

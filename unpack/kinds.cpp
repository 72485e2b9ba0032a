/*
 * Tells which reader opens a file by matching byte patterns at fixed offsets in a set order, so
 * the first match wins: libarchive's archives and streams first, then the libancient tags, LZX,
 * ArcFS, MUSE, ARC or Spark, and the XM header last. HoldsOggSamples goes further, walking an XM's
 * whole layout for any sample stored as Ogg.
 */
#include "unpack/kinds.h"

#include <cstring>

#include "unpack/xmwalk.h"

namespace unpack {

namespace {

// True only when all `length` bytes at `offset` lie within `size` and equal `text`; the bounds
// test runs first, so a short head is never read past its end.
bool at(const uint8_t* data, size_t size, size_t offset, const char* text, size_t length) {
    return offset + length <= size && std::memcmp(data + offset, text, length) == 0;
}

// The first bytes of the module packers libancient reads.
const char* const AncientTags[] = {"PP20", "PX20", "XPKF", "ziRCONia", "S300",    "S310",    "S400", "S401",
                                   "S403", "S404", "CrM!", "CrM2",     "Crm!",    "Crm2",    "ICE!", "Ice!",
                                   "ATN!", "TMM!", "TSM!", "SHE!",     "RNC\x01", "RNC\x02", "IMP!"};

bool lhaMethod(const uint8_t* data, size_t size) {
    // "-lh?-" or "-lz?-" after the header's size and checksum bytes.
    if (size < 7 || data[2] != '-' || data[6] != '-' || data[3] != 'l') return false;
    return (data[4] == 'h' && ((data[5] >= '0' && data[5] <= '7') || data[5] == 'd')) ||
           (data[4] == 'z' && (data[5] == 's' || data[5] == '4' || data[5] == '5'));
}

// An ARC or Spark header: 0x1A, a method ARC or Spark knows, and a name that ends
// within its 13 bytes.
bool arcHeader(const uint8_t* data, size_t size) {
    if (size < 29 || data[0] != 0x1A) return false;
    // The top bit of the method byte is ignored, so 0x81 reads as method 1; 0 and 12 to 0x7E are
    // refused.
    const uint8_t method = data[1] & 0x7F;
    if (method == 0 || (method > 11 && method != 0x7F)) return false;
    bool ended = false;
    // The name fills bytes 2 to 14: a byte below 0x20 before its zero refuses the header, and so
    // do thirteen bytes with no zero.
    for (size_t i = 2; i < 15; ++i) {
        if (data[i] == 0) {
            ended = true;
            break;
        }
        if (data[i] < 0x20) return false;
    }
    return ended;
}

}  // namespace

Kind Identify(const uint8_t* d, size_t n) {
    if (at(d, n, 0, "PK\x03\x04", 4) || at(d, n, 0, "PK\x05\x06", 4) || at(d, n, 0, "PK00PK\x03\x04", 8))
        return Kind::Archive;
    if (at(d, n, 0, "\x1F\x8B", 2) || at(d, n, 0, "BZh", 3) ||
        at(d, n, 0,
           "\xFD"
           "7zXZ\x00",
           6) ||
        at(d, n, 0, "\x1F\x9D", 2) || at(d, n, 0, "LZIP", 4) || at(d, n, 0, "\x28\xB5\x2F\xFD", 4))
        return Kind::Archive;
    if (at(d, n, 0, "7z\xBC\xAF\x27\x1C", 6) || at(d, n, 0, "Rar!\x1A\x07", 6)) return Kind::Archive;
    // The tar marker lies 257 bytes in, so a head under 262 bytes never matches.
    if (at(d, n, 257, "ustar", 5)) return Kind::Archive;
    if (lhaMethod(d, n)) return Kind::Archive;
    for (const char* tag : AncientTags)
        if (at(d, n, 0, tag, std::strlen(tag))) return Kind::Ancient;
    if (at(d, n, 0, "LZX\0", 4)) return Kind::Lzx;
    if (at(d, n, 0, "Archive\0", 8)) return Kind::ArcFs;
    // The n >= 8 test keeps the reads of bytes 6 and 7 inside the head.
    if (at(d, n, 0, "MUSE\xDE\xAD", 6) && n >= 8 && (d[6] == 0xBE || d[6] == 0xBA) && (d[7] == 0xAF || d[7] == 0xBE))
        return Kind::Muse;
    if (arcHeader(d, n)) return Kind::Arc;
    if (at(d, n, 0, "Extended Module: ", 17)) return Kind::Xm;
    return Kind::None;
}

bool HoldsOggSamples(const uint8_t* data, size_t size) {
    XmLayout layout;
    // A walk that fails counts as holding no Ogg samples.
    if (!WalkXm(data, size, &layout)) return false;
    for (const XmSampleAt& s : layout.samples)
        if (s.ogg) return true;
    return false;
}

}  // namespace unpack

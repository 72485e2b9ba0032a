// UMX packages: the module is the one export of the package; it starts after the
// package's name table and the compact-index size of the export.
#include "engine/load/umx.h"

#include <cstring>

namespace engine {

namespace {

// The package header, as far as it is read.
struct UmxHeader {
    uint8_t tag[4];       // C1 83 2A 9E
    uint32_t version;     // 4
    uint32_t flags;       // 8
    uint32_t nameCount;   // 12
    uint32_t nameOffset;  // 16
};
constexpr uint8_t UmxTag[4] = {0xC1, 0x83, 0x2A, 0x9E};
constexpr uint32_t HeaderSize = 20;
// From version 64 on a name starts with its length byte; before, it is NUL-terminated.
constexpr uint32_t CountedNames = 64;
// From version 62 on the export record before the module is 7 bytes long, before 3.
constexpr uint32_t LongExports = 62;

void readHeader(Source& source, UmxHeader& h) {
    SourceRead(source, h.tag, sizeof h.tag);
    h.version = sourceReadLe32(source);
    h.flags = sourceReadLe32(source);
    h.nameCount = sourceReadLe32(source);
    h.nameOffset = sourceReadLe32(source);
}

}  // namespace

bool isUmxPackage(const Source& source) { return source.size >= 4 && memcmp(source.data, UmxTag, 4) == 0; }

Source UnwrapPackage(const Source& package) {
    if (package.size < HeaderSize || !isUmxPackage(package)) return package;
    Source source = package;
    UmxHeader h;
    readHeader(source, h);
    // Each name is followed by 4 flag bytes.
    uint64_t p = h.nameOffset;
    for (uint32_t i = 0; i < h.nameCount; i++) {
        if (p >= package.size) return package;
        uint64_t length = 0;
        if (h.version < CountedNames) {
            while (sourcePeek(package, p + length) != 0) length++;
        } else {
            length = sourcePeek(package, p);
        }
        p += length + 5;
    }
    p += h.version >= LongExports ? 7 : 3;
    // The export's size, a compact index: bytes with bit 7 set continue it.
    while (sourcePeek(package, p) & 0x80) p++;
    p += 1;
    if (p >= package.size) return package;  // nothing left: the package stays as it is
    return sourceFrom(package, p);
}

}  // namespace engine

// Galaxy Music System modules (.j2b): a "MUSE" header around a zlib-deflated RIFF
// module ("AM  " or "AMFF"). The header holds, in little-endian 32-bit words after
// the eight magic bytes: the file's length, the CRC-32 of the deflated data, the
// deflated length and the inflated length. The RIFF module inside is what the
// engine is handed.
#include <zlib.h>

#include <cstring>

#include "unpack/inside.h"

namespace unpack {

namespace {

constexpr size_t HeaderBytes = 24;

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void ReadMuse(const uint8_t* data, size_t size, const std::string& name, Budget& budget, Opened* out) {
    out->kind = "Galaxy Music System module";
    if (size < HeaderBytes) {
        out->error = "it is cut short in its header";
        return;
    }
    const uint32_t crc = le32(data + 12), packed = le32(data + 16), unpacked = le32(data + 20);
    if (packed > size - HeaderBytes) {
        out->error = "it is cut short: the header promises " + std::to_string(packed) + " deflated bytes, " +
                     std::to_string(size - HeaderBytes) + " are there";
        return;
    }
    if (static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), data + HeaderBytes, packed)) != crc) {
        out->error = "it is damaged: the checksum of the deflated data does not match";
        return;
    }
    if (unpacked > budget.bytesLeft) {
        budget.exceeded = true;
        return;
    }
    Output module(budget);
    if (!module.reserve(unpacked)) return;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        out->error = "out of memory";
        return;
    }
    z.next_in = const_cast<Bytef*>(data + HeaderBytes);
    z.avail_in = packed;
    uint8_t block[16384];
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = block;
        z.avail_out = sizeof block;
        r = inflate(&z, Z_NO_FLUSH);
        const size_t got = sizeof block - z.avail_out;
        // Never more than the header says: the rest would be a lie of the header.
        if (module.size() + got > unpacked) {
            r = Z_DATA_ERROR;
            break;
        }
        if (!module.put(block, got)) break;
        if (r == Z_BUF_ERROR && z.avail_in == 0) break;  // the input ends inside the stream
    }
    inflateEnd(&z);
    if (budget.exceeded) return;
    if (r != Z_STREAM_END || module.size() != unpacked) {
        out->error = r == Z_STREAM_END || r == Z_OK || r == Z_BUF_ERROR
                         ? "it is cut short: the deflated module ends early"
                         : "it is damaged: the deflated module does not inflate";
        return;
    }
    std::string inner = WithoutPackedExtension(name);
    if (inner == BaseName(name)) inner += ".riff";
    out->files.push_back({inner, module.release()});
}

}  // namespace unpack

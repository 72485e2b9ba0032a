// Amiga LZX archives. After a 10-byte info header ("LZX" and flags), each file has
// a 31-byte header (attributes, unpacked and packed lengths, machine, pack mode 0
// stored or 2 packed, flags, comment length, extract version, date, CRC-32 of the
// data, CRC-32 of the header, name length) followed by its name and comment. Files
// may be merged: those before the last of a group have no packed data of their
// own, and the group's data, after the last one's header, unpacks to their contents
// one after another.
//
// The packed data is a series of blocks, read as bits from the least significant
// end of big-endian 16-bit words. A block gives its method in 3 bits (1: verbatim,
// 2: packed, 3: packed with aligned offsets), for method 3 eight 3-bit code lengths
// of the aligned offset code, its unpacked length in 24 bits, and (unless verbatim)
// the code lengths of its 768-symbol main code, delta-coded against the previous
// block's through a 20-symbol code. A main symbol below 256 is a byte; above, its
// low 5 bits choose the match's position slot and the next 4 its length slot. The
// window is 64 KiB; position 0 means the last position again.
#include <zlib.h>

#include <cstring>
#include <memory>

#include "unpack/inside.h"

namespace unpack {

namespace {

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

constexpr size_t InfoBytes = 10, HeaderBytes = 31;
constexpr uint32_t Window = 65536;

// The bits of big-endian 16-bit words, least significant first.
struct WordBits {
    const uint8_t* data;
    size_t size;
    size_t at = 0;       // next byte
    uint64_t bits = 0;   // buffered bits, the next in bit 0
    int count = 0;       // how many
    size_t overrun = 0;  // bytes given past the end
    void fill() {
        while (count <= 32) {
            uint32_t word = 0;
            for (int i = 0; i < 2; ++i) {
                word <<= 8;
                if (at < size) {
                    word |= data[at];
                } else {
                    ++overrun;
                }
                ++at;
            }
            bits |= static_cast<uint64_t>(word) << count;
            count += 16;
        }
    }
    uint32_t peek(int n) {
        if (count < n) fill();
        return static_cast<uint32_t>(bits & ((1ull << n) - 1));
    }
    uint32_t read(int n) {
        const uint32_t v = peek(n);
        bits >>= n;
        count -= n;
        return v;
    }
    bool past() const { return overrun > 4; }
};

// A canonical Huffman code: codes given out in order of length, then of symbol;
// the first bit read is the code's most significant.
struct Code {
    std::vector<uint16_t> sorted;  // symbols by code
    uint16_t counts[17] = {};      // symbols of each length
    bool build(const uint8_t* lengths, int symbols) {
        std::memset(counts, 0, sizeof counts);
        for (int s = 0; s < symbols; ++s) counts[lengths[s]]++;
        counts[0] = 0;
        // Only a complete code is taken.
        int64_t left = 1;
        for (int len = 1; len <= 16; ++len) {
            left = left * 2 - counts[len];
            if (left < 0) return false;
        }
        if (left != 0) return false;
        sorted.clear();
        for (int len = 1; len <= 16; ++len)
            for (int s = 0; s < symbols; ++s)
                if (lengths[s] == len) sorted.push_back(static_cast<uint16_t>(s));
        return true;
    }
    int decode(WordBits& in) const {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= 16; ++len) {
            code |= static_cast<int>(in.read(1));
            const int count = counts[len];
            if (code - first < count) return sorted[static_cast<size_t>(index + code - first)];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }
};

const uint8_t ExtraBits[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                               7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
const uint32_t Base[32] = {0,    1,    2,    3,    4,    6,     8,     12,    16,    24,   32,
                           48,   64,   96,   128,  192,  256,   384,   512,   768,   1024, 1536,
                           2048, 3072, 4096, 6144, 8192, 12288, 16384, 24576, 32768, 49152};

// The decoder's state, kept from block to block through a group of files.
struct Decoder {
    uint8_t mainLengths[768] = {};
    uint8_t alignedLengths[8] = {};
    Code main, aligned;
    uint32_t lastPosition = 1;

    // The main code's lengths, 256 and then 512 of them, each run through the
    // 20-symbol code that precedes it.
    bool readMainLengths(WordBits& in) {
        int at = 0, end = 256;
        for (int extra = 1; extra >= 0; --extra, end += 512) {
            uint8_t preLengths[20];
            for (uint8_t& l : preLengths) l = static_cast<uint8_t>(in.read(4));
            Code pre;
            if (!pre.build(preLengths, 20)) return false;
            while (at < end) {
                const int symbol = pre.decode(in);
                if (symbol < 0 || in.past()) return false;
                if (symbol == 17 || symbol == 18) {
                    int count = symbol == 17 ? 3 + static_cast<int>(in.read(4)) + extra
                                             : 19 + static_cast<int>(in.read(6 - extra)) + extra;
                    while (at < end && count-- > 0) mainLengths[at++] = 0;
                } else if (symbol == 19) {
                    int count = static_cast<int>(in.read(1)) + 3 + extra;
                    const int delta = pre.decode(in);
                    if (delta < 0 || delta > 16) return false;
                    const uint8_t length = static_cast<uint8_t>((mainLengths[at] + 17 - delta) % 17);
                    while (at < end && count-- > 0) mainLengths[at++] = length;
                } else {
                    mainLengths[at] = static_cast<uint8_t>((mainLengths[at] + 17 - symbol) % 17);
                    ++at;
                }
            }
        }
        return main.build(mainLengths, 768);
    }

    // Unpacks `length` bytes into `out` (a block may run a match a little past its end).
    bool unpack(WordBits& in, size_t length, Output& out, std::string* why) {
        const size_t start = out.size();
        bool haveCode = false;
        while (out.size() - start < length) {
            const int method = static_cast<int>(in.read(3));
            if (method == 3) {
                for (uint8_t& l : alignedLengths) l = static_cast<uint8_t>(in.read(3));
                if (!aligned.build(alignedLengths, 8)) {
                    *why = "its aligned offset code is damaged";
                    return false;
                }
            }
            uint32_t blockLength = in.read(8) << 16;
            blockLength |= in.read(8) << 8;
            blockLength |= in.read(8);
            if (method < 1 || method > 3) {
                *why = "its block method " + std::to_string(method) + " is not one of 1 to 3";
                return false;
            }
            // Method 1 keeps the codes of the block before.
            if (method != 1) {
                if (!readMainLengths(in)) {
                    *why = "its Huffman code lengths are damaged";
                    return false;
                }
                haveCode = true;
            }
            if (!haveCode) {
                *why = "its first block has no code";
                return false;
            }
            const size_t blockStart = out.size();
            while (out.size() - blockStart < blockLength && out.size() - start < length) {
                if (in.past()) {
                    *why = "its packed data is cut short";
                    return false;
                }
                const int symbol = main.decode(in);
                if (symbol < 0) {
                    *why = "its packed data is damaged";
                    return false;
                }
                if (symbol < 256) {
                    if (!out.put(static_cast<uint8_t>(symbol))) return false;
                    continue;
                }
                const int slot = (symbol - 256) & 31;
                uint32_t position = Base[slot];
                int extra = ExtraBits[slot];
                if (extra >= 3 && method == 3) {
                    position += in.read(extra - 3) << 3;
                    const int low = aligned.decode(in);
                    if (low < 0) {
                        *why = "its packed data is damaged";
                        return false;
                    }
                    position += static_cast<uint32_t>(low);
                } else {
                    position += in.read(extra);
                    if (position == 0) position = lastPosition;
                }
                lastPosition = position;
                const int lengthSlot = ((symbol - 256) >> 5) & 15;
                const size_t count = Base[lengthSlot] + 3 + in.read(ExtraBits[lengthSlot]);
                if (position > out.size() || position > Window) {
                    *why = "its packed data reaches before its start";
                    return false;
                }
                if (!out.copy(position, count)) return false;
            }
        }
        out.truncate(start + length);
        return true;
    }
};

}  // namespace

void ReadLzx(const uint8_t* d, size_t n, Budget& budget, Opened* out) {
    out->kind = "LZX archive";
    struct Pending {
        std::string name;
        uint32_t unpacked;
        uint32_t crc;
    };
    std::vector<Pending> group;
    size_t at = InfoBytes;
    while (at < n) {
        if (at + HeaderBytes > n) {
            out->notes.push_back("the archive is cut short in a header");
            break;
        }
        const uint8_t* h = d + at;
        const uint32_t unpacked = le32(h + 2), packed = le32(h + 6);
        const uint8_t mode = h[11];
        const size_t commentLength = h[14], nameLength = h[30];
        const size_t data = at + HeaderBytes + nameLength + commentLength;
        if (data > n) {
            out->notes.push_back("the archive is cut short in a header");
            break;
        }
        if (budget.filesLeft == 0) {
            out->error = "it holds more files than the " + std::to_string(budget.fileLimit) + " taken";
            return;
        }
        budget.filesLeft -= 1;
        group.push_back(
            {std::string(reinterpret_cast<const char*>(h + HeaderBytes), nameLength), unpacked, le32(h + 22)});
        if (packed == 0 && (h[12] & 1)) {  // merged: its data comes with the group's last file
            at = data;
            continue;
        }
        if (packed > n - data) {
            out->notes.push_back(group.back().name + ": cut short; left out");
            break;
        }
        uint64_t total = 0;
        for (const Pending& p : group) total += p.unpacked;
        if (total > budget.bytesLeft) {
            budget.exceeded = true;
            return;
        }
        Output all(budget);
        std::string why;
        bool ok = all.reserve(static_cast<size_t>(total));
        if (ok && mode == 0) {
            ok = packed == total && all.put(d + data, packed);
            if (!ok && why.empty()) why = "its stored length does not match";
        } else if (ok && mode == 2) {
            WordBits in{d + data, packed};
            std::unique_ptr<Decoder> decoder(new Decoder);
            ok = decoder->unpack(in, static_cast<size_t>(total), all, &why);
        } else if (ok) {
            ok = false;
            why = "its pack mode " + std::to_string(mode) + " is not read";
        }
        if (budget.exceeded) return;
        size_t from = 0;
        for (const Pending& p : group) {
            if (!ok || all.size() < from + p.unpacked) {
                out->notes.push_back(p.name + ": " + (why.empty() ? "damaged" : why) + "; left out");
                continue;
            }
            const uLong crc = crc32(crc32(0, nullptr, 0), all.data() + from, p.unpacked);
            if (static_cast<uint32_t>(crc) != p.crc) {
                out->notes.push_back(p.name + ": its checksum does not match; left out");
            } else {
                Output file(budget);
                if (!file.put(all.data() + from, p.unpacked)) return;
                out->files.push_back({p.name, file.release()});
            }
            from += p.unpacked;
        }
        group.clear();
        at = data + packed;
    }
    for (const Pending& p : group) out->notes.push_back(p.name + ": its merged data is missing; left out");
    if (out->files.empty() && out->error.empty()) {
        out->error =
            out->notes.empty() ? "it holds no files" : "nothing inside can be had (" + out->notes.front() + ")";
    }
}

}  // namespace unpack

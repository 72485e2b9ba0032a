// LHA members of the old LHarc method -lh1- (and stored -lh0- ones), which
// libarchive leaves: the archive's headers are walked here to find the member,
// and -lh1- is unpacked here. -lh1- is LZ77 over a 4 KiB window (matches of 3 to
// 60 bytes) with literals and match lengths in one adaptive Huffman code of 314
// symbols, and the window position's upper 6 bits in a fixed code of 3 to 8 bits
// followed by its lower 6 bits.
#include <cstring>
#include <memory>

#include "unpack/inside.h"

namespace unpack {

namespace {

// Little-endian reads of 2 and 4 bytes; every caller here has checked first that the bytes lie
// inside the archive.
uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

struct LhaMember {
    // Five bytes with no terminating zero, so it is compared and shown with an explicit length of
    // 5.
    char method[5];
    size_t data = 0;        // offset of the packed data
    size_t packed = 0;      // its length
    uint32_t original = 0;  // unpacked length
    bool hasCrc = false;
    uint16_t crc = 0;  // CRC-16 of the unpacked data
};

// The member at `index` of the archive's header chain.
bool findMember(const uint8_t* d, size_t n, size_t index, LhaMember* m, std::string* why) {
    // Walks the headers from the archive's start, each member's data right after its header, until
    // the index-th; a zero first byte ends the chain.
    size_t at = 0;
    for (size_t i = 0;; ++i) {
        if (at + 22 > n || d[at] == 0) {
            *why = "the archive's headers end before the member";
            return false;
        }
        // All levels share these fields: the method at byte 2, the packed size at 7, the unpacked
        // size at 11 and the level at 20.
        const uint8_t level = d[at + 20];
        std::memcpy(m->method, d + at + 2, 5);
        uint64_t packed = le32(d + at + 7);
        m->original = le32(d + at + 11);
        uint64_t data = 0;
        if (level == 0 || level == 1) {
            // At levels 0 and 1 the first byte counts the header after its two leading bytes, so
            // base is the whole header; the name's length is at byte 21 and the CRC follows the
            // name.
            const size_t base = static_cast<size_t>(d[at]) + 2;
            const size_t nameLength = d[at + 21];
            // The name and its CRC must fit in the header: a 10-byte name needs a base of at least
            // 34.
            if (at + base > n || 22 + nameLength + 2 > base) {
                *why = "a header is damaged";
                return false;
            }
            m->hasCrc = true;
            m->crc = static_cast<uint16_t>(le16(d + at + 22 + nameLength));
            data = at + base;
            if (level == 1) {
                // Extended headers follow; each ends with the size of the next.
                uint64_t size = le16(d + at + base - 2);
                for (int count = 0; size != 0; ++count) {
                    if (size < 3 || data + size > n || count > 256) {
                        *why = "an extended header is damaged";
                        return false;
                    }
                    data += size;
                    size = le16(d + data - 2);
                }
                const uint64_t extended = data - (at + base);
                if (extended > packed) {
                    *why = "a header is damaged";
                    return false;
                }
                packed -= extended;
            }
        } else if (level == 2) {
            // At level 2 the first two bytes give the whole header's size, and the CRC sits at
            // byte 21.
            const size_t size = le16(d + at);
            if (size < 26 || at + size > n) {
                *why = "a header is damaged";
                return false;
            }
            m->hasCrc = true;
            m->crc = static_cast<uint16_t>(le16(d + at + 21));
            data = at + size;
        } else {
            *why = "its header level " + std::to_string(level) + " is not read";
            return false;
        }
        // Checked for every member passed, so the walk never steps past the archive's end.
        if (data + packed > n) {
            *why = "the archive is cut short";
            return false;
        }
        if (i == index) {
            m->data = static_cast<size_t>(data);
            m->packed = static_cast<size_t>(packed);
            return true;
        }
        at = static_cast<size_t>(data + packed);
    }
}

// Taken low bit first with polynomial 0xA001, starting from 0, to compare with the header's value.
uint16_t crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

// Bits from the most significant of each byte; past the end it gives zeros and
// counts them.
struct Bits {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    // Bits still unread in `byte`; `overrun` counts zero bytes supplied past the end, each giving
    // eight zero bits.
    int left = 0;
    uint32_t byte = 0;
    size_t overrun = 0;
    unsigned bit() {
        if (left == 0) {
            if (at < size) {
                byte = data[at++];
            } else {
                byte = 0;
                ++overrun;
            }
            left = 8;
        }
        --left;
        return (byte >> left) & 1;
    }
    // The first bit read becomes the most significant of the n.
    unsigned bits(int n) {
        unsigned v = 0;
        while (n-- > 0) v = (v << 1) | bit();
        return v;
    }
};

constexpr int Window = 4096;
constexpr int Longest = 60;
constexpr int Shortest = 3;
// One symbol per literal byte plus one per match length from 3 to 60: 256 + 58.
constexpr int Symbols = 256 + Longest - Shortest + 1;  // literals and match lengths: 314
// A full binary tree over 314 leaves has 627 nodes, the last being the root.
constexpr int Nodes = 2 * Symbols - 1;
constexpr int Root = Nodes - 1;
// When the root's count reaches this, count rebuilds the tree with halved counts before counting.
constexpr unsigned MostFrequency = 0x8000;

// The adaptive Huffman code of literals and lengths.
struct AdaptiveCode {
    // Counts in nondecreasing node order, plus a sentinel at index Nodes that stops the search in
    // count; parent is indexed by node and, from Nodes on, by symbol plus Nodes; child holds a
    // node's first child, its sibling right after it, or for a leaf its symbol plus Nodes.
    unsigned frequency[Nodes + 1];
    int parent[Nodes + Symbols];
    int child[Nodes];

    // Every symbol starts at count 1 as leaves 0 to 313; nodes 2i and 2i+1 then go under node
    // 314+i, so sums stay in order and nodes 624 and 625 land under the root.
    void start() {
        for (int i = 0; i < Symbols; ++i) {
            frequency[i] = 1;
            child[i] = i + Nodes;
            parent[i + Nodes] = i;
        }
        for (int i = 0, j = Symbols; j <= Root; i += 2, ++j) {
            frequency[j] = frequency[i] + frequency[i + 1];
            child[j] = i;
            parent[i] = parent[i + 1] = j;
        }
        frequency[Nodes] = 0xFFFF;
        // A parent of 0 marks the root and ends the upward walk in count.
        parent[Root] = 0;
    }

    // Halves the counts and builds the tree again, when the root's count is full.
    void rebuild() {
        // First moves the leaves, in node order, to the front with counts halved and rounded up (3
        // becomes 2).
        int j = 0;
        for (int i = 0; i < Nodes; ++i) {
            if (child[i] >= Nodes) {
                frequency[j] = (frequency[i] + 1) / 2;
                child[j] = child[i];
                ++j;
            }
        }
        // Then pairs nodes i and i+1 into node k, inserting the sum after the last node whose
        // count does not exceed it and shifting counts and children up one place, so the order
        // holds.
        for (int i = 0, k = Symbols; k < Nodes; i += 2, ++k) {
            const unsigned f = frequency[i] + frequency[i + 1];
            frequency[k] = f;
            int at = k - 1;
            while (f < frequency[at]) --at;
            ++at;
            std::memmove(&frequency[at + 1], &frequency[at], static_cast<size_t>(k - at) * sizeof frequency[0]);
            frequency[at] = f;
            std::memmove(&child[at + 1], &child[at], static_cast<size_t>(k - at) * sizeof child[0]);
            child[at] = i;
        }
        // Parents are then set again from the children: a leaf's entry, or both nodes of a pair.
        for (int i = 0; i < Nodes; ++i) {
            const int c = child[i];
            if (c >= Nodes) {
                parent[c] = i;
            } else {
                parent[c] = parent[c + 1] = i;
            }
        }
    }

    void count(int symbol) {
        if (frequency[Root] == MostFrequency) rebuild();
        // Starts at the node holding the symbol's leaf and adds one at each node up to the root.
        int c = parent[symbol + Nodes];
        do {
            const unsigned k = ++frequency[c];
            int l = c + 1;
            // When the new count passes the next node's, the node swaps places with the last node
            // still below it, exchanging children and fixing their parents, and the walk goes on
            // from there. Example: counts 2, 2, 2, 3 with the first becoming 3: it swaps with the
            // third.
            if (k > frequency[l]) {
                while (k > frequency[++l]) {}
                --l;
                frequency[c] = frequency[l];
                frequency[l] = k;
                const int i = child[c];
                parent[i] = l;
                if (i < Nodes) parent[i + 1] = l;
                const int j = child[l];
                child[l] = i;
                parent[j] = c;
                if (j < Nodes) parent[j + 1] = c;
                child[c] = j;
                c = l;
            }
        } while ((c = parent[c]) != 0);
    }

    int decode(Bits& in) {
        // c is the current node's first child; each bit picks it or its sibling, until the entry
        // reached is a leaf (at least Nodes).
        int c = child[Root];
        while (c < Nodes) c = child[c + static_cast<int>(in.bit())];
        c -= Nodes;
        count(c);
        return c;
    }
};

// The fixed code of a window position's upper 6 bits, by its first 8 bits.
struct PositionCode {
    uint8_t value[256];
    uint8_t length[256];
    PositionCode() {
        // Each code fills 2^(8-len) entries: 32 + 48 + 64 + 48 + 48 + 16 make all 256, and the 64
        // codes give upper values 0 to 63 in order.
        static const int counts[] = {1, 3, 8, 12, 24, 16};  // codes of 3, 4, 5, 6, 7 and 8 bits
        int at = 0, v = 0;
        for (int len = 3; len <= 8; ++len)
            for (int k = 0; k < counts[len - 3]; ++k, ++v)
                for (int e = 0; e < (1 << (8 - len)); ++e, ++at) {
                    value[at] = static_cast<uint8_t>(v);
                    length[at] = static_cast<uint8_t>(len);
                }
    }
    unsigned decode(Bits& in) const {
        unsigned i = in.bits(8);
        const unsigned upper = value[i];
        // The 8 bits read hold the len-bit code and 8-len lower bits; len-2 more make six, left in
        // i's low bits. Example: a 3-bit code reads 8 bits, then 1.
        for (int extra = length[i] - 2; extra > 0; --extra) i = (i << 1) | in.bit();
        return (upper << 6) | (i & 0x3F);
    }
};

bool unpackLh1(const uint8_t* data, size_t size, uint32_t original, Output& out) {
    // Built once and shared by every call.
    static const PositionCode positions;
    // About 8.8 KB of tables with 4-byte ints, held on the heap.
    std::unique_ptr<AdaptiveCode> code(new AdaptiveCode);
    code->start();
    Bits in{data, size};
    uint8_t window[Window];
    // The window starts as spaces with r, where the next byte goes, 60 bytes before its end, so
    // early matches may copy those spaces.
    std::memset(window, ' ', sizeof window);
    int r = Window - Longest;
    // The whole unpacked length is charged at once; a member larger than the budget's room fails
    // here.
    if (!out.reserve(original)) return false;
    while (out.size() < original) {
        const int c = code->decode(in);
        if (c < 256) {
            if (!out.put(static_cast<uint8_t>(c))) return false;
            window[r] = static_cast<uint8_t>(c);
            r = (r + 1) & (Window - 1);
        } else {
            // Positions count back from the byte before r: with r = 100, position 0 copies from
            // 99, the last byte written.
            const int from = (r - static_cast<int>(positions.decode(in)) - 1) & (Window - 1);
            // Symbol 256 is a 3-byte match and 313 a 60-byte one.
            const int length = c - 256 + Shortest;
            // A byte at a time, so a match overlapping r repeats bytes it has just written; it
            // stops at the unpacked length.
            for (int k = 0; k < length && out.size() < original; ++k) {
                const uint8_t b = window[(from + k) & (Window - 1)];
                if (!out.put(b)) return false;
                window[r] = b;
                r = (r + 1) & (Window - 1);
            }
        }
        // Up to four zero bytes past the end are let through; more fail the member.
        if (in.overrun > 4) return false;  // the packed data ended long before the member
    }
    return true;
}

}  // namespace

bool ReadLhaMember(const uint8_t* data, size_t size, size_t index, Output& out, std::string* why) {
    LhaMember m;
    if (!findMember(data, size, index, &m, why)) return false;
    if (std::memcmp(m.method, "-lh0-", 5) == 0) {
        if (m.packed != m.original) {
            *why = "its stored length does not match";
            return false;
        }
        // A false from put leaves `why` empty: the budget ran out, which its own flag records.
        if (!out.put(data + m.data, m.packed)) return false;
    } else if (std::memcmp(m.method, "-lh1-", 5) == 0) {
        if (!unpackLh1(data + m.data, m.packed, m.original, out)) {
            // A message already in `why` is kept; otherwise a budget failure is also reported as
            // damage, and the budget's flag tells the two apart.
            if (!why->empty()) return false;
            *why = "its -lh1- data is damaged or cut short";
            return false;
        }
    } else {
        *why = "its method " + std::string(m.method, 5) + " is not read";
        return false;
    }
    // Every header level read sets a CRC; it covers all of `out`, so `out` should start empty.
    if (m.hasCrc && crc16(out.data(), out.size()) != m.crc) {
        *why = "its checksum does not match";
        return false;
    }
    return true;
}

}  // namespace unpack

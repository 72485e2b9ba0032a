// ARC and Spark archives (the PC's ARC, and the Acorn's Spark, which adds the
// file's RISC OS load and execute addresses to each header), and ArcFS archives
// of the Acorn. Their methods: stored, packed (a run-length code), squeezed
// (Huffman over the run-length code), crunched (LZW of 9 up to 12 or more bits
// over the run-length code), squashed (13-bit LZW) and compressed (LZW as the
// Unix compress program writes it).
#include <cstring>

#include "unpack/inside.h"

namespace unpack {

namespace {

uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

// The run-length code: 0x90 then a count repeats the byte before it count - 1 more
// times; 0x90 then 0 is a 0x90 itself. Writes at most `most` bytes.
struct RunLength {
    Output* out;
    size_t most;
    bool marker = false;
    int last = -1;
    bool put(uint8_t b) {
        if (marker) {
            marker = false;
            if (b == 0) return emit(0x90);
            if (last < 0) return false;
            for (int i = 1; i < b; ++i)
                if (!emit(static_cast<uint8_t>(last))) return false;
            return true;
        }
        if (b == 0x90) {
            marker = true;
            return true;
        }
        return emit(b);
    }
    bool full() const { return out->size() >= most; }
    bool emit(uint8_t b) {
        if (out->size() >= most) return false;  // more than the header says: damaged
        last = b;
        return out->put(b);
    }
};

// Bits from the least significant of each byte.
struct LowBits {
    const uint8_t* data;
    size_t size;
    size_t at = 0;  // in bits
    bool read(int n, unsigned* v) {
        if (at + static_cast<size_t>(n) > size * 8) return false;
        unsigned x = 0;
        for (int i = 0; i < n; ++i, ++at) x |= ((data[at >> 3] >> (at & 7)) & 1u) << i;
        *v = x;
        return true;
    }
};

// LZW as Unix compress and its ARC descendants write it: codes of 9 bits growing
// to `maxBits`, code 256 clearing the table, and codes read in groups of eight: a
// change of width skips what is left of the group.
template <typename Sink>
bool unLzw(const uint8_t* data, size_t size, int maxBits, Sink& sink, std::string* why) {
    if (maxBits < 9 || maxBits > 16) {
        *why = "its code width of " + std::to_string(maxBits) + " bits is not one of 9 to 16";
        return false;
    }
    const unsigned Clear = 256, First = 257;
    std::vector<uint16_t> prefix(1u << maxBits);
    std::vector<uint8_t> suffix(1u << maxBits);
    std::vector<uint8_t> stack(1u << maxBits);
    LowBits in{data, size};
    int bits = 9;
    unsigned next = First;
    unsigned maxCode = (1u << bits) - 1;
    size_t groupStart = 0;  // bit where the current group of eight codes began
    int previous = -1;
    uint8_t firstByte = 0;
    for (;;) {
        if (next > maxCode && bits < maxBits) {
            // The rest of the group is skipped when the width grows.
            const size_t groupBits = static_cast<size_t>(bits) * 8;
            in.at = groupStart + ((in.at - groupStart + groupBits - 1) / groupBits) * groupBits;
            groupStart = in.at;
            ++bits;
            maxCode = bits == maxBits ? (1u << maxBits) - 1 : (1u << bits) - 1;
        }
        unsigned code;
        // The last group is padded: what follows the last byte is no code.
        if (sink.full() || !in.read(bits, &code)) return true;
        if (code == Clear) {
            const size_t groupBits = static_cast<size_t>(bits) * 8;
            in.at = groupStart + ((in.at - groupStart + groupBits - 1) / groupBits) * groupBits;
            groupStart = in.at;
            bits = 9;
            maxCode = (1u << bits) - 1;
            next = First;
            previous = -1;
            continue;
        }
        size_t depth = 0;
        unsigned c = code;
        if (previous < 0) {
            if (code > 255) {
                *why = "its LZW data is damaged";
                return false;
            }
            firstByte = static_cast<uint8_t>(code);
            if (!sink.put(firstByte)) return false;
            previous = static_cast<int>(code);
            continue;
        }
        if (c > next || (c == next && next >= (1u << maxBits))) {
            *why = "its LZW data is damaged";
            return false;
        }
        if (c == next) {
            stack[depth++] = firstByte;
            c = static_cast<unsigned>(previous);
        }
        while (c >= First) {
            if (depth >= stack.size()) {
                *why = "its LZW data is damaged";
                return false;
            }
            stack[depth++] = suffix[c];
            c = prefix[c];
        }
        firstByte = static_cast<uint8_t>(c);
        if (!sink.put(firstByte)) return false;
        while (depth > 0)
            if (!sink.put(stack[--depth])) return false;
        if (next < (1u << maxBits)) {
            prefix[next] = static_cast<uint16_t>(previous);
            suffix[next] = firstByte;
            ++next;
        }
        previous = static_cast<int>(code);
    }
}

struct Plain {
    Output* out;
    size_t most;
    bool put(uint8_t b) { return out->size() < most && out->put(b); }
    bool full() const { return out->size() >= most; }
};

// Squeezed: a Huffman tree (node count, then two 16-bit children a node; a child
// below 0 is the leaf -(child + 1), 256 the end) over the run-length code.
bool unSqueeze(const uint8_t* data, size_t size, RunLength& sink, std::string* why) {
    if (size < 2) return false;
    const uint32_t nodes = le16(data);
    if (nodes > 256 || 2 + 4 * static_cast<size_t>(nodes) > size) {
        *why = "its Huffman tree is damaged";
        return false;
    }
    const uint8_t* tree = data + 2;
    LowBits in{data + 2 + 4 * nodes, size - 2 - 4 * nodes};
    if (nodes == 0) return true;
    for (;;) {
        int node = 0;
        for (int steps = 0; node >= 0; ++steps) {
            unsigned b;
            if (!in.read(1, &b) || steps > 256) return true;  // the end without an end code
            if (static_cast<uint32_t>(node) >= nodes) {
                *why = "its Huffman tree is damaged";
                return false;
            }
            node = static_cast<int16_t>(le16(tree + 4 * node + 2 * b));
        }
        const int value = -(node + 1);
        if (value == 256) return true;
        if (value > 256 || !sink.put(static_cast<uint8_t>(value))) return false;
    }
}

// Unpacks one member by its method into `out`: `original` bytes are expected.
bool unpackMethod(int method, int maxBits, bool spark, const uint8_t* data, size_t size, size_t original, Output& out,
                  std::string* why) {
    if (!out.reserve(original)) return false;
    RunLength runs{&out, original};
    Plain plain{&out, original};
    switch (method) {
    case 1:
    case 2:
        if (size != original) {
            *why = "its stored length does not match";
            return false;
        }
        return out.put(data, size);
    case 3:
        for (size_t i = 0; i < size; ++i)
            if (!runs.put(data[i])) return false;
        return true;
    case 4: return unSqueeze(data, size, runs, why);
    case 8:
        // ARC and Spark give the width in the data's first byte; ArcFS in its entry.
        if (maxBits == 0) {
            if (size == 0) return false;
            maxBits = data[0];
            ++data;
            --size;
        }
        return unLzw(data, size, maxBits, runs, why);
    case 9: return unLzw(data, size, 13, plain, why);
    case 0x7F:
        if (maxBits == 0) {
            if (size == 0) return false;
            maxBits = data[0];
            ++data;
            --size;
        }
        return unLzw(data, size, maxBits, plain, why);
    default:
        *why = std::string("its ") + (spark ? "Spark" : "ARC") + " method " + std::to_string(method) + " is not read";
        return false;
    }
}

// One member into `found`; a note when it is left out. False when the budget ran out.
bool takeMember(int method, int maxBits, bool spark, const std::string& name, const uint8_t* data, size_t size,
                size_t original, bool checkCrc, uint16_t crc, Budget& budget, Opened* out) {
    if (budget.filesLeft == 0) {
        out->error = "it holds more files than the " + std::to_string(budget.fileLimit) + " taken";
        return false;
    }
    budget.filesLeft -= 1;
    if (original > budget.bytesLeft) {
        budget.exceeded = true;
        return false;
    }
    Output file(budget);
    std::string why;
    const bool ok = unpackMethod(method, maxBits, spark, data, size, original, file, &why);
    if (budget.exceeded) return false;
    if (!ok || file.size() != original) {
        out->notes.push_back(name + ": " + (why.empty() ? "damaged or cut short" : why) + "; left out");
        return true;
    }
    if (checkCrc && crc16(file.data(), file.size()) != crc) {
        out->notes.push_back(name + ": its checksum does not match; left out");
        return true;
    }
    out->files.push_back({name, file.release()});
    return true;
}

constexpr int DeepestFolders = 16;

// The members of an ARC or Spark archive from `data`; Spark folders (members of
// file type 0xDDC, archives themselves) are walked too.
void walkArc(const uint8_t* d, size_t n, const std::string& folder, int depth, Budget& budget, Opened* out) {
    size_t at = 0;
    while (out->error.empty() && !budget.exceeded) {
        if (at + 2 > n) {
            out->notes.push_back((folder.empty() ? "the archive" : folder) + " is cut short");
            return;
        }
        if (d[at] != 0x1A) {
            out->notes.push_back((folder.empty() ? "the archive" : folder) + " is damaged after its files so far");
            return;
        }
        const uint8_t method = d[at + 1];
        if ((method & 0x7F) == 0) return;  // the end
        const bool spark = (method & 0x80) != 0;
        const int m = method & 0x7F;
        const size_t header = (m == 1 ? 25 : 29) + (spark ? 12 : 0);
        if (at + header > n) {
            out->notes.push_back("the archive is cut short in a header");
            return;
        }
        const char* nameBytes = reinterpret_cast<const char*>(d + at + 2);
        const std::string name = folder + std::string(nameBytes, strnlen(nameBytes, 13));
        const size_t packed = le32(d + at + 15);
        const uint16_t crc = static_cast<uint16_t>(le16(d + at + 23));
        const size_t original = m == 1 ? packed : le32(d + at + 25);
        const size_t data = at + header;
        if (packed > n - data) {
            out->notes.push_back(name + ": cut short; left out");
            return;
        }
        const uint32_t load = spark ? le32(d + at + 29) : 0;
        const bool isFolder = spark && (load & 0xFFF00000u) == 0xFFF00000u && ((load >> 8) & 0xFFF) == 0xDDC;
        if (isFolder) {
            if (depth >= DeepestFolders) {
                out->notes.push_back(name + ": folders nested too deep; left out");
            } else {
                Opened inner;
                if (!takeMember(m, 0, spark, name, d + data, packed, original, m != 1, crc, budget, &inner)) {
                    out->error = inner.error;
                    return;
                }
                for (std::string& note : inner.notes) out->notes.push_back(note);
                for (Found& f : inner.files) {
                    walkArc(f.data.data(), f.data.size(), f.name + "/", depth + 1, budget, out);
                    Give(budget, f.data);
                }
            }
        } else if (!takeMember(m, 0, spark, name, d + data, packed, original, m != 1, crc, budget, out)) {
            return;
        }
        at = data + packed;
    }
}

}  // namespace

void ReadArc(const uint8_t* data, size_t size, Budget& budget, Opened* out) {
    out->kind = (data[1] & 0x80) ? "Spark archive" : "ARC archive";
    walkArc(data, size, "", 0, budget, out);
}

void ReadArcFs(const uint8_t* d, size_t n, Budget& budget, Opened* out) {
    out->kind = "ArcFS archive";
    constexpr size_t EntriesAt = 96, EntryBytes = 36;
    if (n < EntriesAt) {
        out->error = "it is cut short in its header";
        return;
    }
    const size_t entriesLength = le32(d + 8), dataStart = le32(d + 12);
    if (entriesLength % EntryBytes != 0 || entriesLength > n - EntriesAt || dataStart > n) {
        out->error = "its header is damaged";
        return;
    }
    std::vector<std::string> folders;
    for (size_t e = EntriesAt; e + EntryBytes <= EntriesAt + entriesLength; e += EntryBytes) {
        const uint8_t* entry = d + e;
        const uint8_t type = entry[0];
        if (type == 0) {
            if (folders.empty()) break;
            folders.pop_back();
            continue;
        }
        if (type == 1) continue;  // deleted
        const char* nameBytes = reinterpret_cast<const char*>(entry + 1);
        std::string name = std::string(nameBytes, strnlen(nameBytes, 11));
        std::string path;
        for (const std::string& f : folders) path += f + "/";
        path += name;
        const uint32_t info = le32(entry + 32);
        if (info & 0x80000000u) {
            if (folders.size() >= static_cast<size_t>(DeepestFolders)) {
                out->error = "its folders are nested too deep";
                return;
            }
            folders.push_back(name);
            continue;
        }
        const size_t original = le32(entry + 12), packed = le32(entry + 28);
        const size_t offset = info & 0x7FFFFFFFu;
        if (offset > n - dataStart || packed > n - dataStart - offset) {
            out->notes.push_back(path + ": it lies past the end of the archive; left out");
            continue;
        }
        const int method = type & 0x7F;
        const int maxBits = entry[25];
        if ((method == 8 || method == 0x7F) && maxBits == 0) {
            out->notes.push_back(path + ": no code width; left out");
            continue;
        }
        if (!takeMember(method, maxBits, true, path, d + dataStart + offset, packed, original, false, 0, budget, out))
            return;
    }
    if (out->files.empty() && out->error.empty() && out->notes.empty()) out->error = "it holds no files";
}

}  // namespace unpack

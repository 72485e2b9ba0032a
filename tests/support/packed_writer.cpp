// Test-only packers (see packed_writer.h). Each writes what its packer's files
// hold, from the layouts the engine's unpackers read.
#include "tests/support/packed_writer.h"

#include <cstring>
#include <functional>
#include <map>

namespace testsupport {

namespace {

// 36 periods, three octaves of 12, indexed by PackCell::note 0..35.
const uint16_t Periods[36] = {856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, 428, 404, 381, 360, 339, 320,
                              302, 285, 269, 254, 240, 226, 214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113};

using Cells = std::array<std::array<PackCell, 4>, 64>;

// Writes the low 16 bits big-endian, the byte order of every packer format here.
void be16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void be32(Bytes& b, uint32_t v) {
    be16(b, v >> 16);
    be16(b, v & 0xFFFF);
}
// Overwrites bytes already written. The packers use this to fill in offsets and sizes once the
// data after them is known.
void put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}
void zeros(Bytes& b, size_t n) { b.insert(b.end(), n, 0); }
void text(Bytes& b, const char* s, size_t n) {
    for (size_t i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(s[i]));
}

// A negative note means no note and gives period 0.
uint32_t period(const PackCell& c) { return c.note >= 0 ? Periods[c.note] : 0; }
// The 1-based note number that most packers store. Callers use it only when note is 0 or more.
uint8_t noteNumber(const PackCell& c) { return static_cast<uint8_t>(c.note + 1); }

// A standard 4-byte MOD cell. Sample 0x12 with note 12 (period 428 = 0x1AC) gives 0x11, 0xAC, 0x2
// << 4 | command, param.
void ptCell(Bytes& b, const PackCell& c) {
    const uint32_t p = period(c);
    b.push_back(static_cast<uint8_t>((c.sample & 0x10) | (p >> 8)));
    b.push_back(static_cast<uint8_t>(p));
    b.push_back(static_cast<uint8_t>((c.sample & 0x0F) << 4 | c.command));
    b.push_back(c.param);
}

// Only samples 0 and 1 are real. Higher slots get one shared empty sample, so their headers have
// length 0 and volume 0.
const PackSample& sampleOf(const PackSong& s, int i) {
    static const PackSample none{};
    return i < 2 ? s.samples[i] : none;
}

// Length, fine tune 0, volume, loop start, loop length.
void header8(Bytes& b, const PackSample& s, bool zeroLoop = false) {
    be16(b, s.lengthWords);
    b.push_back(0);
    b.push_back(s.lengthWords ? s.volume : 0);
    be16(b, s.loopStartWords);
    // With zeroLoop, a loop length of 0 or 1 word (no loop) is stored as 0 instead.
    be16(b, zeroLoop && s.loopLengthWords <= 1 ? 0 : s.loopLengthWords);
}
void headers8(Bytes& b, const PackSong& s, int count = 31, bool zeroLoop = false) {
    for (int i = 0; i < count; i++) header8(b, sampleOf(s, i), zeroLoop);
}
void sampleData(Bytes& b, const PackSong& s) {
    for (const PackSample& x : s.samples) b.insert(b.end(), x.data.begin(), x.data.end());
}

int patternCount(const PackSong& s) { return static_cast<int>(s.patterns.size()); }

// The module's header fields up to the orders (title and names empty).
void modHeader(Bytes& b, const PackSong& s, uint8_t restart) {
    // 20 + 31 * 30 + 2 + 128 = 1080 bytes, so a 4-byte tag written next lands at offset 1080 as in
    // a plain module.
    zeros(b, 20);
    for (int i = 0; i < 31; i++) {
        zeros(b, 22);
        header8(b, sampleOf(s, i));
    }
    b.push_back(static_cast<uint8_t>(s.orders.size()));
    b.push_back(restart);
    for (int i = 0; i < 128; i++) b.push_back(i < static_cast<int>(s.orders.size()) ? s.orders[i] : 0);
}

// The signed volume-slide parameter (positive: up) of a command's xy.
uint8_t signedSlide(uint8_t xy) {
    // An up slide x keeps x, and a down slide y becomes -y in two's complement. 0x30 gives 0x03,
    // and 0x04 gives 0xFC.
    return (xy >> 4) ? static_cast<uint8_t>(xy >> 4) : static_cast<uint8_t>(0x100 - (xy & 0x0F));
}

// ---- the packers --------------------------------------------------------------

Bytes proPacker(const PackSong& s, int version) {
    Bytes b;
    headers8(b, s);
    b.push_back(static_cast<uint8_t>(s.orders.size()));
    b.push_back(0x7F);
    // Four tables of 128 track numbers, one per channel, with track = pattern * 4 + channel. Order
    // entry 2 on channel 1 is track 9.
    for (int c = 0; c < 4; c++)
        for (int p = 0; p < 128; p++)
            b.push_back(p < static_cast<int>(s.orders.size()) ? static_cast<uint8_t>(s.orders[p] * 4 + c) : 0);
    // Version 1.0 stores tracks whole: each pattern's four channels of 64 cells, in track-number
    // order.
    if (version == 10) {
        for (const Cells& pat : s.patterns)
            for (int c = 0; c < 4; c++)
                for (int r = 0; r < 64; r++) ptCell(b, pat[r][c]);
    } else {
        // Versions 2.1 and 3.0 store each track as 64 references into a table of distinct cells.
        // Version 2.1 stores the index and 3.0 the byte offset, so the third distinct cell is 2 or
        // 8.
        std::vector<Bytes> table;
        Bytes refs;
        for (const Cells& pat : s.patterns)
            for (int c = 0; c < 4; c++)
                for (int r = 0; r < 64; r++) {
                    Bytes cell;
                    ptCell(cell, pat[r][c]);
                    size_t i = 0;
                    while (i < table.size() && table[i] != cell) i++;
                    if (i == table.size()) table.push_back(cell);
                    be16(refs, static_cast<uint32_t>(version == 21 ? i : i * 4));
                }
        b.insert(b.end(), refs.begin(), refs.end());
        // The cell table's byte size comes before the table itself.
        be32(b, static_cast<uint32_t>(table.size() * 4));
        for (const Bytes& cell : table) b.insert(b.end(), cell.begin(), cell.end());
    }
    sampleData(b, s);
    return b;
}

Bytes heatseeker(const PackSong& s) {
    Bytes b;
    headers8(b, s);
    b.push_back(static_cast<uint8_t>(s.orders.size()));
    b.push_back(0x7F);
    for (int i = 0; i < 128; i++) b.push_back(i < static_cast<int>(s.orders.size()) ? s.orders[i] : 0);
    std::vector<Bytes> tracks;
    for (const Cells& pat : s.patterns)
        for (int c = 0; c < 4; c++) {
            Bytes t;
            // Runs of all-zero cells are stored as 0x8000 and the run length minus 1. Three empty
            // rows give 80 00 00 02.
            int empty = 0;
            auto flush = [&]() {
                if (empty) {
                    be16(t, 0x8000);
                    be16(t, static_cast<uint32_t>(empty - 1));
                }
                empty = 0;
            };
            for (int r = 0; r < 64; r++) {
                Bytes cell;
                ptCell(cell, pat[r][c]);
                if (cell == Bytes(4, 0)) {
                    empty++;
                    continue;
                }
                flush();
                t.insert(t.end(), cell.begin(), cell.end());
            }
            flush();
            // `tracks` records every track written, repeats included, so a match refers to the
            // first equal track's position among all earlier tracks.
            size_t same = 0;
            while (same < tracks.size() && tracks[same] != t) same++;
            tracks.push_back(t);
            // A repeated track becomes 0xC000 and 4 times that position; a new track is written in
            // full.
            if (same < tracks.size() - 1) {
                be16(b, 0xC000);
                be16(b, static_cast<uint32_t>(same * 4));
            } else {
                b.insert(b.end(), t.begin(), t.end());
            }
        }
    sampleData(b, s);
    return b;
}

Bytes moduleProtector(const PackSong& s) {
    Bytes b;
    headers8(b, s);
    b.push_back(static_cast<uint8_t>(s.orders.size()));
    b.push_back(0x7F);
    for (int i = 0; i < 128; i++) b.push_back(i < static_cast<int>(s.orders.size()) ? s.orders[i] : 0);
    // Four zero bytes stand where a module's signature would be, and the patterns follow row by
    // row.
    zeros(b, 4);
    for (const Cells& pat : s.patterns)
        for (int r = 0; r < 64; r++)
            for (int c = 0; c < 4; c++) ptCell(b, pat[r][c]);
    sampleData(b, s);
    return b;
}

Bytes startrekker(const PackSong& s) {
    Bytes b;
    zeros(b, 20);
    headers8(b, s);
    // The position count times 4, then a zero word.
    be16(b, static_cast<uint32_t>(s.orders.size() * 4));
    be16(b, 0);
    Bytes data;
    std::vector<uint32_t> at;
    for (const Cells& pat : s.patterns) {
        at.push_back(static_cast<uint32_t>(data.size()));
        for (int r = 0; r < 64; r++)
            for (int c = 0; c < 4; c++) {
                const PackCell& x = pat[r][c];
                // An entirely empty cell is the single byte 0x80.
                if (x.sample == 0 && x.note < 0 && x.command == 0 && x.param == 0) {
                    data.push_back(0x80);
                    continue;
                }
                // The sample number times 4 is split over two bytes. Sample 2 gives 8, so byte 0's
                // high nibble is 0 and byte 2's high nibble is 8.
                const uint32_t p = period(x), smp = x.sample * 4u;
                data.push_back(static_cast<uint8_t>((smp & 0xF0) | (p >> 8)));
                data.push_back(static_cast<uint8_t>(p));
                data.push_back(static_cast<uint8_t>((smp & 0x0F) << 4 | x.command));
                data.push_back(x.param);
            }
    }
    // The pattern data is padded to an even length before its size is written.
    if (data.size() & 1) data.push_back(0);
    // Each of the 128 position slots holds its pattern's offset within the pattern data; unused
    // slots hold 0.
    for (int i = 0; i < 128; i++) be32(b, i < static_cast<int>(s.orders.size()) ? at[s.orders[i]] : 0);
    be32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    sampleData(b, s);
    return b;
}

Bytes skyt(const PackSong& s) {
    Bytes b;
    // The headers have no names, and no-loop lengths are written as 0.
    headers8(b, s, 31, true);
    zeros(b, 8);
    text(b, "SKYT", 4);
    // The last position index, then four 1-based track numbers per position (pattern * 4 + channel
    // + 1).
    b.push_back(static_cast<uint8_t>(s.orders.size() - 1));
    for (uint8_t o : s.orders)
        for (int c = 0; c < 4; c++) be16(b, o * 4u + c + 1);
    b.push_back(0);
    // Tracks go channel by channel, 4 bytes per row: note number (0 none), sample, command,
    // parameter.
    for (const Cells& pat : s.patterns)
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 64; r++) {
                const PackCell& x = pat[r][c];
                b.push_back(x.note >= 0 ? noteNumber(x) : 0);
                b.push_back(x.sample);
                b.push_back(x.command);
                b.push_back(x.param);
            }
    sampleData(b, s);
    return b;
}

// Tagged sections follow in a fixed order. LONG holds the position count and 0x7F, PATT the used
// orders only, SONG the cells row by row, and SAMP the sample data.
Bytes fcm(const PackSong& s) {
    Bytes b;
    text(b, "FC-M", 4);
    be16(b, 0x0100);
    text(b, "NAME", 4);
    zeros(b, 20);
    text(b, "INST", 4);
    headers8(b, s);
    text(b, "LONG", 4);
    b.push_back(static_cast<uint8_t>(s.orders.size()));
    b.push_back(0x7F);
    text(b, "PATT", 4);
    b.insert(b.end(), s.orders.begin(), s.orders.end());
    text(b, "SONG", 4);
    for (const Cells& pat : s.patterns)
        for (int r = 0; r < 64; r++)
            for (int c = 0; c < 4; c++) ptCell(b, pat[r][c]);
    text(b, "SAMP", 4);
    sampleData(b, s);
    return b;
}

Bytes eureka(const PackSong& s) {
    Bytes b;
    modHeader(b, s, 0x7F);
    // A 4-byte sample data offset, filled in once all tracks are written.
    const size_t dataAddress = b.size();
    zeros(b, 4);
    const size_t table = b.size();
    zeros(b, static_cast<size_t>(patternCount(s)) * 8);
    for (int p = 0; p < patternCount(s); p++)
        for (int c = 0; c < 4; c++) {
            // Each pattern and channel gets a 16-bit absolute offset of its track, filled in as
            // the track starts.
            put16(b, table + 2 * (p * 4 + c), static_cast<uint32_t>(b.size()));
            int r = 0;
            while (r < 64) {
                const PackCell& x = s.patterns[p][r][c];
                Bytes cell;
                ptCell(cell, x);
                // A run of up to 64 empty rows is stored as one byte 0xC0 | (run - 1), so 10 empty
                // rows give 0xC9.
                if (cell == Bytes(4, 0)) {
                    int run = 0;
                    while (r + run < 64 && run < 64) {
                        Bytes next;
                        ptCell(next, s.patterns[p][r + run][c]);
                        if (next != Bytes(4, 0)) break;
                        run++;
                    }
                    b.push_back(static_cast<uint8_t>(0xC0 | (run - 1)));
                    r += run;
                    continue;
                }
                // Without a note or sample, only 0x40 | command and the parameter are stored.
                if (x.sample == 0 && x.note < 0) {
                    b.push_back(static_cast<uint8_t>(0x40 | x.command));
                    b.push_back(x.param);
                } else if (x.command == 0 && x.param == 0) {
                    b.push_back(static_cast<uint8_t>(0x80 | (x.sample & 0x0F)));
                    b.push_back(cell[0]);
                    b.push_back(cell[1]);
                } else {
                    b.insert(b.end(), cell.begin(), cell.end());
                }
                r++;
            }
        }
    put32(b, dataAddress, static_cast<uint32_t>(b.size()));
    sampleData(b, s);
    return b;
}

// The sample headers are 14 bytes each, ending in an absolute sample address. 31 * 14 + 4 = 438
// bytes, padded to 0x1C0; then a 512-byte table ends at 0x3C0, where the sample data starts.
Bytes pha(const PackSong& s) {
    Bytes b;
    uint32_t address = 0x3C0;
    for (int i = 0; i < 31; i++) {
        const PackSample& x = sampleOf(s, i);
        be16(b, x.lengthWords);
        b.push_back(0);
        b.push_back(x.lengthWords ? x.volume : 0);
        be16(b, x.loopStartWords);
        be16(b, x.loopLengthWords);
        be32(b, address);
        b.push_back(0);
        b.push_back(0);
        // Each following sample's address advances by the byte length of the one before.
        address += x.lengthWords * 2u;
    }
    zeros(b, 2);
    be16(b, static_cast<uint32_t>(s.orders.size() * 4));
    zeros(b, 0x1C0 - b.size());
    const size_t table = b.size();
    zeros(b, 512);
    sampleData(b, s);
    std::vector<uint32_t> at;
    for (const Cells& pat : s.patterns) {
        at.push_back(static_cast<uint32_t>(b.size()));
        for (int r = 0; r < 64; r++)
            for (int c = 0; c < 4; c++) {
                const PackCell& x = pat[r][c];
                b.push_back(x.sample);
                // The note is stored as note * 2 + 2, twice the 1-based number.
                b.push_back(x.note >= 0 ? static_cast<uint8_t>(x.note * 2 + 2) : 0);
                b.push_back(x.command);
                b.push_back(x.param);
            }
    }
    // The pattern data comes after the samples. Position slots past the song point at pattern 0's
    // offset.
    for (int i = 0; i < 128; i++) put32(b, table + 4 * i, at[i < static_cast<int>(s.orders.size()) ? s.orders[i] : 0]);
    return b;
}

// ProRunner 1, Hornet, Wanton.
Bytes renamed(const PackSong& s, const char* signature, int sampleScale, int noteScale, bool noteFirst) {
    Bytes b;
    modHeader(b, s, 0x7F);
    text(b, signature, 4);
    // For Wanton, the fourth signature byte is replaced by the pattern count.
    if (std::string(signature, 2) == "WN") b.back() = static_cast<uint8_t>(patternCount(s));
    for (const Cells& pat : s.patterns)
        for (int r = 0; r < 64; r++)
            for (int c = 0; c < 4; c++) {
                const PackCell& x = pat[r][c];
                // The scales multiply the stored sample and note numbers: ProRunner uses 1 and 1,
                // Hornet 2 and 2, and Wanton 1 and 2 with the note first.
                const uint8_t smp = static_cast<uint8_t>(x.sample * sampleScale);
                const uint8_t note = x.note >= 0 ? static_cast<uint8_t>(noteNumber(x) * noteScale) : 0;
                b.push_back(noteFirst ? note : smp);
                b.push_back(noteFirst ? smp : note);
                b.push_back(x.command);
                b.push_back(x.param);
            }
    sampleData(b, s);
    return b;
}

// The stored command and parameter of NoisePacker and Tracker Packer 2/3.
void renumbered(const PackCell& x, uint8_t* command, uint8_t* param, bool noisePacker) {
    *command = x.command;
    *param = x.param;
    // Command 0 with a nonzero parameter is stored as 8. A volume slide's parameter becomes
    // signed, and NoisePacker also stores the command as 7.
    if (x.command == 0 && x.param != 0) *command = 8;
    if (x.command == 0xA) {
        *param = signedSlide(x.param);
        if (noisePacker) *command = 7;
    }
}

Bytes noisePacker(const PackSong& s, int version) {
    Bytes b;
    const int samples = 2;
    // The first four words are the header size (12 + 16 per sample), the position count times 2,
    // the pattern count times 8, and the track data size.
    be16(b, samples * 16 + 12);
    be16(b, static_cast<uint32_t>(s.orders.size() * 2));
    be16(b, static_cast<uint32_t>(patternCount(s) * 8));
    const size_t trackSize = b.size();
    be16(b, 0);
    for (int i = 0; i < samples; i++) {
        const PackSample& x = s.samples[i];
        // Version 3 uses a different sample header order, with no addresses.
        if (version == 3) {
            b.push_back(0);
            b.push_back(x.volume);
            zeros(b, 4);
            be16(b, x.lengthWords);
            zeros(b, 4);
            be16(b, x.loopLengthWords);
            be16(b, x.loopStartWords);
        } else {
            // Version 1 stores sample addresses 0x1000 apart and the loop start as a byte count;
            // version 2 stores zero addresses and the loop start in words.
            const uint32_t address = version == 1 ? 0x1000u + 0x1000u * i : 0;
            const uint32_t loopStart = version == 1 ? x.loopStartWords * 2u : x.loopStartWords;
            be32(b, address);
            be16(b, x.lengthWords);
            b.push_back(0);
            b.push_back(x.volume);
            be32(b, version == 1 ? address + loopStart : 0);
            be16(b, x.loopLengthWords);
            be16(b, loopStart);
        }
    }
    be16(b, static_cast<uint32_t>(s.orders.size() * 2));
    be16(b, 0);
    // Each position is its pattern's byte offset in the 8-byte-per-pattern track table.
    for (uint8_t o : s.orders) be16(b, o * 8u);
    const size_t table = b.size();
    zeros(b, static_cast<size_t>(patternCount(s)) * 8);
    Bytes tracks;
    for (int p = 0; p < patternCount(s); p++)
        for (int c = 0; c < 4; c++) {
            // A pattern's four track offsets are stored in reverse channel order: channel 0 goes
            // in the fourth slot. Pattern 1, channel 0 is at table + 8 + 6.
            put16(b, table + 8 * p + 2 * (3 - c), static_cast<uint32_t>(tracks.size()));
            int empty = 0;
            // The loop runs to 64 inclusive so that a pending run of empty rows is written before
            // the track ends.
            for (int r = 0; r <= 64; r++) {
                const bool blank = r < 64 && s.patterns[p][r][c].sample == 0 && s.patterns[p][r][c].note < 0 &&
                                   s.patterns[p][r][c].command == 0 && s.patterns[p][r][c].param == 0;
                // Only version 3 packs empty rows. A run is stored as 0x100 minus its length, so 5
                // empty rows give 0xFB.
                if (version == 3 && blank) {
                    empty++;
                    continue;
                }
                if (empty) tracks.push_back(static_cast<uint8_t>(0x100 - empty));
                empty = 0;
                if (r == 64) break;
                const PackCell& x = s.patterns[p][r][c];
                uint8_t command = 0, param = 0;
                renumbered(x, &command, &param, true);
                // The note number times 2, with the sample's bit 4 in bit 0.
                tracks.push_back(static_cast<uint8_t>((x.note >= 0 ? noteNumber(x) * 2 : 0) | (x.sample >> 4)));
                tracks.push_back(static_cast<uint8_t>((x.sample & 0x0F) << 4 | command));
                tracks.push_back(param);
            }
        }
    put16(b, trackSize, static_cast<uint32_t>(tracks.size()));
    b.insert(b.end(), tracks.begin(), tracks.end());
    // Version 3 pads the track data to an even length.
    if (version == 3 && (tracks.size() & 1)) b.push_back(0);
    sampleData(b, s);
    return b;
}

Bytes unic(const PackSong& s, int version) {
    Bytes b;
    // Only version 1 has the 20-byte title here and the "UNIC" tag after the orders.
    if (version == 1) zeros(b, 20);
    for (int i = 0; i < 31; i++) {
        const PackSample& x = sampleOf(s, i);
        zeros(b, 20);
        be16(b, 0);
        be16(b, x.lengthWords);
        b.push_back(0);
        b.push_back(x.lengthWords ? x.volume : 0);
        be16(b, x.loopStartWords);
        be16(b, x.loopLengthWords);
    }
    b.push_back(static_cast<uint8_t>(s.orders.size()));
    b.push_back(0);
    for (int i = 0; i < 128; i++) b.push_back(i < static_cast<int>(s.orders.size()) ? s.orders[i] : 0);
    if (version == 1) text(b, "UNIC", 4);
    for (const Cells& pat : s.patterns)
        for (int r = 0; r < 64; r++)
            for (int c = 0; c < 4; c++) {
                const PackCell& x = pat[r][c];
                // The sample's bit 4 goes to bit 6. Sample 0x12 with note 11 (number 12) gives
                // 0x4C, then 0x2 << 4 | command.
                b.push_back(static_cast<uint8_t>((x.sample & 0x10) << 2 | (x.note >= 0 ? noteNumber(x) : 0)));
                b.push_back(static_cast<uint8_t>((x.sample & 0x0F) << 4 | x.command));
                b.push_back(x.param);
            }
    sampleData(b, s);
    return b;
}

Bytes xann(const PackSong& s) {
    Bytes b;
    const uint32_t patterns = 0x43C;
    // 128 absolute pattern addresses, 1024 bytes apart, from 0x43C. Unused slots hold 0.
    for (int i = 0; i < 128; i++) be32(b, i < static_cast<int>(s.orders.size()) ? patterns + s.orders[i] * 1024u : 0);
    zeros(b, 6);
    // Sample data starts right after the last pattern. Empty samples store zero addresses.
    uint32_t address = patterns + static_cast<uint32_t>(patternCount(s)) * 1024;
    for (int i = 0; i < 31; i++) {
        const PackSample& x = sampleOf(s, i);
        b.push_back(0);
        b.push_back(x.lengthWords ? x.volume : 0);
        be32(b, x.lengthWords ? address + x.loopStartWords * 2u : 0);
        be16(b, x.loopLengthWords);
        be32(b, x.lengthWords ? address : 0);
        be16(b, x.lengthWords);
        be16(b, 0);
        address += x.lengthWords * 2u;
    }
    // 512 + 6 + 31 * 16 = 1014 bytes, padded to the first pattern at 0x43C.
    zeros(b, patterns - b.size());
    for (const Cells& pat : s.patterns)
        for (int r = 0; r < 64; r++)
            for (int c = 0; c < 4; c++) {
                const PackCell& x = pat[r][c];
                uint8_t code = 0, param = x.param;
                // Only four commands are translated. An arpeggio-style 0 with a parameter becomes
                // 0x04, C becomes 0x48, and F becomes 0x50. Any other command gets code 0 and its
                // parameter is dropped.
                if (x.command == 0 && x.param) code = 0x04;
                if (x.command == 0xC) code = 0x48;
                if (x.command == 0xF) code = 0x50;
                if (x.command == 0xA) {
                    // A slide up stores code 0x3C with x. A slide down stores 0x40 with the whole
                    // parameter, which equals y since x is 0.
                    code = (x.param >> 4) ? 0x3C : 0x40;
                    param = (x.param >> 4) ? static_cast<uint8_t>(x.param >> 4) : x.param;
                }
                b.push_back(static_cast<uint8_t>(x.sample << 3));
                b.push_back(x.note >= 0 ? static_cast<uint8_t>(noteNumber(x) * 2) : 0);
                b.push_back(code);
                b.push_back(code ? param : 0);
            }
    sampleData(b, s);
    return b;
}

Bytes noiseRunner(const PackSong& s) {
    Bytes b;
    // Sample addresses start at 0x20000 and advance by each sample's byte length.
    uint32_t address = 0x20000;
    for (int i = 0; i < 31; i++) {
        const PackSample& x = sampleOf(s, i);
        b.push_back(0);
        b.push_back(x.lengthWords ? x.volume : 0);
        be32(b, address);
        be16(b, x.lengthWords);
        be32(b, address + x.loopStartWords * 2u);
        be16(b, x.loopLengthWords);
        be16(b, 0);
        address += x.lengthWords * 2u;
    }
    zeros(b, 950 - b.size());
    b.push_back(static_cast<uint8_t>(s.orders.size()));
    b.push_back(0x7F);
    for (int i = 0; i < 128; i++) b.push_back(i < static_cast<int>(s.orders.size()) ? s.orders[i] : 0);
    text(b, "M.K.", 4);
    // Indexed by the cell's command 0..15; the cell bytes are code, parameter, note number times
    // 2, sample times 8.
    const uint8_t codes[16] = {0x0C, 0x04, 0x08, 0x00, 0x10, 0x14, 0x18, 0x1C,
                               0x20, 0x24, 0x28, 0x2C, 0x30, 0x34, 0x38, 0x3C};
    for (const Cells& pat : s.patterns)
        for (int r = 0; r < 64; r++)
            for (int c = 0; c < 4; c++) {
                const PackCell& x = pat[r][c];
                b.push_back(codes[x.command]);
                b.push_back(x.param);
                b.push_back(x.note >= 0 ? static_cast<uint8_t>(noteNumber(x) * 2) : 0);
                b.push_back(static_cast<uint8_t>(x.sample * 8));
            }
    sampleData(b, s);
    return b;
}

Bytes ksm(const PackSong& s) {
    Bytes b;
    text(b, "M.", 2);
    zeros(b, 13);
    b.push_back('a');
    zeros(b, 16);
    // 32 + 15 * 32 = 512 header bytes and track numbers up to 1536, then 192-byte tracks (64 rows
    // of 3 bytes). The first sample starts right after the tracks.
    uint32_t address = 1536 + static_cast<uint32_t>(patternCount(s)) * 4 * 192;
    for (int i = 0; i < 15; i++) {
        const PackSample& x = sampleOf(s, i);
        zeros(b, 16);
        be32(b, address);
        be16(b, x.lengthWords * 2u);
        b.push_back(x.lengthWords ? x.volume : 0);
        b.push_back(0);
        // The loop start in bytes, or 0 when the loop is 0 or 1 word.
        be16(b, x.loopLengthWords > 1 ? x.loopStartWords * 2u : 0);
        zeros(b, 6);
        address += x.lengthWords * 2u;
    }
    for (uint8_t o : s.orders)
        for (int c = 0; c < 4; c++) b.push_back(static_cast<uint8_t>(o * 4 + c));
    // 0xFF ends the list of four track numbers per position.
    b.push_back(0xFF);
    zeros(b, 1536 - b.size());
    for (const Cells& pat : s.patterns)
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 64; r++) {
                const PackCell& x = pat[r][c];
                b.push_back(x.note >= 0 ? noteNumber(x) : 0);
                // The sample goes in the high nibble, and command A is stored as D.
                b.push_back(static_cast<uint8_t>(x.sample << 4 | (x.command == 0xA ? 0xD : x.command)));
                b.push_back(x.param);
            }
    sampleData(b, s);
    return b;
}

Bytes digitalIllusions(const PackSong& s) {
    Bytes b;
    be16(b, 2);
    // Twelve bytes reserve three 32-bit offsets at 2, 6 and 10: orders, pattern data and sample
    // data. Each is filled in once known.
    zeros(b, 12);
    headers8(b, s, 2);
    const size_t table = b.size();
    zeros(b, static_cast<size_t>(patternCount(s)) * 2);
    put32(b, 2, static_cast<uint32_t>(b.size()));
    b.insert(b.end(), s.orders.begin(), s.orders.end());
    // 0xFF ends the position list.
    b.push_back(0xFF);
    put32(b, 6, static_cast<uint32_t>(b.size()));
    for (int p = 0; p < patternCount(s); p++) {
        put16(b, table + 2 * p, static_cast<uint32_t>(b.size()));
        for (int r = 0; r < 64; r++)
            for (int c = 0; c < 4; c++) {
                const PackCell& x = s.patterns[p][r][c];
                // An empty cell is the single byte 0xFF.
                if (x.sample == 0 && x.note < 0 && x.command == 0 && x.param == 0) {
                    b.push_back(0xFF);
                    continue;
                }
                const uint8_t note = x.note >= 0 ? noteNumber(x) : 0;
                // Bit 7 says a parameter byte follows, then sample << 2 and the note's high bits.
                // The parameter is written only when nonzero.
                b.push_back(static_cast<uint8_t>((x.param ? 0x80 : 0) | x.sample << 2 | note >> 4));
                b.push_back(static_cast<uint8_t>((note & 0x0F) << 4 | x.command));
                if (x.param) b.push_back(x.param);
            }
    }
    put32(b, 10, static_cast<uint32_t>(b.size()));
    sampleData(b, s);
    return b;
}

Bytes trackerPacker(const PackSong& s, int version) {
    Bytes b;
    auto cell = [&](Bytes& to, const PackCell& x) {
        if (x.sample == 0 && x.note < 0 && x.command == 0 && x.param == 0) {
            to.push_back(0xFF);  // one empty row
            return;
        }
        uint8_t command = x.command, param = x.param;
        if (version != 1) renumbered(x, &command, &param, false);
        if (x.sample == 0 && x.note < 0) {
            // With no note or sample, two bytes are stored: 0x80 and the command shifted (by 1 in
            // version 3, by 2 otherwise), then the parameter.
            to.push_back(static_cast<uint8_t>(0x80 | (version == 3 ? command << 1 : command << 2)));
            to.push_back(param);
            return;
        }
        const uint8_t note = x.note >= 0 ? noteNumber(x) : 0;
        // Version 3 stores the note with sample bit 4 in bit 6; versions 1 and 2 store the note
        // times 2 with sample bit 4 in bit 0.
        to.push_back(version == 3 ? static_cast<uint8_t>(note | (x.sample & 0x10) << 2)
                                  : static_cast<uint8_t>(note * 2 | x.sample >> 4));
        to.push_back(static_cast<uint8_t>((x.sample & 0x0F) << 4 | command));
        // Versions 2 and 3 leave out the parameter when the command is 0.
        if (version == 1 || command != 0) to.push_back(param);
    };
    if (version == 1) {
        text(b, "MEXX", 4);
        // After the tag, 4 bytes for the total size (filled in at the end), 20 title bytes, and 4
        // bytes at offset 28 for the sample data offset.
        zeros(b, 4);
        zeros(b, 20);
        zeros(b, 4);
        for (int i = 0; i < 31; i++) {
            const PackSample& x = sampleOf(s, i);
            b.push_back(0);
            b.push_back(x.lengthWords ? x.volume : 0);
            be16(b, x.lengthWords);
            be16(b, x.loopStartWords);
            be16(b, x.loopLengthWords);
        }
        b.push_back(0);
        b.push_back(static_cast<uint8_t>(s.orders.size() - 1));
        const size_t table = b.size();
        // 512 bytes of pattern offsets, relative to the start of the pattern data, one per
        // position.
        zeros(b, 512);
        Bytes data;
        std::vector<uint32_t> at;
        for (const Cells& pat : s.patterns) {
            at.push_back(static_cast<uint32_t>(data.size()));
            for (int r = 0; r < 64; r++)
                for (int c = 0; c < 4; c++) {
                    Bytes one;
                    cell(one, pat[r][c]);
                    // Version 1 marks an empty cell 0xC0 instead of 0xFF.
                    if (one[0] == 0xFF) one[0] = 0xC0;
                    data.insert(data.end(), one.begin(), one.end());
                }
        }
        for (size_t i = 0; i < s.orders.size(); i++) put32(b, table + 4 * i, at[s.orders[i]]);
        b.insert(b.end(), data.begin(), data.end());
        put32(b, 28, static_cast<uint32_t>(b.size()));
        sampleData(b, s);
        put32(b, 4, static_cast<uint32_t>(b.size()));
        return b;
    }
    text(b, version == 2 ? "MEXX_TP2" : "CPLX_TP3", 8);
    zeros(b, 20);
    // The sample header size in bytes: 2 headers of 8.
    be16(b, 16);
    for (int i = 0; i < 2; i++) {
        const PackSample& x = s.samples[i];
        b.push_back(0);
        b.push_back(x.volume);
        be16(b, x.lengthWords);
        be16(b, x.loopStartWords);
        be16(b, x.loopLengthWords);
    }
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(s.orders.size()));
    for (uint8_t o : s.orders) be16(b, o * 8u);
    const size_t table = b.size();
    zeros(b, static_cast<size_t>(patternCount(s)) * 8);
    Bytes tracks;
    for (int p = 0; p < patternCount(s); p++)
        for (int c = 0; c < 4; c++) {
            // Here the four track offsets are in channel order, unlike NoisePacker's reversed
            // order.
            put16(b, table + 8 * p + 2 * c, static_cast<uint32_t>(tracks.size()));
            for (int r = 0; r < 64; r++) cell(tracks, s.patterns[p][r][c]);
        }
    be16(b, static_cast<uint32_t>(tracks.size()));
    b.insert(b.end(), tracks.begin(), tracks.end());
    // The file is padded to an even length before the samples.
    if (b.size() & 1) b.push_back(0);
    sampleData(b, s);
    return b;
}

Bytes darkDemon(const PackSong& s) {
    Bytes b;
    b.push_back(static_cast<uint8_t>(s.orders.size()));
    b.push_back(0);
    for (int i = 0; i < 128; i++) b.push_back(i < static_cast<int>(s.orders.size()) ? s.orders[i] : 0);
    // 2 + 128 + 31 * 14 = 564 = 0x234: the sample data starts right after the headers and comes
    // before the patterns.
    uint32_t address = 0x234;
    for (int i = 0; i < 31; i++) {
        const PackSample& x = sampleOf(s, i);
        be32(b, address);
        be16(b, x.lengthWords);
        b.push_back(0);
        b.push_back(x.lengthWords ? x.volume : 0);
        be32(b, address + x.loopStartWords * 2u);
        be16(b, x.loopLengthWords);
        address += x.lengthWords * 2u;
    }
    sampleData(b, s);
    for (const Cells& pat : s.patterns)
        for (int r = 0; r < 64; r++)
            for (int c = 0; c < 4; c++) {
                const PackCell& x = pat[r][c];
                b.push_back(x.sample);
                b.push_back(x.note >= 0 ? static_cast<uint8_t>(noteNumber(x) * 2) : 0);
                b.push_back(x.command);
                b.push_back(x.param);
            }
    return b;
}

Bytes novotrade(const PackSong& s) {
    Bytes b;
    text(b, "MODU", 4);
    zeros(b, 16);
    // The offset of the BODY tag: 30 fixed bytes, 16 header bytes, and 2 per position and per
    // pattern. Two of each give 54, stored as 50.
    const size_t bodyName = 0x1E + 2 * 8 + 2 * s.orders.size() + 2 * s.patterns.size();
    be16(b, static_cast<uint32_t>(bodyName - 4));
    be16(b, 2);
    be16(b, static_cast<uint32_t>(s.orders.size()));
    be16(b, static_cast<uint32_t>(s.patterns.size()));
    const size_t bodySize = b.size();
    be16(b, 0);
    for (int i = 0; i < 2; i++) {
        b.push_back(static_cast<uint8_t>(i));
        b.push_back(s.samples[i].volume);
        be16(b, s.samples[i].lengthWords);
        be16(b, s.samples[i].loopStartWords);
        be16(b, s.samples[i].loopLengthWords);
    }
    for (uint8_t o : s.orders) be16(b, o);
    Bytes body;
    for (const Cells& pat : s.patterns) {
        // Each pattern's offset within the body.
        be16(b, static_cast<uint32_t>(body.size()));
        for (int r = 0; r < 64; r++) {
            Bytes cells;
            // Each row starts with a 16-bit mask where bit c marks a stored channel and bit 15
            // marks row 63. Empty cells are left out.
            uint32_t mask = r == 63 ? 0x8000 : 0;
            for (int c = 0; c < 4; c++) {
                Bytes cell;
                ptCell(cell, pat[r][c]);
                if (cell == Bytes(4, 0)) continue;
                mask |= 1u << c;
                cells.insert(cells.end(), cell.begin(), cell.end());
            }
            be16(body, mask);
            body.insert(body.end(), cells.begin(), cells.end());
        }
    }
    text(b, "BODY", 4);
    put16(b, bodySize, static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    text(b, "SAMP", 4);
    sampleData(b, s);
    return b;
}

Bytes titanics(const PackSong& s) {
    Bytes b;
    // The 15 headers of 12 bytes end at 180, where the pattern address list starts.
    const uint32_t positions = 180;
    Bytes patterns;
    std::vector<uint32_t> at;
    // The patterns follow the 16-bit addresses and their 0xFFFF end marker.
    const uint32_t patternsAt = positions + 2 * static_cast<uint32_t>(s.orders.size()) + 2;
    for (const Cells& pat : s.patterns) {
        at.push_back(patternsAt + static_cast<uint32_t>(patterns.size()));
        int last = 0;
        size_t lastCell = 0;
        for (int r = 0; r < 64; r++)
            for (int c = 0; c < 4; c++) {
                const PackCell& x = pat[r][c];
                if (x.sample == 0 && x.note < 0 && x.command == 0 && x.param == 0) continue;
                lastCell = patterns.size();
                // The first byte is the row distance from the previous stored cell, measured from
                // row 0 for the first one. The second is channel << 6 with the note, where 0x3F
                // means none.
                patterns.push_back(static_cast<uint8_t>(r - last));
                patterns.push_back(static_cast<uint8_t>(c << 6 | (x.note >= 0 ? x.note : 0x3F)));
                patterns.push_back(static_cast<uint8_t>(x.sample << 4 | x.command));
                patterns.push_back(x.param);
                last = r;
            }
        // Bit 7 of the last stored cell's first byte ends the pattern.
        patterns[lastCell] |= 0x80;
    }
    uint32_t address = patternsAt + static_cast<uint32_t>(patterns.size());
    for (int i = 0; i < 15; i++) {
        const PackSample& x = sampleOf(s, i);
        be32(b, x.lengthWords ? address : 0);
        be16(b, x.lengthWords);
        b.push_back(0);
        b.push_back(x.lengthWords ? x.volume : 0);
        be16(b, x.loopStartWords);
        be16(b, x.loopLengthWords);
        address += x.lengthWords * 2u;
    }
    for (uint8_t o : s.orders) be16(b, at[o]);
    be16(b, 0xFFFF);
    b.insert(b.end(), patterns.begin(), patterns.end());
    sampleData(b, s);
    return b;
}

Bytes zen(const PackSong& s) {
    Bytes b;
    zeros(b, 4);
    b.push_back(static_cast<uint8_t>(s.patterns.size() - 1));
    b.push_back(static_cast<uint8_t>(s.orders.size()));
    const size_t headers = b.size();
    zeros(b, 31 * 16);
    std::vector<uint32_t> at;
    for (const Cells& pat : s.patterns) {
        at.push_back(static_cast<uint32_t>(b.size()));
        // Cells are keyed by place = row * 4 + channel. Place 255 is always written, even when
        // empty, so every pattern ends with it.
        for (int place = 0; place < 256; place++) {
            const PackCell& x = pat[place / 4][place % 4];
            if (place != 255 && x.sample == 0 && x.note < 0 && x.command == 0 && x.param == 0) continue;
            b.push_back(static_cast<uint8_t>(place));
            b.push_back(static_cast<uint8_t>((x.note >= 0 ? noteNumber(x) * 2 : 0) | x.sample >> 4));
            b.push_back(static_cast<uint8_t>((x.sample & 0x0F) << 4 | x.command));
            b.push_back(x.param);
        }
    }
    // The first 4 bytes hold the offset of the position table.
    put32(b, 0, static_cast<uint32_t>(b.size()));
    for (uint8_t o : s.orders) be32(b, at[o]);
    // The absolute pattern addresses end with 0xFFFFFFFF. The sample addresses start right after
    // that marker.
    be32(b, 0xFFFFFFFF);
    uint32_t address = static_cast<uint32_t>(b.size());
    for (int i = 0; i < 31; i++) {
        const PackSample& x = sampleOf(s, i);
        Bytes h;
        be16(h, 0);
        be16(h, x.lengthWords ? x.volume : 0);
        be16(h, x.lengthWords);
        be16(h, x.loopLengthWords);
        be32(h, address);
        be32(h, address + x.loopStartWords * 2u);
        // The headers are filled into their reserved 31 * 16 bytes only now, once the sample
        // addresses are known.
        std::memcpy(b.data() + headers + 16 * i, h.data(), 16);
        address += x.lengthWords * 2u;
    }
    sampleData(b, s);
    return b;
}

Bytes promizer(const PackSong& s, uint32_t routine) {
    Bytes b;
    b.push_back(0x60);
    // One 0x60 byte and routine - 1 zeros, so the fields start at offset `routine`.
    zeros(b, routine - 1);
    const size_t fields = b.size();
    zeros(b, 8);
    headers8(b, s);
    be16(b, static_cast<uint32_t>(s.orders.size() * 4));
    const size_t table = b.size();
    zeros(b, 512);
    std::vector<Bytes> cells;
    Bytes patterns;
    for (size_t p = 0; p < s.patterns.size(); p++) {
        for (size_t i = 0; i < s.orders.size(); i++)
            if (s.orders[i] == p) put32(b, table + 4 * i, static_cast<uint32_t>(patterns.size()));
        for (int r = 0; r < 64; r++)
            for (int c = 0; c < 4; c++) {
                Bytes cell;
                ptCell(cell, s.patterns[p][r][c]);
                size_t i = 0;
                while (i < cells.size() && cells[i] != cell) i++;
                if (i == cells.size()) cells.push_back(cell);
                // Each cell is a 16-bit index into the table of distinct cells, in order of first
                // use.
                be16(patterns, static_cast<uint32_t>(i));
            }
    }
    // The second field is the pattern data size.
    put32(b, fields + 4, static_cast<uint32_t>(patterns.size()));
    b.insert(b.end(), patterns.begin(), patterns.end());
    for (const Bytes& cell : cells) b.insert(b.end(), cell.begin(), cell.end());
    zeros(b, 4);
    // The first field counts the bytes after it, up to and including the 4 trailing zeros.
    put32(b, fields, static_cast<uint32_t>(b.size() - fields - 4));
    sampleData(b, s);
    return b;
}

const std::map<std::string, std::function<Bytes(const PackSong&)>>& writers() {
    // Built once. The map is sorted by name, so testPackers lists the names in that order.
    static const std::map<std::string, std::function<Bytes(const PackSong&)>> all = {
        {"ProPacker 1.0", [](const PackSong& s) { return proPacker(s, 10); }},
        {"ProPacker 2.1", [](const PackSong& s) { return proPacker(s, 21); }},
        {"ProPacker 3.0", [](const PackSong& s) { return proPacker(s, 30); }},
        {"Heatseeker", heatseeker},
        {"Module Protector", moduleProtector},
        {"Startrekker Packer", startrekker},
        {"SKYT Packer", skyt},
        {"FC-M Packer", fcm},
        {"Eureka Packer", eureka},
        {"Pha Packer", pha},
        {"ProRunner 1", [](const PackSong& s) { return renamed(s, "SNT.", 1, 1, false); }},
        {"Hornet Packer", [](const PackSong& s) { return renamed(s, "HRT!", 2, 2, false); }},
        {"Wanton Packer", [](const PackSong& s) { return renamed(s, std::string("WN\0\0", 4).c_str(), 1, 2, true); }},
        {"NoisePacker 1", [](const PackSong& s) { return noisePacker(s, 1); }},
        {"NoisePacker 2", [](const PackSong& s) { return noisePacker(s, 2); }},
        {"NoisePacker 3", [](const PackSong& s) { return noisePacker(s, 3); }},
        {"UNIC Tracker", [](const PackSong& s) { return unic(s, 1); }},
        {"UNIC Tracker 2", [](const PackSong& s) { return unic(s, 2); }},
        {"XANN Packer", xann},
        {"NoiseRunner", noiseRunner},
        {"Kefrens Sound Machine", ksm},
        {"Digital Illusions", digitalIllusions},
        {"Tracker Packer 1", [](const PackSong& s) { return trackerPacker(s, 1); }},
        {"Tracker Packer 2", [](const PackSong& s) { return trackerPacker(s, 2); }},
        {"Tracker Packer 3", [](const PackSong& s) { return trackerPacker(s, 3); }},
        {"The Dark Demon", darkDemon},
        {"Novotrade Packer", novotrade},
        {"Titanics Player", titanics},
        {"Zen Packer", zen},
        {"Promizer 1.0c", [](const PackSong& s) { return promizer(s, 4452); }},
        {"Promizer 1.8a", [](const PackSong& s) { return promizer(s, 4456); }},
    };
    return all;
}

}  // namespace

PackSong examplePackSong() {
    PackSong s;
    s.patterns.resize(2);
    for (int p = 0; p < 2; p++) {
        Cells& c = s.patterns[p];
        // Fields are sample, note, command, parameter. The two patterns differ in the note here,
        // in the note at row 8 and in row 63's channel, so neither can stand in for the other.
        c[0][0] = {1, 12 + p, 0xF, 6};
        c[0][1] = {2, 24, 0xC, 0x20};
        // Command 0 with a parameter, which NoisePacker and Tracker Packer 2/3 store as command 8.
        c[4][2] = {1, 0, 0, 0x37};
        c[8][3] = {2, 35 - p, 0xA, 0x04};
        // A slide up after the slide down at row 8, so both slide directions are encoded.
        c[9][3] = {0, -1, 0xA, 0x30};
        c[16][0] = {0, 5, 0, 0};
        c[32][1] = {0, -1, 0xC, 0x10};
        c[63][p + 1] = {1, 30, 0, 0};
    }
    s.samples[0].lengthWords = 16;
    s.samples[0].volume = 48;
    s.samples[1].lengthWords = 24;
    s.samples[1].loopStartWords = 8;
    // Sample 1 loops from word 8 for 16 words, to its end.
    s.samples[1].loopLengthWords = 16;
    for (int i = 0; i < 2; i++)
        for (int k = 0; k < s.samples[i].lengthWords * 2; k++)
            s.samples[i].data.push_back(static_cast<uint8_t>(k * (i + 3)));
    return s;
}

// The same song as a plain 31-sample module with the "M.K." signature.
Bytes packedSongModule(const PackSong& s) {
    Bytes b;
    modHeader(b, s, 0x7F);
    text(b, "M.K.", 4);
    for (const Cells& pat : s.patterns)
        for (int r = 0; r < 64; r++)
            for (int c = 0; c < 4; c++) ptCell(b, pat[r][c]);
    sampleData(b, s);
    return b;
}

std::vector<std::string> testPackers() {
    std::vector<std::string> names;
    for (const auto& entry : writers()) names.push_back(entry.first);
    return names;
}

// An unknown name makes std::map::at throw std::out_of_range.
Bytes packSong(const std::string& name, const PackSong& song) { return writers().at(name)(song); }

}  // namespace testsupport

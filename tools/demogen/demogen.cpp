// demogen: writes Pellumo's demo module, a four-channel MOD whose instruments are
// synthesized here and whose tune uses sample loops, volume commands and panning.
//
//   demogen OUTPUT.mod
//
// Everything is integer arithmetic, so the output is the same byte for byte on
// every machine; assets/demo.mod is this program's output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// ---- synthesis -------------------------------------------------------------------

constexpr int64_t Half = 32768;  // half a cycle in phase units (a cycle is 65536)

// Sine of a phase (0..65535 per cycle), scaled to +-32767, by Bhaskara's rational
// approximation (within 0.2% of the true sine).
int32_t sine(uint32_t phase) {
    phase &= 0xFFFF;
    const bool negative = phase >= Half;
    const int64_t x = negative ? phase - Half : phase;
    const int64_t p = x * (Half - x);
    const int64_t value = 4 * p * 32767 / (5 * Half * Half / 4 - p);
    return static_cast<int32_t>(negative ? -value : value);
}

// A deterministic noise source.
struct Noise {
    uint32_t state = 0x1234567u;
    int32_t next() {
        state = state * 1103515245u + 12345u;
        return static_cast<int32_t>((state >> 8) & 0xFFFF) - 32768;
    }
};

int8_t toByte(int32_t v) {  // +-32767 -> signed 8-bit, clipped
    v /= 256;
    if (v > 127) v = 127;
    if (v < -128) v = -128;
    return static_cast<int8_t>(v);
}

struct Instrument {
    std::string name;
    std::vector<int8_t> data;  // even length
    int volume = 64;
    int loopStart = 0;   // bytes
    int loopLength = 0;  // bytes, 0 = no loop
};

// One cycle of 64 frames: a saw softened with its fundamental. Looped whole.
Instrument bass() {
    Instrument in{"bass", {}, 56, 0, 64};
    for (int i = 0; i < 64; ++i) {
        const int32_t saw = (i * 65535 / 64) - 32767;
        const int32_t fundamental = sine(static_cast<uint32_t>(i * 1024));
        in.data.push_back(toByte((saw * 5 + fundamental * 4) / 10));
    }
    return in;
}

// One cycle of 32 frames: a pulse of one quarter duty with rounded edges. Looped.
Instrument lead() {
    Instrument in{"lead", {}, 44, 0, 32};
    const int32_t shape[32] = {9000,  22000, 28000, 28000, 28000, 28000, 22000, 9000,  -4000, -9000, -9000,
                               -9000, -9000, -9000, -9000, -9000, -9000, -9000, -9000, -9000, -9000, -9000,
                               -9000, -9000, -9000, -9000, -9000, -9000, -9000, -9000, -9000, -4000};
    for (int i = 0; i < 32; ++i) in.data.push_back(toByte(shape[i]));
    return in;
}

// A sine that sweeps down from about 190 Hz to 45 Hz and dies away. One-shot.
Instrument kick() {
    Instrument in{"kick", {}, 56, 0, 0};
    uint32_t phase = 0;
    const int frames = 3200;
    for (int i = 0; i < frames; ++i) {
        // Rates relative to the 8287 Hz at which C-2 plays the sample.
        const int32_t hz = 45 + 145 * (frames - i) / frames * (frames - i) / frames;
        phase += static_cast<uint32_t>(hz * 65536 / 8287);
        const int32_t envelope = 32767 - 32767 * i / frames;
        in.data.push_back(toByte(static_cast<int32_t>(static_cast<int64_t>(sine(phase)) * envelope / 32767)));
    }
    return in;
}

// Noise over a short tone, both decaying. One-shot.
Instrument snare() {
    Instrument in{"snare", {}, 52, 0, 0};
    Noise noise;
    uint32_t phase = 0;
    const int frames = 2400;
    for (int i = 0; i < frames; ++i) {
        phase += 200 * 65536 / 8287;
        const int32_t decay = 32767 * (frames - i) / frames * (frames - i) / frames;
        const int64_t mixed = (static_cast<int64_t>(noise.next()) * 3 + sine(phase) * 2) / 5;
        in.data.push_back(toByte(static_cast<int32_t>(mixed * decay / 32767)));
    }
    return in;
}

// Differentiated noise (bright) with a fast decay. One-shot.
Instrument hat() {
    Instrument in{"hat", {}, 30, 0, 0};
    Noise noise;
    noise.state = 0xBEEF;
    int32_t previous = 0;
    const int frames = 800;
    for (int i = 0; i < frames; ++i) {
        const int32_t n = noise.next();
        const int32_t bright = (n - previous) / 2;
        previous = n;
        const int32_t decay = 32767 * (frames - i) / frames * (frames - i) / frames * (frames - i) / frames;
        in.data.push_back(toByte(static_cast<int32_t>(static_cast<int64_t>(bright) * decay / 32767)));
    }
    return in;
}

// A soft pad: an attack of 1024 frames, then a loop of 512 frames that holds whole
// cycles of every partial (8 of the root, 16 of the octave, 9 of a slightly sharp
// root for a slow beat), so the loop is seamless.
Instrument pad() {
    Instrument in{"pad", {}, 40, 1024, 512};
    const int attack = 1024;
    for (int i = 0; i < attack + 512; ++i) {
        const uint32_t t = static_cast<uint32_t>(i % 512);
        const int64_t v = static_cast<int64_t>(sine(t * 65536 * 8 / 512)) * 5 + sine(t * 65536 * 16 / 512) * 2 +
                          sine(t * 65536 * 9 / 512) * 3;
        const int64_t level = i < attack ? i * 32767 / attack : 32767;
        in.data.push_back(toByte(static_cast<int32_t>(v / 10 * level / 32767)));
    }
    return in;
}

// ---- the tune ---------------------------------------------------------------------

// Amiga periods from C-1 (index 0) to B-3 (index 35).
constexpr uint16_t Periods[36] = {856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453,
                                  428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226,
                                  214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113};
// Note names as period-table indices.
enum Note : int {
    C1 = 0,
    D1 = 2,
    E1 = 4,
    F1 = 5,
    G1 = 7,
    A1 = 9,
    B1 = 11,
    C2 = 12,
    D2 = 14,
    E2 = 16,
    F2 = 17,
    G2 = 19,
    A2 = 21,
    B2 = 23,
    C3 = 24,
    D3 = 26,
    E3 = 28,
    F3 = 29,
    G3 = 31,
    A3 = 33
};
enum InstrumentNumber : int { Bass = 1, Lead = 2, Kick = 3, Snare = 4, Hat = 5, Pad = 6 };
enum Channel : int { Drums = 0, BassLine = 1, Melody = 2, Colour = 3 };

struct Cell {
    int note = -1;  // period-table index, -1 = none
    int instrument = 0;
    int command = 0;
    int param = 0;
};
using Pattern = std::vector<Cell>;  // 64 rows x 4 channels

Cell& at(Pattern& p, int row, int channel) { return p[row * 4 + channel]; }

void put(Pattern& p, int row, int channel, int note, int instrument, int command = 0, int param = 0) {
    Cell& c = at(p, row, channel);
    c.note = note;
    c.instrument = instrument;
    c.command = command;
    c.param = param;
}
void effect(Pattern& p, int row, int channel, int command, int param) {
    Cell& c = at(p, row, channel);
    c.command = command;
    c.param = param;
}

// The chord roots of the four bars: A minor, F, C, G.
constexpr int Roots[4] = {A1, F1, C2, G1};
constexpr bool Minor[4] = {true, false, false, false};

void drums(Pattern& p, bool full) {
    for (int bar = 0; bar < 4; ++bar) {
        const int r = bar * 16;
        put(p, r + 0, Drums, C2, Kick);
        put(p, r + 8, Drums, C2, Kick);
        if (full) {
            put(p, r + 4, Drums, C2, Snare);
            put(p, r + 12, Drums, C2, Snare);
            if (bar == 3) put(p, r + 14, Drums, C2, Snare, 0xC, 40);
        }
    }
}

void bassLine(Pattern& p, int accent) {
    const int rows[6] = {0, 3, 6, 8, 11, 14};
    const int offsets[6] = {0, 0, 12, 0, 0, 7};
    for (int bar = 0; bar < 4; ++bar) {
        for (int k = 0; k < 6; ++k) {
            put(p, bar * 16 + rows[k], BassLine, Roots[bar] + offsets[k], Bass, 0xC, k == 0 ? accent : accent - 12);
        }
    }
}

void hats(Pattern& p) {
    for (int row = 2; row < 64; row += 4) put(p, row, Colour, C3, Hat, 0xE, 0xC3);  // cut after 3 ticks
}

Pattern intro() {
    Pattern p(64 * 4);
    drums(p, false);
    // The pad fades in on the colour channel, the bass joins in the second half.
    put(p, 0, Colour, A1 + 12, Pad, 0xC, 8);
    for (int row = 1; row < 16; ++row) effect(p, row, Colour, 0xA, 0x20);
    put(p, 16, Colour, F1 + 12, Pad);
    put(p, 32, Colour, C2 + 12, Pad);
    put(p, 48, Colour, G1 + 12, Pad);
    Pattern b(64 * 4);
    bassLine(b, 44);
    for (int row = 32; row < 64; ++row) at(p, row, BassLine) = at(b, row, BassLine);
    // The melody channel pans hard left while silent, ready for the theme.
    effect(p, 0, Melody, 0x8, 0x30);
    return p;
}

// The theme: (row, note, command, parameter) with the lead instrument.
struct Step {
    int row, note, command, param;
};

Pattern theme() {
    Pattern p(64 * 4);
    drums(p, true);
    bassLine(p, 48);
    hats(p);
    const Step steps[] = {{0, A2, 0xC, 48},    {2, C3, 0, 0},       {4, E3, 0, 0},       {8, D3, 0, 0},
                          {10, C3, 0, 0},      {12, B2, 0x4, 0x46}, {13, -1, 0x4, 0},    {14, -1, 0xA, 0x02},
                          {16, A2, 0x8, 0xC0}, {20, C3, 0, 0},      {22, F3, 0x4, 0x34}, {23, -1, 0x4, 0},
                          {24, -1, 0x4, 0},    {26, -1, 0xA, 0x01}, {28, E3, 0x8, 0x80}, {32, C3, 0x8, 0x40},
                          {34, E3, 0, 0},      {36, G3, 0, 0},      {40, A3, 0x3, 0x08}, {41, -1, 0x3, 0},
                          {44, G3, 0xA, 0x02}, {46, E3, 0, 0},      {48, D3, 0x8, 0xA0}, {52, B2, 0, 0},
                          {56, G2, 0x4, 0x56}, {57, -1, 0x4, 0},    {58, -1, 0xA, 0x04}, {60, -1, 0xA, 0x04}};
    for (const Step& s : steps) {
        if (s.note >= 0) {
            put(p, s.row, Melody, s.note, Lead, s.command, s.param);
        } else {
            effect(p, s.row, Melody, s.command, s.param);
        }
    }
    return p;
}

Pattern variation() {
    Pattern p(64 * 4);
    drums(p, true);
    bassLine(p, 52);
    // Arpeggiated chords on the melody channel, panning from side to side.
    for (int bar = 0; bar < 4; ++bar) {
        const int arp = Minor[bar] ? 0x37 : 0x47;
        // Two octaves up, or one where that would leave the period table (C).
        const int root = Roots[bar] + (Roots[bar] + 24 < 36 ? 24 : 12);
        put(p, bar * 16, Melody, root, Lead, 0x8, bar % 2 ? 0xD0 : 0x30);
        for (int row = 1; row < 16; ++row) effect(p, bar * 16 + row, Melody, 0x0, arp);
        effect(p, bar * 16 + 8, Melody, 0xC, 24);
        // The pad holds the chord on the colour channel, hats in the gaps.
        put(p, bar * 16, Colour, Roots[bar] + 12, Pad, 0xC, 36);
        put(p, bar * 16 + 10, Colour, C3, Hat);
        put(p, bar * 16 + 14, Colour, C3, Hat);
    }
    return p;
}

Pattern outro() {
    Pattern p(64 * 4);
    put(p, 0, Drums, C2, Kick);
    put(p, 0, BassLine, A1, Bass, 0xC, 48);
    put(p, 0, Melody, A2, Lead, 0x8, 0x80);
    put(p, 0, Colour, A1 + 12, Pad, 0xC, 48);
    put(p, 16, Melody, E3, Lead, 0x4, 0x34);
    put(p, 32, Melody, A3, Lead, 0x4, 0x24);
    // Everything fades out over the last three quarters.
    for (int row = 20; row < 64; row += 4) {
        effect(p, row, BassLine, 0xA, 0x01);
        effect(p, row, Colour, 0xA, 0x01);
        if (row != 32) effect(p, row, Melody, 0xA, 0x01);
    }
    effect(p, 63, Drums, 0xC, 0);
    return p;
}

// ---- the MOD file ------------------------------------------------------------------

void putName(Bytes& out, const std::string& s, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}
void putWord(Bytes& out, int words) {
    out.push_back(static_cast<uint8_t>(words >> 8));
    out.push_back(static_cast<uint8_t>(words & 0xFF));
}

Bytes writeMod(const std::vector<Instrument>& instruments, const std::vector<Pattern>& patterns,
               const std::vector<int>& orders) {
    Bytes out;
    putName(out, "Pellumo demo", 20);
    for (int i = 0; i < 31; ++i) {
        if (i < static_cast<int>(instruments.size())) {
            const Instrument& in = instruments[i];
            putName(out, in.name, 22);
            putWord(out, static_cast<int>(in.data.size() / 2));
            out.push_back(0);  // fine tune
            out.push_back(static_cast<uint8_t>(in.volume));
            putWord(out, in.loopLength ? in.loopStart / 2 : 0);
            putWord(out, in.loopLength ? in.loopLength / 2 : 1);
        } else {
            putName(out, "", 22);
            putWord(out, 0);
            out.push_back(0);
            out.push_back(0);
            putWord(out, 0);
            putWord(out, 1);
        }
    }
    out.push_back(static_cast<uint8_t>(orders.size()));
    out.push_back(127);
    for (int i = 0; i < 128; ++i)
        out.push_back(i < static_cast<int>(orders.size()) ? static_cast<uint8_t>(orders[i]) : 0);
    putName(out, "M.K.", 4);
    for (const Pattern& p : patterns) {
        for (const Cell& c : p) {
            if (c.note >= 36) {
                std::fprintf(stderr, "demogen: note %d is beyond the period table\n", c.note);
                std::exit(1);
            }
            const int period = c.note >= 0 ? Periods[c.note] : 0;
            out.push_back(static_cast<uint8_t>((c.instrument & 0xF0) | (period >> 8)));
            out.push_back(static_cast<uint8_t>(period & 0xFF));
            out.push_back(static_cast<uint8_t>(((c.instrument & 0x0F) << 4) | (c.command & 0x0F)));
            out.push_back(static_cast<uint8_t>(c.param));
        }
    }
    for (const Instrument& in : instruments) {
        for (int8_t v : in.data) out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: demogen OUTPUT.mod\n");
        return 2;
    }
    const std::vector<Instrument> instruments = {bass(), lead(), kick(), snare(), hat(), pad()};
    const std::vector<Pattern> patterns = {intro(), theme(), variation(), outro()};
    const std::vector<int> orders = {0, 1, 2, 1, 2, 3};
    const Bytes mod = writeMod(instruments, patterns, orders);
    FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool ok = std::fwrite(mod.data(), 1, mod.size(), f) == mod.size();
    if (std::fclose(f) != 0 || !ok) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}

// Test-only S3M writer (see s3m_writer.h).
#include "tests/support/s3m_writer.h"

namespace testsupport {

namespace {

// Writes into a buffer already sized to hold the bytes. Bits above 16 are dropped: 0x12345 writes
// 0x45, 0x23.
void putLe16(Bytes& out, size_t offset, uint32_t v) {
    out[offset] = static_cast<uint8_t>(v);
    out[offset + 1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(Bytes& out, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; i++) out[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies at most `field` characters and leaves the rest untouched. The zero fill of the header
// pads shorter text, and longer text is cut at the field size.
void putText(Bytes& out, size_t offset, const std::string& text, size_t field) {
    for (size_t i = 0; i < field && i < text.size(); i++) out[offset + i] = static_cast<uint8_t>(text[i]);
}

// Pads to a 16-byte boundary and returns the parapointer of the new end.
uint32_t align(Bytes& out) {
    while (out.size() % 16 != 0) out.push_back(0);
    // Example: a 0x95-byte buffer grows to 0xA0 and 0x0A is returned, the position in 16-byte
    // units.
    return static_cast<uint32_t>(out.size() / 16);
}

// Each entry becomes a flag byte followed by the parts it marks. The channel sits in the low 5
// bits, 0x20 marks note and instrument, 0x40 volume and 0x80 command and param. Every row ends in
// a 0 byte, so an untouched pattern packs to 64 zeros.
Bytes packRows(const S3mPattern& p) {
    Bytes out;
    for (const std::vector<S3mEntry>& row : p.rows) {
        for (const S3mEntry& e : row) {
            // Note and instrument share one flag, so setting either writes both, with 0xFF for no
            // note and 0 for no instrument.
            bool notePart = e.note.has_value() || e.instrument.has_value();
            uint8_t what = static_cast<uint8_t>((e.channel & 0x1F) | (notePart ? 0x20 : 0) | (e.volume ? 0x40 : 0) |
                                                (e.command ? 0x80 : 0));
            out.push_back(what);
            if (notePart) {
                out.push_back(e.note.value_or(0xFF));
                out.push_back(e.instrument.value_or(0));
            }
            if (e.volume) out.push_back(*e.volume);
            if (e.command) {
                out.push_back(*e.command);
                out.push_back(e.param);
            }
        }
        out.push_back(0);
    }
    return out;
}

}  // namespace

S3mFile::S3mFile() {
    for (int c = 0; c < 32; c++) settings[c] = c < 16 ? static_cast<uint8_t>(c) : 0xFF;
}

// Each call appends a new entry, so two calls for the same row and channel write two entries.
// Skipped pattern indices become default patterns: stored, with 64 empty rows. `row` must be
// 0..63.
S3mEntry& S3mFile::entry(int pattern, int row, uint8_t channel) {
    if (patterns.size() <= static_cast<size_t>(pattern)) patterns.resize(pattern + 1);
    std::vector<S3mEntry>& r = patterns[pattern].rows[row];
    r.push_back(S3mEntry{});
    r.back().channel = channel;
    return r.back();
}

// Lays out the 0x60-byte header, the orders, the zeroed instrument and pattern pointer tables and
// the optional pan table. Then come sample headers, patterns and sample data, each 16-byte
// aligned. Table slots are filled once each part's position is known.
Bytes S3mFile::bytes() const {
    Bytes out(0x60, 0);
    putText(out, 0, title, 28);
    out[0x1C] = 0x1A;
    out[0x1D] = 16;
    // The count overrides change only these header words; the tables below always take their real
    // sizes.
    putLe16(out, 0x20, orderCount.value_or(static_cast<uint16_t>(orders.size())));
    putLe16(out, 0x22, instrumentCount.value_or(static_cast<uint16_t>(samples.size())));
    putLe16(out, 0x24, patternCount.value_or(static_cast<uint16_t>(patterns.size())));
    putLe16(out, 0x26, flags);
    putLe16(out, 0x28, trackerVersion);
    putLe16(out, 0x2A, sampleFormat);
    putText(out, 0x2C, "SCRM", 4);
    out[0x30] = globalVolume;
    out[0x31] = speed;
    out[0x32] = tempo;
    out[0x33] = masterVolume;
    out[0x35] = panMarker;
    for (int c = 0; c < 32; c++) out[0x40 + c] = settings[c];
    out.insert(out.end(), orders.begin(), orders.end());
    size_t instrumentTable = out.size();
    out.resize(out.size() + 2 * samples.size());
    size_t patternTable = out.size();
    out.resize(out.size() + 2 * patterns.size());
    if (panMarker == 0xFC) out.insert(out.end(), pans.begin(), pans.end());

    // Offsets of the 80-byte sample headers, filled in last because the data pointer is known only
    // after the patterns are written.
    std::vector<size_t> headerAt;
    for (size_t i = 0; i < samples.size(); i++) {
        putLe16(out, instrumentTable + 2 * i, align(out));
        headerAt.push_back(out.size());
        out.resize(out.size() + 80);
    }
    for (size_t p = 0; p < patterns.size(); p++) {
        // An unstored pattern keeps a 0 table entry and writes nothing.
        if (!patterns[p].stored) continue;
        putLe16(out, patternTable + 2 * p, align(out));
        Bytes packed = patterns[p].raw.empty() ? packRows(patterns[p]) : patterns[p].raw;
        size_t at = out.size();
        out.resize(out.size() + 2);
        // The length word counts itself: 10 packed bytes give 12.
        putLe16(out, at, static_cast<uint32_t>(packed.size() + 2));
        out.insert(out.end(), packed.begin(), packed.end());
    }
    for (size_t i = 0; i < samples.size(); i++) {
        const S3mSample& s = samples[i];
        uint32_t pointer = 0;
        if (!s.data.empty()) {
            pointer = align(out);
            out.insert(out.end(), s.data.begin(), s.data.end());
        }
        // An explicit `dataPointer` wins even when `data` was written elsewhere.
        if (s.dataPointer) pointer = *s.dataPointer;
        size_t h = headerAt[i];
        out[h] = s.type;
        putText(out, h + 0x30, s.name, 28);
        // 24-bit parapointer: the high byte goes at 0x0D and the low 16 bits at 0x0E, so 0x012345
        // gives 0x01, then 0x45, 0x23.
        out[h + 0x0D] = static_cast<uint8_t>(pointer >> 16);
        putLe16(out, h + 0x0E, pointer & 0xFFFF);
        putLe32(out, h + 0x10, s.length);
        putLe32(out, h + 0x14, s.loopStart);
        putLe32(out, h + 0x18, s.loopEnd);
        out[h + 0x1C] = s.volume;
        out[h + 0x1E] = s.packing;
        out[h + 0x1F] = s.flags;
        putLe32(out, h + 0x20, s.middleC);
        putText(out, h + 0x4C, s.signature, 4);
    }
    return out;
}

}  // namespace testsupport

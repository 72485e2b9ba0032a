// Test-only XM writer (see xm_writer.h).
#include "tests/support/xm_writer.h"

#include <algorithm>

namespace testsupport {

namespace {

void le16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void le32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Always appends exactly `field` bytes, zero-padded or cut.
void text(Bytes& out, const std::string& s, size_t field) {
    for (size_t i = 0; i < field; i++) out.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}

void envelopePoints(Bytes& out, const XmEnvelope& e) {
    for (const auto& p : e.points) {
        le16(out, p[0]);
        le16(out, p[1]);
    }
}

// Appends the 40-byte sample header. A negative length writes `data.size()`. Signed finetune and
// relative note go out as two's-complement bytes, so -1 becomes 0xFF.
void sampleHeader(Bytes& out, const XmSample& s) {
    le32(out, static_cast<uint32_t>(s.length >= 0 ? s.length : static_cast<int64_t>(s.data.size())));
    le32(out, s.loopStart);
    le32(out, s.loopLength);
    out.push_back(s.volume);
    out.push_back(static_cast<uint8_t>(s.finetune));
    out.push_back(s.type);
    out.push_back(s.pan);
    out.push_back(static_cast<uint8_t>(s.relativeNote));
    out.push_back(s.packing);
    text(out, s.name, 22);
}

// The header size defaults to 263 when the instrument has samples or claims a count, and to 33
// otherwise. Key map, envelopes, vibrato, fadeout and extra bytes are written only with samples.
// The resize below then pads or cuts to the size measured from `start`, and the sample headers
// follow it.
void instrumentHeaders(Bytes& out, const XmInstrument& ins) {
    size_t start = out.size();
    bool withSamples = !ins.samples.empty() || ins.sampleCount > 0;
    int64_t headerSize = ins.headerSize >= 0 ? ins.headerSize : (withSamples ? 263 : 33);
    le32(out, static_cast<uint32_t>(headerSize));
    text(out, ins.name, 22);
    out.push_back(ins.type);
    le16(out, static_cast<uint16_t>(ins.sampleCount >= 0 ? ins.sampleCount : static_cast<int32_t>(ins.samples.size())));
    le32(out, ins.sampleHeaderSize);
    if (withSamples) {
        out.insert(out.end(), ins.keyMap.begin(), ins.keyMap.end());
        envelopePoints(out, ins.volumeEnvelope);
        envelopePoints(out, ins.panEnvelope);
        const XmEnvelope& v = ins.volumeEnvelope;
        const XmEnvelope& p = ins.panEnvelope;
        for (uint8_t b : {v.count, p.count, v.sustain, v.loopStart, v.loopEnd, p.sustain, p.loopStart, p.loopEnd,
                          v.type, p.type, ins.vibratoType, ins.vibratoSweep, ins.vibratoDepth, ins.vibratoRate})
            out.push_back(b);
        le16(out, ins.fadeout);
        out.push_back(ins.byte208);  // offset 208 of the second part
        out.push_back(ins.byte209);
        // Four zero bytes keep `byte214` at its offset.
        for (int i = 210; i < 214; i++) out.push_back(0);
        out.push_back(ins.byte214);
    }
    // Pad (or cut) to the header size, as a tracker would have written it.
    out.resize(start + static_cast<size_t>(std::max<int64_t>(headerSize, 0)), 0);
    for (const XmSample& s : ins.samples) sampleHeader(out, s);
}

// Sample data goes back to back in sample order, after all of this instrument's headers.
void instrumentData(Bytes& out, const XmInstrument& ins) {
    for (const XmSample& s : ins.samples) out.insert(out.end(), s.data.begin(), s.data.end());
}

// From version 0x103 the header holds a 16-bit row count; below it, one byte of rows - 1, so 64
// rows give 63. The fixed bytes are always written, whatever length field is given; only
// `headerPadding` adds more.
void writePattern(Bytes& out, const XmPattern& p, uint16_t version) {
    Bytes data = p.rawData ? p.packed : xmPackCells(p.cells);
    bool wide = version >= 0x103;
    int64_t headerLength = p.headerLength >= 0 ? p.headerLength : (wide ? 9 : 8);
    le32(out, static_cast<uint32_t>(headerLength));
    out.push_back(0);  // packing type
    if (wide) {
        le16(out, p.rows);
    } else {
        out.push_back(static_cast<uint8_t>(p.rows - 1));
    }
    // An explicit `packedSize` may disagree with the data that follows.
    le16(out, static_cast<uint16_t>(p.packedSize >= 0 ? p.packedSize : static_cast<int64_t>(data.size())));
    out.insert(out.end(), p.headerPadding.begin(), p.headerPadding.end());
    out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

// The index is row * channels + channel, so with 4 channels cell(2, 3) is 11. Cells grow to at
// least the full pattern so that packing writes every row. A channel at or past `channels` lands
// in the next row.
XmCell& XmPattern::cell(int row, int channel) {
    size_t index = static_cast<size_t>(row) * channels + channel;
    size_t full = static_cast<size_t>(rows) * channels;
    if (cells.size() < std::max(index + 1, full)) cells.resize(std::max(index + 1, full));
    return cells[index];
}

// A cell with all five bytes non-zero and a note below 0x80 goes plain. Any other cell gets mask
// 0x80 with bit k set for each non-zero byte k, followed by those bytes. Note 49 with instrument 1
// gives 0x83, 49, 1; an empty cell gives 0x80 alone.
Bytes xmPackCells(const std::vector<XmCell>& cells) {
    Bytes out;
    for (const XmCell& c : cells) {
        uint8_t bytes[5] = {c.note, c.instrument, c.volume, c.command, c.param};
        bool all = std::all_of(bytes, bytes + 5, [](uint8_t b) { return b != 0; });
        if (all && c.note < 0x80) {
            out.insert(out.end(), bytes, bytes + 5);
            continue;
        }
        uint8_t mask = 0x80;
        for (int k = 0; k < 5; k++)
            if (bytes[k] != 0) mask |= static_cast<uint8_t>(1 << k);
        out.push_back(mask);
        for (int k = 0; k < 5; k++)
            if (bytes[k] != 0) out.push_back(bytes[k]);
    }
    return out;
}

// Sets the pattern's width to the file's on every call. Cells already placed keep the layout of
// the width they were placed under.
XmPattern& XmFile::pattern(size_t index) {
    if (patterns.size() <= index) patterns.resize(index + 1);
    patterns[index].channels = channels;
    return patterns[index];
}

// 60 fixed bytes are followed by 20 bytes of fields and 256 order bytes. The default header size
// of 276 ends exactly after the orders; the resize pads or cuts to any other size.
Bytes XmFile::bytes() const {
    Bytes out;
    text(out, "Extended Module: ", 17);
    text(out, title, 20);
    out.push_back(0x1A);
    text(out, trackerName, 20);
    le16(out, version);
    le32(out, headerSize);
    le16(out, static_cast<uint16_t>(songLength >= 0 ? songLength : static_cast<int32_t>(orders.size())));
    le16(out, restart);
    le16(out, channels);
    le16(out, static_cast<uint16_t>(patternCount >= 0 ? patternCount : static_cast<int32_t>(patterns.size())));
    le16(out, static_cast<uint16_t>(instrumentCount >= 0 ? instrumentCount : static_cast<int32_t>(instruments.size())));
    le16(out, flags);
    le16(out, speed);
    le16(out, bpm);
    for (size_t i = 0; i < 256; i++) out.push_back(i < orders.size() ? orders[i] : 0);
    out.resize(60 + static_cast<size_t>(headerSize), 0);

    // From 0x104 the patterns come first, then each instrument header directly followed by its
    // data. Older files put all instrument headers first, then patterns, then all sample data.
    if (version >= 0x104) {
        for (const XmPattern& p : patterns) writePattern(out, p, version);
        for (const XmInstrument& ins : instruments) {
            instrumentHeaders(out, ins);
            instrumentData(out, ins);
        }
    } else {
        for (const XmInstrument& ins : instruments) instrumentHeaders(out, ins);
        for (const XmPattern& p : patterns) writePattern(out, p, version);
        for (const XmInstrument& ins : instruments) instrumentData(out, ins);
    }
    return out;
}

// Each value minus the previous one, starting from 0 and wrapping mod 256: {10, 5, -3} gives 10,
// 0xFB, 0xF8.
Bytes xmDelta8(const std::vector<int8_t>& values) {
    Bytes out;
    int8_t previous = 0;
    for (int8_t v : values) {
        out.push_back(static_cast<uint8_t>(v - previous));
        previous = v;
    }
    return out;
}

// The same in 16 bits, little-endian, wrapping mod 65536.
Bytes xmDelta16(const std::vector<int16_t>& values) {
    Bytes out;
    int16_t previous = 0;
    for (int16_t v : values) {
        le16(out, static_cast<uint16_t>(v - previous));
        previous = v;
    }
    return out;
}

}  // namespace testsupport

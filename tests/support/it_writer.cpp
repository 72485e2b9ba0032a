/*
 * Builds Impulse Tracker module bytes for tests. ItFile::bytes writes the header, orders, zeroed
 * offset tables, edit history and optional macro texts, then appends instruments, sample headers,
 * patterns and finally sample data, patching each offset once its block's position is known.
 * ItPattern collects packed cells through cell, entry and endRow, and pads the unended rows when
 * it is turned into bytes. The negative-means-default count and offset fields let a test write
 * headers that disagree with the data. ItBits and itCompress produce compressed sample blocks of
 * LSB-first bit codes.
 */
#include "tests/support/it_writer.h"

#include <algorithm>
#include <cstring>

namespace testsupport {

namespace {

void put8(Bytes& b, size_t at, uint8_t v) { b[at] = v; }
// These helpers write little-endian values and do no bounds checks, so the caller must size the
// buffer first.
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// At most n bytes are copied and no terminator is added; shorter text leaves the zeros already in
// place.
void putText(Bytes& b, size_t at, const std::string& text, size_t n) {
    for (size_t i = 0; i < n && i < text.size(); i++) b[at + i] = static_cast<uint8_t>(text[i]);
}

Bytes envelopeBytes(const ItEnvelope& e) {
    // The 82 bytes are 6 header bytes, 25 nodes of 3 bytes each, and one spare byte.
    Bytes b(82, 0);
    b[0] = e.flags;
    // A negative nodeCount writes the real number of nodes. A non-negative one is written as
    // given, even when it differs from nodes.size().
    b[1] = static_cast<uint8_t>(e.nodeCount >= 0 ? e.nodeCount : static_cast<int>(e.nodes.size()));
    b[2] = e.loopBegin;
    b[3] = e.loopEnd;
    b[4] = e.sustainBegin;
    b[5] = e.sustainEnd;
    for (size_t i = 0; i < e.nodes.size() && i < 25; i++) {
        b[6 + 3 * i] = static_cast<uint8_t>(e.nodes[i].first);
        // Each node is a value byte followed by a 16-bit tick. Nodes past the 25th are dropped.
        put16(b, 7 + 3 * i, e.nodes[i].second);
    }
    return b;
}

Bytes instrumentBytes(const ItInstrument& ins, bool old) {
    // The old layout, chosen when compatibleVersion is below 0x200, is 554 bytes; the new one is
    // 557.
    Bytes b(old ? 554 : 557, 0);
    memcpy(b.data(), "IMPI", 4);
    // The 120-entry keyboard is stored as {note, sample} pairs starting at 0x40.
    for (int k = 0; k < 120; k++) {
        b[0x40 + 2 * k] = ins.keys[k].first;
        b[0x41 + 2 * k] = ins.keys[k].second;
    }
    if (old) {
        b[0x11] = ins.oldEnvelopeFlags;
        b[0x12] = ins.oldLoopBegin;
        b[0x13] = ins.oldLoopEnd;
        b[0x14] = ins.oldSustainBegin;
        b[0x15] = ins.oldSustainEnd;
        put16(b, 0x18, ins.fadeout);
        b[0x1A] = ins.newNoteAction;
        b[0x1B] = ins.duplicateCheckType;
        // Unused old node slots read 0xFF. 25 pairs from 0x1F8 end exactly at byte 554.
        std::fill(b.begin() + 0x1F8, b.end(), 0xFF);
        for (size_t i = 0; i < ins.oldNodes.size() && i < 25; i++) {
            b[0x1F8 + 2 * i] = ins.oldNodes[i].first;
            b[0x1F9 + 2 * i] = ins.oldNodes[i].second;
        }
        return b;
    }
    b[0x11] = ins.newNoteAction;
    b[0x12] = ins.duplicateCheckType;
    b[0x13] = ins.duplicateCheckAction;
    put16(b, 0x14, ins.fadeout);
    b[0x16] = static_cast<uint8_t>(ins.pitchPanSeparation);
    b[0x17] = ins.pitchPanCentre;
    b[0x18] = ins.globalVolume;
    b[0x19] = ins.defaultPan;
    b[0x1A] = ins.randomVolume;
    b[0x1B] = ins.randomPan;
    b[0x3A] = ins.filterCutoff;
    b[0x3B] = ins.filterResonance;
    b[0x3C] = ins.midiChannel;
    Bytes v = envelopeBytes(ins.volume), p = envelopeBytes(ins.pan), q = envelopeBytes(ins.pitch);
    // The three envelopes sit 82 bytes apart; the last one ends at 0x226, inside the 557 bytes.
    std::copy(v.begin(), v.end(), b.begin() + 0x130);
    std::copy(p.begin(), p.end(), b.begin() + 0x182);
    std::copy(q.begin(), q.end(), b.begin() + 0x1D4);
    return b;
}

}  // namespace

ItInstrument::ItInstrument() {
    // By default each of the 120 notes plays itself with sample 1.
    for (int k = 0; k < 120; k++) keys[k] = {static_cast<uint8_t>(k), 1};
}

ItPattern& ItPattern::entry(int channel, int mask, const Bytes& values) {
    // The channel byte holds channel + 1 in its low 7 bits. A mask of 0 or more sets bit 0x80 and
    // writes the mask byte next. A negative mask writes the channel byte alone. The values must
    // match the mask, since they are copied unchecked.
    uint8_t b = static_cast<uint8_t>((channel + 1) & 0x7F);
    if (mask >= 0) {
        packed.push_back(b | 0x80);
        packed.push_back(static_cast<uint8_t>(mask));
    } else {
        packed.push_back(b);
    }
    packed.insert(packed.end(), values.begin(), values.end());
    return *this;
}

// Fields left out are a negative note or volume, instrument 0 or command 0. For example, cell(6,
// 60, 1, -1, 8, 0x44) gives mask 0x0B and the bytes 0x87, 0x0B, 60, 1, 8, 0x44.
ItPattern& ItPattern::cell(int channel, int note, int instrument, int volume, int command, int param) {
    int mask = 0;
    Bytes values;
    if (note >= 0) {
        mask |= 0x01;
        values.push_back(static_cast<uint8_t>(note));
    }
    if (instrument > 0) {
        mask |= 0x02;
        values.push_back(static_cast<uint8_t>(instrument));
    }
    if (volume >= 0) {
        mask |= 0x04;
        values.push_back(static_cast<uint8_t>(volume));
    }
    if (command > 0) {
        mask |= 0x08;
        values.push_back(static_cast<uint8_t>(command));
        values.push_back(static_cast<uint8_t>(param));
    }
    return entry(channel, mask, values);
}

ItPattern& ItPattern::endRow() {
    // A zero byte ends a row, so consecutive calls write empty rows.
    packed.push_back(0);
    rowsEnded++;
    return *this;
}

Bytes ItPattern::bytes() const {
    Bytes body = packed;
    // Rows never ended are padded with zero bytes: 64 rows with 2 ended get 62 zeros.
    for (int r = rowsEnded; r < rows; r++) body.push_back(0);
    // The 8-byte header holds the packed length and the row count, followed by 4 zero bytes.
    Bytes b(8, 0);
    put16(b, 0, static_cast<uint16_t>(body.size()));
    put16(b, 2, rows);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

ItFile::ItFile() {
    channelPan.fill(32);
    channelVolume.fill(64);
}

Bytes ItFile::bytes() const {
    bool withInstruments = (flags & 0x04) != 0;
    // A negative count field means the matching vector's size. A non-negative one overrides the
    // count in the header and in the table space.
    uint32_t insCount = instrumentCount >= 0 ? instrumentCount : static_cast<uint32_t>(instruments.size());
    uint32_t smpCount = sampleCount >= 0 ? sampleCount : static_cast<uint32_t>(samples.size());
    uint32_t patCount = patternCount >= 0 ? patternCount : static_cast<uint32_t>(patterns.size());
    Bytes b(0xC0, 0);
    memcpy(b.data(), "IMPM", 4);
    putText(b, 4, title, 26);
    put16(b, 0x20, static_cast<uint16_t>(orders.size()));
    put16(b, 0x22, static_cast<uint16_t>(insCount));
    put16(b, 0x24, static_cast<uint16_t>(smpCount));
    put16(b, 0x26, static_cast<uint16_t>(patCount));
    put16(b, 0x28, createdWith);
    put16(b, 0x2A, compatibleVersion);
    put16(b, 0x2C, flags);
    put16(b, 0x2E, special);
    put8(b, 0x30, globalVolume);
    put8(b, 0x31, mixVolume);
    put8(b, 0x32, speed);
    put8(b, 0x33, tempo);
    put8(b, 0x34, separation);
    for (int c = 0; c < 64; c++) {
        b[0x40 + c] = channelPan[c];
        b[0x80 + c] = channelVolume[c];
    }
    b.insert(b.end(), orders.begin(), orders.end());
    // The offset tables for instruments, samples and patterns, 4 bytes per entry, start here and
    // stay zero until patched.
    size_t tables = b.size();
    b.resize(tables + 4 * (insCount + smpCount + patCount), 0);
    // The history is a 16-bit entry count followed by 8 zero bytes per entry.
    Bytes history(2 + 8 * historyEntries, 0);
    put16(history, 0, historyEntries);
    b.insert(b.end(), history.begin(), history.end());
    if (special & 0x08) {
        // When special bit 0x08 is set, 9 + 16 + 128 = 153 macro strings of 32 bytes each follow.
        Bytes texts((9 + 16 + 128) * 32, 0);
        for (size_t i = 0; i < macros.size() && i < 153; i++) putText(texts, 32 * i, macros[i], 32);
        b.insert(b.end(), texts.begin(), texts.end());
    }
    // Instruments, sample headers, patterns, then sample data.
    for (size_t i = 0; i < instruments.size() && i < insCount; i++) {
        // Without instrument mode no instrument is written, and their offsets stay 0, although
        // insCount still sizes the header field and the table.
        if (!withInstruments) break;
        put32(b, tables + 4 * i, static_cast<uint32_t>(b.size()));
        Bytes ins = instrumentBytes(instruments[i], compatibleVersion < 0x200);
        b.insert(b.end(), ins.begin(), ins.end());
    }
    std::vector<size_t> dataField;
    for (size_t i = 0; i < samples.size() && i < smpCount; i++) {
        const ItSample& s = samples[i];
        put32(b, tables + 4 * insCount + 4 * i, static_cast<uint32_t>(b.size()));
        Bytes h(0x50, 0);
        memcpy(h.data(), "IMPS", 4);
        h[0x11] = s.globalVolume;
        h[0x12] = s.flags;
        h[0x13] = s.volume;
        h[0x2E] = s.convert;
        h[0x2F] = s.pan;
        put32(h, 0x30, s.length);
        put32(h, 0x34, s.loopBegin);
        put32(h, 0x38, s.loopEnd);
        put32(h, 0x3C, s.c5speed);
        put32(h, 0x40, s.sustainBegin);
        put32(h, 0x44, s.sustainEnd);
        h[0x4C] = s.vibratoSpeed;
        h[0x4D] = s.vibratoDepth;
        h[0x4E] = s.vibratoSweep;
        h[0x4F] = s.vibratoType;
        // The sample's data pointer field, at 0x48 of its header, is recorded here. It is patched
        // later, because the data comes after the patterns.
        dataField.push_back(b.size() + 0x48);
        b.insert(b.end(), h.begin(), h.end());
    }
    for (size_t p = 0; p < patterns.size() && p < patCount; p++) {
        // A pattern marked not present keeps offset 0, which leaves its table slot empty.
        if (!patterns[p].present) continue;
        put32(b, tables + 4 * (insCount + smpCount) + 4 * p, static_cast<uint32_t>(b.size()));
        Bytes pattern = patterns[p].bytes();
        b.insert(b.end(), pattern.begin(), pattern.end());
    }
    for (size_t i = 0; i < dataField.size(); i++) {
        const ItSample& s = samples[i];
        put32(b, dataField[i],
              s.dataOffset >= 0 ? static_cast<uint32_t>(s.dataOffset) : static_cast<uint32_t>(b.size()));
        b.insert(b.end(), s.data.begin(), s.data.end());
    }
    return b;
}

ItBits& ItBits::put(uint32_t value, uint32_t width) {
    // Bits are placed LSB first, and bits of value at or above width are ignored. put(5, 3) on an
    // empty ItBits sets bits 0 and 2, giving out = {0x05}.
    for (uint32_t i = 0; i < width; i++, bit++) {
        if ((bit >> 3) >= out.size()) out.push_back(0);
        if ((value >> i) & 1) out[bit >> 3] = static_cast<uint8_t>(out[bit >> 3] | (1u << (bit & 7)));
    }
    return *this;
}

Bytes ItBits::block() const {
    // Each block is prefixed with its length in bytes, as 16 bits.
    Bytes b(2, 0);
    put16(b, 0, static_cast<uint16_t>(out.size()));
    b.insert(b.end(), out.begin(), out.end());
    return b;
}

Bytes itCompress(const std::vector<int32_t>& values, bool sixteenBit, bool it215) {
    // Every code is written at the full starting width of 9 or 17 bits. Every block restarts
    // previous and previousDelta at 0.
    const uint32_t mask = sixteenBit ? 0xFFFF : 0xFF;
    const uint32_t width = sixteenBit ? 17 : 9;
    const size_t perBlock = sixteenBit ? 0x4000 : 0x8000;
    Bytes out;
    for (size_t start = 0; start < values.size(); start += perBlock) {
        ItBits bits;
        int32_t previous = 0, previousDelta = 0;
        for (size_t i = start; i < values.size() && i < start + perBlock; i++) {
            int32_t delta = values[i] - previous;
            previous = values[i];
            int32_t code = delta;
            if (it215) {
                // The IT 2.15 form stores the change in delta. For 8-bit values {10, 12} the
                // deltas are 10 and 2, so the codes are 10 and -8, and -8 is stored as 0xF8.
                code = delta - previousDelta;
                previousDelta = delta;
            }
            bits.put(static_cast<uint32_t>(code) & mask, width);
        }
        Bytes block = bits.block();
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

}  // namespace testsupport

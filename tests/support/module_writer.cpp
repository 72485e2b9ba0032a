// Test-only module writer (see module_writer.h).
#include "tests/support/module_writer.h"

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testsupport {

namespace {

// Copies at most `field` bytes and writes no terminator. Shorter text leaves the rest of the
// zero-filled header as it was.
void putText(Bytes& out, size_t offset, const std::string& text, size_t field) {
    for (size_t i = 0; i < field && i < text.size(); i++) out[offset + i] = static_cast<uint8_t>(text[i]);
}

// Big-endian, the byte order of the MOD and track-MOD headers.
void putBe16(Bytes& out, size_t offset, uint16_t v) {
    out[offset] = static_cast<uint8_t>(v >> 8);
    out[offset + 1] = static_cast<uint8_t>(v);
}

// Little-endian, used for the MTM and UMX headers.
void appendLe16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void appendLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Always writes exactly `field` bytes: longer text is cut and shorter text is padded with zeros.
void appendText(Bytes& out, const std::string& text, size_t field) {
    for (size_t i = 0; i < field; i++) out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

}  // namespace

// Layout is [pattern][row][channel], grown only up to the requested index. With 4 channels,
// pattern 1, row 2, channel 3 is (64 + 2) * 4 + 3 = 267. Cells never touched are written as empty
// ModCell{} values.
ModCell& ModFile::cell(int pattern, int row, int channel) {
    size_t index = (static_cast<size_t>(pattern) * 64 + row) * channels + channel;
    if (cells.size() <= index) cells.resize(index + 1);
    return cells[index];
}

// Takes the highest of all 128 order entries, including those past songLength. Orders {0, 3, 0,
// ...} give 4 patterns unless patternsWritten is 0 or more.
static int patternsOf(const ModFile& m) {
    if (m.patternsWritten >= 0) return m.patternsWritten;
    return 1 + *std::max_element(m.orders.begin(), m.orders.end());
}

size_t ModFile::sampleDataOffset() const {
    // 1084 = 20 title + 31 * 30 headers + 2 + 128 orders + 4 signature, plus any afterSignature
    // bytes. 600 = 20 + 15 * 30 + 2 + 128, with no signature.
    size_t header = sampleHeaders == 31 ? 1084 + afterSignature.size() : 600;
    // Each pattern is 64 rows of `channels` cells of 4 bytes.
    return header + static_cast<size_t>(patternsOf(*this)) * 64 * channels * 4;
}

static void putSampleHeaders(Bytes& out, const ModSample* samples, int count) {
    for (int i = 0; i < count; i++) {
        const ModSample& s = samples[i];
        // Each 30-byte sample header follows the 20-byte title.
        size_t h = 20 + 30 * i;
        putText(out, h, s.name, 22);
        putBe16(out, h + 22, s.lengthWords);
        out[h + 24] = s.finetune;
        out[h + 25] = s.volume;
        putBe16(out, h + 26, s.loopStartWords);
        putBe16(out, h + 28, s.loopLengthWords);
    }
}

static void appendModCell(Bytes& out, const ModCell& c) {
    // The high nibble of the instrument goes with the top 4 bits of the 12-bit period. Instrument
    // 0x12 with period 0x1AC gives 0x11, 0xAC, 0x2 << 4 | command, param.
    out.push_back(static_cast<uint8_t>((c.instrument & 0xF0) | ((c.period >> 8) & 0x0F)));
    out.push_back(static_cast<uint8_t>(c.period));
    out.push_back(static_cast<uint8_t>(((c.instrument & 0x0F) << 4) | (c.command & 0x0F)));
    out.push_back(c.param);
}

Bytes ModFile::bytes() const {
    bool full = sampleHeaders == 31;
    size_t headerSize = full ? 1084 : 600;
    Bytes out(headerSize, 0);
    putText(out, 0, title, 20);
    putSampleHeaders(out, samples.data(), sampleHeaders);
    // Song length, restart and orders follow the last header. In the 31-sample layout this is
    // offset 950.
    size_t tail = 20 + 30 * sampleHeaders;
    out[tail] = songLength;
    out[tail + 1] = restart;
    // All 128 order bytes are written in both layouts. In the 15-sample layout they end exactly at
    // offset 600.
    std::copy(orders.begin(), orders.end(), out.begin() + tail + 2);
    if (full) {
        putText(out, 1080, signature, 4);
        out.insert(out.end(), afterSignature.begin(), afterSignature.end());
    }
    size_t patternBytes = static_cast<size_t>(patternsOf(*this)) * 64 * channels;
    // patternBytes counts cells, not bytes. Indices beyond `cells` are written as empty cells.
    for (size_t i = 0; i < patternBytes; i++) appendModCell(out, i < cells.size() ? cells[i] : ModCell{});
    // Each sample's raw data is appended as given, whatever its lengthWords says, so tests can
    // make files short or long.
    for (int i = 0; i < sampleHeaders; i++) out.insert(out.end(), samples[i].data.begin(), samples[i].data.end());
    return out;
}

Bytes TrackModFile::bytes() const {
    // 1464 header bytes plus the 4-byte signature.
    Bytes out(1468, 0);
    putText(out, 0, title, 20);
    putSampleHeaders(out, samples.data(), 31);
    out[950] = songLength;
    // A trackCount of -1 stores tracks.size(), cut to one byte.
    out[951] = static_cast<uint8_t>(trackCount >= 0 ? trackCount : static_cast<int>(tracks.size()));
    for (size_t p = 0; p < positions.size(); p++)
        std::copy(positions[p].begin(), positions[p].end(), out.begin() + 952 + 4 * p);
    putText(out, 1464, signature, 4);
    for (const ModTrack& t : tracks)
        for (const ModCell& c : t) appendModCell(out, c);
    for (const ModSample& s : samples) out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

Bytes modAdpcmData(const std::array<int8_t, 16>& deltas, const Bytes& packed) {
    // The written order is the five tag bytes, then the 16 delta bytes, then the packed nibbles.
    Bytes out{'A', 'D', 'P', 'C', 'M'};
    for (int8_t d : deltas) out.push_back(static_cast<uint8_t>(d));
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

Bytes MtmFile::bytes() const {
    Bytes out{'M', 'T', 'M', version};
    appendText(out, title, 20);
    appendLe16(out, static_cast<uint16_t>(tracks.size()));
    // The index of the last pattern. An empty `patterns` vector wraps and stores 0xFF.
    out.push_back(static_cast<uint8_t>(patterns.size() - 1));
    out.push_back(static_cast<uint8_t>(lastOrder >= 0 ? lastOrder : static_cast<int>(orders.size()) - 1));
    appendLe16(out, static_cast<uint16_t>(comment.size()));
    out.push_back(static_cast<uint8_t>(samples.size()));
    out.push_back(0);   // attributes
    out.push_back(64);  // rows per track
    out.push_back(channels);
    // All 32 pan bytes are written whatever `channels` is.
    out.insert(out.end(), pans.begin(), pans.end());
    for (const MtmSample& s : samples) {
        appendText(out, s.name, 22);
        appendLe32(out, s.length);
        appendLe32(out, s.loopStart);
        appendLe32(out, s.loopEnd);
        out.push_back(s.finetune);
        out.push_back(s.volume);
        out.push_back(s.attributes);
    }
    // The order table is always 128 bytes, padded with zeros.
    for (size_t i = 0; i < 128; i++) out.push_back(i < orders.size() ? orders[i] : 0);
    for (const MtmTrack& t : tracks) {
        for (const MtmRow& r : t) {
            // Each row takes 3 bytes. Byte 0 holds the note shifted up by 2 and instrument bits
            // 4-5; byte 1 holds the instrument's low nibble and the command.
            out.push_back(static_cast<uint8_t>((r.note << 2) | ((r.instrument >> 4) & 3)));
            out.push_back(static_cast<uint8_t>(((r.instrument & 0x0F) << 4) | (r.command & 0x0F)));
            out.push_back(r.param);
        }
    }
    for (const auto& p : patterns)
        for (uint16_t t : p) appendLe16(out, t);
    out.insert(out.end(), comment.begin(), comment.end());
    for (const MtmSample& s : samples) out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

size_t UmxPackage::moduleOffset() const {
    size_t p = nameTableOffset;
    // Each name is its text plus one byte (a terminator below version 64, a length byte otherwise)
    // plus 4 flag bytes. With the defaults, offset 64 plus 10 + 12 + 11 for the three names, plus
    // 3 zeros, plus 1 high-bit byte and the last byte gives 102.
    for (const std::string& n : names) p += n.size() + (version < 64 ? 1 : 1) + 4;
    // Must match the zero run that wrap() writes after the names.
    p += version >= 62 ? 7 : 3;
    p += highBitBytes.size() + 1;
    return p;
}

Bytes UmxPackage::wrap(const Bytes& module) const {
    Bytes out{0xC1, 0x83, 0x2A, 0x9E};
    appendLe32(out, version);
    appendLe32(out, 0);
    appendLe32(out, static_cast<uint32_t>(names.size()));
    appendLe32(out, nameTableOffset);
    // Pads with zeros from the 20-byte fixed part up to the name table offset.
    out.resize(nameTableOffset, 0);
    for (const std::string& n : names) {
        if (version < 64) {
            out.insert(out.end(), n.begin(), n.end());
            out.push_back(0);
        } else {
            out.push_back(static_cast<uint8_t>(n.size()));
            out.insert(out.end(), n.begin(), n.end());
        }
        appendLe32(out, 0x00070010);  // object flags
    }
    for (int i = 0; i < (version >= 62 ? 7 : 3); i++) out.push_back(0x00);
    out.insert(out.end(), highBitBytes.begin(), highBitBytes.end());
    out.push_back(lastByte);
    out.insert(out.end(), module.begin(), module.end());
    return out;
}

namespace {

// The test program's temporary folder, removed when the program ends.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        const char* tmp = std::getenv("TMPDIR");
        // One folder per process id, under TMPDIR when it is set and /tmp otherwise.
        path = std::filesystem::path(tmp ? tmp : "/tmp") / ("pellumo-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

std::string writeTempFile(const std::string& name, const Bytes& bytes) {
    // Created on the first call. Its destructor removes the folder and every file in it when the
    // program exits.
    static TempFolder folder;
    std::filesystem::path path = folder.path / name;
    // An existing file of that name is replaced. A failed write is not reported to the caller.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path.string();
}

}  // namespace testsupport

// Modules that keep the module's whole header (title, named samples, song and
// orders) under a signature of their own at 1080, with their cells coded anew:
//   ProRunner 1  "SNT."  sample, note number (1 = C-1), command, parameter;
//   Hornet       "HRT!"  sample x 2, note number x 2 (2 = C-1), command, parameter;
//   Wanton       "WN\0" and the count of patterns: note number x 2, sample,
//                command, parameter.
// The patterns (64 rows of 4 cells) follow the header, the sample data them.
#include "engine/load/packed/packers.h"

namespace engine {

namespace {

constexpr uint32_t SongLengthOffset = 950;
constexpr uint32_t OrdersOffset = 952;
constexpr uint32_t SignatureOffset = 1080;
constexpr uint32_t SampleHeadersOffset = 20;
constexpr uint32_t SampleHeaderBytes = 30;

struct Coding {
    const char* signature;  // at 1080
    uint32_t signatureBytes;
    uint8_t sampleScale;  // the sample number is stored times this
    uint8_t noteScale;    // the note number is stored times this
    bool noteFirst;       // the note comes before the sample in the cell
};

const Coding ProRunner1{"SNT.", 4, 1, 1, false};
const Coding Hornet{"HRT!", 4, 2, 2, false};
const Coding Wanton{"WN", 3, 1, 2, true};

OutSample readSample(const Source& source, int32_t index) {
    const uint64_t at = SampleHeadersOffset + SampleHeaderBytes * static_cast<uint32_t>(index) + 22;
    return OutSample{static_cast<uint16_t>(peekBe16(source, at)), sourcePeek(source, at + 2),
                     sourcePeek(source, at + 3), static_cast<uint16_t>(peekBe16(source, at + 4)),
                     static_cast<uint16_t>(peekBe16(source, at + 6))};
}

int32_t patternCount(const Source& source) {
    uint32_t highest = 0;
    for (uint32_t i = 0; i < 128; i++)
        if (sourcePeek(source, OrdersOffset + i) > highest) highest = sourcePeek(source, OrdersOffset + i);
    return static_cast<int32_t>(highest) + 1;
}

// A cell's sample and note index (-1: no note); false when the cell is none of the packer's.
bool decodeCell(const Coding& coding, const uint8_t* bytes, uint32_t* sample, int32_t* note) {
    const uint8_t storedSample = coding.noteFirst ? bytes[1] : bytes[0];
    const uint8_t storedNote = coding.noteFirst ? bytes[0] : bytes[1];
    if (storedSample % coding.sampleScale != 0 || storedNote % coding.noteScale != 0 || bytes[2] > 0x0F) return false;
    *sample = storedSample / coding.sampleScale;
    const uint32_t number = storedNote / coding.noteScale;
    if (*sample > 31 || number > 36) return false;
    *note = static_cast<int32_t>(number) - 1;
    return true;
}

bool detectCoding(const Source& source, const Coding& coding) {
    if (!sourceMatches(source, SignatureOffset, coding.signature) || source.size < 1084) return false;
    if (coding.signatureBytes == 3 && sourcePeek(source, SignatureOffset + 2) != 0) return false;
    const uint32_t length = sourcePeek(source, SongLengthOffset);
    if (length == 0 || length > 128) return false;
    const int32_t patterns = patternCount(source);
    if (patterns > MkMaxPatterns) return false;
    if (coding.signatureBytes == 3 && sourcePeek(source, SignatureOffset + 3) != patterns) return false;
    uint64_t sampleBytes = 0;
    for (int32_t i = 0; i < MkSamples; i++) {
        const OutSample s = readSample(source, i);
        if (!plausibleSample(s, 0)) return false;
        sampleBytes += 2ull * s.length;
    }
    const uint64_t end = 1084 + static_cast<uint64_t>(patterns) * MkPatternBytes;
    for (uint64_t at = 1084; at < end && at + 4 <= source.size; at += 4) {
        const uint8_t bytes[4] = {sourcePeek(source, at), sourcePeek(source, at + 1), sourcePeek(source, at + 2),
                                  sourcePeek(source, at + 3)};
        uint32_t sample = 0;
        int32_t note = 0;
        if (!decodeCell(coding, bytes, &sample, &note)) return false;
    }
    return sampleBytes != 0 && fitsFile(source, end, sampleBytes);
}

bool unpackCoding(const Source& source, ModOut& out, const Coding& coding) {
    modOutTitle(out, source, 0, 20);
    for (int32_t i = 0; i < MkSamples; i++) {
        modOutSampleName(out, i, source, SampleHeadersOffset + SampleHeaderBytes * static_cast<uint32_t>(i), 22);
        modOutSample(out, i, readSample(source, i));
    }
    uint8_t orders[128];
    for (uint32_t i = 0; i < 128; i++) orders[i] = sourcePeek(source, OrdersOffset + i);
    const int32_t length = sourcePeek(source, SongLengthOffset);
    // The entries past the song's end are kept: the pattern count counts them.
    modOutSong(out, orders, 128, length, sourcePeek(source, SongLengthOffset + 1));
    const int32_t patterns = patternCount(source);
    uint64_t at = 1084;
    for (int32_t p = 0; p < patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr) return false;
        for (int32_t row = 0; row < MkRows; row++) {
            for (int32_t c = 0; c < MkChannels; c++, at += 4) {
                const uint8_t bytes[4] = {sourcePeek(source, at), sourcePeek(source, at + 1),
                                          sourcePeek(source, at + 2), sourcePeek(source, at + 3)};
                uint32_t sample = 0;
                int32_t note = -1;
                if (!decodeCell(coding, bytes, &sample, &note)) return false;
                mkCell(pattern, row, c, sample, note >= 0 ? notePeriod(note) : 0, bytes[2], bytes[3]);
            }
        }
    }
    modOutAllSampleData(out, source, at);
    return !out.failed;
}

bool detectProRunner1(const Source& source) { return detectCoding(source, ProRunner1); }
bool detectHornet(const Source& source) { return detectCoding(source, Hornet); }
bool detectWanton(const Source& source) { return detectCoding(source, Wanton); }
bool unpackProRunner1(const Source& source, ModOut& out) { return unpackCoding(source, out, ProRunner1); }
bool unpackHornet(const Source& source, ModOut& out) { return unpackCoding(source, out, Hornet); }
bool unpackWanton(const Source& source, ModOut& out) { return unpackCoding(source, out, Wanton); }

}  // namespace

extern const ModulePacker ProRunner1Packer = {"ProRunner 1", detectProRunner1, unpackProRunner1, false};
extern const ModulePacker HornetPacker = {"Hornet Packer", detectHornet, unpackHornet, false};
extern const ModulePacker WantonPacker = {"Wanton Packer", detectWanton, unpackWanton, false};

}  // namespace engine

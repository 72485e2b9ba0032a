// The load front end: MusicLoad's sources and failures, names, sample decoding,
// sample finishing, filter tables and play flags.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "engine/load/finish.h"
#include "engine/load/front.h"
#include "engine/load/samples.h"
#include "engine/records/model.h"
#include "engine/records/state.h"
#include "tests/load_support.h"

using namespace engine;
using namespace testsupport;
using loadtest::EngineFixture;
using loadtest::smallMod;

namespace {

// Bytes this process has read through read() so far.
uint64_t bytesRead() {
    // Reads the kernel's per-process I/O counters, which come as "key: value" pairs. rchar counts
    // every byte returned by read-type calls, whether from disk or from cache, so it measures what
    // the process asked for. Returns 0 when the file cannot be opened or has no rchar line.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    // Each pass takes one key word and one number. The loop ends at the first pair that does not
    // parse, or at the end of the file.
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Without engine setup MusicLoad must return 0, record ErrNotInit and leave the global current
// song empty. As used throughout this file, the arguments are source kind (1 memory, 0 file path),
// source, offset, length and play flags.
TEST(MusicLoadBeforeInit, FailsWithNotInit) {
    Bytes mod = smallMod().bytes();
    EXPECT_EQ(MusicLoad(1, mod.data(), 0, mod.size(), 0), 0);
    EXPECT_EQ(GetErrorCode(), ErrNotInit);
    EXPECT_EQ(g.currentSong, nullptr);
}

using MusicLoadTest = EngineFixture;

// A load while a song is held must fail with ErrAlready and leave the held song untouched. The
// second module differs in title and order count, so a partial overwrite would show in the name,
// the order count or the decoded sample value checked below.
TEST_F(MusicLoadTest, SecondLoadFailsAndLeavesTheFirstSong) {
    Bytes first = smallMod().bytes();
    ASSERT_EQ(loadMemory(first), 1);
    Song* loaded = song();
    ModFile other = smallMod();
    other.title = "other";
    other.songLength = 3;
    EXPECT_EQ(loadMemory(other.bytes()), 0);
    EXPECT_EQ(GetErrorCode(), ErrAlready);
    ASSERT_EQ(song(), loaded);
    EXPECT_STREQ(song()->name, "tiny");
    EXPECT_EQ(song()->orderCount, 1);
    ASSERT_NE(song()->samples[0].data, nullptr);
    EXPECT_EQ(song()->samples[0].data[3], 0x1000);
}

// A labelled input and the code GetErrorCode must report after its failed load.
struct FailureCase {
    const char* what;
    Bytes bytes;
    int32_t error;
};

// Deterministic filler that begins with no known format tag. Byte i is i × 7 + 1 modulo 256, so
// the data runs 1, 8, 15, 22 and repeats every 256 bytes.
Bytes unknown(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

// All cases share one ModFile, so once the order count is 129 it stays there for the FLT8, FLT9
// and 0CHN cases too. A signature that detection accepts then fails on the count (ErrFailed). A
// signature it does not accept is no format at all (ErrUnknownFormat).
std::vector<FailureCase> failureCases() {
    std::vector<FailureCase> cases;
    cases.push_back({"empty", {}, ErrUnknownFormat});
    cases.push_back({"small unknown", unknown(100), ErrUnknownFormat});
    cases.push_back({"large unknown", unknown(5000), ErrUnknownFormat});
    ModFile m = smallMod();
    m.songLength = 0;
    cases.push_back({"MOD order count 0", m.bytes(), ErrFailed});
    m.songLength = 129;
    cases.push_back({"MOD order count 129", m.bytes(), ErrFailed});
    m.signature = "FLT8";
    cases.push_back({"FLT8 order count 129", m.bytes(), ErrFailed});
    m.signature = "FLT9";
    cases.push_back({"FLT9 is no MOD", m.bytes(), ErrUnknownFormat});
    m.signature = "0CHN";
    cases.push_back({"0CHN is no MOD", m.bytes(), ErrUnknownFormat});
    Bytes cut = smallMod().bytes();
    // A MOD signature occupies the four bytes at offset 1080. Keeping 1083 bytes leaves only three
    // of them, so the file is no longer recognised.
    cut.resize(1083);
    cases.push_back({"MOD header cut before the signature", cut, ErrUnknownFormat});
    MtmFile t;
    t.channels = 0;
    cases.push_back({"MTM 0 channels", t.bytes(), ErrFailed});
    t.channels = 33;
    cases.push_back({"MTM 33 channels", t.bytes(), ErrFailed});
    t.channels = 4;
    t.orders = std::vector<uint8_t>(129, 0);
    cases.push_back({"MTM 129 orders", t.bytes(), ErrFailed});
    // The 17-byte XM tag alone sends the data to the XM loader. The filler behind it then fails
    // there, not in detection.
    Bytes xm = unknown(400);
    memcpy(xm.data(), "Extended Module: ", 17);
    cases.push_back({"XM with a broken header", xm, ErrFailed});
    // An all-0xFF image with the S3M tag at offset 44, so every header field the loader reads is
    // at its largest. Byte 64 is the first channel's setting byte. With 0, detection accepts the
    // file and the loader then rejects the header. With 16, detection already rejects it as
    // unknown.
    Bytes s3m = Bytes(400, 0xFF);
    memcpy(s3m.data() + 44, "SCRM", 4);
    s3m[64] = 0;
    cases.push_back({"S3M with 65535 orders", s3m, ErrFailed});
    s3m[64] = 16;
    cases.push_back({"SCRM without a used channel", s3m, ErrUnknownFormat});
    // The IT tag followed by filler reaches the IT loader and fails there.
    Bytes it = unknown(400);
    memcpy(it.data(), "IMPM", 4);
    cases.push_back({"IT with a broken header", it, ErrFailed});
    // Two header bytes are raised so the name count reaches far beyond the data. The walk over the
    // name table must stop at the end and report the package as unknown rather than read on.
    UmxPackage runaway;
    runaway.names = {"a", "b"};
    Bytes pkg = runaway.wrap({});
    pkg[12] = 0xFF;  // a million names: the walk leaves the data
    pkg[13] = 0xFF;
    cases.push_back({"UMX walk past the end", pkg, ErrUnknownFormat});
    UmxPackage nothing;
    // A well-formed package whose payload is filler: unwrapping works, but no module inside is
    // recognised.
    cases.push_back({"UMX with an unknown module", nothing.wrap(unknown(3000)), ErrUnknownFormat});
    return cases;
}

// Every failure case goes through both sources and must give the same code and no song. The trace
// label tells which case and which path differed.
TEST_F(MusicLoadTest, FailuresReportTheirCodeAndLeaveNoSong) {
    for (const FailureCase& c : failureCases()) {
        SCOPED_TRACE(c.what);
        // Memory mode with the exact length (length 0 would mean "unbounded").
        if (!c.bytes.empty()) {
            EXPECT_EQ(loadMemory(c.bytes), 0);
            EXPECT_EQ(GetErrorCode(), c.error);
            EXPECT_EQ(song(), nullptr);
        }
        // File mode.
        std::string path = writeTempFile("failure.bin", c.bytes);
        // File mode with offset and length 0 reads the whole file, so the empty case also runs
        // here as a zero-byte file.
        EXPECT_EQ(MusicLoad(0, path.c_str(), 0, 0, 0), 0);
        EXPECT_EQ(GetErrorCode(), c.error);
        EXPECT_EQ(song(), nullptr);
    }
}

// Offset and length are checked against the file size before reading. Each ErrParameter case
// overshoots by exactly one byte: offset size + 1, length size + 1, and offset 10 with length size
// − 9, which ends at size + 1. An offset equal to the size is accepted, leaves zero bytes, and is
// then no known format.
TEST_F(MusicLoadTest, FileAccessFailures) {
    std::string path = writeTempFile("access.mod", smallMod().bytes());
    uint32_t size = static_cast<uint32_t>(smallMod().bytes().size());
    struct Case {
        const char* what;
        std::string path;
        uint32_t offset, length;
        int32_t error;
    } cases[] = {
        {"missing file", path + ".missing", 0, 0, ErrFileOpen},
        {"offset beyond the end", path, size + 1, 0, ErrParameter},
        {"length beyond the end", path, 0, size + 1, ErrParameter},
        {"offset plus length beyond the end", path, 10, size - 9, ErrParameter},
        {"offset at the end", path, size, 0, ErrUnknownFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MusicLoad(0, c.path.c_str(), c.offset, c.length, 0), 0);
        EXPECT_EQ(GetErrorCode(), c.error);
        EXPECT_EQ(song(), nullptr);
    }
    // The boundary case, offset 0 with length exactly size, must load. It also shows that the
    // failures above left no song or blocking state behind.
    EXPECT_EQ(MusicLoad(0, path.c_str(), 0, size, 0), 1) << GetErrorCode();
}

// The amount read is bounded on both sides: at least the 1500 bytes detection looks at, but under
// 1 MiB of a 32 MiB file.
TEST_F(MusicLoadTest, LargeUnknownFileIsRejectedAfterItsFirstBytes) {
    // 32 MB of an unknown kind: only the first 1500 bytes may be read.
    std::string path = writeTempFile("large.bin", unknown(2000));
    // Extends the 2000 written bytes with zeros to 33,554,432 bytes (32 << 20).
    ASSERT_EQ(truncate(path.c_str(), 32 << 20), 0);
    uint64_t before = bytesRead();
    EXPECT_EQ(MusicLoad(0, path.c_str(), 0, 0, 0), 0);
    // The difference covers every read this process made between the two samples, the loader's
    // included.
    uint64_t read = bytesRead() - before;
    EXPECT_EQ(GetErrorCode(), ErrUnknownFormat);
    EXPECT_GE(read, 1500u);
    EXPECT_LT(read, 1u << 20);
    std::remove(path.c_str());

    // A large UMX package passes the pre-check on its tag and is read whole.
    UmxPackage pkg;
    // The package wraps the small MOD. The name "tiny" shows that the inner module was found and
    // loaded.
    std::string umx = writeTempFile("large.umx", pkg.wrap(smallMod().bytes()));
    ASSERT_EQ(MusicLoad(0, umx.c_str(), 0, 0, 0), 1) << GetErrorCode();
    EXPECT_STREQ(song()->name, "tiny");
}

// Everything a loaded song holds, as text, to compare two loads.
std::string describe(const Song* s) {
    std::string out = std::string(s->name) + "|" + std::to_string(s->channelCount) + "," +
                      std::to_string(s->orderCount) + "," + std::to_string(s->patternCount) + "," +
                      std::to_string(s->trackCount) + "," + std::to_string(s->sampleCount) + "," +
                      std::to_string(s->flags) + "|";
    // Appends all 256 bytes of the order table, entries past orderCount included, so differences
    // there also count.
    out.append(reinterpret_cast<const char*>(s->orders), 256);
    // One track index per pattern and channel.
    for (int i = 0; i < s->patternCount * s->channelCount; i++) out += std::to_string(s->trackIndex[i]) + ",";
    for (int t = 0; t < s->trackCount; t++) {
        const uint8_t* p = s->tracks[t];
        size_t n = 0;
        while (p[n] != 0) n += 1 + 2 * (p[n] & 0x0F);
        // n + 1 includes the terminating zero.
        out.append(reinterpret_cast<const char*>(p), n + 1);
    }
    for (int i = 0; i < s->sampleCount; i++) {
        const Sample& x = s->samples[i];
        out += "|" + std::to_string(x.length) + "," + std::to_string(x.loopStart) + "," + std::to_string(x.loopEnd) +
               "," + std::to_string(x.finetune) + "," + std::to_string(x.volume) + "," + std::to_string(x.sampleFlags) +
               ",";
        // length frames plus the guard frame, two bytes each.
        if (x.data) out.append(reinterpret_cast<const char*>(x.data), (x.length + 1) * 2);
    }
    return out;
}

// The same module loads three ways and must describe identically: from a file at offset 123 with
// exact length, from memory with exact length, and from memory with length 0. The 500 bytes of
// 0xEE after it in the file would show up if the length bound were ignored.
TEST_F(MusicLoadTest, FileWithOffsetMemoryAndUnboundedMemoryGiveTheSameSong) {
    Bytes mod = smallMod().bytes();
    Bytes file(123 + mod.size() + 500, 0xEE);  // trailing bytes are not part of the module
    std::copy(mod.begin(), mod.end(), file.begin() + 123);
    std::string path = writeTempFile("embedded.bin", file);

    ASSERT_EQ(MusicLoad(0, path.c_str(), 123, mod.size(), 0), 1) << GetErrorCode();
    std::string fromFile = describe(song());
    MusicFree();
    ASSERT_EQ(loadMemory(mod), 1);
    EXPECT_EQ(describe(song()), fromFile);
    MusicFree();
    // Length 0 in memory mode: the module's own structure bounds the reads.
    ASSERT_EQ(MusicLoad(1, file.data() + 123, 999, 0, 0), 1);
    std::string unbounded = describe(song());
    MusicFree();
    EXPECT_EQ(unbounded, fromFile);
}

// The narrow name holds a two-byte, a three-byte and a four-byte UTF-8 sequence, so its wide form
// needs units from each range.
TEST_F(MusicLoadTest, UnicodeFileName) {
    std::string path = writeTempFile(
        "m\xC3\xB6"
        "d\xE2\x9C\x93\xF0\x9F\x8E\xB5.mod",
        smallMod().bytes());
    // The same path in UTF-16, with a surrogate pair for the last character.
    std::u16string wide;
    std::string dir = path.substr(0, path.rfind('/') + 1);
    // Each directory byte becomes one UTF-16 unit, which matches the UTF-8 path only where the
    // directory is ASCII.
    for (char c : dir) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    wide += u"m\u00F6d\u2713\U0001F3B5.mod";
    // With MusicUnicode the path is read as 16-bit units. The last character arrives as a
    // surrogate pair and must be joined again to name the same file.
    EXPECT_EQ(MusicLoad(0, wide.c_str(), 0, 0, MusicUnicode), 1) << GetErrorCode();
    MusicFree();
    // Without the flag the same words are no usable file name.
    EXPECT_EQ(MusicLoad(0, wide.c_str(), 0, 0, 0), 0);
    EXPECT_EQ(GetErrorCode(), ErrFileOpen);
}

// After a load the song must hold playback state: a channel array and no background channels.
// There must also be one user volume per channel and per instrument, all set to 100. Global
// amplification, separation and position scaler start at 50, 50 and 1. MusicLoop sets loopSong,
// and bit 0 of the mix flags is set.
TEST_F(MusicLoadTest, LoadedSongIsFinishedForPlayback) {
    ASSERT_EQ(loadMemory(smallMod().bytes(), MusicRamp | MusicLoop), 1);
    EXPECT_EQ(GetErrorCode(), ErrOk);
    ASSERT_NE(song()->channels, nullptr);
    EXPECT_EQ(song()->backgroundChannels, nullptr);
    ASSERT_NE(song()->userVolume, nullptr);
    for (int i = 0; i < song()->channelCount + song()->instrumentCount; i++) EXPECT_EQ(song()->userVolume[i], 100);
    EXPECT_EQ(g.amplification, 50);
    EXPECT_EQ(g.panSeparation, 50);
    EXPECT_EQ(g.positionScaler, 1);
    EXPECT_EQ(g.loopSong, 1);
    EXPECT_EQ(g.mixFlags & 0x1u, 0x1u);
}

// MusicNoSamples keeps the header's sample length of 16 frames but decodes nothing, so data stays
// null.
TEST_F(MusicLoadTest, NoSamplesLeavesDataUndecoded) {
    ASSERT_EQ(loadMemory(smallMod().bytes(), MusicNoSamples), 1);
    EXPECT_EQ(song()->samples[0].length, 16);
    EXPECT_EQ(song()->samples[0].data, nullptr);
}

// A title of spaces and a control byte trims to nothing. MakeName returns null for such a field,
// yet the loaded song must still carry a name: the empty string.
TEST_F(MusicLoadTest, SongWithoutTitleGetsAnEmptyName) {
    ModFile m = smallMod();
    m.title = "  \x01 ";
    ASSERT_EQ(loadMemory(m.bytes()), 1);
    ASSERT_NE(song()->name, nullptr);
    EXPECT_STREQ(song()->name, "");
}

// ---- Names ----------------------------------------------------------------------

TEST(MakeName, TrimsAndBlanksControlBytes) {
    // Leading and trailing spaces, control bytes and zeros are dropped. Each inner control byte or
    // zero becomes one space, so "a\0\0\0b" keeps five characters. A field with nothing left gives
    // null, and bytes from 0x80 up pass unchanged.
    struct Case {
        const char* field;
        size_t n;
        const char* name;  // null: no name
    } cases[] = {
        {"Hello", 5, "Hello"},    {"  Hello  ", 9, "Hello"},   {"\x01\x02Hi\x1F", 5, "Hi"}, {"a\tb\nc", 5, "a b c"},
        {"a\0\0\0b", 5, "a   b"}, {"Tune\0\0\0\0", 8, "Tune"}, {"\0\0\0\0", 4, nullptr},    {"    ", 4, nullptr},
        {"", 0, nullptr},         {"\xE4\xF6", 2, "\xE4\xF6"},
    };
    for (const Case& c : cases) {
        // The byte count is explicit, so zero bytes inside a field belong to it rather than ending
        // it. The empty case passes a count of 0.
        char* name = MakeName(reinterpret_cast<const uint8_t*>(c.field), static_cast<uint32_t>(c.n));
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr) << c.field;
        } else {
            ASSERT_NE(name, nullptr) << c.name;
            EXPECT_STREQ(name, c.name);
        }
        // The name is heap memory released with free. free on null does nothing, so the null cases
        // need no branch.
        free(name);
    }
}

// ---- Sample decoding and finishing --------------------------------------------------

struct DecodeCase {
    // Trace label only; the instantiation names cases by index, since labels hold spaces.
    const char* what;
    uint32_t flags;
    // Frame count. values and right hold length + 1 entries each.
    int32_t length;
    Bytes source;
    std::vector<int16_t> values;  // data[0 .. length] including the guard
    std::vector<int16_t> right;   // empty: no right channel
};

// Runs once per DecodeCase in the table below. In the ADPCM cases the first 16 bytes are the delta
// table, and each later byte gives two deltas, low nibble first. So 0x21 adds 1 then 2 (1, 3), and
// 0xF3 adds 3 then entry 15, which is −1 (6, 5). Each value is then shifted to the high byte. The
// running value is held to the signed 8-bit range: in the clamping case, 100 + 100 stops at 127,
// then −100 gives 27.
class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// The sample's data starts two bytes into the source, behind 0xAA and 0xBB, so a decoder that
// ignored dataOffset would produce values from those bytes. No case loops, and each expects a
// guard of 0.
TEST_P(DecodeTest, Decode) {
    const DecodeCase& c = GetParam();
    Song song{};
    song.flags = NonXmMode;
    Sample sample{};
    sample.length = c.length;
    sample.sampleFlags = c.flags;
    sample.dataOffset = 2;
    song.samples = &sample;
    song.sampleCount = 1;
    Bytes source{0xAA, 0xBB};  // the sample's data starts at offset 2
    source.insert(source.end(), c.source.begin(), c.source.end());
    ASSERT_TRUE(DecodeSamples(song, sourceOpen(source.data(), static_cast<uint32_t>(source.size()))));
    ASSERT_NE(sample.data, nullptr);
    // The frame count must survive decoding, also when the data runs short.
    EXPECT_EQ(sample.length + 1, static_cast<int32_t>(c.values.size()));
    std::vector<int16_t> got(sample.data, sample.data + sample.length + 1);
    EXPECT_EQ(got, c.values);
    if (c.right.empty()) {
        EXPECT_EQ(sample.dataRight, nullptr);
    } else {
        ASSERT_NE(sample.dataRight, nullptr);
        EXPECT_EQ(std::vector<int16_t>(sample.dataRight, sample.dataRight + sample.length + 1), c.right);
    }
    // The test releases both buffers with free, so the decoder must allocate them with the C
    // allocator.
    free(sample.data);
    free(sample.dataRight);
}

// Casts an int to int16_t so negative values fit the brace initialisers below without a narrowing
// error.
constexpr int16_t S(int v) { return static_cast<int16_t>(v); }

// Signed 8-bit moves each byte to the high half (0x80 → −32768, 0xFF → −256). Unsigned flips the
// top bit first (0x80 → 0, 0xFF → 0x7F00). 8-bit delta keeps a wrapping running sum (1, 2, then 2
// + 0xFE = 0). 16-bit data is little endian, and its delta also wraps: 0x7000 + 0x2000 = −28672,
// then + 0xA000 = 0x3000. Stereo data holds all left frames, then all right frames.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTest,
    ::testing::Values(
        DecodeCase{"8-bit signed", 0, 3, {0x01, 0x80, 0xFF}, {0x0100, S(-32768), S(-256), 0}, {}},
        DecodeCase{"8-bit unsigned", Unsigned, 3, {0x80, 0x00, 0xFF}, {0, S(-32768), 0x7F00, 0}, {}},
        DecodeCase{"8-bit delta", Delta, 4, {0x01, 0x01, 0xFE, 0x7F}, {0x0100, 0x0200, 0, 0x7F00, 0}, {}},
        DecodeCase{"16-bit", Bits16, 2, {0x34, 0x12, 0x00, 0x80}, {0x1234, S(-32768), 0}, {}},
        DecodeCase{"16-bit unsigned", Bits16 | Unsigned, 2, {0x00, 0x80, 0x00, 0x00}, {0, S(-32768), 0}, {}},
        DecodeCase{"16-bit delta wraps",
                   Bits16 | Delta,
                   3,
                   {0x00, 0x70, 0x00, 0x20, 0x00, 0xA0},
                   {0x7000, S(-28672), 0x3000, 0},
                   {}},
        // Data cut short: the length stays, a half frame reads its missing byte as 0 and
        // the frames beyond are 0, also after the unsigned and delta conversions.
        DecodeCase{"16-bit cut short", Bits16, 4, {0x01, 0x00, 0x02}, {1, 2, 0, 0, 0}, {}},
        DecodeCase{"8-bit unsigned cut short", Unsigned, 3, {0x81}, {0x0100, 0, 0, 0}, {}},
        DecodeCase{"8-bit delta cut short", Delta, 4, {0x01, 0x01}, {0x0100, 0x0200, 0, 0, 0}, {}},
        DecodeCase{"ADPCM cut short",
                   Adpcm4,
                   6,
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF, 0x21},
                   {0x0100, 0x0300, 0, 0, 0, 0, 0},
                   {}},
        DecodeCase{"stereo", Bits16 | Stereo, 2, {1, 0, 2, 0, 3, 0, 4, 0}, {1, 2, 0}, {3, 4, 0}},
        DecodeCase{"stereo without right data", Stereo, 2, {1, 2}, {0x0100, 0x0200, 0}, {}},
        DecodeCase{"stereo right data cut short", Stereo, 2, {1, 2, 3}, {0x0100, 0x0200, 0}, {0x0300, 0, 0}},
        // ADPCM: table entries 0..15 = 0, 1, 2, ..., -1 at 15; nibbles low then high.
        DecodeCase{"ADPCM",
                   Adpcm4,
                   4,
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF, 0x21, 0xF3},
                   {0x0100, 0x0300, 0x0600, 0x0500 / 2, 0},
                   {}},  // tail fade n = 2
        DecodeCase{"ADPCM clamps",
                   Adpcm4,
                   3,
                   {100, 0x9C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x11},
                   {100 * 256, 127 * 256, 27 * 256, 0},
                   {}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A bounded take never reaches past its view, wherever the cursor stands.
TEST(SourceTake, StaysInsideTheView) {
    // A take returns at most what lies between the cursor and the end of the view, and sets failed
    // when it gets less than asked. From cursor 4, asking 4 gives 2 bytes and ends at 6. From a
    // cursor past the end it gets nothing and the cursor stays. The all-ones case shows that pos +
    // n does not wrap into a valid range. A take of zero bytes is no failure.
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    struct Case {
        uint32_t pos, n;
        uint32_t size, first, after;  // bytes given, offset of the first, cursor after
        bool failed;
    };
    const Case cases[] = {
        {0, 4, 4, 0, 4, false}, {2, 4, 4, 2, 6, false}, {4, 4, 2, 4, 6, true},
        {6, 1, 0, 0, 6, true},  {9, 3, 0, 0, 9, true},  {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu, true},
        {3, 0, 0, 0, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pos " << c.pos << " n " << c.n);
        // A fresh chunk for each case, so neither cursor nor failed flag carries over.
        Source chunk = sourceChunk(sourceOpen(bytes, 6), 0, 6);
        // Moving may place the cursor past the view; the case at 9 keeps it there.
        sourceMoveTo(chunk, c.pos);
        const SourceBytes got = SourceTake(chunk, c.n);
        EXPECT_EQ(got.size, c.size);
        // An empty take has no meaningful data pointer, so only non-empty ones are checked.
        if (got.size != 0) {
            EXPECT_EQ(got.data, bytes + c.first);
        }
        EXPECT_EQ(chunk.pos, c.after);
        EXPECT_EQ(chunk.failed, c.failed);
    }
    // Null data with a non-zero size yields nothing, and the first take fails.
    Source none = sourceOpen(nullptr, 10);
    EXPECT_EQ(SourceTake(none, 4).size, 0u);
    EXPECT_TRUE(none.failed);
}

// Four samples over a ten-byte source. One starts past the data and one is longer than
// LongestSample; both are emptied to length 0 with no data. One starts at offset 4, asks 1000
// frames, gets the six bytes present and zeros after them, and keeps its length and loop. The last
// starts at offset 8 and reads what is there.
TEST(DecodeSamples, DataOutsideTheModuleOrBeyondAnyTrackerEmptiesTheSample) {
    Song song{};
    Sample samples[4]{};
    samples[0].length = 10;
    samples[0].dataOffset = 100;            // beyond the data
    samples[1].length = LongestSample + 1;  // more than any tracker writes
    samples[1].dataOffset = 4;
    samples[2].length = 1000;  // cut short: keeps its length and its loop
    samples[2].dataOffset = 4;
    samples[2].loopStart = 2;
    samples[2].loopEnd = 900;
    samples[2].sampleFlags = Loop;
    samples[3].length = 4;
    samples[3].dataOffset = 8;
    song.samples = samples;
    song.sampleCount = 4;
    Bytes source{0, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(DecodeSamples(song, sourceOpen(source.data(), static_cast<uint32_t>(source.size()))));
    EXPECT_EQ(samples[0].length, 0);
    EXPECT_EQ(samples[0].data, nullptr);
    EXPECT_EQ(samples[1].length, 0);
    EXPECT_EQ(samples[1].data, nullptr);
    EXPECT_EQ(samples[2].length, 1000);
    EXPECT_EQ(samples[2].loopStart, 2);
    EXPECT_EQ(samples[2].loopEnd, 900);
    EXPECT_EQ(samples[2].sampleFlags & Loop, Loop);
    // Byte 6 moved to the high half. Frames from index 6 on lie past the data and stay 0.
    EXPECT_EQ(samples[2].data[5], 0x0600);
    EXPECT_EQ(samples[2].data[6], 0);
    EXPECT_EQ(samples[2].data[899], 0);
    EXPECT_EQ(samples[2].data[900], 0x0300);  // forward loop guard: the loop start value
    EXPECT_EQ(samples[3].length, 4);
    // Offset 8 holds bytes 5 and 6, so frame 1 is 0x0600 and frame 2 already lies past the data.
    EXPECT_EQ(samples[3].data[1], 0x0600);
    EXPECT_EQ(samples[3].data[2], 0);
    // Emptied samples hold null, which free accepts.
    for (Sample& s : samples) free(s.data);
}

// Only one sample can run past the end of a real file: silence beyond the end is
// kept for one longest sample's worth of frames, later samples keep what is there.
TEST(DecodeSamples, SilenceBeyondTheEndIsKeptForOneLongestSample) {
    // All three samples start at offset 2, where three bytes remain. The first runs LongestSample
    // / 2 + 7 frames past the end and keeps its full length. The second would need as many again,
    // which passes the allowance of one LongestSample. So it and the third are cut to the three
    // frames present.
    Song song{};
    Sample samples[3]{};
    for (Sample& s : samples) {
        s.dataOffset = 2;
        s.length = LongestSample / 2 + 10;
    }
    song.samples = samples;
    song.sampleCount = 3;
    Bytes source{0, 0, 1, 2, 3};
    ASSERT_TRUE(DecodeSamples(song, sourceOpen(source.data(), static_cast<uint32_t>(source.size()))));
    EXPECT_EQ(samples[0].length, LongestSample / 2 + 10);
    EXPECT_EQ(samples[1].length, 3);
    EXPECT_EQ(samples[2].length, 3);
    // The last byte present, 3, becomes frame 2 of the third sample.
    EXPECT_EQ(samples[2].data[2], 0x0300);
    for (Sample& s : samples) free(s.data);
}

// One guard case: the song and sample flags, both loop ranges, and where the guard lies with the
// value it must hold.
struct FinishCase {
    const char* what;
    uint32_t songFlags;
    uint32_t flags;
    int32_t loopStart, loopEnd, sustainStart, sustainEnd;
    int32_t guardIndex;
    int16_t guard;
};

// Each case starts from a fresh ten-frame sample whose guard slot holds 12345, so an unwritten
// guard fails. The guard sits at loopEnd and copies the frame playback reaches next. A forward
// loop goes on at loopStart (200). A ping-pong loop turns back to frame 9 under XM rules (900) and
// to frame 8 with NonXmMode (800). When the sustain loop ends at the length, its start wins (300);
// when the normal loop does, that start wins (400). With no loop the guard is 0.
TEST(FinishSample, GuardValues) {
    // Data 0, 100, 200, ..., 900 (length 10).
    const FinishCase cases[] = {
        {"forward loop to the end", 0, Loop, 2, 10, 0, 0, 10, 200},
        {"forward loop inside", 0, Loop, 2, 6, 0, 0, 6, 200},
        {"ping-pong, XM rule", 0, Loop | PingPongLoop, 2, 10, 0, 0, 10, 900},
        {"ping-pong, non-XM rule", NonXmMode, Loop | PingPongLoop, 2, 10, 0, 0, 10, 800},
        {"sustain forward", 0, SustainLoop, 0, 0, 3, 10, 10, 300},
        {"sustain ping-pong", 0, SustainLoop | PingPongSustain, 0, 0, 3, 10, 10, 900},
        {"loop inside sustain", 0, Loop | SustainLoop, 1, 5, 3, 10, 10, 300},
        {"loop at the end with sustain", 0, Loop | SustainLoop, 4, 10, 3, 8, 10, 400},
        {"no loop", 0, 0, 0, 0, 0, 0, 10, 0},
    };
    for (const FinishCase& c : cases) {
        int16_t data[11];
        for (int i = 0; i < 10; i++) data[i] = static_cast<int16_t>(i * 100);
        // A value no guard rule produces.
        data[10] = 12345;
        Song song{};
        song.flags = c.songFlags;
        Sample s{};
        s.length = 10;
        s.sampleFlags = c.flags;
        s.loopStart = c.loopStart;
        s.loopEnd = c.loopEnd;
        s.sustainStart = c.sustainStart;
        s.sustainEnd = c.sustainEnd;
        s.data = data;
        FinishSample(song, &s);
        EXPECT_EQ(data[c.guardIndex], c.guard) << c.what;
    }
}

// For k = 1 to n − 1, frame length − k is scaled by k / n, and n depends on the last value. With
// 200 frames of 32767 and n = 63, frame 199 keeps 1/63, frame 138 keeps 62/63, and frame 137 is
// untouched.
TEST(FinishSample, TailFadeOfANonLoopingSample) {
    std::vector<int16_t> data(200, 32767);
    // The guard starts as 1, so its reset to 0 is visible.
    data.push_back(1);
    Song song{};
    Sample s{};
    s.length = 200;
    s.data = data.data();
    FinishSample(song, &s);
    EXPECT_EQ(data[200], 0);                     // guard
    EXPECT_EQ(data[199], 32767 * 1 / 63);        // last value scaled by 1/63
    EXPECT_EQ(data[200 - 62], 32767 * 62 / 63);  // 62 values faded
    EXPECT_EQ(data[200 - 63], 32767);            // untouched
    // Negative ends fade as well; an end near zero does not.
    std::vector<int16_t> negative(10, -2048);
    negative.push_back(0);
    s.length = 10;
    s.data = negative.data();
    FinishSample(song, &s);  // n = 4
    // With n = 4, frames 9, 8 and 7 keep 1/4, 2/4 and 3/4 of −2048, and frame 6 is untouched.
    EXPECT_EQ(negative[9], -2048 * 1 / 4);
    EXPECT_EQ(negative[7], -2048 * 3 / 4);
    EXPECT_EQ(negative[6], -2048);
    std::vector<int16_t> quiet{5, 5, 1000, 0};
    s.length = 3;
    s.data = quiet.data();
    FinishSample(song, &s);  // n = 1: no fade
    EXPECT_EQ(quiet[2], 1000);
    // A sample shorter than its fade keeps its values.
    std::vector<int16_t> shortLoud{32767, 32767, 0};
    s.length = 2;
    s.data = shortLoud.data();
    FinishSample(song, &s);
    EXPECT_EQ(shortLoud[1], 32767);
}

// BuildFilterTables reads the global output rate, so the rate is set first and reset to 0 at the
// end, keeping it out of other tests. The expected cutoffs: halving every 24 steps gives 53.6697 ×
// 2^(−127/24) ≈ 1.370 at index 127. With 20 steps it gives 53.6697 × 2^(−6.35) ≈ 0.658.
TEST(BuildFilterTables, CutoffAndDamping) {
    g.outputRate = 44100;
    Song song{};
    BuildFilterTables(song);
    // Worked out by hand: damping falls from 1 to 0.0645 over the 127 steps; the
    // cutoff starts at 53.67 and halves every 24 steps (every 20 in the
    // extended range).
    const struct {
        uint32_t flags;
        int index;
        float cutoff;
    } cutoffs[] = {
        {0, 0, 53.6697f},
        {0, 24, 26.8349f},
        {0, 48, 13.4174f},
        {0, 127, 1.37018f},
        {ExtendedFilterRange, 20, 26.8349f},
        {ExtendedFilterRange, 127, 0.657944f},
    };
    // Rebuilt for each case, because the table depends on the song flags.
    for (const auto& c : cutoffs) {
        song.flags = c.flags;
        BuildFilterTables(song);
        EXPECT_NEAR(song.filterCutoffTable[c.index], c.cutoff, 1e-4) << c.flags << " " << c.index;
    }
    EXPECT_FLOAT_EQ(song.filterDampingTable[0], 1.0f);
    EXPECT_NEAR(song.filterDampingTable[127], 0.0644726, 1e-6);
    song.flags = ExtendedFilterRange;
    BuildFilterTables(song);
    // At a low output rate the extended range stops at 0.5; the normal range does not.
    g.outputRate = 8000;
    BuildFilterTables(song);
    EXPECT_FLOAT_EQ(song.filterCutoffTable[127], 0.5f);
    song.flags = 0;
    BuildFilterTables(song);
    EXPECT_LT(song.filterCutoffTable[127], 0.5f);
    g.outputRate = 0;
}

// ---- Play flags ---------------------------------------------------------------------

TEST_F(MusicLoadTest, ModPlayFlags) {
    // A six-channel MOD loads once and the play flags are applied again and again. Channel pan
    // repeats every four channels as 0x40, 0xC0, 0xC0, 0x40, and samples keep pan −1. With
    // MusicModXmRules, every channel and sample is centred at 0x80. With both rule flags, XM rules
    // win and the Amiga bits stay clear.
    struct Case {
        uint32_t flags;
        uint32_t songBits;  // NonXmMode | AmigaLimits | ModExtraRule as set afterwards
        int32_t samplePan;
        int32_t pans[4];
    } cases[] = {
        {0, NonXmMode, -1, {0x40, 0xC0, 0xC0, 0x40}},
        {MusicModAmiga, NonXmMode | AmigaLimits | ModExtraRule, -1, {0x40, 0xC0, 0xC0, 0x40}},
        {MusicModXmRules, 0, 0x80, {0x80, 0x80, 0x80, 0x80}},
        {MusicModXmRules | MusicModAmiga, 0, 0x80, {0x80, 0x80, 0x80, 0x80}},
    };
    ModFile m = smallMod();
    m.signature = "6CHN";
    m.channels = 6;
    ASSERT_EQ(loadMemory(m.bytes()), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // Applying both extremes first means each case must undo earlier settings, so a flag that
        // sets but never clears would show.
        ApplyPlayFlags(MusicModAmiga);  // start from the other extreme
        ApplyPlayFlags(MusicModXmRules);
        ApplyPlayFlags(c.flags);
        EXPECT_EQ(song()->flags & (NonXmMode | AmigaLimits | ModExtraRule), c.songBits);
        // ModMode comes from the file; no play flag removes it.
        EXPECT_EQ(song()->flags & ModMode, ModMode);
        for (int i = 0; i < song()->sampleCount; i++) EXPECT_EQ(song()->samples[i].pan, c.samplePan);
        for (int ch = 0; ch < 6; ch++) {
            // Both the song's pan table and each live channel must change, so reapplying flags
            // after the load also reaches the channels.
            EXPECT_EQ(song()->channelPan[ch], c.pans[ch % 4]) << ch;
            EXPECT_EQ(song()->channels[ch].pan, c.pans[ch % 4]) << ch;
        }
    }
    // Without MusicLoop, loopSong is 0. positionResetFlag stores the flag bit itself.
    ApplyPlayFlags(MusicStopBack | MusicPositionReset);
    EXPECT_EQ(song()->flags & StopOnBackJump, StopOnBackJump);
    EXPECT_EQ(g.positionResetFlag, MusicPositionReset);
    EXPECT_EQ(g.loopSong, 0);
    // Each call replaces the earlier flags, so StopOnBackJump clears when MusicStopBack is absent.
    ApplyPlayFlags(MusicLoop);
    EXPECT_EQ(song()->flags & StopOnBackJump, 0u);
    EXPECT_EQ(g.loopSong, 1);
}

// Each case sets the output channel count and the prior mix flags, then applies raw play flag
// bits. In stereo, the prior 0x200 and 0x400 bits are replaced by what the flags give: 0x400 from
// MusicSurroundSpread alone, only 0x200 when MusicSurround comes with it. A prior 0x4003 with no
// flags drops to 0. In mono those two bits are neither set nor cleared.
TEST_F(MusicLoadTest, MixFlagsFromPlayFlags) {
    ASSERT_EQ(loadMemory(smallMod().bytes()), 1);
    struct Case {
        int32_t outputChannels;
        uint32_t before, flags, after;
    } cases[] = {
        {2, 0, 0x206, 0x202},
        {2, 0x200, MusicSurroundSpread, 0x400},
        {2, 0x400, MusicSurround | MusicSurroundSpread, 0x200},
        {2, 0x4003, 0, 0},
        {2, 0, MusicNoInterpolation | MusicRamp, 0x4001},
        {1, 0, 0x206, 0x002},      // mono: surround stays off
        {1, 0x400, 0x206, 0x402},  // mono: surround bits left as they were
    };
    // Saved and restored, because the global outlives this test.
    int32_t channels = g.outputChannels;
    for (const Case& c : cases) {
        g.outputChannels = c.outputChannels;
        g.mixFlags = c.before;
        ApplyPlayFlags(c.flags);
        EXPECT_EQ(g.mixFlags, c.after) << c.outputChannels << " " << std::hex << c.flags;
    }
    g.outputChannels = channels;
}

}  // namespace

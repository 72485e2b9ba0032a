// The IT loader and the IT sample decompressor, each edge case from a small module
// built in code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/load/samples.h"
#include "engine/records/state.h"
#include "engine/records/track.h"
#include "tests/load_support.h"
#include "tests/support/it_writer.h"

using namespace engine;
using namespace testsupport;

namespace {

using loadtest::Pairs;
using loadtest::patternEmpty;
using loadtest::rowOf;

// Effect letters count from A = 1, so T is 20; the pattern writer takes them as command numbers.
constexpr int LetterA = 1, LetterT = 20;

// One pattern whose channel 0 sets the speed: the smallest file that loads.
ItFile smallIt() {
    // The smallest loading IT module: one four-frame 8-bit sample, and a four-row pattern whose
    // channel 0 plays note 60 with instrument 1 and command A, parameter 3. The instrument makes
    // the channel count as used. After loading, file instrument 1 is index 0 and command A shows
    // as FxSetSpeed.
    ItFile f;
    ItSample s;
    s.length = 4;
    s.data = {0x10, 0x20, 0x30, 0x40};
    f.samples.push_back(s);
    ItPattern p;
    p.rows = 4;
    p.cell(0, 60, 1, -1, LetterA, 3).endRow();
    f.patterns.push_back(p);
    return f;
}

class ItTest : public loadtest::EngineFixture {
  protected:
    // A failed load must report the given code and leave no song behind.
    void expectFailure(const Bytes& bytes, int32_t error) {
        EXPECT_EQ(loadMemory(bytes), 0);
        EXPECT_EQ(GetErrorCode(), error);
        EXPECT_EQ(song(), nullptr);
    }
};

// ---- Header ---------------------------------------------------------------------

// The tracker that wrote the file decides how a pattern loop meets a jump on its row.
TEST_F(ItTest, TrackerVersionSetsTheLoopRule) {
    // Versions 0x0100 and 0x0214 must leave LoopHoldsJump clear; 0x0217 and 0x5117 must set it.
    for (auto [version, flag] :
         {std::pair<uint16_t, uint32_t>{0x0100, 0}, {0x0214, 0}, {0x0217, LoopHoldsJump}, {0x5117, LoopHoldsJump}}) {
        SCOPED_TRACE(version);
        ItFile f = smallIt();
        f.createdWith = version;
        Song* s = load(f.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->flags & LoopHoldsJump, flag);
        // Freed on each pass, because loading while a song is held fails.
        MusicFree();
    }
}

// Every IT file gets ItMode, NonXmMode, FirstRowDelayWins and GlobalVolumeItRules. Header bit 0x08
// adds LinearSlides, 0x10 removes ItNewEffects, 0x20 removes SharedPortaMemory, 0x1000 adds
// ExtendedFilterRange, and 0x04 adds InstrumentMode. 0x003D combines 0x20, 0x10, 0x08, 0x04 and
// 0x01; bit 0x01 adds no song flag.
TEST_F(ItTest, HeaderFlagsBecomeSongFlags) {
    struct Case {
        uint16_t itFlags;
        uint32_t songFlags;
    } cases[] = {
        {0x0000, ItMode | NonXmMode | FirstRowDelayWins | GlobalVolumeItRules | ItNewEffects | SharedPortaMemory},
        {0x0008, ItMode | NonXmMode | FirstRowDelayWins | GlobalVolumeItRules | ItNewEffects | SharedPortaMemory |
                     LinearSlides},
        {0x0010, ItMode | NonXmMode | FirstRowDelayWins | GlobalVolumeItRules | SharedPortaMemory},
        {0x0020, ItMode | NonXmMode | FirstRowDelayWins | GlobalVolumeItRules | ItNewEffects},
        {0x1000, ItMode | NonXmMode | FirstRowDelayWins | GlobalVolumeItRules | ItNewEffects | SharedPortaMemory |
                     ExtendedFilterRange},
        {0x003D, ItMode | NonXmMode | FirstRowDelayWins | GlobalVolumeItRules | LinearSlides | InstrumentMode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.itFlags);
        ItFile f = smallIt();
        f.flags = c.itFlags;
        // Instrument mode needs an instrument record in the file.
        if (c.itFlags & 0x04) f.instruments.resize(1);
        Song* s = load(f.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->flags, c.songFlags);
        // Background channels must exist exactly when instrument mode is on.
        EXPECT_EQ(s->backgroundChannels != nullptr, (c.itFlags & 0x04) != 0);
        MusicFree();
    }
}

// The title loses its outer spaces and the leading control byte, and the inner control byte
// becomes a space. In sample mode each sample gets its own instrument, hence one instrument for
// one sample.
TEST_F(ItTest, HeaderValues) {
    ItFile f = smallIt();
    f.title = "  \x01Tune\x02x  ";
    f.speed = 5;
    f.tempo = 140;
    f.globalVolume = 100;
    f.separation = 77;
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "Tune x");
    EXPECT_EQ(s->initialSpeed, 5);
    EXPECT_EQ(s->initialTempo, 140);
    EXPECT_EQ(s->globalVolume, 100);
    EXPECT_EQ(s->stereoSeparation, 77);
    EXPECT_EQ(s->sampleCount, 1);
    EXPECT_EQ(s->instrumentCount, 1);
    EXPECT_EQ(s->patternCount, 1);
    EXPECT_EQ(s->patternRows[0], 4);
}

// Below 52 the offset is the header value minus 52 (0 → −52, 48 → −4, 51 → −1). Above 52 it grows
// much more slowly, reaching 28 at 128 and 34 at 255.
TEST_F(ItTest, MixVolumeBecomesGainOffset) {
    struct Case {
        uint8_t header;
        int32_t mix;
    } cases[] = {{0, -52}, {48, -4}, {51, -1}, {52, 0}, {53, 4}, {128, 28}, {255, 34}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.header));
        ItFile f = smallIt();
        f.mixVolume = c.header;
        Song* s = load(f.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->mixVolume, c.mix);
        MusicFree();
    }
}

// Trailing entries that name no existing pattern are dropped, 255 and out-of-range numbers alike,
// while 254 and 255 inside the list stay as markers. With two patterns, {1, 255, 0, 7, 2} keeps
// {1, 255, 0}.
TEST_F(ItTest, OrdersKeepMarkersAndLoseTrailingInvalidEntries) {
    struct Case {
        std::vector<uint8_t> orders;
        std::vector<uint8_t> kept;
    } cases[] = {
        {{0, 1, 255}, {0, 1}},
        {{0, 254, 1, 255, 255}, {0, 254, 1}},
        {{1, 255, 0, 7, 2}, {1, 255, 0}},
        {{0}, {0}},
    };
    for (const Case& c : cases) {
        ItFile f = smallIt();
        // A second pattern makes order 1 valid.
        f.patterns.push_back(f.patterns[0]);
        f.orders = c.orders;
        Song* s = load(f.bytes());
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->orderCount, static_cast<int32_t>(c.kept.size()));
        EXPECT_EQ(std::vector<uint8_t>(s->orders, s->orders + s->orderCount), c.kept);
        MusicFree();
    }
}

// The song message: carriage returns become line ends; one that runs past the file's
// end keeps what is there, and the song loads all the same.
TEST_F(ItTest, SongMessageIsKept) {
    // Each case appends the text at the end of the file and points the header at it. Each carriage
    // return must become a line end, and one is added where the text lacks it. A text cut short
    // keeps the part that is present, and an empty one gives no message.
    struct Case {
        const char* stored;
        uint32_t cut;  // bytes of the message missing from the file's end
        const char* kept;
    } cases[] = {
        {"Hello\rWorld", 0, "Hello\nWorld\n"},
        {"One line\r", 0, "One line\n"},
        {"Cut off here", 4, "Cut off \n"},
        {"", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Bytes bytes = smallIt().bytes();
        const uint32_t offset = static_cast<uint32_t>(bytes.size());
        const uint32_t length = static_cast<uint32_t>(strlen(c.stored));
        // Writes only length − cut bytes, while the header below still claims the full length.
        bytes.insert(bytes.end(), c.stored, c.stored + length - c.cut);
        // Bit 0 of the header's special field at 0x2E marks an attached message.
        bytes[0x2E] |= 0x01;
        // The message length goes in the 16-bit field at 0x36, and its file offset in the 32-bit
        // little-endian field at 0x38.
        bytes[0x36] = static_cast<uint8_t>(length);
        bytes[0x37] = 0;
        for (int i = 0; i < 4; ++i) bytes[0x38 + i] = static_cast<uint8_t>(offset >> (8 * i));
        Song* loaded = load(bytes);
        ASSERT_NE(loaded, nullptr);
        if (c.kept == nullptr) {
            EXPECT_EQ(loaded->message, nullptr);
        } else {
            ASSERT_NE(loaded->message, nullptr);
            EXPECT_STREQ(loaded->message, c.kept);
        }
        MusicFree();
    }
}

// Header faults that must fail the load: more than 256 orders, orders that name no real pattern
// (pattern 1 is missing here, and 254 and 255 are markers), no orders, and no patterns.
TEST_F(ItTest, BrokenHeadersFail) {
    struct Case {
        const char* what;
        ItFile file;
        int32_t error;
    };
    std::vector<Case> cases;
    {
        ItFile f = smallIt();
        f.orders.assign(257, 0);
        cases.push_back({"257 orders", f, ErrFailed});
    }
    {
        ItFile f = smallIt();
        f.orders = {1, 254, 255};
        cases.push_back({"no valid order", f, ErrFailed});
    }
    {
        ItFile f = smallIt();
        f.orders.clear();
        cases.push_back({"no orders", f, ErrFailed});
    }
    {
        ItFile f = smallIt();
        f.patterns.clear();
        cases.push_back({"no patterns", f, ErrFailed});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectFailure(c.file.bytes(), c.error);
    }
    // A bare four-byte IT tag gets as far as the IT loader and fails there.
    expectFailure(Bytes{'I', 'M', 'P', 'M'}, ErrFailed);
    // A different fourth letter is not taken as IT at all.
    expectFailure(Bytes{'I', 'M', 'P', 'X', 0, 0, 0, 0}, ErrUnknownFormat);
    // Cut inside its offset tables: no pattern data, and no song to play silently.
    Bytes cutTables = smallIt().bytes();
    // Keeps the 0xC0-byte header, the order list and two more bytes, so the offset tables that
    // follow the orders are cut short.
    cutTables.resize(0xC0 + smallIt().orders.size() + 2);
    expectFailure(cutTables, ErrFailed);
}

// Patterns with nothing that keeps a channel (written by current trackers for a
// song still being made) play their rows in silence on one channel.
TEST_F(ItTest, SongWithoutUsedChannelPlaysItsRowsOnOneSilentChannel) {
    // Two modules in which nothing keeps a channel. In the first, the only cell has a note and a
    // volume but no instrument or command. In the second, the pattern is absent and gains an order
    // past the last pattern.
    ItFile noteAndVolumeOnly = smallIt();
    noteAndVolumeOnly.patterns[0] = ItPattern();
    noteAndVolumeOnly.patterns[0].rows = 4;
    noteAndVolumeOnly.patterns[0].cell(0, 60, -1, 30).endRow();
    ItFile emptyPattern = smallIt();
    emptyPattern.patterns[0].present = false;  // offset 0: 64 empty rows
    emptyPattern.orders = {0, 1};              // a trailing order beyond the patterns
    const std::pair<const ItFile*, uint32_t> cases[] = {{&noteAndVolumeOnly, 4}, {&emptyPattern, 64}};
    for (auto [file, rows] : cases) {
        SCOPED_TRACE(rows);
        ASSERT_EQ(loadMemory(file->bytes(), MusicCalcLength), 1) << GetErrorCode();
        EXPECT_EQ(song()->channelCount, 1);
        EXPECT_EQ(song()->patternRows[0], rows);
        // rows × speed 6 × 882 frames per tick × 4, where 882 is 2.5 × 44100 / 125 for tempo 125.
        EXPECT_EQ(static_cast<uint32_t>(MusicGetLength(1)), rows * 6 * 882 * 4);  // speed 6, tempo 125
        MusicFree();
    }
}

// An IT module with an envelope and a compressed sample, cut at every length,
// either loads or fails with the loader's code.
TEST_F(ItTest, TruncatedModulesNeverCrash) {
    // Combines instrument mode, a two-node volume envelope and a compressed 100-frame sample, so
    // the cuts fall across every part of the file.
    ItFile f = smallIt();
    f.flags |= 0x04;
    f.instruments.resize(1);
    f.instruments[0].volume.nodes = {{64, 0}, {32, 10}};
    ItSample& s = f.samples[0];
    // Header bits 0x01 and 0x08 mark the sample as present and compressed, as in the flag table
    // below. The wave values run from −25 to 24, in steps of 7 modulo 50.
    s.flags = 0x01 | 0x08;
    s.length = 100;
    std::vector<int32_t> wave(100);
    for (int i = 0; i < 100; i++) wave[i] = (i * 7) % 50 - 25;
    s.data = itCompress(wave, false, true);
    Bytes full = f.bytes();
    // A compressed sample cut short never decodes to more than it holds.
    expectCutsLoadOrFail(full, everyCut(full, 4), {ErrFailed}, [](Song* s) { EXPECT_LE(s->samples[0].length, 100); });
}

// Writes v as four little-endian bytes starting at at.
void putLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLe32(const Bytes& b, size_t at) {
    // The top byte is widened before its shift, so a value of 0x80 or more cannot overflow a
    // signed int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Hundreds of patterns pointing at the same long pattern data: the first ones load,
// the rest are empty once the patterns have read twice the module's size.
TEST_F(ItTest, PatternsSharingLongDataStayBounded) {
    // Each of the 255 rows after the first holds 25 volume entries for channel 0, and the last one
    // read wins: row 7 ends with value 24. All 500 pattern offsets then point at pattern 0's data.
    // Pattern 1 still gets its 256 rows and cells, while the last pattern falls back to 64 empty
    // rows.
    ItFile f = smallIt();
    ItPattern p;
    p.rows = 256;
    p.cell(0, 60, 1, -1, LetterA, 3).endRow();
    for (int r = 1; r < 256; r++) {
        for (int e = 0; e < 25; e++) p.entry(0, 0x04, {static_cast<uint8_t>(e)});
        p.endRow();
    }
    f.patterns = {p};
    const int count = 500;
    f.patternCount = count;
    Bytes b = f.bytes();
    // The pattern offsets follow the 0xC0-byte header, the order bytes and one four-byte offset
    // per sample; there are no instruments.
    size_t table = 0xC0 + f.orders.size() + 4 * f.samples.size();
    uint32_t first = getLe32(b, table);
    for (int i = 1; i < count; i++) putLe32(b, table + 4 * i, first);
    Song* s = load(b);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->patternCount, count);
    EXPECT_EQ(s->patternRows[0], 256);
    EXPECT_EQ(s->patternRows[1], 256);
    EXPECT_EQ(rowOf(s, 1, 0, 0), (Pairs{CellInstrument, 0, CellNote, 60, FxSetSpeed, 3}));
    EXPECT_EQ(rowOf(s, 1, 0, 7), (Pairs{FxSetVolume, 24}));
    EXPECT_EQ(s->patternRows[count - 1], 64);
    EXPECT_EQ(rowOf(s, count - 1, 0, 0), Pairs{});
}

// Hundreds of sample headers pointing at the same long data: together they decode to
// a few times the module's size at most.
TEST_F(ItTest, SamplesSharingLongDataStayBounded) {
    // All 200 sample offsets point at the first sample header, so every header names the same
    // 100,000 bytes. The first ones decode in full, the last ends up empty with no data, and the
    // total must stay within eight times the file size plus 1 MiB.
    ItFile f = smallIt();
    f.samples[0].length = 100000;
    f.samples[0].data = Bytes(100000, 0x20);
    const int count = 200;
    f.sampleCount = count;
    Bytes b = f.bytes();
    // Without instruments, the sample offsets come straight after the header and the orders.
    size_t table = 0xC0 + f.orders.size();
    uint32_t first = getLe32(b, table);
    for (int i = 1; i < count; i++) putLe32(b, table + 4 * i, first);
    Song* s = load(b);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->sampleCount, count);
    uint64_t total = 0;
    for (int i = 0; i < count; i++) total += s->samples[i].length;
    EXPECT_EQ(s->samples[0].length, 100000);
    EXPECT_EQ(s->samples[5].length, 100000);
    EXPECT_EQ(s->samples[count - 1].length, 0);
    EXPECT_EQ(s->samples[count - 1].data, nullptr);
    // A 64-bit total, so the sum cannot overflow whatever the loader returns.
    EXPECT_LE(total, 8 * b.size() + 0x100000);
}

// ---- Channels -------------------------------------------------------------------

TEST_F(ItTest, OnlyChannelsWithInstrumentsOrCommandsAreKept) {
    // Channels 0, 3 and 10 carry an instrument or a command, so they are kept and renumbered 0, 1
    // and 2 with their volumes and pans. Channel 5 has only a note and a volume, so it is dropped
    // together with its pan. Pans are scaled by four (32 → 128), and 100 means surround.
    ItFile f = smallIt();
    f.channelVolume[0] = 11;
    f.channelVolume[3] = 33;
    f.channelVolume[10] = 50;
    f.channelPan[0] = 0;
    f.channelPan[3] = 100;
    f.channelPan[10] = 32;
    f.channelPan[5] = 64;
    ItPattern p;
    p.rows = 8;
    p.cell(0, 60, 1).cell(3, -1, -1, -1, LetterT, 0x90).cell(5, 62, -1, 20).endRow();
    // An empty row, so channel 10's cell falls on row 2.
    p.endRow();
    p.cell(10, 64, 1, 40).endRow();
    f.patterns[0] = p;
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->channelCount, 3);
    EXPECT_EQ(s->channelVolume[0], 11);
    EXPECT_EQ(s->channelVolume[1], 33);
    EXPECT_EQ(s->channelVolume[2], 50);
    EXPECT_EQ(s->channelPan[0], 0);
    EXPECT_EQ(s->channelPan[1], 0x7F);  // surround
    EXPECT_EQ(s->channelPan[2], 128);
    EXPECT_EQ(rowOf(s, 0, 0, 0), (Pairs{CellInstrument, 0, CellNote, 60}));
    EXPECT_EQ(rowOf(s, 0, 1, 0), (Pairs{FxSpeedTempo, 0x90}));
    EXPECT_EQ(rowOf(s, 0, 2, 2), (Pairs{CellInstrument, 0, CellNote, 64, FxSetVolume, 40}));
    EXPECT_EQ(rowOf(s, 0, 2, 0), Pairs{});  // channel 5's note went with its channel
}

// Pans are multiplied by four, 64 is held at 255 instead of 256, and 100 marks surround as 0x7F.
TEST_F(ItTest, ChannelPanningScale) {
    struct Case {
        uint8_t header;
        uint8_t pan;
    } cases[] = {{0, 0}, {16, 64}, {32, 128}, {63, 252}, {64, 255}, {100, 0x7F}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.header));
        ItFile f = smallIt();
        f.channelPan[0] = c.header;
        Song* s = load(f.bytes());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->channelPan[0], c.pan);
        MusicFree();
    }
}

// Bit 0x80 on a channel's pan disables the channel. It is kept because of its command, but its
// note, instrument and volume are dropped. Row 1 repeats all four values through the reuse bits,
// and again only the command survives.
TEST_F(ItTest, DisabledChannelKeepsCommandsButDropsNotes) {
    ItFile f = smallIt();
    // Pan 32 with the disable bit set.
    f.channelPan[1] = 32 | 0x80;
    ItPattern p;
    p.rows = 4;
    p.cell(0, 60, 1).cell(1, 62, 1, 30, LetterT, 0x80).endRow();
    p.entry(1, 0x10 | 0x20 | 0x40 | 0x80, {}).endRow();  // reuse everything
    f.patterns[0] = p;
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->channelCount, 2);
    EXPECT_EQ(rowOf(s, 0, 1, 0), (Pairs{FxSpeedTempo, 0x80}));
    EXPECT_EQ(rowOf(s, 0, 1, 1), (Pairs{FxSpeedTempo, 0x80}));
}

// ---- Patterns -------------------------------------------------------------------

TEST_F(ItTest, PackedEntriesReuseMasksAndValues) {
    // Packed entries remember, per channel, the last mask and the last values. Bits 0x10, 0x20,
    // 0x40 and 0x80 reuse the last note, instrument, volume and command. Mask −1 reuses the
    // previous mask, 0x01, so the next byte is a note. Instrument 2 becomes index 1, which is why
    // a second sample is added. Pattern q shows the remembered note, a cut, carrying across
    // patterns.
    ItFile f = smallIt();
    ItPattern p;
    p.rows = 6;
    p.cell(0, 48, 2, 50, LetterA, 4).endRow();
    p.entry(0, 0x10, {}).endRow();         // last note only
    p.entry(0, 0x20 | 0x40, {}).endRow();  // last instrument and volume
    p.entry(0, 0x80, {}).endRow();         // last command
    p.entry(0, 0x01, {255}).endRow();      // note off
    p.entry(0, -1, {254}).endRow();        // previous mask: a note byte (cut)
    ItPattern q;
    q.rows = 2;
    q.entry(0, 0x10 | 0x08, {LetterT, 0x70}).endRow();  // the remembered note crosses patterns
    f.patterns = {p, q};
    f.orders = {0, 1};
    f.samples.push_back(f.samples[0]);
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rowOf(s, 0, 0, 0), (Pairs{CellInstrument, 1, CellNote, 48, FxSetVolume, 50, FxSetSpeed, 4}));
    EXPECT_EQ(rowOf(s, 0, 0, 1), (Pairs{CellNote, 48}));
    EXPECT_EQ(rowOf(s, 0, 0, 2), (Pairs{CellInstrument, 1, FxSetVolume, 50}));
    EXPECT_EQ(rowOf(s, 0, 0, 3), (Pairs{FxSetSpeed, 4}));
    EXPECT_EQ(rowOf(s, 0, 0, 4), (Pairs{CellNote, NoteOff}));
    EXPECT_EQ(rowOf(s, 0, 0, 5), (Pairs{CellNote, NoteCut}));
    EXPECT_EQ(rowOf(s, 1, 0, 0), (Pairs{CellNote, NoteCut, FxSpeedTempo, 0x70}));
}

// Note bytes up to 119 are notes. 120 through 253 read as note fade, 254 as cut and 255 as off.
TEST_F(ItTest, NoteBytesAboveB9AreNoteFadesExceptCutAndOff) {
    ItFile f = smallIt();
    ItPattern p;
    p.rows = 7;
    p.cell(0, 60, 1).endRow();
    for (int note : {119, 120, 246, 253, 254, 255}) p.entry(0, 0x01, {static_cast<uint8_t>(note)}).endRow();
    f.patterns = {p};
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rowOf(s, 0, 0, 1), (Pairs{CellNote, 119}));
    EXPECT_EQ(rowOf(s, 0, 0, 2), (Pairs{CellNote, NoteFade}));
    EXPECT_EQ(rowOf(s, 0, 0, 3), (Pairs{CellNote, NoteFade}));
    EXPECT_EQ(rowOf(s, 0, 0, 4), (Pairs{CellNote, NoteFade}));
    EXPECT_EQ(rowOf(s, 0, 0, 5), (Pairs{CellNote, NoteCut}));
    EXPECT_EQ(rowOf(s, 0, 0, 6), (Pairs{CellNote, NoteOff}));
}

// An absent pattern and one claiming 257 rows both load as 64 empty rows; the second loses its
// note. 200 rows are kept in full, with the note on the last row.
TEST_F(ItTest, EmptyAndOversizedPatterns) {
    ItFile f = smallIt();
    ItPattern absent;
    absent.present = false;
    ItPattern huge;
    huge.rows = 257;
    huge.cell(0, 60, 1).endRow();
    ItPattern rows200;
    rows200.rows = 200;
    for (int r = 0; r < 199; r++) rows200.endRow();
    rows200.cell(0, 50, 1).endRow();
    f.patterns = {f.patterns[0], absent, huge, rows200};
    f.orders = {0, 1, 2, 3};
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->patternRows[1], 64);
    EXPECT_EQ(s->patternRows[2], 64);
    EXPECT_EQ(rowOf(s, 2, 0, 0), Pairs{});
    EXPECT_EQ(s->patternRows[3], 200);
    EXPECT_EQ(rowOf(s, 3, 0, 199), (Pairs{CellInstrument, 0, CellNote, 50}));
}

// Entries whose data runs past the end of the module read as zeros.
TEST_F(ItTest, PatternCutShortLoadsWhatIsThere) {
    // The cut must leave a loadable song that still keeps channel 0.
    ItFile f = smallIt();
    f.samples[0].data.clear();
    f.samples[0].length = 0;
    Bytes b = f.bytes();
    b.resize(b.size() - 7);  // ends inside the first entry, before its command
    Song* s = load(b);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->channelCount, 1);
}

// ---- Instruments ----------------------------------------------------------------

TEST_F(ItTest, NewLayoutInstrument) {
    // Fadeout is scaled by 32 (100 → 3200). Default pan and random pan are scaled by 4 (16 → 64,
    // 10 → 40), and a default pan of 65 gives −1. MIDI channel drops by one, with 0 kept as 0. Key
    // map samples are file numbers minus one; 0, or a number past the sample count, becomes
    // 0xFFFF. Envelope bits 0x01, 0x02, 0x04 and 0x08 give enabled, loop, sustain and carry. Pan
    // nodes shift by 32 (−32 → 0), and pitch nodes become 1024 + 32 × value.
    ItFile f = smallIt();
    f.flags |= 0x04;
    f.samples.push_back(f.samples[0]);
    ItInstrument ins;
    ins.newNoteAction = 3;
    ins.duplicateCheckType = 1;
    ins.duplicateCheckAction = 2;
    ins.fadeout = 100;
    ins.pitchPanSeparation = -5;
    ins.pitchPanCentre = 48;
    ins.globalVolume = 90;
    ins.defaultPan = 16;
    ins.randomVolume = 25;
    ins.randomPan = 10;
    ins.filterCutoff = 0x80 | 100;
    ins.filterResonance = 0x80 | 20;
    ins.midiChannel = 3;
    ins.keys[10] = {70, 2};
    ins.keys[11] = {71, 0};  // no sample
    // Sample 3 names no sample, since the file has two.
    ins.keys[12] = {72, 3};  // beyond the sample count
    ins.volume.flags = 0x01 | 0x02 | 0x04 | 0x08;
    ins.volume.loopBegin = 1;
    ins.volume.loopEnd = 2;
    ins.volume.sustainBegin = 0;
    ins.volume.sustainEnd = 1;
    ins.volume.nodes = {{64, 0}, {32, 10}, {0, 300}};
    ins.pan.flags = 0x01;
    ins.pan.nodes = {{-32, 0}, {0, 5}, {32, 9}};
    // Bit 0x80 makes the pitch envelope a filter envelope.
    ins.pitch.flags = 0x81;
    ins.pitch.nodes = {{-32, 0}, {0, 4}, {32, 8}};
    f.instruments = {ins, ItInstrument()};
    f.instruments[1].defaultPan = 65;
    f.instruments[1].midiChannel = 0;
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->instrumentCount, 2);
    const Instrument& a = s->instruments[0];
    EXPECT_EQ(a.newNoteAction, 3u);
    EXPECT_EQ(a.duplicateCheckType, 1u);
    EXPECT_EQ(a.duplicateCheckAction, 2u);
    EXPECT_EQ(a.fadeout, 3200u);
    EXPECT_EQ(a.pitchPanSeparation, -5);
    EXPECT_EQ(a.pitchPanCentre, 48);
    EXPECT_EQ(a.globalVolume, 90u);
    EXPECT_EQ(a.defaultPan, 64);
    EXPECT_EQ(a.randomVolume, 25u);
    EXPECT_EQ(a.randomPan, 40u);
    EXPECT_EQ(a.filterCutoff, 0x80u | 100);
    EXPECT_EQ(a.filterResonance, 0x80u | 20);
    EXPECT_EQ(a.midiChannel, 2u);
    EXPECT_EQ(a.keyMap[0].note, 0);
    EXPECT_EQ(a.keyMap[0].sample, 0);
    EXPECT_EQ(a.keyMap[10].note, 70);
    EXPECT_EQ(a.keyMap[10].sample, 1);
    EXPECT_EQ(a.keyMap[11].sample, 0xFFFF);
    EXPECT_EQ(a.keyMap[12].sample, 0xFFFF);
    const Envelope& v = a.volumeEnvelope;
    EXPECT_EQ(v.envFlags, EnvEnabled | EnvLoop | EnvSustain | EnvCarry);
    EXPECT_EQ(v.pointCount, 3);
    EXPECT_EQ(v.loopStart, 1);
    EXPECT_EQ(v.loopEnd, 2);
    EXPECT_EQ(v.sustainStart, 0);
    EXPECT_EQ(v.sustainEnd, 1);
    EXPECT_EQ(v.points[1].tick, 10);
    EXPECT_EQ(v.points[1].value, 32);
    EXPECT_EQ(v.points[2].tick, 300);
    EXPECT_EQ(v.points[2].value, 0);
    const Envelope& p = a.panEnvelope;
    EXPECT_EQ(p.envFlags, EnvEnabled);
    EXPECT_EQ(p.points[0].value, 0);
    EXPECT_EQ(p.points[1].value, 32);
    EXPECT_EQ(p.points[2].value, 64);
    const Envelope& q = a.pitchEnvelope;
    EXPECT_EQ(q.envFlags, EnvEnabled | EnvFilter);
    EXPECT_EQ(q.points[0].value, 0);
    EXPECT_EQ(q.points[1].value, 1024);
    EXPECT_EQ(q.points[2].value, 2048);
    EXPECT_EQ(q.points[2].tick, 8);
    EXPECT_EQ(s->instruments[1].defaultPan, -1);
    EXPECT_EQ(s->instruments[1].midiChannel, 0u);
}

// A node count of 200 is cut to 25, the most an envelope keeps, and the 25th node (tick 72, value
// 24) is still read.
TEST_F(ItTest, EnvelopeNodeCountIsCutTo25) {
    ItFile f = smallIt();
    f.flags |= 0x04;
    ItInstrument ins;
    ins.volume.nodeCount = 200;
    for (int i = 0; i < 25; i++) ins.volume.nodes.push_back({static_cast<int8_t>(i), static_cast<uint16_t>(i * 3)});
    f.instruments = {ins};
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    const Envelope& v = s->instruments[0].volumeEnvelope;
    EXPECT_EQ(v.pointCount, 25);
    EXPECT_EQ(v.points[24].tick, 72);
    EXPECT_EQ(v.points[24].value, 24);
}

// A compatible version of 0x100 selects the old instrument layout. Global volume is 128, fadeout
// is scaled by 32 (7 → 224), there is no default pan, and only the volume envelope gets points,
// read from (tick, value) pairs. Old envelope bits 0x01 and 0x04 give enabled and sustain.
TEST_F(ItTest, OldLayoutInstrument) {
    ItFile f = smallIt();
    f.flags |= 0x04;
    f.compatibleVersion = 0x100;
    ItInstrument ins;
    ins.oldEnvelopeFlags = 0x01 | 0x04;
    ins.oldLoopBegin = 1;
    ins.oldLoopEnd = 2;
    ins.oldSustainBegin = 2;
    ins.oldSustainEnd = 2;
    ins.fadeout = 7;
    ins.newNoteAction = 2;
    ins.duplicateCheckType = 1;
    ins.oldNodes = {{0, 64}, {5, 40}, {20, 0}};
    ins.keys[3] = {15, 1};
    f.instruments = {ins};
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    const Instrument& a = s->instruments[0];
    EXPECT_EQ(a.globalVolume, 128u);
    EXPECT_EQ(a.fadeout, 224u);
    EXPECT_EQ(a.newNoteAction, 2u);
    EXPECT_EQ(a.duplicateCheckType, 1u);
    EXPECT_EQ(a.defaultPan, -1);
    EXPECT_EQ(a.keyMap[3].note, 15);
    const Envelope& v = a.volumeEnvelope;
    EXPECT_EQ(v.envFlags, EnvEnabled | EnvSustain);
    EXPECT_EQ(v.pointCount, 3);
    EXPECT_EQ(v.loopStart, 1);
    EXPECT_EQ(v.loopEnd, 2);
    EXPECT_EQ(v.sustainStart, 2);
    EXPECT_EQ(v.points[1].tick, 5);
    EXPECT_EQ(v.points[1].value, 40);
    EXPECT_EQ(v.points[2].tick, 20);
    EXPECT_EQ(a.panEnvelope.pointCount, 0);
    EXPECT_EQ(a.pitchEnvelope.pointCount, 0);
}

// In sample mode each sample's instrument maps every key to itself on that sample.
TEST_F(ItTest, SampleModeKeyMapsPlayTheKey) {
    ItFile f = smallIt();
    f.samples.push_back(f.samples[0]);
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->instrumentCount, 2);
    for (int k : {0, 60, 119}) {
        EXPECT_EQ(s->instruments[1].keyMap[k].note, k);
        EXPECT_EQ(s->instruments[1].keyMap[k].sample, 1);
    }
}

// ---- Samples --------------------------------------------------------------------

TEST_F(ItTest, MiddleCRateBecomesFinetune) {
    // With bit 0x08 the rate becomes a finetune relative to 8363. 16726 is one octave up, giving
    // −1408 + 1536 = 128. 4181 is just under half, giving −2944. With only bit 0x01 the rate
    // itself is kept as the finetune.
    struct Case {
        uint16_t flags;
        uint32_t rate;
        int32_t finetune;
    } cases[] = {
        {0x09, 8363, -1408}, {0x09, 16726, 128},  {0x09, 4181, -2944}, {0x09, 44100, 2276},  {0x09, 10000, -1012},
        {0x09, 12000, -608}, {0x09, 30000, 1423}, {0x01, 8363, 8363},  {0x01, 22050, 22050},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        ItFile f = smallIt();
        // The whole header flag word is replaced, so only the listed bits are set.
        f.flags = c.flags;
        f.samples[0].c5speed = c.rate;
        Song* s = load(f.bytes());
        ASSERT_NE(s, nullptr);
        // 1536 x log2(rate / 8363) - 1408, rounded away from zero past .45
        EXPECT_EQ(s->samples[0].finetune, c.finetune);
        MusicFree();
    }
}

// Header bits as this table uses them: 0x02 16-bit, 0x04 stereo, 0x08 compressed, 0x10 loop, 0x20
// sustain, 0x40 and 0x80 ping-pong for each loop. Convert 0x00 gives Unsigned, 0x05 with
// compression gives ItCompressed215, and 0xFF gives ADPCM. Bounds past the length are cut to it
// (loop end 20 → 8). A loop left empty (4..4, or sustain 5..3) loses its flags but keeps its
// bounds.
TEST_F(ItTest, SampleFlagsAndLoops) {
    // Every bound ends up inside the sample, also of a loop that is off: a voice
    // playing backwards stops at the loop start whether the loop is on or not.
    struct Case {
        const char* what;
        uint8_t flags, convert;
        uint32_t length, loopBegin, loopEnd, sustainBegin, sustainEnd;
        uint32_t sampleFlags;
        int32_t lengthAfter, loopStartAfter, loopEndAfter, sustainStartAfter, sustainEndAfter;
    } cases[] = {
        {"signed 8-bit", 0x01, 0x01, 8, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0},
        {"unsigned 16-bit", 0x03, 0x00, 8, 0, 0, 0, 0, Bits16 | Unsigned, 8, 0, 0, 0, 0},
        {"stereo", 0x05, 0x01, 8, 0, 0, 0, 0, Stereo, 8, 0, 0, 0, 0},
        {"forward loop", 0x11, 0x01, 8, 2, 6, 0, 0, Loop, 8, 2, 6, 0, 0},
        {"ping-pong loop cut", 0x51, 0x01, 8, 2, 20, 0, 0, Loop | PingPongLoop, 8, 2, 8, 0, 0},
        {"empty loop", 0x51, 0x01, 8, 4, 4, 0, 0, 0, 8, 4, 4, 0, 0},
        {"sustain ping-pong", 0xA1, 0x01, 8, 0, 0, 1, 3, SustainLoop | PingPongSustain, 8, 0, 0, 1, 3},
        {"empty sustain", 0x21, 0x01, 8, 0, 0, 5, 3, 0, 8, 0, 0, 5, 3},
        {"bounds past the end without loops", 0x01, 0x01, 8, 0xFFFFFFFF, 94, 128, 0xFFFFFFF0, 0, 8, 8, 8, 8, 8},
        {"loop start past the end", 0x31, 0x01, 8, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 4, 0, 8, 8, 8, 8, 4},
        {"length past the largest sample", 0x11, 0x01, 0xFFFFFFFF, 16, 0xFFFFFFFF, 0, 0, Loop, MaxSampleFrames, 16,
         MaxSampleFrames, 0, 0},
        {"compressed", 0x09, 0x01, 8, 0, 0, 0, 0, ItCompressed, 8, 0, 0, 0, 0},
        {"compressed 2.15", 0x0B, 0x05, 8, 0, 0, 0, 0, ItCompressed | ItCompressed215 | Bits16, 8, 0, 0, 0, 0},
        {"ADPCM", 0x09, 0xFF, 8, 0, 0, 0, 0, Adpcm4, 8, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ItFile f = smallIt();
        ItSample& smp = f.samples[0];
        smp.flags = c.flags;
        smp.convert = c.convert;
        smp.length = c.length;
        smp.loopBegin = c.loopBegin;
        smp.loopEnd = c.loopEnd;
        smp.sustainBegin = c.sustainBegin;
        smp.sustainEnd = c.sustainEnd;
        // 64 bytes of zeros, since the data is never decoded here.
        smp.data = Bytes(64, 0);
        // MusicNoSamples checks header fields without decoding any data.
        Song* s = load(f.bytes(), MusicNoSamples);
        ASSERT_NE(s, nullptr);
        const Sample& x = s->samples[0];
        EXPECT_EQ(x.sampleFlags, c.sampleFlags);
        EXPECT_EQ(x.length, c.lengthAfter);
        EXPECT_EQ(x.loopStart, c.loopStartAfter);
        EXPECT_EQ(x.loopEnd, c.loopEndAfter);
        EXPECT_EQ(x.sustainStart, c.sustainStartAfter);
        EXPECT_EQ(x.sustainEnd, c.sustainEndAfter);
        MusicFree();
    }
}

// The output's summed magnitude must be non-zero only for loop starts below the 64-frame length.
TEST_F(ItTest, BackwardsSampleWithoutLoopStopsAtItsLoopStart) {
    // S9F plays a one-shot sample from its end towards the loop start the file
    // names; a start at or past the end leaves nothing to play.
    constexpr int LetterS = 19;
    const struct Case {
        uint32_t loopBegin;
        bool sounds;
    } cases[] = {{0, true}, {32, true}, {64, false}, {0x7FFFFFFF, false}, {0xFFFFFFFF, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loopBegin);
        ItFile f;
        ItSample smp;
        smp.length = 64;
        smp.data = Bytes(64, 0x40);
        smp.loopBegin = c.loopBegin;
        f.samples.push_back(smp);
        ItPattern p;
        p.rows = 4;
        p.cell(0, 60, 1, -1, LetterS, 0x9F).endRow();
        f.patterns.push_back(p);
        ASSERT_NE(load(f.bytes()), nullptr);
        // 8820 16-bit values; MusicDecode is given their size in bytes.
        std::vector<int16_t> out(2 * 4410);
        ASSERT_GT(MusicDecode(out.data(), static_cast<uint32_t>(out.size() * sizeof(int16_t))), 0);
        int64_t sum = 0;
        for (int16_t v : out) sum += std::abs(v);
        EXPECT_EQ(sum > 0, c.sounds);
        MusicFree();
    }
}

// A sample pan with bit 0x80 is used and scaled by four (20 → 80); without the bit the pan is −1.
// Volume 99 is held at 64. An unsigned 8-bit sample flips the top bit: 0x7F → −1 → −256, and 0x80
// → 0.
TEST_F(ItTest, SampleFields) {
    ItFile f = smallIt();
    ItSample& smp = f.samples[0];
    smp.globalVolume = 40;
    smp.volume = 33;
    smp.pan = 0x80 | 20;
    smp.vibratoSpeed = 1;
    smp.vibratoDepth = 2;
    smp.vibratoSweep = 3;
    smp.vibratoType = 4;
    f.samples.push_back(f.samples[0]);
    f.samples[1].pan = 20;
    f.samples[1].volume = 99;
    f.samples[1].data = {0x7F, 0x80};
    f.samples[1].length = 2;
    f.samples[1].convert = 0;  // unsigned
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    const Sample& a = s->samples[0];
    EXPECT_EQ(a.globalVolume, 40);
    EXPECT_EQ(a.volume, 33);
    EXPECT_EQ(a.pan, 80);
    EXPECT_EQ(a.vibratoSpeed, 1);
    EXPECT_EQ(a.vibratoDepth, 2);
    EXPECT_EQ(a.vibratoSweep, 3);
    EXPECT_EQ(a.vibratoType, 4);
    ASSERT_NE(a.data, nullptr);
    EXPECT_EQ((std::vector<int16_t>(a.data, a.data + 4)), (std::vector<int16_t>{0x1000, 0x2000, 0x3000, 0x4000}));
    EXPECT_EQ(s->samples[1].pan, -1);
    EXPECT_EQ(s->samples[1].volume, 64);
    ASSERT_NE(s->samples[1].data, nullptr);
    EXPECT_EQ(s->samples[1].data[0], -256);
    EXPECT_EQ(s->samples[1].data[1], 0);
}

TEST_F(ItTest, CompressedSamplesDecodeThroughTheLoader) {
    // A sine of up to ±20000 on the left, and −left / 2 on the right, so each channel has its own
    // values.
    std::vector<int32_t> left(300), right(300);
    for (int i = 0; i < 300; i++) {
        left[i] = static_cast<int32_t>(std::lround(20000 * std::sin(i * 0.1)));
        right[i] = -left[i] / 2;
    }
    for (bool it215 : {false, true}) {
        SCOPED_TRACE(it215);
        ItFile f = smallIt();
        ItSample& smp = f.samples[0];
        // Present, 16-bit, stereo, compressed and looping, in the header bits listed above.
        smp.flags = 0x01 | 0x02 | 0x04 | 0x08 | 0x10;
        smp.convert = it215 ? 0x05 : 0x01;
        smp.length = 300;
        smp.loopBegin = 100;
        smp.loopEnd = 300;
        smp.data = itCompress(left, true, it215);
        // The right channel's stream is stored after the left one's.
        Bytes r = itCompress(right, true, it215);
        smp.data.insert(smp.data.end(), r.begin(), r.end());
        Song* s = load(f.bytes());
        ASSERT_NE(s, nullptr);
        const Sample& a = s->samples[0];
        ASSERT_EQ(a.length, 300);
        ASSERT_NE(a.data, nullptr);
        ASSERT_NE(a.dataRight, nullptr);
        for (int i = 0; i < 300; i++) {
            ASSERT_EQ(a.data[i], left[i]) << i;
            ASSERT_EQ(a.dataRight[i], right[i]) << i;
        }
        EXPECT_EQ(a.data[300], left[100]);  // the guard continues the loop
        MusicFree();
    }
}

// ---- Macros ---------------------------------------------------------------------

TEST_F(ItTest, DefaultFilterMacrosWithoutEmbeddedSet) {
    // Without an embedded macro set, only the first parametric macro has kind 1. Fixed macros 0 to
    // 15 hold 0x200 + 8 × i, and the rest hold 0.
    ItFile f = smallIt();
    f.historyEntries = 3;
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->filterMacroKind[0], 1);
    for (int i = 1; i < 16; i++) EXPECT_EQ(s->filterMacroKind[i], 0);
    for (int i = 0; i < 16; i++) EXPECT_EQ(s->filterMacros[i], 0x200 + 8 * i);
    for (int i = 16; i < 128; i++) EXPECT_EQ(s->filterMacros[i], 0);
}

// Bit 0x08 of the special field embeds 153 texts: nine global, then 16 parametric from index 9 and
// 128 fixed from index 25. A parametric kind is the number after F0F0 plus one (00 → 1, 02 → 3, "
// 7" → 8); F0F0 alone, or in lower case, gives 0. A fixed text puts that kind in the high byte and
// its value in the low byte: F0F00140 → 0x240, F0F0007F → 0x17F. A value of 0x80 or a minus sign
// gives 0.
TEST_F(ItTest, EmbeddedMacroSet) {
    ItFile f = smallIt();
    f.special |= 0x08;
    f.historyEntries = 2;  // skipped before the texts
    f.macros.assign(153, "");
    f.macros[0] = "FF";  // a global text
    const char* parametric[] = {"F0F000z", "F0F001z", "F0F0", "F0F002z", "F0F0 7", "f0f000z", "F0F0g", "F0F00x1Az"};
    uint8_t kinds[] = {1, 2, 0, 3, 8, 0, 1, 0x1B};
    for (int i = 0; i < 8; i++) f.macros[9 + i] = parametric[i];
    const char* fixed[] = {"F0F00140", "F0F0007F", "F0F00280", "F0F003 10", "F0F001",
                           "F0F0021",  "9F",       "F0F000-1", "F0F0005q"};
    uint16_t values[] = {0x240, 0x17F, 0, 0, 0, 0x301, 0, 0, 0x105};
    for (int j = 0; j < 9; j++) f.macros[25 + j] = fixed[j];
    Song* s = load(f.bytes());
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 8; i++) EXPECT_EQ(s->filterMacroKind[i], kinds[i]) << parametric[i];
    for (int i = 8; i < 16; i++) EXPECT_EQ(s->filterMacroKind[i], 0);
    for (int j = 0; j < 9; j++) EXPECT_EQ(s->filterMacros[j], values[j]) << fixed[j];
    for (int j = 9; j < 128; j++) EXPECT_EQ(s->filterMacros[j], 0);
}

// ---- Decompressor ---------------------------------------------------------------

// Runs the decompressor over `source` into `length` values; the values around the
// output are checked to stay untouched. The module is followed by bytes of all ones
// that a read beyond its end would pick up.
std::vector<int16_t> decompress(const Bytes& source, uint32_t length, uint32_t flags, uint32_t* consumed = nullptr) {
    // One sentinel on each side of the output, so the decoder must write exactly length values
    // between them.
    std::vector<int16_t> out(length + 2, 0x5A5A);
    Bytes padded = source;
    // The padding beyond the view is 0xFF, while the source is opened over the original size only.
    padded.resize(source.size() + 64, 0xFF);
    Source module = sourceOpen(padded.data(), static_cast<uint32_t>(source.size()));
    // ItCompressed is always set; flags add the width and the variant.
    itDecompress(module, out.data() + 1, length, ItCompressed | flags);
    EXPECT_EQ(out.front(), 0x5A5A);
    EXPECT_EQ(out.back(), 0x5A5A);
    // The cursor after decoding tells how many source bytes were used.
    if (consumed) *consumed = module.pos;
    return std::vector<int16_t>(out.begin() + 1, out.end() - 1);
}

// At width 9 for 8-bit data, a code below 0x100 is a signed 8-bit delta added to a running value.
// So 5, then 0xFF adds −1 (4), then 0x80 adds −128 (−124), and each result is moved to the high
// byte. In the 2.15 variant a second sum adds the first: deltas 2, 0, −2 give 2, 4, 4, so the
// output is 512, 1024, 1024.
TEST(ItDecompressor, WidthChangesAndValues) {
    struct Case {
        const char* what;
        bool wide, it215;
        std::vector<std::pair<uint32_t, uint32_t>> codes;  // (value, width)
        std::vector<int16_t> expected;
    };
    std::vector<Case> cases = {
        {"8-bit width 9 values", false, false, {{5, 9}, {0xFF, 9}, {0x80, 9}}, {5 * 256, 4 * 256, -124 * 256}},
        // 0x102 -> width 3; values 3, -1; marker 4 then 5 -> width 7; values 1, -1; 60 -> width 1; value 0
        {"8-bit to width 3, 7 and 1",
         false,
         false,
         {{0x102, 9}, {3, 3}, {7, 3}, {4, 3}, {5, 3}, {1, 7}, {0x7F, 7}, {60, 7}, {0, 1}},
         {3 * 256, 2 * 256, 3 * 256, 2 * 256, 2 * 256}},
        // 0x107 -> width 8: 0x85 = -123, 123 and 0xFF = -1 are values (124..131 change the width)
        {"8-bit width 8",
         false,
         false,
         {{0x107, 9}, {0x85, 8}, {0x7B, 8}, {0xFF, 8}, {124, 8}, {0, 1}},
         {-123 * 256, 0, -256, -256}},
        {"8-bit 2.15", false, true, {{2, 9}, {0, 9}, {0xFE, 9}}, {512, 1024, 1024}},
        {"16-bit width 17", true, false, {{0x1234, 17}, {0xFFFF, 17}}, {0x1234, 0x1233}},
        // 0x10003 -> width 4; value -3; marker 8 then 10 -> width 12; 2032, 2056 = -2040 (2040..2055 change)
        {"16-bit to width 4 and 12",
         true,
         false,
         {{0x10003, 17}, {0xD, 4}, {8, 4}, {10, 4}, {0x7F0, 12}, {0x808, 12}},
         {-3, 2029, -11}},
        // 0x1000F -> width 16; 0xFFFF = -1; 32761 -> width 2; value 1
        {"16-bit width 16", true, false, {{0x1000F, 17}, {0xFFFF, 16}, {32761, 16}, {1, 2}}, {-1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ItBits bits;
        for (auto [value, width] : c.codes) bits.put(value, width);
        // Bits16 selects 16-bit values; ItCompressed215 selects the double-sum variant.
        uint32_t flags = (c.wide ? uint32_t{Bits16} : 0u) | (c.it215 ? uint32_t{ItCompressed215} : 0u);
        std::vector<int16_t> got = decompress(bits.block(), static_cast<uint32_t>(c.expected.size()), flags);
        EXPECT_EQ(got, c.expected);
    }
}

// Random data through the simple compressor, over several blocks.
TEST(ItDecompressor, RoundTripsOverBlocks) {
    // A linear congruential generator with a fixed seed, so every run sees the same values, cut to
    // signed 8 or 16 bits. The counts, 0x8000 + 300 and 2 × 0x4000 + 77, end partway into a
    // further block.
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int32_t>(seed >> 16);
    };
    for (bool wide : {false, true}) {
        for (bool it215 : {false, true}) {
            SCOPED_TRACE(testing::Message() << wide << it215);
            std::vector<int32_t> values(wide ? 0x4000 * 2 + 77 : 0x8000 + 300);
            for (int32_t& v : values) v = wide ? static_cast<int16_t>(next()) : static_cast<int8_t>(next());
            Bytes source = itCompress(values, wide, it215);
            uint32_t consumed = 0;
            std::vector<int16_t> got =
                decompress(source, static_cast<uint32_t>(values.size()),
                           (wide ? uint32_t{Bits16} : 0u) | (it215 ? uint32_t{ItCompressed215} : 0u), &consumed);
            // All compressed bytes, and no more, must be consumed.
            EXPECT_EQ(consumed, source.size());
            for (size_t i = 0; i < values.size(); i++)
                ASSERT_EQ(got[i], static_cast<int16_t>(wide ? values[i] : values[i] * 256)) << i;
        }
    }
}

// An unsigned compressed sample whose blocks end before its length: the values the
// file lacks stay silent after the unsigned conversion too.
TEST(ItDecompressor, UnsignedSampleCutShortKeepsASilentTail) {
    // One full block of 8-bit values repeating 0 to 49, for a sample 100 frames longer. The last
    // decoded frame goes through the unsigned conversion: 32767 % 50 = 17, and 17 × 256 + 0x8000 =
    // 37120, stored as −28416. The 100 missing frames and the guard must stay 0, not become
    // −32768.
    std::vector<int32_t> values(0x8000, 0);  // one whole block of 8-bit values
    for (size_t i = 0; i < values.size(); i++) values[i] = static_cast<int32_t>(i % 50);
    Bytes source = itCompress(values, false, false);
    Song song{};
    Sample sample{};
    sample.length = 0x8000 + 100;
    sample.sampleFlags = ItCompressed | Unsigned;
    song.samples = &sample;
    song.sampleCount = 1;
    ASSERT_TRUE(DecodeSamples(song, sourceOpen(source.data(), static_cast<uint32_t>(source.size()))));
    ASSERT_EQ(sample.length, 0x8000 + 100);
    EXPECT_EQ(sample.data[0x7FFF], static_cast<int16_t>(static_cast<uint16_t>(0x7FFF % 50 * 256 + 0x8000)));
    for (int32_t i = 0x8000; i <= sample.length; i++) ASSERT_EQ(sample.data[i], 0) << i;
    free(sample.data);
}

// A broken stream must stop and leave the remaining values 0. At width 9 a code from 0x100 up sets
// the width to its low byte plus one, so 0x10A asks for 11 and 0x1FF wraps to 0, both invalid for
// 8-bit data. 0x10011 asks for 18 at 16 bits. Values decoded before the break remain (3 → 768, 2 →
// 512).
TEST(ItDecompressor, BrokenStreamsStopWithZeros) {
    struct Case {
        const char* what;
        Bytes source;
        bool wide;
        std::vector<int16_t> expected;
    };
    ItBits tooWide;
    tooWide.put(3, 9).put(0x10A, 9).put(1, 9);  // width 11 is invalid for 8-bit data
    ItBits zeroWidth;
    zeroWidth.put(2, 9).put(0x1FF, 9).put(1, 9);  // (0x1FF + 1) & 0xFF = width 0
    ItBits tooWide16;
    tooWide16.put(3, 17).put(0x10011, 17);  // width 18
    Bytes cutBlock = ItBits().put(1, 9).put(1, 9).put(1, 9).block();
    // The block now claims more bytes than the source holds. The three codes present still decode.
    // The fourth lies past the data and adds 0 rather than reading the 0xFF padding, so 768
    // repeats.
    cutBlock[0] = 200;  // claims more bytes than the module has
    Bytes second = ItBits().put(7, 9).block();
    // After its one code, the first block's remaining bits read as zero deltas, so 256 repeats and
    // the second block's 7 never appears.
    Bytes twoBlocks = ItBits().put(1, 9).block();
    twoBlocks.insert(twoBlocks.end(), second.begin(), second.end());
    std::vector<Case> cases = {
        {"width above 9", tooWide.block(), false, {768, 0, 0}},
        {"width 0", zeroWidth.block(), false, {512, 0, 0}},
        {"width above 17", tooWide16.block(), true, {3, 0}},
        {"nothing", {}, false, {0, 0}},
        {"zero block size", {0, 0, 0xFF, 0xFF}, false, {0, 0}},
        {"block beyond the module", cutBlock, false, {256, 512, 768, 768}},
        // A block holds as many values as remain: the second block is never reached.
        {"one block for all", twoBlocks, false, {256, 256, 256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decompress(c.source, static_cast<uint32_t>(c.expected.size()), c.wide ? uint32_t{Bits16} : 0u),
                  c.expected);
    }
}

}  // namespace

// Soundtracker loader: the 15-sample modules of Ultimate Soundtracker and the
// Soundtrackers that followed it, before the signature at offset 1080 existed.
//
// The layout is the MOD layout cut down: title, 15 sample headers, song length,
// tempo, 128 orders (600 bytes), then 4-channel patterns of 64 rows from offset
// 600 and the sample data behind them. With no signature to go by, a file is taken
// for such a module only when its sample headers, song and tempo are ones these
// trackers could write, its patterns and samples account for the file's size, and
// its notes outweigh the few oddities real files carry; anything else is left
// unrecognised.
//
// Two generations share the layout. Ultimate Soundtracker knows two commands, 1xy
// arpeggio and 2xy pitch bend (x down, y up), and keeps samples below 10000 bytes;
// the later Soundtrackers number their commands as the MOD family does (0 arpeggio,
// 1/2 slides, A..F) with Fxx a speed of 1..15. A module using a command or sample
// that only the later ones know is read by their rules, any other by the first's.
// Both play a looped sample from its loop start (a byte offset here) and then
// only its loop, and both take the tempo byte as a count of the Amiga timer.
#include <cstring>

#include "engine/load/amiga.h"
#include "engine/load/formats.h"
#include "engine/records/model.h"

namespace engine {

namespace {

// The module header, 600 bytes.
struct SoundtrackerHeader {
    uint8_t title[20];
    ModSampleHeader samples[15];  // offset 20; loop starts count bytes
    uint8_t orderCount;           // 470: 1..128
    uint8_t tempo;                // 471: Amiga timer count; 0 or 120: 125 BPM
    uint8_t orders[128];          // 472: patterns 0..63
};

constexpr uint32_t HeaderBytes = 600;
constexpr int32_t SampleCount = 15;
constexpr int32_t Channels = 4;
constexpr uint32_t PatternBytes = ModRows * Channels * ModCellBytes;
constexpr int32_t MaxPatterns = 64;
constexpr uint32_t MaxSampleWords = 0x8000;
// Tempo bytes above this give ticks shorter than any song was made with.
constexpr uint8_t MaxTempoByte = 220;
// Periods the trackers' note tables hold (three octaves), with a semitone to spare.
constexpr uint32_t LowestPeriod = 108;
constexpr uint32_t HighestPeriod = 907;
// Ultimate Soundtracker samples stay below this many bytes.
constexpr uint32_t FirstGenerationSampleBytes = 10000;
// Bytes a file may carry behind its last sample.
constexpr uint64_t TrailingBytes = 4096;

void readHeader(Source& source, SoundtrackerHeader& h) {
    SourceRead(source, h.title, sizeof h.title);
    for (ModSampleHeader& s : h.samples) readModSampleHeader(source, s);
    h.orderCount = SourceReadByte(source);
    h.tempo = SourceReadByte(source);
    SourceRead(source, h.orders, sizeof h.orders);
}

// A real file carries a few things its tracker would not have written: control
// bytes in the title, a stray cell, order entries past the song's end that name
// patterns the file lacks. Each counts as a strike against the file, and a file is
// taken only while the notes that fit the trackers' tables outweigh its strikes:
// one strike is forgiven, and one more for every StrikeNotes such notes.
constexpr int32_t StrikeNotes = 32;

// What the header alone shows: every sample header within the trackers' limits, a
// song of 1..128 orders naming patterns 0..63, a tempo byte in use. Returns the
// count of patterns the song plays (0: not plausible); *strikes counts the control
// bytes of the title.
int32_t plausibleHeader(const SoundtrackerHeader& h, int32_t* strikes) {
    *strikes = 0;
    for (uint8_t b : h.title)
        if ((b != 0 && b < 0x20) || b == 0x7F) *strikes += 1;
    bool sound = false;
    for (const ModSampleHeader& s : h.samples) {
        // The trackers wrote a volume word: its high byte (the later fine tune) is 0.
        if (s.finetune != 0 || s.volume > 64 || s.length > MaxSampleWords) return 0;
        if (s.length > 1 && s.volume > 0) sound = true;
    }
    if (!sound || h.orderCount == 0 || h.orderCount > 128 || h.tempo > MaxTempoByte) return 0;
    int32_t played = 0;
    for (int32_t i = 0; i < h.orderCount; i++)
        if (h.orders[i] > played) played = h.orders[i];
    return played < MaxPatterns ? played + 1 : 0;
}

uint64_t sampleBytes(const SoundtrackerHeader& h) {
    uint64_t total = 0;
    for (const ModSampleHeader& s : h.samples) total += static_cast<uint64_t>(s.length) * 2;
    return total;
}

uint64_t patternsEnd(int32_t patterns) { return HeaderBytes + static_cast<uint64_t>(patterns) * PatternBytes; }

// The patterns the file holds: those the song plays, and as many of those that
// order entries past the song's end name as the file has room for. A file as long
// as a module of some such count holds that many; else the most that leave the
// file ending inside its sample data or a little after it. 0: the file is too
// short or too long for the song. A view cut short of the module (the first bytes
// of a large file) cannot tell: the song's patterns.
int32_t patternsHeld(const Source& source, const SoundtrackerHeader& h, int32_t played) {
    if (source.failed) return played;
    int32_t named = highestOrder(h.orders) + 1;
    if (named > MaxPatterns) named = MaxPatterns;
    if (named < played) named = played;
    const uint64_t samples = sampleBytes(h);
    for (int32_t p = named; p >= played; p--)
        if (source.size == patternsEnd(p) + samples) return p;
    for (int32_t p = named; p >= played; p--)
        if (source.size >= patternsEnd(p) && source.size <= patternsEnd(p) + samples + TrailingBytes) return p;
    return 0;
}

// Strikes of the cells in the view from `from` to `to`: each cell naming a sample
// beyond the 15 or a period off the note tables. *notes counts the cells that hold
// a note of the tables.
int32_t strayCells(const Source& source, uint64_t from, uint64_t to, int32_t* notes) {
    *notes = 0;
    int32_t strays = 0;
    for (uint64_t at = from; at + ModCellBytes <= to && at + ModCellBytes <= source.size; at += ModCellBytes) {
        const uint8_t cell[ModCellBytes] = {sourcePeek(source, at), sourcePeek(source, at + 1),
                                            sourcePeek(source, at + 2), sourcePeek(source, at + 3)};
        const uint32_t period = modCellPeriod(cell);
        const bool offTables = period != 0 && (period < LowestPeriod || period > HighestPeriod);
        if (modCellInstrument(cell) > SampleCount || offTables)
            strays += 1;
        else if (period != 0)
            *notes += 1;
    }
    return strays;
}

// The pattern count of a file taken for such a module; 0: not one.
int32_t recognise(const Source& source, const SoundtrackerHeader& h) {
    int32_t strikes = 0;
    const int32_t played = plausibleHeader(h, &strikes);
    if (played == 0) return 0;
    const int32_t patterns = patternsHeld(source, h, played);
    if (patterns == 0) return 0;
    int32_t notes = 0;
    strikes += strayCells(source, HeaderBytes, patternsEnd(patterns), &notes);
    // A whole module plays some note; a view cut short may show none of them yet.
    if (notes == 0 && !source.failed) return 0;
    return strikes <= 1 + notes / StrikeNotes ? patterns : 0;
}

bool detectSoundtracker(const Source& source) {
    Source header = sourceChunk(source, 0, HeaderBytes);
    if (header.failed) return false;
    SoundtrackerHeader h;
    readHeader(header, h);
    return recognise(source, h) != 0;
}

// True when the module uses something only the later Soundtrackers know: commands
// B..F, slides of 1 or 2 (an arpeggio that small would go unheard), or a sample of
// 10000 bytes or more.
bool laterGeneration(const Source& source, const SoundtrackerHeader& h, int32_t patterns) {
    for (const ModSampleHeader& s : h.samples)
        if (s.length * 2u >= FirstGenerationSampleBytes) return true;
    const uint64_t end = patternsEnd(patterns);
    for (uint64_t at = HeaderBytes; at < end; at += ModCellBytes) {
        uint8_t command = sourcePeek(source, at + 2) & 0x0F, param = sourcePeek(source, at + 3);
        if (command >= 0x0B || (command == 1 && (param == 1 || param == 2))) return true;
    }
    return false;
}

// Ultimate Soundtracker commands: 1xy arpeggio, 2xy pitch bend (y up, else x down);
// 0xy is an arpeggio too. Nothing else has a meaning.
void firstGenerationCell(uint8_t* cell) {
    uint8_t& command = cell[3];
    uint8_t& param = cell[4];
    if (command == 1) {
        command = 0;
    } else if (command == 2) {
        if (param & 0x0F) {
            command = 1;
            param &= 0x0F;
        } else {
            command = 2;
            param >>= 4;
        }
    } else if (command != 0) {
        command = param = 0;
    }
}

// Later Soundtracker commands: Fxx sets a speed of xx AND 15 (0 is none) and of
// the extended commands only E0x (filter) exists.
void laterGenerationCell(uint8_t* cell) {
    uint8_t& command = cell[3];
    uint8_t& param = cell[4];
    if (command == 0x0F) {
        param &= 0x0F;
        if (param == 0) command = 0;
    } else if (command == 0x0E && (param >> 4) != 0) {
        command = param = 0;
    }
}

// The tempo byte is the Amiga timer's count: a tick lasts (240 - byte) x 122 timer
// steps, except for the bytes 0 and 120, which stand for the usual 125 BPM.
void setTempo(Song& song, uint8_t tempo) {
    if (tempo == 0 || tempo == 120) return;
    song.initialTempo = 122 * (240 - tempo);
    song.flags |= AmigaTimerTempo;
}

// A looped sample starts at its loop start (bytes) and holds only its loop.
void placeSamples(Song& song, const SoundtrackerHeader& h, uint64_t offset) {
    for (int32_t i = 0; i < SampleCount; i++) {
        const ModSampleHeader& header = h.samples[i];
        Sample& s = song.samples[i];
        int32_t stored = header.length * 2;
        s.length = stored <= 2 ? 0 : stored;
        s.volume = header.volume;
        s.pan = -1;
        s.finetune = 0x80;
        s.dataOffset = clampOffset(offset);
        int32_t loopLength = header.loopLength * 2;
        if (loopLength > s.length - header.loopStart) loopLength = s.length - header.loopStart;
        if (loopLength > 2) {
            s.dataOffset = clampOffset(offset + header.loopStart);
            s.length = loopLength;
            s.loopStart = 0;
            s.loopEnd = loopLength;
            s.sampleFlags |= Loop;
        }
        offset += static_cast<uint64_t>(stored);
    }
}

bool loadSoundtracker(Song& song, Source& source, TrackBuilder& builder) {
    SoundtrackerHeader h;
    readHeader(source, h);
    const int32_t patterns = recognise(source, h);
    if (patterns == 0) return false;
    song.name = MakeName(h.title, sizeof h.title);
    startModSong(song, Channels);
    setTempo(song, h.tempo);
    song.instrumentCount = song.sampleCount = SampleCount;
    song.orderCount = h.orderCount;
    memcpy(song.orders, h.orders, sizeof h.orders);
    song.patternCount = patterns;
    if (!AllocatePatternTables(song) || !AllocateInstruments(song)) return false;
    ModCellRule rule = laterGeneration(source, h, patterns) ? laterGenerationCell : firstGenerationCell;
    if (!readModPatterns(source, song, builder, Channels, rule)) return false;
    placeSamples(song, h, patternsEnd(patterns));
    return true;
}

}  // namespace

const FormatLoader SoundtrackerFormat = {"15-sample Soundtracker", detectSoundtracker, loadSoundtracker};

}  // namespace engine

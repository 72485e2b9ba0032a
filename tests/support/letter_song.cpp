// Test-only helper: a Song assembled in memory from letter-style cells.
#include "tests/support/letter_song.h"

#include <cstdlib>
#include <cstring>

#include "engine/load/cells.h"
#include "engine/load/finish.h"
#include "engine/load/samples.h"
#include "engine/records/model.h"
#include "engine/records/state.h"
#include "engine/records/track.h"

namespace testsupport {

// Every call resizes cells_ to patterns * channels * rows when its size differs, so set patterns,
// channels and rows before the first cell() call. A later change keeps the old elements in place,
// and their indices then name different cells.
LetterCell& LetterSong::cell(int pattern, int row, int channel) {
    size_t size = static_cast<size_t>(patterns) * channels * rows;
    if (cells_.size() != size) cells_.resize(size);
    // Layout is [pattern][channel][row]. With 4 channels and 64 rows, pattern 1, row 2, channel 3
    // is at (1 * 4 + 3) * 64 + 2 = 450.
    return cells_[(static_cast<size_t>(pattern) * channels + channel) * rows + row];
}

engine::Song* LetterSong::build() const {
    using namespace engine;
    Song* song = static_cast<Song*>(AllocateZeroed(sizeof(Song)));
    if (song == nullptr) return nullptr;
    song->name = static_cast<char*>(calloc(1, 1));
    song->channelCount = channels;
    song->orderCount = static_cast<int32_t>(orders.size());
    song->patternCount = patterns;
    song->instrumentCount = song->sampleCount = samples;
    song->initialSpeed = speed;
    song->initialTempo = tempo;
    for (size_t i = 0; i < orders.size() && i < 256; i++) song->orders[i] = orders[i];
    song->flags = flags;
    song->globalVolume = globalVolume;
    for (int c = 0; c < 64; c++) {
        song->channelPan[c] = 0x80;
        song->channelVolume[c] = 64;
    }
    TrackBuilder tb{};
    bool ok = AllocatePatternTables(*song) && AllocateInstruments(*song) && trackBuilderOpen(tb);
    // Five bytes per cell (note, instrument, volume, command, parameter), where 0xFF means
    // nothing. Cell i of a pattern goes to bytes i * 5 in cells_ order, that is channel by channel
    // and then row by row.
    std::vector<uint8_t> block(static_cast<size_t>(channels) * rows * 5, 0xFF);
    for (int p = 0; ok && p < patterns; p++) {
        song->patternRows[p] = static_cast<uint16_t>(rows);
        // Refilled for each pattern so that no cell of the previous pattern is left in the block.
        std::fill(block.begin(), block.end(), 0xFF);
        size_t patternCells = static_cast<size_t>(channels) * rows;
        // Bounded by cells_.size(), so a song whose cell() was never called builds all-empty
        // patterns.
        for (size_t i = 0; i < patternCells && p * patternCells + i < cells_.size(); i++) {
            const LetterCell& c = cells_[p * patternCells + i];
            uint8_t* b = &block[i * 5];
            b[0] = c.note;
            b[1] = c.instrument;
            b[2] = c.volume;
            b[3] = c.command;
            b[4] = c.param;
        }
        // The tracks of pattern p start at index p * channels, one per channel. A failure stops
        // both the pattern loop and the sample loop.
        ok = ConvertLetterPattern(tb, song->tracks + p * channels, block.data(), rows, channels);
    }
    // The builder is freed whether or not every conversion succeeded.
    trackBuilderFree(tb);
    for (int i = 0; ok && i < samples; i++) {
        Sample& s = song->samples[i];
        s.finetune = 8363;
        s.volume = 64;
        s.pan = -1;
        s.length = sampleLength;
        if (sampleLoop) {
            s.loopStart = 0;
            s.loopEnd = sampleLength;
            s.sampleFlags = Loop;
        }
        // One zeroed frame more than the sample length, past the last frame.
        s.data = static_cast<int16_t*>(calloc(sampleLength + 1, sizeof(int16_t)));
        ok = s.data != nullptr;
        // Frames 0..15 are +16384 and frames 16..31 are -16384 (f / 16 odd gives the negative
        // half), so the period is 32 frames.
        for (int f = 0; ok && f < sampleLength; f++) s.data[f] = static_cast<int16_t>((f / 16) % 2 ? -16384 : 16384);
        if (ok) FinishSample(*song, &s);
    }
    // Any failed step frees the whole partly built song and returns null.
    if (!ok || !finishSongRecords(*song)) {
        FreeSong(song);
        return nullptr;
    }
    return song;
}

}  // namespace testsupport

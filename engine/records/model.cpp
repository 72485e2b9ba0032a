// Song model: allocation of a song's tables and its release.
#include "engine/records/model.h"

#include <cstdlib>
#include <cstring>

namespace engine {

void* AllocateZeroed(uint32_t size) { return calloc(1, size ? size : 1); }

int32_t ClampFrames(uint64_t value) { return value > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(value); }

uint32_t ClampOffset(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

void PlaceSampleDataAfter(Song& song, uint64_t base) {
    for (int32_t i = 0; i < song.sampleCount; i++)
        song.samples[i].dataOffset = ClampOffset(base + song.samples[i].dataOffset);
}

bool AllocatePatternTables(Song* song) {
    if (song->patternCount < 1 || song->channelCount < 1) return false;
    int64_t entries = static_cast<int64_t>(song->patternCount) * song->channelCount;
    // Track numbers are 16-bit: every (pattern, channel) must be addressable.
    if (entries > 0xFFFF) return false;
    if (song->trackCount == 0) song->trackCount = static_cast<int32_t>(entries);
    if (song->trackCount < 1 || song->trackCount > 0x10000) return false;
    song->trackIndex = static_cast<uint16_t*>(malloc(entries * sizeof(uint16_t)));
    song->patternRows = static_cast<uint16_t*>(malloc(song->patternCount * sizeof(uint16_t)));
    song->tracks = static_cast<uint8_t**>(calloc(song->trackCount, sizeof(uint8_t*)));
    if (!song->trackIndex || !song->patternRows || !song->tracks) return false;
    for (int64_t i = 0; i < entries; i++) song->trackIndex[i] = static_cast<uint16_t>(i);
    for (int32_t p = 0; p < song->patternCount; p++) song->patternRows[p] = 64;
    return true;
}

bool AllocateInstruments(Song* song) {
    if (song->instrumentCount < 0 || song->sampleCount < 0) return false;
    song->instruments =
        static_cast<Instrument*>(calloc(song->instrumentCount ? song->instrumentCount : 1, sizeof(Instrument)));
    song->samples = static_cast<Sample*>(calloc(song->sampleCount ? song->sampleCount : 1, sizeof(Sample)));
    if (!song->instruments || !song->samples) return false;
    for (int32_t i = 0; i < song->instrumentCount; i++) {
        Instrument& ins = song->instruments[i];
        for (int k = 0; k < 120; k++) ins.keyMap[k].sample = static_cast<uint16_t>(i);
        ins.defaultPan = -1;
    }
    return true;
}

void FreeSong(Song* song) {
    if (song == nullptr) return;
    free(song->trackIndex);
    free(song->patternRows);
    if (song->tracks != nullptr) {
        for (int32_t t = 0; t < song->trackCount; t++) free(song->tracks[t]);
        free(song->tracks);
    }
    free(song->instruments);
    if (song->samples != nullptr) {
        for (int32_t s = 0; s < song->sampleCount; s++) {
            free(song->samples[s].data);
            free(song->samples[s].dataRight);
        }
        free(song->samples);
    }
    free(song->name);
    free(song->message);
    free(song->channels);
    free(song->backgroundChannels);
    free(song->seekSnapshots);
    free(song->userVolume);
    free(song);
}

void CopyName(char (&to)[32], const uint8_t* bytes, uint32_t n) {
    to[0] = 0;
    char* made = MakeName(bytes, n < sizeof to ? n : sizeof to - 1);
    if (made == nullptr) return;
    strncpy(to, made, sizeof to - 1);
    to[sizeof to - 1] = 0;
    free(made);
}

char* MakeName(const uint8_t* bytes, uint32_t n) {
    uint32_t start = 0, end = n;
    while (start < end && bytes[start] <= 0x20) start++;
    while (end > start && bytes[end - 1] <= 0x20) end--;
    if (start == end) return nullptr;
    char* name = static_cast<char*>(malloc(end - start + 1));
    if (name == nullptr) return nullptr;
    for (uint32_t i = start; i < end; i++) name[i - start] = bytes[i] < 0x20 ? ' ' : static_cast<char>(bytes[i]);
    name[end - start] = 0;
    return name;
}

}  // namespace engine

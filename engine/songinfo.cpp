// The loaded song's summary for programs that link the engine directly.
#include "engine/songinfo.h"

#include "engine/records/state.h"

namespace engine {

bool GetSongSummary(SongSummary& summary) {
    const Song* song = g.currentSong;
    if (song == nullptr) return false;
    if (song->flags & ItMode)
        summary.rules = "IT";
    else if (song->flags & S3mMode)
        summary.rules = "S3M";
    else if (song->flags & ModMode)
        summary.rules = "MOD";
    else
        summary.rules = "XM";
    summary.packer = song->packer;
    summary.channels = song->channelCount;
    summary.orders = song->orderCount;
    summary.patterns = song->patternCount;
    summary.instruments = song->instrumentCount;
    summary.samples = song->sampleCount;
    summary.samplesPastEnd = song->samplesPastEnd;
    summary.samplesCutShort = song->samplesCutShort;
    return true;
}

const char* GetSongMessage() {
    const Song* song = g.currentSong;
    if (song == nullptr) return nullptr;
    return song->message != nullptr ? song->message : "";
}

namespace {

// XM songs and IT songs in instrument mode have instruments of their own, with
// their names; in the other formats (and IT in sample mode) each instrument only
// stands for the sample of the same number.
bool hasOwnInstruments(const Song& song) {
    if (song.flags & InstrumentMode) return true;
    return !(song.flags & (NonXmMode | ModMode));
}

}  // namespace

const char* GetInstrumentName(int32_t index) {
    const Song* song = g.currentSong;
    if (song == nullptr || !hasOwnInstruments(*song) || song->instruments == nullptr || index < 0 ||
        index >= song->instrumentCount)
        return nullptr;
    return song->instruments[index].name;
}

const char* GetSampleName(int32_t index) {
    const Song* song = g.currentSong;
    if (song == nullptr || song->samples == nullptr || index < 0 || index >= song->sampleCount) return nullptr;
    return song->samples[index].name;
}

}  // namespace engine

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
    summary.channels = song->channelCount;
    summary.orders = song->orderCount;
    summary.patterns = song->patternCount;
    summary.instruments = song->instrumentCount;
    summary.samples = song->sampleCount;
    return true;
}

}  // namespace engine

// The module formats the front end knows, each described by its loader file.
//
// A detector looks at the module's first bytes only and never fails on short
// data; a loader fills a fresh, zero-filled Song from the whole module and returns
// false when the module is broken. Loaders see the song model and the source only,
// and write their tracks through the builder the load owns.
// A view marked failed holds only the first bytes of a larger module (the
// pre-check of a large file): a detector that weighs the module's size against its
// header then judges the header alone.
#pragma once
#include <cstdint>

#include "engine/load/source.h"
#include "engine/records/song.h"
#include "engine/records/track.h"

namespace engine {

struct FormatLoader {
    const char* name;
    bool (*detect)(const Source& source);
    bool (*load)(Song& song, Source& source, TrackBuilder& builder);
};

extern const FormatLoader XmFormat;   // xm.cpp
extern const FormatLoader ModFormat;  // mod.cpp
extern const FormatLoader MtmFormat;  // mtm.cpp
extern const FormatLoader S3mFormat;  // s3m.cpp
extern const FormatLoader ItFormat;   // it.cpp
// Tried only after all of the above have said no:
extern const FormatLoader ModVariantFormat;    // modvariants.cpp
extern const FormatLoader TrackModuleFormat;   // icetracker.cpp
extern const FormatLoader SoundtrackerFormat;  // soundtracker.cpp (no signature: last)

}  // namespace engine

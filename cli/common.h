// What the command-line programs share: the engine's error codes in words, why a
// module file did not load, the module's format and its name as text.
#pragma once
#include <cstdint>
#include <string>

#include "engine/songinfo.h"

namespace cli {

// The engine's error code in words ("module format not recognised").
const char* ErrorWords(int32_t code);

// Why `path` did not load, for a message: the engine's error in words and number,
// and what the file system says about the file when that explains it (a folder,
// an empty file, no permission, its size when the engine ran out of memory).
// For example "module format not recognised (engine error 41; the file is empty)".
std::string LoadFailure(const std::string& path, int32_t code);

// The container or format of a loaded module, from the file's first bytes and the
// rules the song plays by: "MOD", "S3M", "XM", "IT", "MTM" or "UMX/<inner>".
std::string FormatOf(const std::string& path, const engine::SongSummary& song);
// The same from a module's bytes in memory.
std::string FormatOf(const uint8_t* data, size_t size, const engine::SongSummary& song);

// What the loaded song lacks when its file is cut short before some of its
// samples' data, for a message: "samples are missing: the file ends before the data
// of 20 of its 24 samples; they play as silence". "" when nothing is missing.
std::string MissingSamples(const engine::SongSummary& song);

// A song name as UTF-8: module names are 8-bit text of unknown code page, read
// here as Latin-1; control characters become spaces and trailing spaces go.
std::string NameToUtf8(const char* name);

// The loaded song's message and its instruments' and samples' names as lines for
// the terminal, each starting with `indent`; "" when the song holds none of them.
std::string DescribeNames(const std::string& indent);

// The same as JSON members: ,"message":"...","instrument_names":[...],"sample_names":[...]
std::string NamesAsJson();

// A byte string for a JSON document: valid UTF-8 passes through, any other byte
// is read as Latin-1; quotes, backslashes and control characters are escaped.
std::string JsonString(const std::string& text);

}  // namespace cli

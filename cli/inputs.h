// What the programs are asked to play: the names on the command line turned into
// module files. A folder gives the modules inside it and its subfolders, in name
// order; an M3U, M3U8 or PLS playlist gives the files it names (relative to the
// list's own folder); "-" reads such a list, one name a line, from standard input.
// Anything else is taken as a module file as it is.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace cli {

struct Inputs {
    std::vector<std::string> files;     // module files, in play order
    std::vector<std::string> problems;  // one message per thing left out ("list.m3u: ... is missing")
    bool readStandardInput = false;     // "-" was given: standard input is no keyboard now
};

// Expands the command line's names. Never fails as a whole: what cannot be read is
// named in `problems` and the rest goes on.
Inputs ExpandInputs(const std::vector<std::string>& names);

// True when the name's extension is a module's (mod, s3m, xm, it, mtm, umx) or a
// compressed file's or archive's (zip, mdz, gz, lha, ... as unpack/ lists them),
// or it starts with the old "mod." prefix.
bool LooksLikeModule(const std::string& path);

// A playback order for `count` items: 0..count-1, shuffled when asked.
std::vector<size_t> PlayOrder(size_t count, bool shuffle, std::mt19937& random);

// A time on the command line: seconds ("90", "12.5") or minutes and seconds
// ("1:30", "1:02.5"). False when the text is none of these or negative.
bool ParseTime(const std::string& text, double* seconds);

// Channel numbers from 1: "1,3,5-8". False on anything else or a number past 64.
bool ParseChannels(const std::string& text, std::vector<int32_t>* channels);

}  // namespace cli

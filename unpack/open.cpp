// Opening a file of any kind: the reader its first bytes call for, then once more
// for each compressed file it holds, down to DeepestNesting, within one budget.
#include <cstdio>

#include "unpack/inside.h"
#include "unpack/kinds.h"
#include "unpack/unpack.h"

namespace unpack {

// The text after the last slash or backslash, or the whole path if there is none; "mods\a.xm"
// gives "a.xm".
std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Always returns a base name, with the directory dropped. The extension is matched
// case-insensitively: "dir/Song.MOD.GZ" gives "Song.MOD". A name whose only dot is its first
// character, such as ".gz", stays whole.
std::string WithoutPackedExtension(const std::string& name) {
    const std::string base = BaseName(name);
    const size_t dot = base.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return base;
    std::string ext = base.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char* const packers[] = {"gz",   "bz2", "xz",  "z",     "lz",  "zst",
                                          "lzma", "pp",  "xpk", "mmcmp", "stc", "j2b"};
    for (const char* p : packers)
        if (ext == p) return base.substr(0, dot);
    // The zipped module kinds name what they hold: song.mdz holds a MOD.
    static const struct {
        const char* zipped;
        const char* plain;
    } zipped[] = {{"mdz", "mod"}, {"s3z", "s3m"}, {"xmz", "xm"}, {"itz", "it"}, {"tgz", "tar"}};
    for (const auto& z : zipped)
        if (ext == z.zipped) return base.substr(0, dot + 1) + z.plain;
    return base;
}

std::string SizeWords(uint64_t bytes) {
    char text[48];
    // A limit one byte short of a whole number of GiB reads as that number: 4294967295 gives "4
    // GiB". Other values are rounded to the nearest unit, so 3000 gives "3 KiB".
    if (bytes + 1 >= (1ull << 30) && (bytes + 1) % (1ull << 30) == 0) {
        std::snprintf(text, sizeof text, "%llu GiB", static_cast<unsigned long long>((bytes + 1) >> 30));
    } else if (bytes >= (1ull << 20)) {
        std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(bytes) / (1 << 20));
    } else if (bytes >= 1024) {
        std::snprintf(text, sizeof text, "%.0f KiB", static_cast<double>(bytes) / 1024);
    } else {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    }
    return text;
}

std::string PastLimit(const Budget& budget) {
    return "the content unpacks past " + SizeWords(budget.limit) + ", the largest module taken";
}

namespace {

// The reader for one level.
Opened openOnce(const uint8_t* data, size_t size, const std::string& name, Budget& budget) {
    // Readers fill out. A budget overrun without its own error becomes PastLimit. On any error,
    // the files found are given back to the budget through Give and dropped, so an error never
    // comes with files.
    Opened out;
    switch (Identify(data, size)) {
    case Kind::None: out.plain = true; break;
    case Kind::Xm:
        // An XM is unpacked only when its samples are Ogg streams; any other XM passes through as
        // plain.
        if (HoldsOggSamples(data, size)) {
            ReadOggMod(data, size, name, budget, &out);
        } else {
            out.plain = true;
        }
        break;
    case Kind::Archive: ReadWithLibarchive(data, size, name, budget, &out); break;
    case Kind::Ancient: ReadWithAncient(data, size, name, budget, &out); break;
    case Kind::Arc: ReadArc(data, size, budget, &out); break;
    case Kind::ArcFs: ReadArcFs(data, size, budget, &out); break;
    case Kind::Lzx: ReadLzx(data, size, budget, &out); break;
    case Kind::Muse: ReadMuse(data, size, name, budget, &out); break;
    }
    if (budget.exceeded && out.error.empty() && !out.plain) out.error = PastLimit(budget);
    if (!out.error.empty()) {
        for (Found& f : out.files) Give(budget, f.data);
        out.files.clear();
    }
    return out;
}

// Makes the same choice as openOnce: true for anything openOnce would not mark plain by kind.
bool looksPacked(const std::vector<uint8_t>& data) {
    const Kind kind = Identify(data.data(), data.size());
    if (kind == Kind::Xm) return HoldsOggSamples(data.data(), data.size());
    return kind != Kind::None;
}

}  // namespace

Opened Open(const uint8_t* data, size_t size, const std::string& name, Budget& budget, int depth) {
    Opened out = openOnce(data, size, name, budget);
    if (out.plain || !out.error.empty()) return out;
    // levels counts the layers the reader itself took off. Called at depth 1 with levels 2, depth
    // becomes 2.
    depth += out.levels - 1;
    if (depth > DeepestNesting) {
        for (Found& f : out.files) Give(budget, f.data);
        out.files.clear();
        out.error = "it is packed more than " + std::to_string(DeepestNesting) + " times over";
        return out;
    }
    if (budget.exceeded) {
        out.error = PastLimit(budget);
        return out;
    }
    std::vector<Found> files;
    for (Found& f : out.files) {
        if (!looksPacked(f.data)) {
            files.push_back(std::move(f));
            continue;
        }
        // At the deepest level, a file that is still packed is left out with a note instead of
        // being opened.
        if (depth >= DeepestNesting) {
            out.notes.push_back(f.name + ": it is packed more than " + std::to_string(DeepestNesting) +
                                " times over; left out");
            Give(budget, f.data);
            continue;
        }
        Opened inner = Open(f.data.data(), f.data.size(), f.name, budget, depth + 1);
        // The outer copy is given back once the inner open has made its own files.
        Give(budget, f.data);
        // Running past the budget anywhere fails the whole open. Kept and inner files are all
        // given back, and the inner error is preferred when there is one.
        if (budget.exceeded) {
            for (Found& kept : files) Give(budget, kept.data);
            for (Found& g : inner.files) Give(budget, g.data);
            out.files.clear();
            out.error = inner.error.empty() ? PastLimit(budget) : inner.error;
            return out;
        }
        // An inner error costs only that one file, which is noted and skipped.
        if (!inner.error.empty()) {
            out.notes.push_back(f.name + ": " + inner.error + "; left out");
            continue;
        }
        for (std::string& note : inner.notes) out.notes.push_back(f.name + ": " + note);
        // A lone inner file keeps its own name, so "song.mod.gz" yields "song.mod". Several files
        // are named under the archive, as in "pack.zip/a.mod".
        const bool lone = inner.files.size() == 1;
        for (Found& g : inner.files) {
            // A compressed file in an archive is named by what it holds; an archive's
            // files by the archive and their own names.
            if (!lone) g.name = f.name + "/" + g.name;
            files.push_back(std::move(g));
        }
    }
    out.files = std::move(files);
    // When every file was left out, the first note explains why.
    if (out.files.empty()) {
        out.error = out.notes.empty() ? "it holds no files" : "nothing inside can be had (" + out.notes.front() + ")";
    }
    return out;
}

}  // namespace unpack

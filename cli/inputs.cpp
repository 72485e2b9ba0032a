/*
 * Expands command-line names into module files. An Expander sends each name through add: folders
 * go to a sorted recursive scan, playlists to a line reader that feeds each entry back through add
 * one level deeper, and anything else to the file list. openLists holds the resolved paths of the
 * lists being read, so a list reached again through its own entries is refused; nesting depth and
 * entry count are capped. Whatever is left out becomes a line in problems rather than a failure.
 * The remaining functions parse play order, times and channel lists.
 */
#include "cli/inputs.h"

#include "unpack/unpack.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

namespace cli {

namespace {

// One limit for both: list entries and subfolders each add a level to the same depth count.
constexpr int DeepestNesting = 32;       // lists naming lists, folders in folders
constexpr size_t MostEntries = 1000000;  // lists that name each other many times over stop there

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string extension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.find_last_of('.');
    // A name whose only dot comes first (".hidden") has no extension; "dir/Song.XM" gives "xm".
    if (dot == std::string::npos || dot == 0) return "";
    return lower(base.substr(dot + 1));
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    // The folder keeps its slash so base + entry joins directly; a bare name gives "", leaving
    // entries relative to the working directory.
    return path.substr(0, slash + 1);
}

bool isPlaylist(const std::string& path) {
    const std::string ext = extension(path);
    return ext == "m3u" || ext == "m3u8" || ext == "pls";
}

// The same file however it is named, for finding lists that name themselves.
std::string identity(const std::string& path) {
    char resolved[PATH_MAX];
    // When realpath fails the name is compared as given, so only that spelling of the list is
    // recognised again.
    if (realpath(path.c_str(), resolved) != nullptr) return resolved;
    return path;
}

// Also strips the line end that fgets keeps, "\r\n" included.
std::string trim(const std::string& line) {
    size_t a = 0, b = line.size();
    // A byte-order mark at the start of an M3U8 list.
    if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) a = 3;
    while (a < b && std::isspace(static_cast<unsigned char>(line[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(line[b - 1]))) --b;
    return line.substr(a, b - a);
}

// A playlist entry as a path: file:// addresses lose their scheme (and %XX escapes),
// relative names are taken from the list's folder.
std::string entryPath(std::string entry, const std::string& base) {
    if (entry.compare(0, 7, "file://") == 0) {
        std::string path;
        for (size_t i = 7; i < entry.size(); ++i) {
            if (entry[i] == '%' && i + 2 < entry.size() && std::isxdigit(static_cast<unsigned char>(entry[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(entry[i + 2]))) {
                path += static_cast<char>(std::strtol(entry.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            } else {
                path += entry[i];
            }
        }
        entry = path;
    }
    if (entry.empty() || entry[0] == '/') return entry;
    return base + entry;
}

struct Expander {
    Inputs out;
    std::set<std::string> openLists;  // the lists being read, to refuse a loop

    // Set once the entry limit is hit, so its message is written only once.
    bool full = false;

    void add(const std::string& name, const std::string& from, int depth) {
        if (out.files.size() + out.problems.size() >= MostEntries) {
            if (!full) out.problems.push_back(from + ": more than a million entries; the rest is left out");
            full = true;
            return;
        }
        if (depth > DeepestNesting) {
            out.problems.push_back(from + ": " + name + " is nested too deep; left out");
            return;
        }
        struct stat info;
        // A name from the command line that cannot be stat'ed still goes to the list for its load
        // to report; a list entry that cannot becomes a problem below.
        if (stat(name.c_str(), &info) != 0 && from.empty()) {
            out.files.push_back(name);  // the load names what is wrong with it
            return;
        }
        if (stat(name.c_str(), &info) != 0) {
            const std::string why = std::strerror(errno);
            out.problems.push_back((from.empty() ? "" : from + ": ") + name + ": " + why);
            return;
        }
        // Folders are tested first, so a folder named like a playlist is scanned, not read.
        if (S_ISDIR(info.st_mode)) {
            folder(name, depth);
        } else if (isPlaylist(name)) {
            list(name, depth);
        } else if (!from.empty() && !LooksLikeModule(name)) {
            out.problems.push_back(from + ": " + name + " is no module file; left out");
        } else {
            out.files.push_back(name);
        }
    }

    void folder(const std::string& path, int depth) {
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr) {
            out.problems.push_back(path + ": " + std::strerror(errno));
            return;
        }
        std::vector<std::string> names;
        while (const dirent* e = readdir(dir)) {
            // Names starting with a dot are skipped, which also drops "." and "..".
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        closedir(dir);
        // Sorted by bytes, so the play order does not depend on the directory's own order.
        std::sort(names.begin(), names.end());
        const std::string base = path.back() == '/' ? path : path + "/";
        const size_t before = out.files.size();
        for (const std::string& n : names) {
            const std::string full = base + n;
            struct stat info;
            // Inside a folder, entries that cannot be stat'ed, subfolders beyond the nesting limit
            // and files LooksLikeModule rejects are passed over without a problem line.
            if (stat(full.c_str(), &info) != 0) continue;
            if (S_ISDIR(info.st_mode)) {
                if (depth < DeepestNesting) folder(full, depth + 1);
            } else if (S_ISREG(info.st_mode) && LooksLikeModule(full)) {
                out.files.push_back(full);
            }
        }
        // Only the folder named directly reports being empty; an empty subfolder adds nothing.
        if (out.files.size() == before && depth == 0) out.problems.push_back(path + ": the folder holds no modules");
    }

    void list(const std::string& path, int depth) {
        // Compared by resolved path, so "a.m3u" and "./a.m3u" count as one list.
        const std::string id = identity(path);
        if (openLists.count(id) != 0) {
            out.problems.push_back(path + ": the playlist names itself (through another list); left out");
            return;
        }
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) {
            out.problems.push_back(path + ": " + std::strerror(errno));
            return;
        }
        // The list is read whole and closed before its entries are followed, so nested lists hold
        // no file open; a line longer than 4095 bytes arrives as several.
        std::vector<std::string> lines;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, f) != nullptr) lines.emplace_back(buffer);
        std::fclose(f);
        // A list counts as open only while its entries are followed: a list named twice in a row
        // is read twice, and only a cycle is refused.
        openLists.insert(id);
        entries(lines, path, folderOf(path), extension(path) == "pls", depth);
        openLists.erase(id);
    }

    // The names of a list's lines: M3U lines that are no comment, or PLS "FileN=" keys.
    void entries(const std::vector<std::string>& lines, const std::string& from, const std::string& base, bool pls,
                 int depth) {
        const size_t before = out.files.size();
        for (const std::string& raw : lines) {
            const std::string line = trim(raw);
            if (line.empty()) continue;
            std::string entry;
            if (pls) {
                // PLS: only lines whose key starts with "file" in any case ("File1=...") name
                // entries; "Title1=" and the like are skipped, as are lines without '='.
                if (lower(line.substr(0, 4)) != "file") continue;
                const size_t eq = line.find('=');
                if (eq == std::string::npos) continue;
                entry = trim(line.substr(eq + 1));
            } else {
                // M3U: '#' lines such as #EXTM3U and #EXTINF are skipped.
                if (line[0] == '#') continue;
                entry = line;
            }
            // One level deeper, so nested lists count toward DeepestNesting.
            if (!entry.empty()) add(entryPath(entry, base), from, depth + 1);
        }
        // Counts only files added, so this also appears when every entry was left out with its own
        // problem.
        if (out.files.size() == before) out.problems.push_back(from + ": the list names no module that is there");
    }
};

}  // namespace

// Extensions compare in lower case, so "TUNE.MOD" matches; the "mod." prefix needs something after
// it.
bool LooksLikeModule(const std::string& path) {
    static const char* const kinds[] = {"mod", "s3m", "xm", "it", "mtm", "umx"};
    const std::string ext = extension(path);
    for (const char* k : kinds)
        if (ext == k) return true;
    for (const std::string& k : unpack::PackedExtensions())
        if (ext == k) return true;
    const size_t slash = path.find_last_of('/');
    const std::string base = lower(slash == std::string::npos ? path : path.substr(slash + 1));
    return base.compare(0, 4, "mod.") == 0 && base.size() > 4;
}

Inputs ExpandInputs(const std::vector<std::string>& names) {
    Expander e;
    for (const std::string& name : names) {
        // Standard input is read at most once, and a second "-" is skipped. Its relative names are
        // taken from the working directory.
        if (name == "-") {
            if (e.out.readStandardInput) continue;
            e.out.readStandardInput = true;
            std::vector<std::string> lines;
            std::string line;
            while (std::getline(std::cin, line)) lines.push_back(line);
            e.entries(lines, "standard input", "", false, 0);
        } else {
            e.add(name, "", 0);
        }
    }
    return e.out;
}

std::vector<size_t> PlayOrder(size_t count, bool shuffle, std::mt19937& random) {
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    if (shuffle) std::shuffle(order.begin(), order.end(), random);
    return order;
}

// Examples: "90" gives 90, "1:30" gives 90, "1:02.5" gives 62.5 and ".5" gives 0.5; "1:60",
// "1:.5", "-3" and "12s" are refused.
bool ParseTime(const std::string& text, double* seconds) {
    if (text.empty()) return false;
    const size_t colon = text.find(':');
    char* end = nullptr;
    double minutes = 0;
    std::string rest = text;
    if (colon != std::string::npos) {
        const std::string head = text.substr(0, colon);
        if (head.empty() || head.find_first_not_of("0123456789") != std::string::npos) return false;
        minutes = std::strtod(head.c_str(), nullptr);
        rest = text.substr(colon + 1);
        if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest[0]))) return false;
    }
    if (rest.empty() || !(std::isdigit(static_cast<unsigned char>(rest[0])) || rest[0] == '.')) return false;
    errno = 0;
    const double s = std::strtod(rest.c_str(), &end);
    // errno catches a value out of range; *end rejects trailing text.
    if (errno != 0 || *end != 0 || s < 0 || (colon != std::string::npos && s >= 60)) return false;
    *seconds = minutes * 60 + s;
    return *seconds < 1e7;
}

// "1,3,5-8" gives 1, 3, 5, 6, 7, 8, and duplicates stay ("1,1" gives 1, 1). "8-5", "0", "65",
// ",1", "1-" and "" are refused.
bool ParseChannels(const std::string& text, std::vector<int32_t>* channels) {
    std::vector<int32_t> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find(',', i);
        if (j == std::string::npos) j = text.size();
        const std::string part = text.substr(i, j - i);
        const size_t dash = part.find('-');
        const std::string a = part.substr(0, dash), b = dash == std::string::npos ? a : part.substr(dash + 1);
        // At most three digits each, so atoi stays in range before the 1 to 64 check.
        if (a.empty() || b.empty() || a.find_first_not_of("0123456789") != std::string::npos ||
            b.find_first_not_of("0123456789") != std::string::npos || a.size() > 3 || b.size() > 3)
            return false;
        const int32_t from = std::atoi(a.c_str()), to = std::atoi(b.c_str());
        if (from < 1 || to > 64 || from > to) return false;
        for (int32_t c = from; c <= to; ++c) out.push_back(c);
        i = j + 1;
        if (j == text.size()) break;
        if (i == text.size()) return false;  // a trailing comma
    }
    if (out.empty()) return false;
    *channels = out;
    return true;
}

}  // namespace cli

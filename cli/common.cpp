/*
 * Turns engine results into text for the command-line programs. It gives words for error codes,
 * adds to a load failure what stat and fopen say about the file, names the module format from its
 * first 48 bytes, and puts missing-sample counts into a sentence. It also lays out the song's
 * message, instrument names and sample names as indented lines or as JSON fields. Every name goes
 * through NameToUtf8 before output. That function blanks control bytes and reads the text as
 * Latin-1 unless it is already valid UTF-8. JsonString then escapes the text while keeping valid
 * multi-byte sequences intact.
 */
#include "cli/common.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/engine.h"

namespace cli {

// Any code not listed here gives "unknown error".
const char* ErrorWords(int32_t code) {
    switch (code) {
    case engine::ErrOk: return "no error";
    case engine::ErrFailed: return "the module is damaged or unsupported";
    case engine::ErrMemory: return "out of memory";
    case engine::ErrFileOpen: return "the module file cannot be opened";
    case engine::ErrDriver: return "the output device is busy or has no driver";
    case engine::ErrNoSync: return "no such sync";
    case engine::ErrFormat: return "the output format is not supported";
    case engine::ErrPosition: return "invalid position";
    case engine::ErrNotInit: return "output not initialised";
    case engine::ErrAlready: return "already initialised or a module is already loaded";
    case engine::ErrSyncType: return "sync type not recognised";
    case engine::ErrParameter: return "illegal parameter";
    case engine::ErrDevice: return "no such output device";
    case engine::ErrNotPlaying: return "nothing left to decode";
    case engine::ErrNoMusic: return "no module loaded";
    case engine::ErrNoSyncThread: return "the sync thread is not running";
    case engine::ErrIndex: return "index out of range or not in decode mode";
    case engine::ErrDecodeMode: return "not available in decode mode";
    case engine::ErrUnknownFormat: return "module format not recognised";
    default: return "unknown error";
    }
}

namespace {

// Uses binary units with one decimal. For example, 3,300,000 bytes is at least 1,048,576, so it
// prints "3.1 MiB". Anything below 1 MiB is printed as an exact byte count.
std::string sizeText(uint64_t bytes) {
    char text[64];
    if (bytes >= (1ull << 30)) {
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
    } else if (bytes >= (1ull << 20)) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1ull << 20));
    } else {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    }
    return text;
}

// What the file system says about a module file that did not load, or "".
std::string fileReason(const std::string& path, int32_t code) {
    // The checks run from the most basic to the most specific. A failing stat gives the errno
    // text, then come folder, not a regular file, and empty. Only for ErrFileOpen is the file
    // reopened to get the errno (such as a permission error); if it opens now, nothing is added.
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return "it is a folder";
    if (!S_ISREG(info.st_mode)) return "it is not a regular file";
    if (info.st_size == 0) return "the file is empty";
    if (code == engine::ErrFileOpen) {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return std::strerror(errno);
        std::fclose(f);
        return "";
    }
    if (code == engine::ErrMemory) return "the file is " + sizeText(static_cast<uint64_t>(info.st_size));
    return "";
}

// Length of the UTF-8 sequence at p (at most `left` bytes), or 0 when it is not one.
size_t utf8Length(const unsigned char* p, size_t left) {
    // The lead byte's high bits give the length (110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4). Any
    // other byte at the start, such as a lone continuation byte, gives 0.
    if (p[0] < 0x80) return 1;
    size_t n = 0;
    uint32_t cp = 0;
    if ((p[0] & 0xE0) == 0xC0) {
        n = 2, cp = p[0] & 0x1F;
    } else if ((p[0] & 0xF0) == 0xE0) {
        n = 3, cp = p[0] & 0x0F;
    } else if ((p[0] & 0xF8) == 0xF0) {
        n = 4, cp = p[0] & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string counts as invalid, and no byte past `left` is
    // read.
    if (n > left) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values above U+10FFFF. For example, C0 80 decodes to
    // 0, which is below least[2] = 0x80, so it gives 0.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// An empty or pure-ASCII string counts as UTF-8.
bool isUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8Length(p + i, s.size() - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Takes the byte as the code point U+0000 to U+00FF. For example, 0xE9 becomes 0xC0|3 = C3
// followed by 0x80|0x29 = A9.
void appendLatin1(std::string& out, unsigned char c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// The result reads as the error's words, the engine code, and the file reason when there is one,
// for example "out of memory (engine error N; the file is 3.1 MiB)".
std::string LoadFailure(const std::string& path, int32_t code) {
    std::string text = ErrorWords(code);
    text += " (engine error " + std::to_string(code);
    const std::string reason = fileReason(path, code);
    if (!reason.empty()) text += "; " + reason;
    return text + ")";
}

// If the file cannot be opened, n stays 0 and only the engine's rules name is used.
std::string FormatOf(const std::string& path, const engine::SongSummary& song) {
    uint8_t head[48] = {};
    size_t n = 0;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        n = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
    }
    return FormatOf(head, n, song);
}

// Four fixed bytes mark a UMX wrapper, which is reported together with the format the engine found
// inside it. The S3M tag sits at offset 44, so that check needs all 48 bytes. A null `rules` gives
// "".
std::string FormatOf(const uint8_t* head, size_t n, const engine::SongSummary& song) {
    const std::string inner = song.rules ? song.rules : "";
    if (n >= 4 && head[0] == 0xC1 && head[1] == 0x83 && head[2] == 0x2A && head[3] == 0x9E) return "UMX/" + inner;
    if (n >= 17 && std::memcmp(head, "Extended Module: ", 17) == 0) return "XM";
    if (n >= 3 && std::memcmp(head, "MTM", 3) == 0) return "MTM";
    if (n >= 48 && std::memcmp(head + 44, "SCRM", 4) == 0) return "S3M";
    if (n >= 4 && std::memcmp(head, "IMPM", 4) == 0) return "IT";
    return inner;
}

// With 10 samples, 2 past the end and 1 cut, the text reads: "samples are missing: the file ends
// before the data of 2 of its 10 samples and inside that of 1 more; they play as silence".
std::string MissingSamples(const engine::SongSummary& song) {
    const int32_t past = song.samplesPastEnd, cut = song.samplesCutShort;
    if (past <= 0 && cut <= 0) return "";
    const std::string of = " of its " + std::to_string(song.samples) + " sample" + (song.samples == 1 ? "" : "s");
    std::string text = "samples are missing: the file ends ";
    if (past > 0) {
        text += "before the data of " + std::to_string(past) + of;
        if (cut > 0) text += " and inside that of " + std::to_string(cut) + " more";
        return text + "; they play as silence";
    }
    return text + "inside the data of " + std::to_string(cut) + of + "; " + (cut == 1 ? "it plays" : "they play") +
           " as silence from there";
}

// A null name gives "". Control bytes become spaces before the trailing spaces are trimmed, so
// trailing control bytes vanish too, while leading ones stay as spaces.
std::string NameToUtf8(const char* name) {
    std::string raw = name ? name : "";
    for (char& c : raw) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    while (!raw.empty() && raw.back() == ' ') raw.pop_back();
    // A name that already reads as UTF-8 (with characters beyond ASCII) was most
    // likely written as UTF-8; 8-bit text of a code page rarely forms valid sequences.
    if (isUtf8(raw)) return raw;
    // In the fallback, every byte is widened as Latin-1, so the result is always valid UTF-8.
    std::string out;
    for (unsigned char c : raw) appendLatin1(out, c);
    return out;
}

namespace {

// Names by index up to the last one that is not empty.
std::vector<std::string> namesOf(const char* (*get)(int32_t)) {
    // Indices rise until the getter returns null. Empty names in the middle are kept, so the
    // numbering matches the engine's indices; only trailing empty names are dropped.
    std::vector<std::string> names;
    for (int32_t i = 0;; ++i) {
        const char* name = get(i);
        if (name == nullptr) break;
        names.push_back(NameToUtf8(name));
    }
    while (!names.empty() && names.back().empty()) names.pop_back();
    return names;
}

// When find gives npos, `end - at` makes substr take the rest of the text. A message ending in
// '\n' stops because `at` reaches the size. A '\r' becomes a space, which is then trimmed.
std::vector<std::string> messageLines() {
    std::vector<std::string> lines;
    const char* message = engine::GetSongMessage();
    std::string text = message != nullptr ? message : "";
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(NameToUtf8(text.substr(at, end - at).c_str()));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace

// A section is left out when it has no lines. Entries are numbered from 1 in a width of two, for
// example "   1 name".
std::string DescribeNames(const std::string& indent) {
    std::string out;
    const std::vector<std::string> message = messageLines();
    if (!message.empty()) {
        out += indent + "Message:\n";
        for (const std::string& line : message) out += indent + "  " + line + "\n";
    }
    const struct {
        const char* title;
        const char* (*get)(int32_t);
    } lists[] = {{"Instruments:", engine::GetInstrumentName}, {"Samples:", engine::GetSampleName}};
    for (const auto& list : lists) {
        const std::vector<std::string> names = namesOf(list.get);
        if (names.empty()) continue;
        out += indent + list.title + "\n";
        for (size_t i = 0; i < names.size(); ++i) {
            char number[32];
            std::snprintf(number, sizeof number, "  %2zu ", i + 1);
            out += indent + number + names[i] + "\n";
        }
    }
    return out;
}

// Returns a fragment that starts with a comma, meant to be appended inside a JSON object. All
// three keys are always present, even when they are empty. Each message line is joined back with a
// trailing '\n'.
std::string NamesAsJson() {
    std::string message;
    for (const std::string& line : messageLines()) message += line + "\n";
    std::string out = ",\"message\":" + JsonString(message);
    const struct {
        const char* key;
        const char* (*get)(int32_t);
    } lists[] = {{"instrument_names", engine::GetInstrumentName}, {"sample_names", engine::GetSampleName}};
    for (const auto& list : lists) {
        out += ",\"" + std::string(list.key) + "\":[";
        const std::vector<std::string> names = namesOf(list.get);
        for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + JsonString(names[i]);
        out += "]";
    }
    return out;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = p[i];
        const size_t n = utf8Length(p + i, text.size() - i);
        // These checks come before the length test, because utf8Length gives 1 for every ASCII
        // byte, including quotes and control bytes.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else if (n > 1) {
            out.append(text, i, n);
            i += n;
            continue;
        } else if (n == 0) {
            appendLatin1(out, c);
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

}  // namespace cli

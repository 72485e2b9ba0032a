// What a file on the list holds for the engine: a plain module is loaded by its
// name as it always was; a compressed file or an archive is unpacked in memory
// (unpack/) and each module inside is loaded from there.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cli {

struct Entry {
    std::string path;               // the file on the list
    std::string member;             // the file inside it; "" for a plain module
    std::string packed;             // what the file is ("ZIP archive", "gzip"); "" for a plain module
    const uint8_t* data = nullptr;  // a member's bytes
    size_t size = 0;
    // "song.zip: inner.xm", or the path of a plain module: for messages.
    std::string label() const { return member.empty() ? path : path + ": " + member; }
};

struct Entries {
    std::vector<Entry> entries;      // a plain module gives one
    std::string error;               // set: a compressed file that cannot be unpacked
    std::vector<std::string> notes;  // files inside that were left out, and why
    std::shared_ptr<void> storage;   // holds the members' bytes
};

// The entries of `path`. Unpacks it when it is compressed; cannot fail for a plain
// module (its load names what is wrong).
Entries OpenEntries(const std::string& path);

// MusicLoad of an entry: by name, or from memory.
int32_t LoadEntry(const Entry& entry, uint32_t flags);

// Keeps the entries that are modules: of several files unpacked, those that no
// format recognises are left out (counted in `notes`; `error` is set when none is
// left). Loads each one without its
// samples to find out, so the engine must be initialised and hold no song.
void KeepModules(Entries& entries, uint32_t flags);

// An entry's file name for an output name: the member's name without folders and
// without a module extension, with characters a file name cannot hold replaced.
std::string MemberStem(const std::string& member);

}  // namespace cli

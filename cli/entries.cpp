/*
 * Turns a file on the list into entries the engine can load. OpenEntries asks unpack/ what the
 * file is: a plain file gives one entry naming it, and a packed file gives one entry per member,
 * pointing at bytes that `storage` holds. LoadEntry loads an entry by name or from memory.
 * KeepModules test-loads unpacked members and drops those no format recognises, and MemberStem
 * makes a member's name usable in an output name. A member's data stays valid only while the
 * Entries' storage, or a copy of it, lives.
 */
#include "cli/entries.h"

#include "cli/inputs.h"
#include "engine/engine.h"
#include "unpack/unpack.h"

namespace cli {

Entries OpenEntries(const std::string& path) {
    Entries out;
    unpack::Unpacked u = unpack::UnpackFile(path);
    if (u.outcome == unpack::Outcome::Plain) {
        Entry e;
        e.path = path;
        out.entries.push_back(e);
        return out;
    }
    out.notes = u.notes;
    if (u.outcome == unpack::Outcome::Refused) {
        out.error = u.kind + ": " + u.error;
        return out;
    }
    for (const unpack::Member& m : u.members) {
        Entry e;
        e.path = path;
        // An empty member name marks a plain module in LoadEntry and label(), so a member without
        // a name gets a placeholder instead.
        e.member = m.name.empty() ? "(no name)" : m.name;
        e.packed = u.kind;
        e.data = m.data;
        e.size = m.size;
        out.entries.push_back(e);
    }
    out.storage = u.storage;
    return out;
}

int32_t LoadEntry(const Entry& entry, uint32_t flags) {
    if (entry.member.empty()) return engine::MusicLoad(0, entry.path.c_str(), 0, 0, flags);
    if (entry.size == 0) return engine::MusicLoad(0, "", 0, 0, flags);  // nothing there: as an empty file
    return engine::MusicLoad(1, entry.data, 0, static_cast<uint32_t>(entry.size), flags);
}

void KeepModules(Entries& entries, uint32_t flags) {
    // A single entry is kept whatever it is, so its own load reports what is wrong.
    if (entries.entries.size() < 2) return;
    std::vector<Entry> kept;
    size_t left = 0;
    for (const Entry& e : entries.entries) {
        // No length scan and no samples: the trial only asks whether a format is recognised, and
        // the song is freed at once.
        if (LoadEntry(e, (flags & ~engine::MusicCalcLength) | engine::MusicNoSamples)) {
            engine::MusicFree();
            kept.push_back(e);
        } else if (engine::GetErrorCode() != engine::ErrUnknownFormat) {
            kept.push_back(e);  // a module that does not load: its load says why
        } else {
            ++left;
        }
    }
    if (kept.empty()) {
        entries.error = "none of its " + std::to_string(entries.entries.size()) + " files is a module";
    } else if (left > 0) {
        entries.notes.push_back(std::to_string(left) + " of its " + std::to_string(entries.entries.size()) +
                                " files are no modules; left out");
    }
    entries.entries = std::move(kept);
}

// For example "pack/Tune.XM" gives "Tune" and "pack/mod.title" gives "title". ".xm" keeps its
// extension because its dot is at 0, then loses the leading dot, giving "xm".
std::string MemberStem(const std::string& member) {
    const size_t slash = member.find_last_of('/');
    std::string base = slash == std::string::npos ? member : member.substr(slash + 1);
    const size_t dot = base.find_last_of('.');
    static const char* const kinds[] = {"mod", "s3m", "xm", "it", "mtm", "umx"};
    std::string ext = dot == std::string::npos ? "" : base.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool stripped = false;
    for (const char* k : kinds) {
        if (dot != std::string::npos && dot > 0 && ext == k) {
            base = base.substr(0, dot);
            stripped = true;
            break;
        }
    }
    if (!stripped && base.size() > 4 && (base.compare(0, 4, "mod.") == 0 || base.compare(0, 4, "MOD.") == 0))
        base = base.substr(4);  // the old "mod.name"
    std::string out;
    for (unsigned char c : base) out += (c < 0x20 || c == '/' || c == '\\' || c == 0x7F) ? '_' : static_cast<char>(c);
    while (!out.empty() && out.front() == '.') out.erase(0, 1);
    return out.empty() ? "member" : out;
}

}  // namespace cli

// The unpacking library's C entry points over Open (open.cpp).
#include "unpack/library.h"

#include <new>

#include "unpack/inside.h"

namespace {

// Keeps the opened result and the C views of it in one allocation. The result's strings and arrays
// point into opened and the two vectors, so they stay valid until pellumo_unpack_release deletes
// this through owner.
struct Held {
    PellumoUnpackResult result{};
    unpack::Opened opened;
    std::vector<PellumoUnpackFile> files;
    std::vector<const char*> notes;
};

// Returned when Held itself cannot be allocated. It is static, with outcome 2, no files or notes,
// and a null owner.
PellumoUnpackResult outOfMemory{2, "file", "out of memory", 0, nullptr, 0, nullptr, nullptr};

}  // namespace

extern "C" PellumoUnpackResult* pellumo_unpack(const uint8_t* data, size_t size, const char* name,
                                               uint64_t largestModule, uint32_t mostFiles) {
    // The nothrow form turns a failed allocation into outOfMemory rather than an exception thrown
    // across the C boundary.
    Held* held = new (std::nothrow) Held;
    if (held == nullptr) return &outOfMemory;
    try {
        unpack::Budget budget;
        budget.limit = budget.bytesLeft = largestModule;
        budget.fileLimit = budget.filesLeft = mostFiles;
        held->opened = unpack::Open(data, size, name != nullptr ? name : "", budget, 1);
    } catch (const std::bad_alloc&) {
        // Any exception drops whatever was opened, so the caller sees only the error and outcome
        // 2.
        held->opened = unpack::Opened();
        held->opened.error = "out of memory";
    } catch (...) {
        held->opened = unpack::Opened();
        held->opened.error = "it cannot be unpacked";
    }
    unpack::Opened& o = held->opened;
    for (const unpack::Found& f : o.files) held->files.push_back({f.name.c_str(), f.data.data(), f.data.size()});
    for (const std::string& note : o.notes) held->notes.push_back(note.c_str());
    PellumoUnpackResult& r = held->result;
    // Plain gives 0; otherwise an empty error gives 1 and any error gives 2.
    r.outcome = o.plain ? 0 : o.error.empty() ? 1 : 2;
    r.kind = o.kind.c_str();
    r.error = o.error.c_str();
    r.fileCount = held->files.size();
    r.files = held->files.data();
    r.noteCount = held->notes.size();
    r.notes = held->notes.data();
    r.owner = held;
    return &held->result;
}

extern "C" void pellumo_unpack_release(PellumoUnpackResult* result) {
    // The static outOfMemory has no Held to delete.
    if (result == nullptr || result == &outOfMemory) return;
    delete static_cast<Held*>(result->owner);
}

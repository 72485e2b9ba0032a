// The unpacking library's entry points, in C so that any program may open it: one
// that carries its own C++ runtime too (pellumo-render does).
#pragma once
#include <stddef.h>
#include <stdint.h>

extern "C" {

struct PellumoUnpackFile {
    const char* name;
    const uint8_t* data;
    size_t size;
};

struct PellumoUnpackResult {
    int outcome;  // 0 plain, 1 unpacked, 2 refused
    const char* kind;
    const char* error;
    size_t fileCount;
    const PellumoUnpackFile* files;
    size_t noteCount;
    const char* const* notes;
    void* owner;  // the library's own
};

// Unpacks `size` bytes (a file named `name`) within `largestModule` bytes held and
// `mostFiles` files. Never null; release it with pellumo_unpack_release.
__attribute__((visibility("default"))) PellumoUnpackResult* pellumo_unpack(const uint8_t* data, size_t size,
                                                                           const char* name, uint64_t largestModule,
                                                                           uint32_t mostFiles);
__attribute__((visibility("default"))) void pellumo_unpack_release(PellumoUnpackResult* result);
}

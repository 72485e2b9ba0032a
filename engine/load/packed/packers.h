// Packed Amiga modules: the files of the programs that packed a 4-channel module
// for a demo or a game, each turned back into the module it was packed from (see
// modout.h) and loaded as any such module.
//
// One packer per entry: a detector that accepts only what its packer writes
// (most keep no signature, so each checks every count, offset and size its header
// gives against the file) and an unpacker. A detector never reads outside the
// source; one handed a view cut short of the file (the pre-check of a large file,
// marked failed) judges the bytes it holds.
#pragma once
#include <cstdint>

#include "engine/load/packed/modout.h"
#include "engine/load/source.h"

namespace engine {

struct ModulePacker {
    const char* name;  // shown as the song's packer
    bool (*detect)(const Source& source);
    // Writes the module into `out` (opened); false when the file is broken.
    bool (*unpack)(const Source& source, ModOut& out);
    // Its files keep a MOD signature at 1080: it is asked before the module formats.
    bool keepsModSignature;
};

// The first packer in the table whose detector accepts the module, among those
// that keep a MOD signature or among the others; null when none does.
const ModulePacker* findModulePacker(const Source& source, bool keepingModSignature);

// Unpacks the module; false (and `out` freed) when it is broken or memory ran out.
bool unpackModule(const ModulePacker& packer, const Source& source, ModOut& out);

}  // namespace engine

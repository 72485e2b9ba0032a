// The image loader and call gate under mdlImageMod: maps an engine image
// package into low memory, binds its imports, applies its fix-ups, runs its
// attach entry, and calls its entry points through the gate's stubs.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imageload/package.h"

namespace imageload {

// Entry points by their place in the gate section.
enum EntryIndex : uint32_t {
    EntryAttach = 0,
    EntryGetCPU,
    EntrySetVolume,
    EntryGetVolume,
    EntryMusicStop,
    EntryMusicPause,
    EntryMusicIsActive,
    EntryInit,
    EntryFree,
    EntryMusicSetSync,
    EntryMusicRemoveSync,
    EntryMusicLoad,
    EntryMusicFree,
    EntryMusicGetName,
    EntryMusicGetLength,
    EntryMusicPlay,
    EntryMusicPlayEX,
    EntryMusicSetAmplify,
    EntryMusicSetPanSeparation,
    EntryMusicSetPositionScaler,
    EntryMusicSetVolume,
    EntryMusicGetVolume,
    EntryMusicGetPosition,
    EntryMusicSetPosition,
    EntryMusicDecode,
    EntryGetDeviceName,
    EntryGetVersion,
    EntryGetErrorCode,
    EntryCount,
};

// The entry point names, in EntryIndex order; a package whose stubs differ is
// refused.
extern const char* const EntryNames[EntryCount];

constexpr uint32_t MaxModules = 8;

// Everything one loaded image holds. Zero-initialised = nothing held.
struct ImageState {
    uint8_t* base;
    uint32_t size;
    int16_t attached;            // -1 once the attach entry has returned 1
    bool callable;               // bound, protected and attached: the gate may call in
    const ResourceModule* self;  // the program's own resources
    const ImageLayout* layout;
    void* modules[MaxModules];  // system libraries opened for the import table
    uint32_t moduleCount;
    int64_t lastCallResult;
};

// The package the program carries (defined next to the generated package).
const Package& defaultPackage();

// ---- Loader steps ---------------------------------------------------------------------
// Reserves `size` bytes below 4 GiB (at `address` when nonzero and free) and
// commits them read-write. Returns the address or nullptr.
uint8_t* ImageAlloc(ImageState& state, uintptr_t address, uint32_t size);
// The address an import slot gets for `symbol` of an opened library; 0 when the
// library does not export it.
uintptr_t BindExport(void* module, const char* symbol);
// Looks a resource up by type text and name. A numeric type text is the numeric
// resource type; any other text is a type name.
const Resource* FindImageResource(const ResourceModule* module, const char* type, const char* name);
// Copies a section resource to base + rva. Returns the bytes copied, or -1 when
// the resource is missing or would reach past the image.
int64_t LoadSection(ImageState& state, const ResourceModule* module, const char* type, const char* name, uint32_t rva);
// Reads a text resource without its last byte (the NUL) and splits it at each
// CR LF; the piece after the final CR LF is included (empty). False if missing.
bool LoadTextTable(const ResourceModule* module, const char* type, const char* name, std::vector<std::string>& lines);
// Reads a resource as little-endian 32-bit values. False if missing or its size
// is not a multiple of 4.
bool LoadOffsetTable(const ResourceModule* module, const char* type, const char* name, std::vector<uint32_t>& offsets);

// An unsigned hexadecimal 32-bit number without prefix ("D000" is 0xD000).
bool ParseHex32(std::string_view text, uint32_t& value);

struct ImportLine {
    uint32_t slot;
    std::string module;  // "me" or a library
    std::string symbol;  // export name; for "me" the RVA text
    uint32_t rva;        // for "me"
};
enum class LineKind { Empty, Import, Invalid };
LineKind ParseImportLine(std::string_view line, ImportLine& out);

// Maps, binds, fixes up and attaches `package`. Returns the base, or 0 on any
// failure; whatever was acquired stays recorded in `state` for ImageFree.
uintptr_t ImageInit(ImageState& state, const Package& package, uintptr_t preferredBase);
// Detaches (only if attached) and releases everything; safe in any state.
void ImageFree(ImageState& state);

// ---- Gate -----------------------------------------------------------------------------------
// Which operands and which result of each entry are pointers. A pointer passes
// the gate whole (64 bits); every other operand and result is 32 bits.
struct EntryShape {
    uint32_t pointerArgs;  // bit k-1 set: argument k (in the entry's order) is a pointer
    bool pointerResult;
};
extern const EntryShape EntryShapes[EntryCount];

// Patches the stub's push operands (last argument into the first push; each
// operand holds the low 32 bits) and calls the entry natively: a pointer argument
// goes over whole, every other argument as the 32-bit value its operand holds.
// The result comes back whole for an entry that returns a pointer and as its
// 32 bits otherwise. False (result 0) when the image is not callable or the stub
// is not what the package promised.
bool GateCall(ImageState& state, uint32_t entry, const uint64_t* args, uint32_t count, uint64_t& result);
// The same with 32-bit arguments and result, as the window's wrappers use it.
bool GateCall(ImageState& state, uint32_t entry, const uint32_t* args, uint32_t count, uint32_t& result);
// Reads the push operands of a stub, first push first.
std::vector<uint32_t> StubOperands(const ImageState& state, uint32_t entry);
// The address a stub's call reaches once the entry jump is followed; 0 if the
// stub or jump is malformed or leaves the image's code.
uintptr_t StubTarget(const ImageState& state, uint32_t entry);

// The module state behind mdlImageMod (the image the window uses).
ImageState& windowImage();

}  // namespace imageload

// The unpack layer: modules inside compressed files and archives, unpacked in
// memory before the engine sees them.
//
// A file is recognised by its content, never by its name. What is not compressed
// (a plain module, or anything this layer does not know) comes back as Plain and is
// loaded as it is; what is comes back as the files inside it, each in memory. A
// compressed file inside an archive is unpacked once more, no deeper. Nothing is
// written anywhere, and a name inside an archive is only ever shown, never opened.
//
// The unpacking itself (the libraries it takes and the formats written here) lives
// in a library of its own that is opened on the first compressed file, so that a
// program playing plain modules never loads it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace unpack {

// The largest module a program takes: a file unpacked past it is refused while it
// grows, and the files of one archive together stay below it.
constexpr uint64_t LargestModule = 0x7FFFFFFF;
// The most files one archive may hold.
constexpr uint32_t MostMembers = 4096;
// How many times over a file may be packed: an archive holding compressed files.
constexpr int DeepestNesting = 2;

struct Limits {
    uint64_t largestModule = LargestModule;  // bytes held at once, all files together
    uint32_t mostMembers = MostMembers;
};

// One file found inside. `name` is for showing only ("storlek/07.it"); the bytes
// belong to the Unpacked they came from.
struct Member {
    std::string name;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

enum class Outcome {
    Plain,     // not compressed: load the file as it is
    Unpacked,  // `members` holds what was inside
    Refused,   // compressed, but it cannot be had: `error` says why
};

struct Unpacked {
    Outcome outcome = Outcome::Plain;
    std::string kind;                // what the file was: "ZIP archive", "gzip", "PowerPacker", ...
    std::string error;               // Refused: why ("the content unpacks past 2 GiB", "the stream is cut short")
    std::vector<Member> members;     // in the archive's order; a compressed file gives one
    std::vector<std::string> notes;  // files inside that were left out, and why
    std::shared_ptr<void> storage;   // holds the members' bytes
};

// Reads `path` and unpacks it when it is compressed. A file that cannot be read
// comes back Plain, so that the engine names the problem as for any module.
Unpacked UnpackFile(const std::string& path, const Limits& limits = Limits());

// The same for bytes in memory. `name` is the file's name, for naming what a
// compressed file without names inside holds ("song.xm.gz" gives "song.xm").
Unpacked UnpackMemory(const uint8_t* data, size_t size, const std::string& name = "", const Limits& limits = Limits());

// True when the first bytes of a file (as many as there are, up to 4 KiB) look
// like a compressed file or an archive this layer opens.
bool LooksPacked(const uint8_t* head, size_t size);

// The file name extensions of compressed files and archives, lower case without
// the dot ("zip", "mdz", "gz", ...), for walking folders and for the desktop entry.
const std::vector<std::string>& PackedExtensions();

}  // namespace unpack

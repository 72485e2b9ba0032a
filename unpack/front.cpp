// The unpack layer as the programs see it: the first bytes of a file tell whether
// it is compressed, and only then is the unpacking library opened.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "unpack/kinds.h"
#include "unpack/library.h"
#include "unpack/unpack.h"

#ifndef PELLUMO_UNPACK_FROM_PROGRAMS
// Path from the program's own folder to the installed library; findLibrary puts it between the
// program folder and the library's name, and a build can define it beforehand.
#define PELLUMO_UNPACK_FROM_PROGRAMS "../lib/pellumo"
#endif

namespace unpack {

namespace {

// UnpackFile identifies a file from at most this many leading bytes before reading all of it; a
// 1000-byte file gives a 1000-byte head.
constexpr size_t HeadBytes = 4096;
constexpr const char* LibraryName = "libpellumo-unpack.so";

using UnpackCall = PellumoUnpackResult* (*)(const uint8_t*, size_t, const char*, uint64_t, uint32_t);
using ReleaseCall = void (*)(PellumoUnpackResult*);

// Both calls are set together or both left null, and problem holds text only in the null case.
struct Library {
    UnpackCall unpack = nullptr;
    ReleaseCall release = nullptr;
    std::string problem;  // why it could not be opened
};

std::string programFolder() {
    char path[PATH_MAX];
    // readlink does not end its result with a zero, so one byte is kept back for it; on failure
    // the current folder stands in.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    std::string p = path;
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

// The library: linked into the program already (the tests), beside the program
// (the build folder), or where it is installed relative to the program.
Library findLibrary() {
    Library lib;
    // Looking in the process first finds a library already linked in, and then no file is opened.
    lib.unpack = reinterpret_cast<UnpackCall>(dlsym(RTLD_DEFAULT, "pellumo_unpack"));
    lib.release = reinterpret_cast<ReleaseCall>(dlsym(RTLD_DEFAULT, "pellumo_unpack_release"));
    if (lib.unpack != nullptr && lib.release != nullptr) return lib;
    const std::string folder = programFolder();
    std::string tried;
    // Tried in order: beside the program, then the installed relative path; the first that yields
    // both symbols is used.
    for (const std::string& path :
         {folder + "/" + LibraryName, folder + "/" + PELLUMO_UNPACK_FROM_PROGRAMS + "/" + LibraryName}) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            // Only the first dlopen error is kept for the message.
            if (tried.empty() && why != nullptr) tried = why;
            continue;
        }
        lib.unpack = reinterpret_cast<UnpackCall>(dlsym(handle, "pellumo_unpack"));
        lib.release = reinterpret_cast<ReleaseCall>(dlsym(handle, "pellumo_unpack_release"));
        if (lib.unpack != nullptr && lib.release != nullptr) return lib;
        // A library lacking either symbol is closed again before the next path is tried.
        dlclose(handle);
    }
    lib.unpack = nullptr;
    lib.release = nullptr;
    lib.problem = std::string("unpacking it needs ") + LibraryName + (tried.empty() ? "" : ": " + tried);
    return lib;
}

const Library& library() {
    // The search runs once, on first use, and its result, a failure included, holds for the rest
    // of the run.
    static const Library lib = findLibrary();
    return lib;
}

Unpacked refused(const std::string& why) {
    Unpacked u;
    u.outcome = Outcome::Refused;
    u.kind = "compressed file";
    u.error = why;
    return u;
}

// Hands `bytes` to the library; the result keeps them alive as long as needed.
Unpacked unpackHeld(std::shared_ptr<std::vector<uint8_t>> bytes, const uint8_t* data, size_t size,
                    const std::string& name, const Limits& limits) {
    const Library& lib = library();
    if (lib.unpack == nullptr) return refused(lib.problem);
    PellumoUnpackResult* r = lib.unpack(data, size, name.c_str(), limits.largestModule, limits.mostMembers);
    Unpacked u;
    // Outcome 0 becomes Plain and 1 Unpacked; any other value is Refused.
    u.outcome = r->outcome == 0 ? Outcome::Plain : r->outcome == 1 ? Outcome::Unpacked : Outcome::Refused;
    u.kind = r->kind != nullptr ? r->kind : "";
    u.error = r->error != nullptr ? r->error : "";
    for (size_t i = 0; i < r->fileCount; ++i)
        u.members.push_back({r->files[i].name != nullptr ? r->files[i].name : "", r->files[i].data, r->files[i].size});
    for (size_t i = 0; i < r->noteCount; ++i) u.notes.push_back(r->notes[i]);
    const ReleaseCall release = lib.release;
    // The deleter frees r with the library's own release call and also captures bytes, so the
    // contents UnpackFile read live as long as the result does; UnpackMemory passes null, so its
    // caller must keep data alive.
    u.storage = std::shared_ptr<void>(r, [release, bytes](void* p) { release(static_cast<PellumoUnpackResult*>(p)); });
    return u;
}

// Reads on past short reads and EINTR; false on end of file or error before size bytes arrive.
bool readFully(int fd, uint8_t* into, size_t size) {
    while (size > 0) {
        const ssize_t n = read(fd, into, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool LooksPacked(const uint8_t* head, size_t size) {
    const Kind kind = Identify(head, size);
    // An XM file is not counted as packed here; the unpack calls take one only when it holds Ogg
    // samples.
    return kind != Kind::None && kind != Kind::Xm;
}

Unpacked UnpackMemory(const uint8_t* data, size_t size, const std::string& name, const Limits& limits) {
    const Kind kind = Identify(data, size);
    // Plain files return an empty result without opening the library.
    if (kind == Kind::None || (kind == Kind::Xm && !HoldsOggSamples(data, size))) return Unpacked();
    return unpackHeld(nullptr, data, size, name, limits);
}

Unpacked UnpackFile(const std::string& path, const Limits& limits) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Unpacked();
    struct stat info;
    // Only regular files are read; anything else gives an empty result.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return Unpacked();
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    uint8_t head[HeadBytes];
    const size_t headSize = size < HeadBytes ? static_cast<size_t>(size) : HeadBytes;
    const Kind kind = readFully(fd, head, headSize) ? Identify(head, headSize) : Kind::None;
    // An oversized file is refused only when its head shows a compressed kind other than XM; an
    // oversized XM or plain file is left to the engine.
    if (kind == Kind::None || size > limits.largestModule) {
        close(fd);
        if (kind != Kind::None && kind != Kind::Xm) return refused("the file is larger than the largest module taken");
        return Unpacked();
    }
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    bool ok = true;
    // A very large size can make resize throw; that counts as a failed read.
    try {
        bytes->resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    // Reading the head moved the offset, so the file is rewound and read whole.
    ok = ok && lseek(fd, 0, SEEK_SET) == 0 && readFully(fd, bytes->data(), bytes->size());
    close(fd);
    if (!ok) return Unpacked();  // the engine names what is wrong with it
    // The Ogg check needs the whole file, not just the head.
    if (kind == Kind::Xm && !HoldsOggSamples(bytes->data(), bytes->size())) return Unpacked();
    const size_t slash = path.find_last_of('/');
    // Only the base name goes to the library: "/music/song.mdz" gives "song.mdz".
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return unpackHeld(bytes, bytes->data(), bytes->size(), name, limits);
}

const std::vector<std::string>& PackedExtensions() {
    static const std::vector<std::string> extensions = {
        "zip",  "mdz", "s3z", "xmz", "itz",  "mdgz", "s3gz", "xmgz",  "itgz", "mdbz", "s3bz", "xmbz",
        "itbz", "gz",  "bz2", "xz",  "lzma", "z",    "lz",   "zst",   "7z",   "rar",  "lha",  "lzh",
        "lzx",  "tar", "tgz", "arc", "spk",  "pp",   "xpk",  "mmcmp", "j2b",  "oxm"};
    return extensions;
}

}  // namespace unpack

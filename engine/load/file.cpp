// Reading a module file: the whole file (or the part asked for) into memory. A
// file longer than the pre-check's 1500 bytes is given up after them when no
// format recognises its start.
#include "engine/load/file.h"

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>

#include "engine/load/front.h"
#include "engine/records/state.h"

namespace engine {

namespace {

constexpr uint32_t PrecheckSize = 1500;
constexpr uint32_t LargestModule = 0x7FFFFFFF;

// Converts a NUL-terminated UTF-16 name to a new NUL-terminated UTF-8 string.
char* utf16ToUtf8(const uint16_t* name) {
    size_t units = 0;
    while (name[units] != 0) units++;
    // Each UTF-16 unit yields at most three UTF-8 bytes, and a surrogate pair (two units) yields
    // four. So units * 3 plus the terminator always suffices. For example, 0xE9 takes 2 of the 3
    // bytes reserved for it.
    char* out = static_cast<char*>(malloc(units * 3 + 1));
    if (out == nullptr) return nullptr;
    size_t n = 0;
    for (size_t i = 0; i < units; i++) {
        uint32_t cp = name[i];
        // A high surrogate followed by a low one makes one code point. For example, 0xD83D then
        // 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            // The low surrogate has been consumed with its partner.
            i++;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // unpaired surrogate
        }
        // Each code point is encoded by range into one to four bytes.
        if (cp < 0x80) {
            out[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            out[n++] = static_cast<char>(0xC0 | (cp >> 6));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out[n++] = static_cast<char>(0xE0 | (cp >> 12));
            out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out[n++] = static_cast<char>(0xF0 | (cp >> 18));
            out[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    out[n] = 0;
    return out;
}

}  // namespace

bool ReadModuleFile(const void* name, uint32_t offset, uint32_t length, uint32_t flags, uint8_t** buffer,
                    uint32_t* size) {
    FILE* file = nullptr;
    // With MusicUnicode, name is a UTF-16 path and is converted so that fopen can take it.
    if (flags & MusicUnicode) {
        char* path = utf16ToUtf8(static_cast<const uint16_t*>(name));
        if (path == nullptr) {
            g.errorCode = ErrMemory;
            return false;
        }
        file = fopen(path, "rb");
        free(path);
    } else {
        file = fopen(static_cast<const char*>(name), "rb");
    }
    struct stat info;
    // The file is checked through the descriptor of the stream already open.
    if (file != nullptr && (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode))) {
        fclose(file);  // a folder or a device is no module file
        file = nullptr;
    }
    if (file == nullptr) {
        g.errorCode = ErrFileOpen;
        return false;
    }
    // The file's length comes from seeking to its end; ftell gives -1 on failure.
    long end = -1;
    if (fseek(file, 0, SEEK_END) == 0) end = ftell(file);
    if (end < 0) {
        fclose(file);
        g.errorCode = ErrFileOpen;
        return false;
    }
    uint64_t fileLength = static_cast<uint64_t>(end);
    if (offset > fileLength) {
        fclose(file);
        g.errorCode = ErrParameter;
        return false;
    }
    // For a 1000-byte file at offset 200, 800 bytes are available. Length 0 reads all 800, length
    // 300 reads 300, and length 900 fails with ErrParameter.
    uint64_t available = fileLength - offset;
    if (length != 0) {
        if (available < length) {
            fclose(file);
            g.errorCode = ErrParameter;
            return false;
        }
        available = length;
    }
    if (available > LargestModule) {
        fclose(file);
        g.errorCode = ErrMemory;
        return false;
    }
    uint32_t total = static_cast<uint32_t>(available);
    // Allocating at least one byte keeps an empty part from looking like out-of-memory.
    uint8_t* data = static_cast<uint8_t*>(malloc(total ? total : 1));
    if (data == nullptr) {
        fclose(file);
        g.errorCode = ErrMemory;
        return false;
    }
    // This seek is needed because the length measurement left the stream at the end.
    bool ok = fseek(file, static_cast<long>(offset), SEEK_SET) == 0;
    uint32_t done = 0;
    // Only a part longer than PrecheckSize is pre-checked. A total of 1000 bytes is read in one
    // fread. A total of 5000 reads 1500, checks them, then reads the other 3500 at data + 1500.
    if (ok && total > PrecheckSize) {
        ok = fread(data, 1, PrecheckSize, file) == PrecheckSize;
        // Passing total lets formatPrecheck judge the first bytes against the module's full size.
        if (ok && !formatPrecheck(data, PrecheckSize, total)) {
            fclose(file);
            free(data);
            g.errorCode = ErrUnknownFormat;
            return false;
        }
        done = PrecheckSize;
    }
    // A short read of the rest counts as a failure, and the block is freed.
    if (ok && total > done) ok = fread(data + done, 1, total - done, file) == total - done;
    fclose(file);
    if (!ok) {
        free(data);
        g.errorCode = ErrFileOpen;
        return false;
    }
    *buffer = data;
    *size = total;
    // The caller now owns *buffer and must free it.
    return true;
}

}  // namespace engine

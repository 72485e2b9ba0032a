// Archives and compressed streams through libarchive: ZIP, 7z, RAR, LHA and tar
// archives, and gzip, bzip2, xz, lzma, lzip, zstd and compress streams (a stream
// holds one file). Read in blocks, so that a file is refused as it grows past the
// budget, never after.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstring>

#include "unpack/inside.h"
#include "unpack/unpack.h"

namespace unpack {

namespace {

constexpr size_t Block = 65536;

std::string kindName(archive* a) {
    const int format = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
    std::string stream;
    // The filters from the outermost in; the last is "none".
    for (int i = archive_filter_count(a) - 1; i >= 0; --i) {
        const char* name = archive_filter_name(a, i);
        if (name == nullptr || std::strcmp(name, "none") == 0) continue;
        std::string n = name;
        if (n == "compress (.Z)") n = "compress";
        stream = stream.empty() ? n : stream + "+" + n;
    }
    const char* archiveName = nullptr;
    switch (format) {
    case ARCHIVE_FORMAT_ZIP: archiveName = "ZIP archive"; break;
    case ARCHIVE_FORMAT_7ZIP: archiveName = "7z archive"; break;
    case ARCHIVE_FORMAT_RAR:
    case ARCHIVE_FORMAT_RAR_V5: archiveName = "RAR archive"; break;
    case ARCHIVE_FORMAT_LHA: archiveName = "LHA archive"; break;
    case ARCHIVE_FORMAT_TAR: archiveName = "tar archive"; break;
    default: break;
    }
    if (archiveName == nullptr) return stream.empty() ? "compressed file" : stream;
    return stream.empty() ? archiveName : std::string(archiveName) + " (" + stream + ")";
}

bool isStream(archive* a) { return (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW; }

// A gzip stream's own check: its last eight bytes give the CRC-32 and the length of
// what it holds, which libarchive does not compare.
bool gzipTrailerMatches(const uint8_t* data, size_t size, const std::vector<uint8_t>& unpacked) {
    if (size < 18) return false;
    const uint8_t* t = data + size - 8;
    const uint32_t crc = static_cast<uint32_t>(t[0] | (t[1] << 8) | (t[2] << 16)) | (static_cast<uint32_t>(t[3]) << 24);
    const uint32_t length =
        static_cast<uint32_t>(t[4] | (t[5] << 8) | (t[6] << 16)) | (static_cast<uint32_t>(t[7]) << 24);
    uLong sum = crc32(0, nullptr, 0);
    for (size_t at = 0; at < unpacked.size();) {
        const size_t n = unpacked.size() - at > (1u << 30) ? (1u << 30) : unpacked.size() - at;
        sum = crc32(sum, unpacked.data() + at, static_cast<uInt>(n));
        at += n;
    }
    return static_cast<uint32_t>(sum) == crc && static_cast<uint32_t>(unpacked.size()) == length;
}

std::string errorOf(archive* a, const char* otherwise) {
    const char* text = archive_error_string(a);
    return text != nullptr && *text != 0 ? text : otherwise;
}

// What a file that libarchive cannot open starts like.
std::string kindByMagic(const uint8_t* d, size_t n) {
    const auto starts = [&](const char* magic, size_t length) {
        return n >= length && std::memcmp(d, magic, length) == 0;
    };
    if (starts("\x1F\x8B", 2)) return "gzip";
    if (starts("BZh", 3)) return "bzip2";
    if (starts("\xFD"
               "7zXZ",
               5))
        return "xz";
    if (starts("\x1F\x9D", 2)) return "compress";
    if (starts("LZIP", 4)) return "lzip";
    if (starts("\x28\xB5\x2F\xFD", 4)) return "zstd";
    if (starts("PK", 2)) return "ZIP archive";
    if (starts("7z", 2)) return "7z archive";
    if (starts("Rar!", 4)) return "RAR archive";
    if (n > 6 && d[2] == '-' && d[3] == 'l') return "LHA archive";
    return "tar archive";
}

}  // namespace

namespace {

// One reading: with every archive format, or (`streamOnly`) as one compressed stream.
void readOnce(const uint8_t* data, size_t size, const std::string& name, bool streamOnly, Budget& budget, Opened* out,
              bool* emptyTar) {
    archive* a = archive_read_new();
    if (a == nullptr) {
        out->error = "out of memory";
        return;
    }
    // Only formats and filters read inside the library: never one that would run a
    // program of the system.
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_lzip(a);
    archive_read_support_filter_zstd(a);
    archive_read_support_filter_compress(a);
    if (!streamOnly) {
        archive_read_support_format_zip(a);
        archive_read_support_format_7zip(a);
        archive_read_support_format_rar(a);
        archive_read_support_format_rar5(a);
        archive_read_support_format_lha(a);
        archive_read_support_format_tar(a);
    }
    archive_read_support_format_raw(a);
    out->kind = kindByMagic(data, size);
    if (archive_read_open_memory(a, data, size) != ARCHIVE_OK) {
        out->error = "it cannot be read: " + errorOf(a, "not a known archive");
        archive_read_free(a);
        return;
    }
    std::vector<uint8_t> block(Block);
    size_t index = 0;
    for (;; ++index) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) {
            // A stream whose content starts with 1 KiB of zeros reads as an empty tar archive.
            *emptyTar = index == 0 && (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR &&
                        archive_filter_count(a) > 1;
            break;
        }
        if (archive_filter_count(a) > 1 || (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_RAW)
            out->kind = kindName(a);
        out->levels = archive_filter_count(a) > 2 ? archive_filter_count(a) - 1 : 1;
        if (out->levels > DeepestNesting) {
            // Refused before anything is unpacked.
            out->error = "it is packed more than " + std::to_string(DeepestNesting) + " times over";
            break;
        }
        if (r < ARCHIVE_WARN) {
            const std::string why = errorOf(a, "damaged");
            if (out->files.empty()) {
                out->error = (index == 0 ? "it cannot be read: " : "it is damaged: ") + why;
            } else {
                out->notes.push_back("the archive is damaged after its first " + std::to_string(index) +
                                     " files: " + why);
            }
            break;
        }
        if (budget.filesLeft == 0) {
            out->error = "it holds more files than the " + std::to_string(budget.fileLimit) + " taken";
            break;
        }
        budget.filesLeft -= 1;
        const bool stream = isStream(a);
        if (stream && archive_filter_count(a) <= 1) {
            // It starts like a compressed stream or an archive, yet nothing reads it.
            out->error = "it is damaged: it starts like a compressed file but cannot be read as one";
            break;
        }
        const char* path = archive_entry_pathname(entry);
        std::string memberName = path != nullptr ? path : "";
        if (stream && (memberName.empty() || memberName == "data")) memberName = WithoutPackedExtension(name);
        if (!stream && archive_entry_filetype(entry) != AE_IFREG) continue;
        if (archive_entry_is_data_encrypted(entry) > 0) {
            out->notes.push_back(memberName + ": encrypted; left out");
            continue;
        }
        if (archive_entry_size_is_set(entry) && static_cast<uint64_t>(archive_entry_size(entry)) > budget.bytesLeft) {
            budget.exceeded = true;
            break;
        }
        Output file(budget);
        if (archive_entry_size_is_set(entry) && !file.reserve(static_cast<size_t>(archive_entry_size(entry)))) break;
        la_ssize_t got = 0;
        while ((got = archive_read_data(a, block.data(), block.size())) > 0)
            if (!file.put(block.data(), static_cast<size_t>(got))) break;
        if (budget.exceeded) break;
        if (got < 0) {
            const std::string why = errorOf(a, "damaged");
            std::string because;
            if (why.find("Unsupported lzh compression method") != std::string::npos) {
                // The old LHarc method libarchive does not read: unpacked here.
                Output own(budget);
                if (ReadLhaMember(data, size, index, own, &because)) {
                    out->files.push_back({memberName, own.release()});
                    continue;
                }
                if (budget.exceeded) break;
            }
            if (stream) {
                out->error = "it is damaged: " + why;
                break;
            }
            out->notes.push_back(memberName + ": damaged (" + (because.empty() ? why : because) + "); left out");
            continue;
        }
        std::vector<uint8_t> bytes = file.release();
        if (stream && archive_filter_count(a) == 2 && archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP &&
            !gzipTrailerMatches(data, size, bytes)) {
            Give(budget, bytes);
            out->error = "it is damaged: the gzip checksum or length does not match what it holds";
            break;
        }
        out->files.push_back({memberName, std::move(bytes)});
        if (stream) break;
    }
    if (!out->error.empty() || budget.exceeded) {
        for (Found& f : out->files) Give(budget, f.data);
        out->files.clear();
    }
    archive_read_free(a);
}

}  // namespace

void ReadWithLibarchive(const uint8_t* data, size_t size, const std::string& name, Budget& budget, Opened* out) {
    bool emptyTar = false;
    readOnce(data, size, name, false, budget, out, &emptyTar);
    if (emptyTar && out->files.empty() && out->error.empty()) {
        *out = Opened();
        readOnce(data, size, name, true, budget, out, &emptyTar);
    }
    // libarchive takes a stream packed several times over at once: each compression
    // counts as one level of packing.
    if (out->error.find("too many filters") != std::string::npos)
        out->error = "it is packed more than " + std::to_string(DeepestNesting) + " times over";
}

}  // namespace unpack

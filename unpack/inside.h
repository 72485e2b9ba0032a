// Inside the unpacking library: what its readers share. Each reader turns the bytes
// of one compressed file or archive into the files it holds, keeping every byte it
// holds within one budget.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace unpack {

// The bytes and files one unpacking may still take. Every buffer charges what it
// grows by before it grows, and gives it back when it is dropped.
struct Budget {
    uint64_t limit = 0;  // what it started with
    uint64_t bytesLeft = 0;
    uint32_t fileLimit = 0;
    uint32_t filesLeft = 0;
    bool exceeded = false;  // a buffer wanted more than was left
    bool take(uint64_t bytes) {
        if (bytes > bytesLeft) {
            exceeded = true;
            return false;
        }
        bytesLeft -= bytes;
        return true;
    }
    void give(uint64_t bytes) { bytesLeft += bytes; }
};

// A growing buffer of unpacked bytes under a budget: it stops (put returns false)
// rather than grow past it, and its room never runs ahead of the budget.
class Output {
  public:
    explicit Output(Budget& budget) : budget_(&budget) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { budget_->give(charged_); }

    bool reserve(size_t bytes) { return bytes <= bytes_.capacity() || grow(bytes); }
    bool put(const uint8_t* data, size_t size) {
        if (size > bytes_.capacity() - bytes_.size() && !grow(bytes_.size() + size)) return false;
        bytes_.insert(bytes_.end(), data, data + size);
        return true;
    }
    bool put(uint8_t byte) {
        if (bytes_.size() == bytes_.capacity() && !grow(bytes_.size() + 1)) return false;
        bytes_.push_back(byte);
        return true;
    }
    // Copies `length` bytes from `distance` back (distance 1: the last byte).
    bool copy(size_t distance, size_t length) {
        if (distance == 0 || distance > bytes_.size()) return false;
        for (size_t i = 0; i < length; ++i)
            if (!put(bytes_[bytes_.size() - distance])) return false;
        return true;
    }
    size_t size() const { return bytes_.size(); }
    void truncate(size_t size) {
        if (size < bytes_.size()) bytes_.resize(size);
    }
    const uint8_t* data() const { return bytes_.data(); }
    uint8_t* data() { return bytes_.data(); }
    // Hands the bytes over; they stay charged to the budget until `Give` below.
    std::vector<uint8_t> release() {
        charged_ = 0;
        return std::move(bytes_);
    }

  private:
    bool grow(size_t needed) {
        size_t wanted = bytes_.capacity() < 65536 ? 65536 : bytes_.capacity() * 2;
        if (wanted < needed) wanted = needed;
        // Near the limit grow to what is left (never by a little each time, which
        // would copy the whole buffer again for every block).
        const uint64_t room = charged_ + budget_->bytesLeft;
        if (wanted > room) wanted = static_cast<size_t>(room) > needed ? static_cast<size_t>(room) : needed;
        if (!budget_->take(wanted - charged_)) return false;
        bytes_.reserve(wanted);
        charged_ = wanted;
        return true;
    }
    Budget* budget_;
    std::vector<uint8_t> bytes_;
    uint64_t charged_ = 0;  // the room held for bytes_
};

// Gives back what a released buffer held.
inline void Give(Budget& budget, std::vector<uint8_t>& bytes) {
    budget.give(bytes.capacity());
    std::vector<uint8_t>().swap(bytes);
}

// One file found inside.
struct Found {
    std::string name;           // for showing only
    std::vector<uint8_t> data;  // charged to the budget
};

// What a reader made of a file.
struct Opened {
    bool plain = false;        // not compressed after all
    std::string kind;          // "ZIP archive", "gzip", ...
    int levels = 1;            // times packed over: a gzip of a gzip is 2
    std::string error;         // set: refused
    std::vector<Found> files;  // in order
    std::vector<std::string> notes;
};

// The readers. `name` is the file's own name (for naming a lone file inside).
void ReadWithLibarchive(const uint8_t* data, size_t size, const std::string& name, Budget& budget, Opened* out);
void ReadWithAncient(const uint8_t* data, size_t size, const std::string& name, Budget& budget, Opened* out);
void ReadArc(const uint8_t* data, size_t size, Budget& budget, Opened* out);
void ReadArcFs(const uint8_t* data, size_t size, Budget& budget, Opened* out);
void ReadLzx(const uint8_t* data, size_t size, Budget& budget, Opened* out);
void ReadMuse(const uint8_t* data, size_t size, const std::string& name, Budget& budget, Opened* out);
void ReadOggMod(const uint8_t* data, size_t size, const std::string& name, Budget& budget, Opened* out);
// LHA members that libarchive leaves (the -lh1- method): the `index`-th member of
// the archive, unpacked into `out`. False with `why` set when it cannot be.
bool ReadLhaMember(const uint8_t* data, size_t size, size_t index, Output& out, std::string* why);

// Opens a file of any kind, and once more what it holds (down to DeepestNesting).
Opened Open(const uint8_t* data, size_t size, const std::string& name, Budget& budget, int depth);

// A file's name without its directories.
std::string BaseName(const std::string& path);
// The name of what a compressed file holds: its own name without the compressor's
// extension ("song.xm.gz" gives "song.xm").
std::string WithoutPackedExtension(const std::string& name);
// The refusal of a file that unpacks past the budget's limit.
std::string PastLimit(const Budget& budget);
// "2 GiB", "16 MiB": a limit in words.
std::string SizeWords(uint64_t bytes);

}  // namespace unpack

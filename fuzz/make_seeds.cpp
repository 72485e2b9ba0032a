// make-fuzz-seeds OUT [MODULE ...]: writes fuzzer seeds to OUT.
//
// Every format from the test writers (the example songs, a busy XM and the test
// song as each packer of packed Amiga modules writes it), and,
// for each module named, the shortest prefix of it (4 KiB, 8 KiB, ... 64 KiB)
// that still loads: headers and patterns with little sample data, so that the
// fuzzers start deep inside a real song of every format without carrying its
// whole weight.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "tests/support/example_songs.h"
#include "tests/support/packed_writer.h"

namespace {

bool write(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> read(const char* path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

bool loads(const uint8_t* data, size_t size) {
    if (!engine::MusicLoad(1, data, 0, static_cast<uint32_t>(size), 0x206)) return false;
    engine::MusicFree();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT [MODULE ...]\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    engine::EngineEntry(nullptr, 1, nullptr);
    engine::Init(engine::DeviceDecode, 44100, 0);
    int written = 0;
    std::vector<testsupport::ExampleSong> songs = testsupport::exampleSongs();
    songs.push_back({"busy.xm", testsupport::busyXm(12, 2, 3)});
    // The packed Amiga modules, each packer's file of the test song.
    for (const std::string& packer : testsupport::testPackers()) {
        std::string name = "packed-" + packer;
        for (char& c : name)
            if (c == ' ' || c == '.') c = '-';
        songs.push_back({name, testsupport::packSong(packer, testsupport::examplePackSong())});
    }
    for (const auto& song : songs) {
        if (!write(out + "/" + song.name, song.bytes.data(), song.bytes.size())) return 1;
        ++written;
    }
    for (int i = 2; i < argc; ++i) {
        const std::vector<uint8_t> bytes = read(argv[i]);
        if (bytes.empty()) continue;
        for (size_t cut = 4096; cut <= 65536; cut *= 2) {
            const size_t size = cut < bytes.size() ? cut : bytes.size();
            if (!loads(bytes.data(), size)) {
                if (size == bytes.size()) break;
                continue;
            }
            std::string name = argv[i];
            name = name.substr(name.find_last_of('/') + 1);
            if (!write(out + "/cut-" + name, bytes.data(), size)) return 1;
            ++written;
            break;
        }
    }
    engine::Free();
    std::printf("%d seeds in %s\n", written, out.c_str());
    return 0;
}

// pellumo-depack PACKED [OUT.mod]: names the packer of a packed Amiga module and
// writes the module it unpacks to (as the engine's loader sees it), so that other
// players can play the two and be compared.
#include <cstdio>
#include <vector>

#include "engine/load/packed/packers.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PACKED [OUT.mod]\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(argv[1], "rb")) {
        uint8_t chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
    } else {
        std::fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
        return 1;
    }
    const engine::Source source = engine::sourceOpen(bytes.data(), static_cast<uint32_t>(bytes.size()));
    const engine::ModulePacker* packer = engine::findModulePacker(source, true);
    if (packer == nullptr) packer = engine::findModulePacker(source, false);
    if (packer == nullptr) {
        std::printf("%s: no packer\n", argv[1]);
        return 1;
    }
    engine::ModOut out{};
    if (!engine::unpackModule(*packer, source, out)) {
        std::printf("%s: %s, broken\n", argv[1], packer->name);
        return 1;
    }
    std::printf("%s: %s, %u bytes unpacked\n", argv[1], packer->name, out.size);
    int status = 0;
    if (argc > 2) {
        FILE* f = std::fopen(argv[2], "wb");
        if (f == nullptr || std::fwrite(out.data, 1, out.size, f) != out.size || std::fclose(f) != 0) status = 1;
    }
    engine::modOutFree(out);
    return status;
}

// The image loader on the test image: sections, import table, fix-ups, page
// protections, failure and release.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "imageload/image.h"
#include "imageload/test_image.h"
#include "imageload/tests/test_image_probe.h"

namespace imageload {
namespace {

// The bytes are read through memcpy because the fix-up fields need not be 8-byte aligned.
uint64_t read64(uintptr_t address) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), 8);
    return v;
}
int32_t readInt32(uintptr_t address) {
    int32_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), 4);
    return v;
}

// What the package stores at an RVA (0 where no section resource covers it).
uint64_t stored64(uint32_t rva) {
    // Returns the value each section resource stores at that RVA. The 8 bytes must lie within the
    // resource's own bytes, not the section's span, so bytes past the resource count as 0,
    // matching what the loader leaves zeroed.
    uint64_t value = 0;
    for (const ImageSection& sec : test_image::Sections) {
        const Resource* r = FindImageResource(test_image::Package.resources, "3333", sec.name);
        if (r == nullptr || rva < sec.rva || rva + 8 > sec.rva + r->size) continue;
        std::memcpy(&value, r->data + (rva - sec.rva), 8);
    }
    return value;
}

// Only lines that parse as imports are kept; the empty piece after the last line break and any
// invalid line are dropped.
std::vector<ImportLine> importLines() {
    std::vector<std::string> lines;
    EXPECT_TRUE(LoadTextTable(test_image::Package.resources, "3333", "IT", lines));
    std::vector<ImportLine> out;
    for (const std::string& l : lines) {
        ImportLine line;
        if (ParseImportLine(l, line) == LineKind::Import) out.push_back(line);
    }
    return out;
}

struct Mapping {
    uintptr_t start, end;
    std::string perms;
    std::string path;
};

// Each maps line is split into range, permissions and path. The path is the rest of the line with
// its leading spaces removed, so it stays empty for anonymous memory.
std::vector<Mapping> mappings() {
    std::ifstream maps("/proc/self/maps");
    std::vector<Mapping> out;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms, offset, dev, inode, path;
        in >> range >> perms >> offset >> dev >> inode;
        std::getline(in, path);
        path.erase(0, path.find_first_not_of(' '));
        size_t dash = range.find('-');
        out.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                       std::stoull(range.substr(dash + 1), nullptr, 16), perms, path});
    }
    return out;
}

// Whether a library is loaded into the process (asking does not keep it).
bool loaded(const char* soname) {
    // RTLD_NOLOAD only looks for a library that is already loaded. The dlclose gives back the
    // reference that the successful lookup added, so asking never keeps the library loaded.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

bool mapped(uintptr_t address) {
    for (const Mapping& m : mappings())
        if (address >= m.start && address < m.end) return true;
    return false;
}

// A copy of the test package with some resources replaced or added.
struct DerivedPackage {
    std::vector<Resource> resources;
    std::vector<std::string> names;
    std::vector<std::vector<unsigned char>> blobs;
    std::vector<const char*> modules;
    ResourceModule module{};
    ImageLayout layout = test_image::Layout;
    Package package{};

    DerivedPackage() {
        resources.assign(test_image::Resources.resources,
                         test_image::Resources.resources + test_image::Resources.count);
        modules.assign(test_image::Layout.modules, test_image::Layout.modules + test_image::Layout.moduleCount);
    }
    // Every resource with this name gets the new bytes. An empty vector gives a resource with size
    // 0.
    void replace(const char* name, std::vector<unsigned char> bytes) {
        blobs.push_back(std::move(bytes));
        for (Resource& r : resources)
            if (std::strcmp(r.name, name) == 0) {
                r.data = blobs.back().data();
                r.size = static_cast<uint32_t>(blobs.back().size());
            }
    }
    // Call this after the last change: module, layout and package point into this object's
    // vectors. The object must stay alive and unmoved while the loader uses the returned package.
    const Package& build() {
        module = {resources.data(), static_cast<uint32_t>(resources.size())};
        layout.modules = modules.data();
        layout.moduleCount = static_cast<uint32_t>(modules.size());
        package = {&module, &layout};
        return package;
    }
};

std::vector<unsigned char> bytesOf(const char* name) {
    const Resource* r = FindImageResource(test_image::Package.resources, "3333", name);
    return r ? std::vector<unsigned char>(r->data, r->data + r->size) : std::vector<unsigned char>();
}

// A loaded test image, loaded from a working directory that holds nothing of
// the program.
class LoadedImage : public ::testing::Test {
  protected:
    // The working directory is "/" while the image loads, so a loader that read files from the
    // working directory would fail here. The marker variable is cleared so that a detach from an
    // earlier test can't show.
    void SetUp() override {
        char previous[4096];
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        ASSERT_EQ(chdir("/"), 0);
        unsetenv("PELLUMO_TEST_IMAGE_DETACHED");
        base = ImageInit(state, test_image::Package, 0);
        ASSERT_EQ(chdir(previous), 0);
        ASSERT_NE(base, 0u);
    }
    void TearDown() override { ImageFree(state); }
    template <typename T>
    T* at(uint32_t rva) {
        return reinterpret_cast<T*>(base + rva);
    }

    ImageState state{};
    uintptr_t base = 0;
};

TEST_F(LoadedImage, LiesBelowFourGiBInOneAnonymousRegion) {
    EXPECT_EQ(base, reinterpret_cast<uintptr_t>(state.base));
    EXPECT_LE(base + test_image::ImageSize, static_cast<uint64_t>(1) << 32);
    // After a successful attach the state records -1; the failed-attach test below expects 0
    // instead.
    EXPECT_EQ(state.attached, -1);
    for (const Mapping& m : mappings())
        if (m.start < base + test_image::ImageSize && m.end > base) {
            EXPECT_GE(m.start, base);
            EXPECT_LE(m.end, base + test_image::ImageSize);
            EXPECT_EQ(m.path, "") << "the image must not come from a file";
        }
}

// For each RT1 offset, the 64-bit field must equal the stored value plus the base. For example, a
// stored 0x2040 with base 0x10000000 must read 0x10002040.
TEST_F(LoadedImage, EveryAbsoluteFixupAddsTheBase) {
    std::vector<uint32_t> rt1;
    ASSERT_TRUE(LoadOffsetTable(test_image::Package.resources, "3333", "RT1", rt1));
    ASSERT_EQ(rt1.size(), test_image::AbsoluteFixupCount);
    ASSERT_GE(rt1.size(), 5u);  // the pointer exports, the function table and the string
    for (uint32_t r : rt1) EXPECT_EQ(read64(base + r), stored64(r) + base) << "field at RVA " << std::hex << r;
    // The fixed-up pointers work: the exports point into the image, and code
    // calling through the function table reaches the functions.
    for (uint32_t i = 0; i < 3; ++i) {
        const uintptr_t function = static_cast<uintptr_t>(read64(base + test_image::TableRva + 8 * i));
        EXPECT_TRUE(function >= base + test_image::Sections[1].rva && function < base + test_image::GateRva);
    }
    EXPECT_STREQ(*at<const char*>(test_image::GreetingRva), "Pellumo test image");
    uint32_t version = 0;
    // Running GetVersion makes the image call through its relocated function table. The probe's
    // tableSum then shows that the calls landed where expected.
    ASSERT_TRUE(GateCall(state, EntryGetVersion, nullptr, 0, version));
    EXPECT_EQ(at<TestImageProbe>(test_image::ProbeRva)->tableSum, 111u + 18000u);
}

// There must be one RT2 operand per entry point. Each is written by a "me" import line and follows
// a 0xE9 jump opcode.
TEST_F(LoadedImage, EveryRelativeFixupIsTheDisplacementToItsTarget) {
    std::vector<uint32_t> rt2;
    ASSERT_TRUE(LoadOffsetTable(test_image::Package.resources, "3333", "RT2", rt2));
    ASSERT_EQ(rt2.size(), EntryCount);
    const std::vector<ImportLine> imports = importLines();
    for (uint32_t r : rt2) {
        const ImportLine* line = nullptr;
        for (const ImportLine& i : imports)
            if (i.slot == r) line = &i;
        ASSERT_NE(line, nullptr) << "no import line writes the operand at " << std::hex << r;
        ASSERT_EQ(line->module, "me");
        EXPECT_EQ(*at<uint8_t>(r - 1), 0xE9);
        // The displacement counts from the end of the 4-byte operand. For example, a target at RVA
        // 0x8000 and an operand at 0xD001 give 0x8000 - 0xD005 = -0x5005, whatever the base.
        EXPECT_EQ(static_cast<int64_t>(readInt32(base + r)),
                  static_cast<int64_t>(base + line->rva) - static_cast<int64_t>(base + r + 4));
    }
    // Each stub's call, followed through its jump, reaches its entry point.
    for (uint32_t i = 0; i < EntryCount; ++i)
        EXPECT_EQ(StubTarget(state, i), base + test_image::Stubs[i].entry) << EntryNames[i];
}

TEST_F(LoadedImage, ImportSlotsHoldTheExportsAndImageAddresses) {
    std::vector<uint32_t> rt2;
    ASSERT_TRUE(LoadOffsetTable(test_image::Package.resources, "3333", "RT2", rt2));
    int libraries = 0;
    for (const ImportLine& line : importLines()) {
        const uint64_t slot = read64(base + line.slot);
        // These slots were first filled as absolute addresses and then overwritten by the RT2
        // pass, so their final value is checked in the test above instead.
        if (std::find(rt2.begin(), rt2.end(), line.slot) != rt2.end()) continue;  // made relative later
        if (line.module == "me") {
            EXPECT_EQ(slot, base + line.rva);
            continue;
        }
        ++libraries;
        void* handle = dlopen(line.module.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(handle, nullptr) << line.module;
        // The library's export, or the program's replacement of it where the
        // process binds one (as under a sanitizer).
        void* own = dlsym(handle, line.symbol.c_str());
        // The process-wide definition wins when there is one, matching
        // BindsTheDefinitionTheProcessUses below. Otherwise the library's own export must be what
        // was bound.
        void* global = dlsym(RTLD_DEFAULT, line.symbol.c_str());
        ASSERT_NE(own, nullptr) << line.symbol;
        EXPECT_EQ(slot, reinterpret_cast<uintptr_t>(global ? global : own)) << line.symbol;
        dlclose(handle);
    }
    EXPECT_GE(libraries, 2);  // pow from libm, strncpy and setenv from libc
    EXPECT_EQ(at<TestImageProbe>(test_image::ProbeRva)->power, 1024.0);
    EXPECT_EQ(at<TestImageProbe>(test_image::ProbeRva)->attachCalls, 1u);
}

// The table ends with "\r\n", so splitting it yields an extra empty piece. The loader must skip
// that piece rather than parse it as slot 0.
TEST_F(LoadedImage, TheEmptyStringAfterTheLastLineWritesNothing) {
    std::vector<std::string> lines;
    ASSERT_TRUE(LoadTextTable(test_image::Package.resources, "3333", "IT", lines));
    ASSERT_EQ(lines.size(), test_image::ImportCount + 1);
    EXPECT_EQ(lines.back(), "");
    // Hexadecimal "" read as slot 0 would have overwritten the image's first bytes.
    EXPECT_EQ(std::memcmp(at<char>(0),
                          "\x7f"
                          "ELF",
                          4),
              0);
}

// The pattern's resource supplies only its first 8 bytes. The rest of the 512, and the whole 8 KiB
// tail, must read as 0 because the loader zeroes what no resource fills.
TEST_F(LoadedImage, BytesNoResourceCarriesAreZero) {
    const uint8_t* pattern = at<const uint8_t>(test_image::PatternRva);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(pattern[i], i + 1);
    for (int i = 8; i < 512; ++i) ASSERT_EQ(pattern[i], 0) << i;
    const uint8_t* tail = at<const uint8_t>(test_image::ZeroTailRva);
    for (int i = 0; i < 8192; ++i) ASSERT_EQ(tail[i], 0) << i;
}

// Within the image, at least one mapping must be r-x, and the mapping holding the gate section's
// start must be rw-. No mapping may be both writable and executable.
TEST_F(LoadedImage, NoPageIsWritableAndExecutable) {
    bool code = false, gate = false;
    for (const Mapping& m : mappings()) {
        if (m.end <= base || m.start >= base + test_image::ImageSize) continue;
        EXPECT_FALSE(m.perms[1] == 'w' && m.perms[2] == 'x') << m.perms;
        if (m.perms.compare(0, 3, "r-x") == 0) code = true;
        if (m.start <= base + test_image::GateRva && m.end > base + test_image::GateRva)
            gate = m.perms.compare(0, 3, "rw-") == 0;
    }
    EXPECT_TRUE(code);
    EXPECT_TRUE(gate) << "the gate section stays read-write";
}

// ImageFree runs the test image's detach, which sets the marker variable. It unmaps the region and
// leaves no modules held. A GateCall afterwards fails and zeroes the result, here from 7.
TEST_F(LoadedImage, FreeDetachesAndReleasesTheRegion) {
    ImageFree(state);
    EXPECT_STREQ(getenv("PELLUMO_TEST_IMAGE_DETACHED"), "1");
    EXPECT_FALSE(mapped(base));
    EXPECT_EQ(state.moduleCount, 0u);
    uint32_t result = 7;
    EXPECT_FALSE(GateCall(state, EntryGetVersion, nullptr, 0, result));
    EXPECT_EQ(result, 0u);
    ImageFree(state);  // a second release does nothing
}

// Reserving and then unmapping a MAP_32BIT region finds a low address that is free right now. The
// second load asks for the same address, which is now taken, and must land somewhere else.
TEST(ImageInit, TakesAFreePreferredBaseAndFallsBackWhenItIsTaken) {
    ImageState first{}, second{};
    // A place known to be free: reserved and given back just now.
    void* probe = mmap(nullptr, test_image::ImageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    munmap(probe, test_image::ImageSize);
    const uintptr_t wanted = reinterpret_cast<uintptr_t>(probe);
    ASSERT_EQ(ImageInit(first, test_image::Package, wanted), wanted);
    const uintptr_t other = ImageInit(second, test_image::Package, wanted);
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, wanted);
    ImageFree(second);
    ImageFree(first);
}

TEST(ImageInit, AMissingExportFailsAndFreeReleasesWithoutDetaching) {
    // The bad line binds through a library the test program does not load itself,
    // so its release shows.
    ASSERT_FALSE(loaded("libasound.so.2"));
    std::vector<unsigned char> it = bytesOf("IT");
    // The table's NUL is removed before the extra line is appended, so the line lies inside the
    // text rather than after its end.
    it.pop_back();  // NUL
    const std::string good = "0 libasound.so.2 snd_pcm_open\r\n";
    const std::string missing = "0 libasound.so.2 pellumo_no_such_export\r\n";
    // The good variant must load and later detach. The missing export must fail without ever
    // attaching, yet the loader keeps the library it opened until ImageFree. In both cases
    // ImageFree must unmap the region and unload libasound.
    for (const bool bindable : {true, false}) {
        const std::string& extra = bindable ? good : missing;
        std::vector<unsigned char> bytes = it;
        bytes.insert(bytes.end(), extra.begin(), extra.end());
        bytes.push_back(0);
        // Slot 0 (the ELF header) is written only by the good variant.
        DerivedPackage d;
        d.replace("IT", bytes);
        d.modules.push_back("libasound.so.2");
        unsetenv("PELLUMO_TEST_IMAGE_DETACHED");
        ImageState state{};
        const uintptr_t base = ImageInit(state, d.build(), 0);
        if (bindable) {
            EXPECT_NE(base, 0u);
        } else {
            EXPECT_EQ(base, 0u);
            EXPECT_FALSE(state.callable);
            uint32_t result = 0;
            EXPECT_FALSE(GateCall(state, EntryInit, std::vector<uint32_t>{1, 2, 3}.data(), 3, result));
            EXPECT_TRUE(loaded("libasound.so.2")) << "held until ImageFree";
        }
        const uintptr_t region = reinterpret_cast<uintptr_t>(state.base);
        ASSERT_NE(region, 0u);
        ImageFree(state);
        EXPECT_FALSE(mapped(region));
        EXPECT_FALSE(loaded("libasound.so.2")) << "library still held";
        if (bindable)
            EXPECT_STREQ(getenv("PELLUMO_TEST_IMAGE_DETACHED"), "1");
        else
            EXPECT_EQ(getenv("PELLUMO_TEST_IMAGE_DETACHED"), nullptr) << "detach ran for an image never attached";
    }
}

}  // namespace
}  // namespace imageload

// The test program replaces a libm function for the whole process (it exports
// its symbols), as an allocator or a sanitizer replaces libc's.
extern "C" double cbrt(double) { return -12345.0; }

namespace imageload {
namespace {

// The test program's cbrt replaces libm's for the process, so slot 8 must receive that
// replacement. Calling it with 8.0 then returns -12345.0 instead of 2.
TEST(ImageInit, BindsTheDefinitionTheProcessUses) {
    std::vector<unsigned char> it = bytesOf("IT");
    it.pop_back();
    const std::string extra =
        "8 libm.so.6 cbrt\r\n"
        "10 libm.so.6 pellumo_not_in_libm_either\r\n";
    for (const bool withMissing : {false, true}) {
        std::vector<unsigned char> bytes = it;
        // Without the missing line, the text is cut at "10 ", which keeps only the cbrt line.
        bytes.insert(bytes.end(), extra.begin(), extra.begin() + (withMissing ? extra.size() : extra.find("10 ")));
        bytes.push_back(0);
        DerivedPackage d;
        d.replace("IT", bytes);
        ImageState state{};
        const uintptr_t base = ImageInit(state, d.build(), 0);
        if (withMissing) {
            EXPECT_EQ(base, 0u) << "libm must export the name itself";
        } else {
            ASSERT_NE(base, 0u);
            double (*bound)(double) = nullptr;
            std::memcpy(&bound, reinterpret_cast<const void*>(base + 8), sizeof bound);
            EXPECT_EQ(bound(8.0), -12345.0);
        }
        ImageFree(state);
    }
}

// The attach entry returns the probe's attachResult. Presetting it to 2 makes the attach fail, so
// the load returns 0, attached stays 0, no gate call goes through, and ImageFree must not run the
// detach.
TEST(ImageInit, AnAttachEntryThatDoesNotReturnOneLeavesNothingCallable) {
    // The probe's attachResult lies in zero-initialised data: a longer data
    // resource presets it to 2.
    DerivedPackage d;
    const uint32_t field = test_image::ProbeRva + static_cast<uint32_t>(offsetof(TestImageProbe, attachResult));
    bool placed = false;
    // The loop looks for a writable section other than the gate that covers the 4-byte field.
    for (const ImageSection& sec : test_image::Sections)
        if (field >= sec.rva && field + 4 <= sec.rva + sec.size && (sec.access & AccessWrite) &&
            sec.rva != test_image::GateRva) {
            std::vector<unsigned char> bytes = bytesOf(sec.name);
            // The resource grows just far enough to cover the field. For example, a 0x10-byte
            // resource with the field at offset 0x40 becomes 0x44 bytes, and its new bytes are
            // zero.
            bytes.resize(std::max<size_t>(bytes.size(), field - sec.rva + 4), 0);
            const uint32_t two = 2;
            std::memcpy(bytes.data() + (field - sec.rva), &two, 4);
            d.replace(sec.name, bytes);
            placed = true;
        }
    ASSERT_TRUE(placed);
    unsetenv("PELLUMO_TEST_IMAGE_DETACHED");
    ImageState state{};
    EXPECT_EQ(ImageInit(state, d.build(), 0), 0u);
    EXPECT_EQ(state.attached, 0);
    uint32_t result = 0;
    EXPECT_FALSE(GateCall(state, EntryGetVersion, nullptr, 0, result));
    ImageFree(state);
    EXPECT_EQ(getenv("PELLUMO_TEST_IMAGE_DETACHED"), nullptr);
}

TEST(ImageInit, RefusesResourcesThatDoNotFitTheImage) {
    struct Case {
        const char* what;
        const char* resource;
        std::string text;  // replacement IT text, or empty to drop the resource
    };
    // The first case's slot 0xFFFFFFF8 plus 8 bytes runs past the image. The second case's target
    // 0xFFFFFF lies outside it.
    const std::vector<Case> cases = {
        {"slot past the end", "IT", "FFFFFFF8 me 0\r\n"},
        {"target past the end", "IT", "0 me FFFFFF\r\n"},
        {"unknown library", "IT", "0 libpellumo-none.so.1 f\r\n"},
        {"malformed line", "IT", "0 me\r\n"},
        {"missing section", "I00000", ""},
        {"missing fix-ups", "RT1", ""},
    };
    for (const Case& c : cases) {
        DerivedPackage d;
        if (c.text.empty()) {
            // A dropped resource is emptied and renamed "gone", so lookups by its old name find
            // nothing.
            d.replace(c.resource, {});
            for (Resource& r : d.resources)
                if (std::strcmp(r.name, c.resource) == 0) r.name = "gone";
        } else {
            std::vector<unsigned char> bytes(c.text.begin(), c.text.end());
            bytes.push_back(0);
            d.replace(c.resource, bytes);
        }
        ImageState state{};
        EXPECT_EQ(ImageInit(state, d.build(), 0), 0u) << c.what;
        EXPECT_FALSE(state.callable) << c.what;
        ImageFree(state);
        // Even after a refused load, ImageFree must leave the state without a base.
        EXPECT_EQ(state.base, nullptr);
    }
    // A section longer than the section it fills, and a fix-up past the end.
    {
        DerivedPackage d;
        // The section resource is one byte longer than the section it fills.
        d.replace(test_image::Sections[0].name, std::vector<unsigned char>(test_image::Sections[0].size + 1, 0));
        ImageState state{};
        EXPECT_EQ(ImageInit(state, d.build(), 0), 0u);
        ImageFree(state);
    }
    {
        DerivedPackage d;
        std::vector<unsigned char> rt1 = bytesOf("RT1");
        // An 8-byte fix-up at ImageSize - 4 would write 4 bytes past the image.
        const uint32_t past = test_image::ImageSize - 4;
        rt1.insert(rt1.end(), reinterpret_cast<const unsigned char*>(&past),
                   reinterpret_cast<const unsigned char*>(&past) + 4);
        d.replace("RT1", rt1);
        ImageState state{};
        EXPECT_EQ(ImageInit(state, d.build(), 0), 0u);
        ImageFree(state);
    }
}

// ---- Table readers ----------------------------------------------------------------------------

TEST(ImportLine, ReadsHexadecimalAsUnsigned32Bit) {
    struct Case {
        const char* line;
        LineKind kind;
        uint32_t slot;
        const char* module;
        uint32_t rva;
    };
    // The format is strict: fields are separated by single spaces, with no trailing space and no
    // sign. Numbers are hexadecimal of at most 32 bits. For a library line the third field is a
    // symbol, so the RVA stays 0.
    const Case cases[] = {
        {"D000 me CC7A", LineKind::Import, 0xD000, "me", 0xCC7A},
        {"d004 me 8000", LineKind::Import, 0xD004, "me", 0x8000},
        {"12049 libc.so.6 strlen", LineKind::Import, 0x12049, "libc.so.6", 0},
        {"FFFFFFFF me FFFFFFFF", LineKind::Import, 0xFFFFFFFF, "me", 0xFFFFFFFF},
        {"", LineKind::Empty, 0, "", 0},
        {"D000 me", LineKind::Invalid, 0, "", 0},
        {"D000  me 1", LineKind::Invalid, 0, "", 0},
        {"D000 me 1 ", LineKind::Invalid, 0, "", 0},
        {"D00G me 1", LineKind::Invalid, 0, "", 0},
        {"-D000 me 1", LineKind::Invalid, 0, "", 0},
        {"100000000 me 1", LineKind::Invalid, 0, "", 0},
        {"D000 me XYZ", LineKind::Invalid, 0, "", 0},
    };
    for (const Case& c : cases) {
        ImportLine line{};
        ASSERT_EQ(ParseImportLine(c.line, line), c.kind) << '"' << c.line << '"';
        if (c.kind != LineKind::Import) continue;
        EXPECT_EQ(line.slot, c.slot) << c.line;
        EXPECT_EQ(line.module, c.module) << c.line;
        EXPECT_EQ(line.rva, c.rva) << c.line;
    }
}

TEST(TextTable, DropsTheNulAndKeepsThePieceAfterTheLastLineBreak) {
    // The resource includes the literal's NUL, which is dropped. Splitting on "\r\n" then leaves
    // "" after the final break. The table without a line break yields one line.
    const unsigned char text[] = "A B C\r\nD E F\r\n";  // the literal's NUL is the table's
    const unsigned char one[] = "A B C";
    const Resource resources[] = {{3333, nullptr, "T", text, sizeof text},
                                  {3333, nullptr, "U", one, sizeof one},
                                  {0, "3333x", "V", one, sizeof one}};
    const ResourceModule module{resources, 3};
    std::vector<std::string> lines;
    ASSERT_TRUE(LoadTextTable(&module, "3333", "T", lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"A B C", "D E F", ""}));
    ASSERT_TRUE(LoadTextTable(&module, "3333", "U", lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"A B C"}));
    // Type texts: numeric means the numeric type, anything else a type name.
    EXPECT_EQ(FindImageResource(&module, "3333x", "V"), &resources[2]);
    EXPECT_EQ(FindImageResource(&module, "3333x", "U"), nullptr);
    EXPECT_EQ(FindImageResource(&module, "3334", "T"), nullptr);
    EXPECT_FALSE(LoadTextTable(&module, "3333", "missing", lines));
}

TEST(OffsetTable, ReadsLittleEndian32BitValues) {
    // These bytes read little-endian as 44 20 01 00 = 0x00012044 and 00 D0 00 00 = 0xD000. A
    // length that is not a multiple of 4 is refused, as ODD shows.
    const unsigned char bytes[] = {0x44, 0x20, 0x01, 0x00, 0x00, 0xD0, 0x00, 0x00};
    const unsigned char odd[] = {1, 2, 3};
    const Resource resources[] = {{3333, nullptr, "RT", bytes, sizeof bytes}, {3333, nullptr, "ODD", odd, sizeof odd}};
    const ResourceModule module{resources, 2};
    std::vector<uint32_t> values;
    ASSERT_TRUE(LoadOffsetTable(&module, "3333", "RT", values));
    EXPECT_EQ(values, (std::vector<uint32_t>{0x12044, 0xD000}));
    EXPECT_FALSE(LoadOffsetTable(&module, "3333", "ODD", values));
}

TEST(LoadSection, AShortResourceLeavesTheRestOfTheSectionZero) {
    ImageState state{};
    state.size = 0x2000;
    state.base = ImageAlloc(state, 0, state.size);
    ASSERT_NE(state.base, nullptr);
    const unsigned char three[] = {7, 8, 9};
    const Resource resources[] = {{3333, nullptr, "I01000", three, 3}};
    const ResourceModule module{resources, 1};
    // LoadSection returns the number of bytes copied, here 3. It returns -1 when the resource is
    // missing or would reach past the image: at 0x1FFE, 3 bytes end at 0x2001.
    EXPECT_EQ(LoadSection(state, &module, "3333", "I01000", 0x1000), 3);
    EXPECT_EQ(state.base[0x1000], 7);
    EXPECT_EQ(state.base[0x1002], 9);
    for (uint32_t i = 0x1003; i < 0x2000; ++i) ASSERT_EQ(state.base[i], 0) << i;
    for (uint32_t i = 0; i < 0x1000; ++i) ASSERT_EQ(state.base[i], 0) << i;
    EXPECT_EQ(LoadSection(state, &module, "3333", "I01000", 0x1FFE), -1) << "would reach past the image";
    EXPECT_EQ(LoadSection(state, &module, "3333", "I02000", 0x1000), -1);
    // There is no loaded image here, so the region from ImageAlloc is unmapped directly.
    munmap(state.base, state.size);
}

}  // namespace
}  // namespace imageload

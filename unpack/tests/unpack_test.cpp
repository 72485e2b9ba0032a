// The unpack layer: files compressed and archived by the usual Debian tools come
// back byte for byte; damaged, cut-short, oversized and deeply nested ones are
// refused; the packed and damaged files of the shared module collection (when it
// is there) unpack to what the tools that read them give, or are refused.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <dirent.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/example_songs.h"
#include "tests/support/xm_writer.h"
#include "unpack/unpack.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Wraps a string in single quotes for the shell, and turns each quote inside into close-quote,
// escaped quote, reopen: it's becomes 'it'\''s'. This lets folder and file names with spaces or
// quotes reach the shell as one word.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
// Runs a command line in `folder`; true when it succeeded.
bool sh(const std::string& folder, const std::string& command) {
    // The command's output and errors are thrown away, so only its exit status counts; std::system
    // gives 0 only when the shell exits 0, so a failure anywhere in a chain joined by && makes
    // this false.
    return std::system(("cd " + quote(folder) + " && (" + command + ") >/dev/null 2>&1").c_str()) == 0;
}
// command -v exits 0 only when the program is found, so this tells whether a tool is installed.
bool have(const std::string& program) { return sh("/", "command -v " + program); }
// What a command prints.
Bytes output(const std::string& command) {
    // Reads the pipe in 64 KiB chunks until end of file. Errors are dropped and the exit status is
    // not checked, so a tool that fails gives whatever it printed, possibly nothing. When popen
    // fails, the result is empty.
    Bytes out;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(p);
    return out;
}
// Copies a member's bytes out of the Unpacked's storage, so they can be compared with a whole
// vector in one EXPECT_EQ.
Bytes memberBytes(const unpack::Member& m) { return Bytes(m.data, m.data + m.size); }

// Empty when the variable is unset; the two tests on the shared collection skip in that case.
std::string sharedFormats() {
    const char* s = std::getenv("PELLUMO_SHARED_FORMATS");
    return s != nullptr ? s : "";
}

class Unpack : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place and creates the folder; an ASSERT failing in SetUp
        // stops the test before its body runs.
        char dir[] = "/tmp/pellumo-unpack-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        song = testsupport::exampleXm();
        // Each test starts with the example XM written here, so the shell commands in the tests
        // can pack it by the name song.xm.
        writeFile(folder + "/song.xm", song);
    }
    void TearDown() override { sh("/", "rm -rf " + quote(folder)); }
    std::string path(const std::string& name) const { return folder + "/" + name; }
    std::string folder;
    Bytes song;
};

TEST_F(Unpack, StreamsAndArchivesOfTheUsualToolsGiveTheModuleBack) {
    struct Case {
        const char* tool;
        const char* command;  // makes `file` from song.xm
        const char* file;
        const char* kind;
        const char* member;
    };
    const Case cases[] = {
        {"gzip", "gzip -9 -c song.xm > song.xm.gz", "song.xm.gz", "gzip", "song.xm"},
        {"bzip2", "bzip2 -c song.xm > song.xm.bz2", "song.xm.bz2", "bzip2", "song.xm"},
        {"xz", "xz -c song.xm > song.xm.xz", "song.xm.xz", "xz", "song.xm"},
        {"zip", "zip -q song.xmz song.xm", "song.xmz", "ZIP archive", "song.xm"},
        {"7zz", "7zz a -bd song.7z song.xm", "song.7z", "7z archive", "song.xm"},
        {"tar", "tar czf song.tgz song.xm", "song.tgz", "tar archive (gzip)", "song.xm"},
        {"arc", "cp song.xm SONG.XM && arc a song.arc SONG.XM", "song.arc", "ARC archive", "SONG.XM"},
    };
    // Each tool makes one packed copy of song.xm. The copy is then unpacked both under its own
    // name and as renamed.mod, so a result that depended on the extension would show up as a
    // mismatch.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // A missing tool counts as a failure, not a skip, and the loop goes on so that the other
        // tools are still checked.
        if (!have(c.tool)) {
            ADD_FAILURE() << c.tool << " is missing (scripts/install-deps installs it)";
            continue;
        }
        ASSERT_TRUE(sh(folder, c.command));
        // Named anything at all: the content tells.
        ASSERT_TRUE(sh(folder, std::string("cp ") + c.file + " renamed.mod"));
        for (const std::string& name : {std::string(c.file), std::string("renamed.mod")}) {
            const unpack::Unpacked u = unpack::UnpackFile(path(name));
            ASSERT_EQ(u.outcome, unpack::Outcome::Unpacked) << u.error;
            EXPECT_EQ(u.kind, c.kind);
            ASSERT_EQ(u.members.size(), 1u);
            EXPECT_EQ(memberBytes(u.members[0]), song);
        }
        // The member name is checked only under the original file name. For a stream such as
        // song.xm.gz the name is the file name less its last extension, so renamed.mod would give
        // another name; archives give the stored name, hence SONG.XM for arc.
        EXPECT_EQ(unpack::UnpackFile(path(c.file)).members[0].name, c.member);
    }
}

TEST_F(Unpack, PlainFilesAndAnythingUnknownStayPlain) {
    writeFile(path("text.txt"), Bytes{'h', 'e', 'l', 'l', 'o'});
    writeFile(path("empty.mod"), Bytes{});
    const Bytes xm = testsupport::exampleXm();
    // The empty name makes path() give the folder itself with a trailing slash. A folder, a
    // missing file and an empty file all come back Plain, like a real module or text.
    for (const std::string& name : {std::string("song.xm"), std::string("text.txt"), std::string("empty.mod"),
                                    std::string("missing.it"), std::string("")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(unpack::UnpackFile(path(name)).outcome, unpack::Outcome::Plain);
    }
    EXPECT_EQ(unpack::UnpackMemory(xm.data(), xm.size()).outcome, unpack::Outcome::Plain);
}

TEST_F(Unpack, AnArchiveGivesItsFilesInOrderAndACompressedFileInsideIsUnpackedOnce) {
    writeFile(path("b.mod"), testsupport::exampleMod());
    // zip keeps the order of the command line, so the members must come back as sub/c.mod,
    // song.xm.gz, b.mod. The gzip inside is unpacked once, and its name loses the .gz.
    ASSERT_TRUE(sh(folder,
                   "mkdir sub && cp b.mod sub/c.mod && gzip -c song.xm > song.xm.gz && "
                   "zip -q set.zip sub/c.mod song.xm.gz b.mod"));
    const unpack::Unpacked u = unpack::UnpackFile(path("set.zip"));
    ASSERT_EQ(u.outcome, unpack::Outcome::Unpacked) << u.error;
    ASSERT_EQ(u.members.size(), 3u);
    EXPECT_EQ(u.members[0].name, "sub/c.mod");
    EXPECT_EQ(u.members[1].name, "song.xm");  // named by what it holds
    EXPECT_EQ(u.members[2].name, "b.mod");
    EXPECT_EQ(memberBytes(u.members[1]), song);
    EXPECT_EQ(memberBytes(u.members[2]), testsupport::exampleMod());
}

TEST_F(Unpack, NestingDeeperThanTwiceIsRefused) {
    // Twice: a gzip of a gzip is fine. Thrice, or a hundred times, is not.
    ASSERT_TRUE(sh(folder,
                   "gzip -c song.xm > 1 && gzip -c 1 > 2 && gzip -c 2 > 3 && cp 3 deep && "
                   "for i in $(seq 100); do gzip -c deep > d && mv d deep; done"));
    const unpack::Unpacked twice = unpack::UnpackFile(path("2"));
    ASSERT_EQ(twice.outcome, unpack::Outcome::Unpacked) << twice.error;
    EXPECT_EQ(memberBytes(twice.members[0]), song);
    for (const char* name : {"3", "deep"}) {
        SCOPED_TRACE(name);
        const unpack::Unpacked u = unpack::UnpackFile(path(name));
        EXPECT_EQ(u.outcome, unpack::Outcome::Refused);
        EXPECT_NE(u.error.find("packed more than 2 times"), std::string::npos) << u.error;
    }
}

// The most memory the process has held, in bytes.
uint64_t peakMemory() {
    // Linux reports ru_maxrss in KiB, hence the multiplication by 1024. It is the peak over the
    // life of the process, so it only ever rises between two readings.
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return static_cast<uint64_t>(use.ru_maxrss) * 1024;
}

TEST_F(Unpack, ContentPastTheLimitIsRefusedAsItGrows) {
    // 64 MiB of zeros, compressed about a thousandfold, against a 1 MiB limit: the
    // unpacking stops at the limit, so the process never holds the zeros.
    constexpr uint64_t Limit = 1 << 20;
    ASSERT_TRUE(sh(folder,
                   "head -c 67108864 /dev/zero > zeros && gzip -c zeros > zeros.gz && "
                   "bzip2 -c zeros > zeros.bz2 && xz -c zeros > zeros.xz && zip -q zeros.zip zeros && "
                   "rm zeros"));
    unpack::Limits limits;
    limits.largestModule = Limit;
    for (const char* name : {"zeros.gz", "zeros.bz2", "zeros.xz", "zeros.zip"}) {
        SCOPED_TRACE(name);
        const uint64_t before = peakMemory();
        const unpack::Unpacked u = unpack::UnpackFile(path(name), limits);
        EXPECT_EQ(u.outcome, unpack::Outcome::Refused);
        EXPECT_NE(u.error.find("unpacks past 1 MiB"), std::string::npos) << u.error;
        EXPECT_TRUE(u.members.empty());
        EXPECT_LT(peakMemory(), before + 16 * Limit);
    }
    // Just within the limit is had.
    ASSERT_TRUE(sh(folder, "head -c 1048576 /dev/zero | gzip -c > fits.gz"));
    EXPECT_EQ(unpack::UnpackFile(path("fits.gz"), limits).outcome, unpack::Outcome::Unpacked);
}

TEST_F(Unpack, TheFilesOfOneArchiveAreCounted) {
    ASSERT_TRUE(
        sh(folder, "for i in 1 2 3 4 5; do cp song.xm $i.xm; done && zip -q five.zip 1.xm 2.xm 3.xm 4.xm 5.xm"));
    unpack::Limits limits;
    // Five members against a limit of 4 is refused; the same archive against a limit of 5 gives
    // all five, so the limit counts inclusively.
    limits.mostMembers = 4;
    const unpack::Unpacked u = unpack::UnpackFile(path("five.zip"), limits);
    EXPECT_EQ(u.outcome, unpack::Outcome::Refused);
    EXPECT_NE(u.error.find("more files than the 4 taken"), std::string::npos) << u.error;
    limits.mostMembers = 5;
    EXPECT_EQ(unpack::UnpackFile(path("five.zip"), limits).members.size(), 5u);
}

TEST_F(Unpack, CutShortOrDamagedFilesAreRefused) {
    ASSERT_TRUE(sh(folder,
                   "gzip -c song.xm > s.gz && bzip2 -c song.xm > s.bz2 && xz -c song.xm > s.xz && "
                   "zip -q s.zip song.xm && 7zz a -bd s.7z song.xm && cp song.xm SONG.XM && "
                   "arc a s.arc SONG.XM"));
    for (const char* name : {"s.gz", "s.bz2", "s.xz", "s.zip", "s.7z", "s.arc"}) {
        const Bytes whole = readFile(path(name));
        ASSERT_GT(whole.size(), 64u);
        // Cut at a few places, and a byte changed in the middle of the data.
        std::vector<Bytes> broken;
        // For a file of 400 bytes this keeps the first 100 and the first 200 bytes. The size check
        // above keeps both cuts from being empty. The third case XORs the middle byte with 0x55.
        for (size_t keep : {whole.size() / 4, whole.size() / 2})
            broken.emplace_back(whole.begin(), whole.begin() + keep);
        Bytes changed = whole;
        changed[changed.size() / 2] ^= 0x55;
        broken.push_back(changed);
        for (size_t i = 0; i < broken.size(); ++i) {
            SCOPED_TRACE(std::string(name) + " case " + std::to_string(i));
            // The name is passed so that a stream gets a member name as it would from a file.
            const unpack::Unpacked u = unpack::UnpackMemory(broken[i].data(), broken[i].size(), name);
            // Never the module as if nothing were wrong: refused, or (an archive that
            // kept a readable header) without it.
            if (u.outcome == unpack::Outcome::Unpacked) {
                for (const unpack::Member& m : u.members) EXPECT_NE(memberBytes(m), song);
            } else {
                // Plain fails here too: a damaged file must still be recognised by its opening
                // bytes and must not be handed on as a module.
                EXPECT_EQ(u.outcome, unpack::Outcome::Refused);
                EXPECT_FALSE(u.error.empty());
            }
        }
    }
}

// An OggMod built here: an XM whose one sample is `ogg` after the 32-bit length of
// the PCM it was made from.
Bytes oggMod(const Bytes& ogg, uint32_t pcmBytes, uint8_t type, uint32_t loopStart, uint32_t loopLength) {
    testsupport::XmFile x;
    x.pattern(0).cell(0, 0) = {49, 1, 0, 0, 0};
    testsupport::XmInstrument ins;
    ins.keyMap.fill(0);
    testsupport::XmSample s;
    s.type = type;
    s.loopStart = loopStart;
    s.loopLength = loopLength;
    s.data.assign(4 + ogg.size(), 0);
    for (int k = 0; k < 4; ++k) s.data[static_cast<size_t>(k)] = static_cast<uint8_t>(pcmBytes >> (8 * k));
    std::copy(ogg.begin(), ogg.end(), s.data.begin() + 4);
    ins.samples.push_back(s);
    x.instruments.push_back(ins);
    return x.bytes();
}

// Reads four bytes as a little-endian unsigned value: 78 56 34 12 gives 0x12345678.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) | (static_cast<uint32_t>(p[3]) << 24);
}

TEST_F(Unpack, AnOggModBecomesAnXmWithItsSamplesDecodedTo16BitPcm) {
    ASSERT_TRUE(have("sox"));
    // A mono sample that was 8-bit (so its loop points double) and a stereo one.
    struct Case {
        const char* what;
        int channels;
        uint8_t type;
    };
    // Bit 0x10 of the sample type marks 16-bit data, as the pcmBytes line reads it. So 0x01 is an
    // 8-bit sample and 0x31 a 16-bit one.
    for (const Case c : {Case{"mono, was 8-bit", 1, 0x01}, Case{"stereo, was 16-bit", 2, 0x31}}) {
        SCOPED_TRACE(c.what);
        const std::string make = "sox -n -r 22050 -c " + std::to_string(c.channels) +
                                 " s.ogg synth 0.2 sine 440 sine 660 && sox s.ogg -t s16 s.raw";
        ASSERT_TRUE(sh(folder, make));
        const Bytes ogg = readFile(path("s.ogg")), raw = readFile(path("s.raw"));
        // sox writes s.raw as signed 16-bit values, so each value takes 2 bytes. For 8-bit samples
        // the stored PCM length is one byte per value, and for 16-bit it is two: 0.2 s of mono at
        // 22050 Hz gives 4410 values and pcmBytes 4410.
        const size_t values = raw.size() / 2;
        const uint32_t pcmBytes = static_cast<uint32_t>((c.type & 0x10) ? values * 2 : values);
        const Bytes module = oggMod(ogg, pcmBytes, c.type, 100, 200);
        const unpack::Unpacked u = unpack::UnpackMemory(module.data(), module.size(), "test.oxm");
        ASSERT_EQ(u.outcome, unpack::Outcome::Unpacked) << u.error;
        EXPECT_EQ(u.kind, "OggMod");
        EXPECT_EQ(u.members[0].name, "test.xm");
        const uint8_t* xm = u.members[0].data;
        // The sample header of the one instrument, then its data.
        const size_t header = 60 + le32(xm + 60) + 9 + (le32(xm + 60 + le32(xm + 60)) - 9) +
                              (xm[60 + le32(xm + 60) + 7] | (xm[60 + le32(xm + 60) + 8] << 8));
        const size_t sampleHeader = header + le32(xm + header);
        // The decoded sample is 16-bit, so it stores two bytes per value whatever it was before,
        // and its type gains bit 0x10.
        EXPECT_EQ(le32(xm + sampleHeader), values * 2);
        EXPECT_EQ(xm[sampleHeader + 14], c.type | 0x10);
        // Loop points count bytes, so an 8-bit sample turned 16-bit doubles them: 100 and 200
        // become 200 and 400. A sample that was already 16-bit keeps 100 and 200.
        const uint32_t scale = (c.type & 0x10) ? 1 : 2;
        EXPECT_EQ(le32(xm + sampleHeader + 4), 100 * scale);
        EXPECT_EQ(le32(xm + sampleHeader + 8), 200 * scale);
        // The data: libvorbis' decoding, each channel delta-coded on its own.
        const uint8_t* data = xm + sampleHeader + 40;
        const size_t frames = values / static_cast<size_t>(c.channels);
        for (int ch = 0; ch < c.channels; ++ch) {
            int16_t value = 0;
            for (size_t f = 0; f < frames; ++f) {
                const size_t k = static_cast<size_t>(ch) * frames + f;
                value = static_cast<int16_t>(value + static_cast<int16_t>(data[2 * k] | (data[2 * k + 1] << 8)));
                const size_t at = (f * static_cast<size_t>(c.channels) + static_cast<size_t>(ch)) * 2;
                ASSERT_EQ(value, static_cast<int16_t>(raw[at] | (raw[at + 1] << 8))) << "frame " << f;
            }
        }
        // The member is the module with the 4-byte length and the Ogg stream taken out and the
        // decoded PCM, values * 2 bytes, put in their place.
        EXPECT_EQ(u.members[0].size, module.size() - (ogg.size() + 4) + values * 2);
        // A stream cut short does not decode.
        Bytes cut = oggMod(Bytes(ogg.begin(), ogg.begin() + 40), pcmBytes, c.type, 0, 0);
        EXPECT_EQ(unpack::UnpackMemory(cut.data(), cut.size()).outcome, unpack::Outcome::Refused);
    }
}

// A Galaxy Music System file around `module`: MUSE, the magic, the file length,
// the CRC-32 of the deflated data, its length and the inflated length.
Bytes museFile(const Bytes& module) {
    // compressBound gives the most a zlib stream of this input can take; the buffer is cut to the
    // real length once compress2 has written it. The header is six 4-byte fields, 24 bytes, hence
    // 24 + packed.size() as the file length. Every field is little-endian.
    uLongf packedLength = compressBound(static_cast<uLong>(module.size()));
    Bytes packed(packedLength);
    compress2(packed.data(), &packedLength, module.data(), static_cast<uLong>(module.size()), 9);
    packed.resize(packedLength);
    Bytes out = {'M', 'U', 'S', 'E', 0xDE, 0xAD, 0xBA, 0xBE};
    const auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(static_cast<uint32_t>(24 + packed.size()));
    put(static_cast<uint32_t>(crc32(0, packed.data(), static_cast<uInt>(packed.size()))));
    put(static_cast<uint32_t>(packed.size()));
    put(static_cast<uint32_t>(module.size()));
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

TEST_F(Unpack, AGalaxyMusicSystemFileGivesTheRiffModuleInside) {
    // A 3000-byte RIFF body padded with 7s. Unpacked under song.j2b, it is named song.
    Bytes riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'M', ' ', ' '};
    riff.resize(3000, 7);
    const Bytes file = museFile(riff);
    const unpack::Unpacked u = unpack::UnpackMemory(file.data(), file.size(), "song.j2b");
    ASSERT_EQ(u.outcome, unpack::Outcome::Unpacked) << u.error;
    EXPECT_EQ(memberBytes(u.members[0]), riff);
    EXPECT_EQ(u.members[0].name, "song");
    // Byte 12 lies in the CRC field, which runs from offset 12 to 15, and byte 30 lies in the
    // deflated data, which starts at 24. Byte 20 is the low byte of the inflated length: 3000 is
    // 0x0BB8, so 0xB8 - 1 makes the header say 2999. The cut drops the last 5 bytes of the stream.
    Bytes badSum = file;
    badSum[12] ^= 1;
    Bytes badData = file;
    badData[30] ^= 1;
    Bytes longer = file;  // the header's inflated length a byte short of the truth
    longer[20] -= 1;
    const Bytes cut(file.begin(), file.end() - 5);
    for (const Bytes& bad : {badSum, badData, longer, cut}) {
        const unpack::Unpacked r = unpack::UnpackMemory(bad.data(), bad.size());
        EXPECT_EQ(r.outcome, unpack::Outcome::Refused);
    }
}

// The shared collection's packed files: what is inside each, byte for byte where a
// Debian tool reads the same file ("" where none does: checked by size and content).
TEST_F(Unpack, TheSharedPackedFilesGiveWhatTheToolsGive) {
    const std::string packed = sharedFormats() + "/packed/";
    // The test skips when the variable is unset or the packed folder cannot be read.
    if (sharedFormats().empty() || access(packed.c_str(), R_OK) != 0) GTEST_SKIP() << "no shared module collection";
    struct Case {
        const char* file;
        const char* kind;
        size_t files;
        const char* member;  // the one compared
        const char* tool;    // prints that member; "" when no tool reads the file
        size_t size;         // of that member
        const char* text;    // bytes it holds at `at`
        size_t at;
    };
    const Case cases[] = {
        {"gzipdata", "gzip", 1, "gzipdata", "gzip -dc", 17968, "M.K.", 1080},
        {"bzip2data", "bzip2", 1, "bzip2data", "bzip2 -dc", 17968, "M.K.", 1080},
        {"xzdata", "xz", 1, "xzdata", "xz -dc", 14176, "SCRM", 44},
        {"compressdata", "compress", 1, "compressdata", "gzip -dc", 14176, "SCRM", 44},
        {"ins199.it.xz", "xz", 1, "ins199.it", "xz -dc", 132629, "IMPM", 0},
        {"zipdata1", "ZIP archive", 2, "storlek/11.it", "unzip -p %s storlek/11.it", 8354, "IMPM", 0},
        {"zipdata3", "ZIP archive", 1, "chip zone.mdl", "unzip -p %s 'chip zone.mdl'", 5007, "DMDL", 0},
        {"feel_it_dance!.zip", "ZIP archive", 1, "feel it dance!.digi", "unzip -p %s", 206800, "DIGI Booster", 0},
        {"l0_data", "LHA archive", 14, "mod.ok", "lha pq %s mod.ok", 8378, "M.K.", 1080},
        {"l1_data", "LHA archive", 14, "mod.ok", "lha pq %s mod.ok", 8378, "M.K.", 1080},
        {"l2_data", "LHA archive", 14, "mod.ok", "lha pq %s mod.ok", 8378, "M.K.", 1080},
        {"l0_lzhuff1", "LHA archive", 1, "MOD.Bourdon", "lha pq %s", 32800, "M.K.", 1080},
        {"l0_lzhuff5", "LHA archive", 1, "OSS.r-type", "lha pq %s", 46056, "MMD", 0},
        {"l1_lzhuff5", "LHA archive", 1, "mod.ok", "lha pq %s", 8378, "M.K.", 1080},
        {"l1_lzhuff7", "LHA archive", 1, "mod.ok", "lha pq %s", 8378, "M.K.", 1080},
        {"l2_lzhuff7", "LHA archive", 1, "lepeltheme.mod", "lha pq %s", 76412, "lepeltheme", 0},
        {"mod.loving_is_easy.pp", "PowerPacker", 1, "mod.loving_is_easy", "", 49798, "M.K.", 1080},
        {"synth-a-.med.stc", "StoneCracker v4.10", 1, "synth-a-.med", "", 48406, "MMD", 0},
        {"test.mmcmp", "Music Module Compressor", 1, "test", "", 24456, "Extended Module: ", 0},
        {"arc-method2", "Spark archive", 1, "Crystals", "", 7732, "\x02\x01\x13\x13\x14\x12", 0},
        {"arc-method8-rle", "Spark archive", 1, "DreamAlone", "", 108648, "", 0},
        {"arcfsdata", "ArcFS archive", 1, "GuessWho", "", 15346, "!Scream!", 20},
        {"lzxdata", "LZX archive", 2, "SFX.Ooze-CreepyNites", "", 43756, "SONG", 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = packed + c.file;
        const unpack::Unpacked u = unpack::UnpackFile(file);
        ASSERT_EQ(u.outcome, unpack::Outcome::Unpacked) << u.error;
        EXPECT_EQ(u.kind, c.kind);
        EXPECT_EQ(u.members.size(), c.files);
        // The member is found by name; if two members shared a name, the last one would be used.
        const unpack::Member* m = nullptr;
        for (const unpack::Member& each : u.members)
            if (each.name == c.member) m = &each;
        ASSERT_NE(m, nullptr) << c.member;
        EXPECT_EQ(m->size, c.size);
        const std::string text = c.text;
        // The size is checked before the bytes are read at at, so a short member fails here
        // instead of being read past its end. An empty text checks only the size.
        ASSERT_GE(m->size, c.at + text.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data) + c.at, text.size()), text);
        if (*c.tool != 0) {
            std::string command = c.tool;
            const size_t mark = command.find("%s");
            // %s becomes the quoted path; a tool without it reads the file on its standard input.
            if (mark != std::string::npos) {
                command.replace(mark, 2, quote(file));
            } else {
                command += " < " + quote(file);
            }
            EXPECT_EQ(memberBytes(*m), output(command)) << command;
        }
    }
}

// The shared collection's damaged files: none of them unpacks, and none of them
// brings the program down or holds it up.
TEST_F(Unpack, TheSharedDamagedFilesAreRefused) {
    const std::string bad = sharedFormats() + "/bad/";
    // opendir is not tried when the variable is unset, so both cases end in the same skip.
    DIR* dir = sharedFormats().empty() ? nullptr : opendir(bad.c_str());
    if (dir == nullptr) GTEST_SKIP() << "no shared module collection";
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir))
        if (std::strncmp(e->d_name, "depack_", 7) == 0) names.push_back(e->d_name);
    closedir(dir);
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const unpack::Unpacked u = unpack::UnpackFile(bad + name);
        // Plain is allowed here. Refused must give a reason.
        EXPECT_NE(u.outcome, unpack::Outcome::Unpacked);
        if (u.outcome == unpack::Outcome::Refused) {
            EXPECT_FALSE(u.error.empty());
        }
    }
}

}  // namespace

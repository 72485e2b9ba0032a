// pellumo-render as a user runs it: options, the files it writes (read back by sox,
// not by the library that wrote them), several modules in one call, and files that
// are no module at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"

using namespace engine;

namespace {

using Bytes = std::vector<uint8_t>;

std::string sourceRoot() {
    const char* s = std::getenv("PELLUMO_SOURCE");
    return s ? s : ".";
}
std::string demoPath() { return sourceRoot() + "/assets/demo.mod"; }
std::string tool() {
    const char* s = std::getenv("PELLUMO_RENDER");
    return s ? s : "pellumo-render";
}

// Single quotes for the shell.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Result {
    int status;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a shell command line, keeping its standard output and error apart.
Result run(const std::string& command) {
    char errPath[] = "/tmp/pellumo-cli-err-XXXXXX";
    const int fd = mkstemp(errPath);
    close(fd);
    Result r{-1, "", ""};
    FILE* p = popen((command + " 2>" + errPath).c_str(), "r");
    if (p != nullptr) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        const int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const Bytes err = readFile(errPath);
    r.err.assign(err.begin(), err.end());
    std::remove(errPath);
    return r;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// The 16-bit samples that sox decodes from a sound file.
std::vector<int16_t> decodeWithSox(const std::string& path) {
    const Result r = run("sox " + quote(path) + " -t s16 -");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<int16_t> samples(r.out.size() / 2);
    std::memcpy(samples.data(), r.out.data(), samples.size() * 2);
    return samples;
}

double rms(const std::vector<int16_t>& s, size_t from, size_t count) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = from; i < s.size() && i < from + count; ++i, ++n) sum += static_cast<double>(s[i]) * s[i];
    return n ? std::sqrt(sum / n) : 0;
}

// A scratch folder, removed with everything in it.
class Scratch {
  public:
    Scratch() {
        char dir[] = "/tmp/pellumo-cli-XXXXXX";
        path_ = mkdtemp(dir);
    }
    ~Scratch() {
        chmod(path_.c_str(), 0700);
        [[maybe_unused]] const int ignored = std::system(("rm -rf " + quote(path_)).c_str());
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

class RenderTool : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(tool().c_str(), X_OK) != 0) GTEST_SKIP() << "no pellumo-render at " << tool();
    }
    std::string render(const std::string& args) { return quote(tool()) + " " + args; }
};

TEST_F(RenderTool, InfoDescribesTheDemoModule) {
    const Result r = run(render("--info " + quote(demoPath())));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"name\":\"Pellumo demo\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"format\":\"MOD\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"channels\":4,\"orders\":6,\"patterns\":4"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"message\":\"\",\"instrument_names\":[],"
                         "\"sample_names\":[\"bass\",\"lead\",\"kick\",\"snare\",\"hat\",\"pad\"]"),
              std::string::npos)
        << r.out;
    const size_t at = r.out.find("\"length_seconds\":");
    ASSERT_NE(at, std::string::npos);
    const double seconds = std::atof(r.out.c_str() + at + 17);
    EXPECT_NEAR(seconds, 6 * 64 * 6 * 0.02, 0.1);  // six patterns of 64 rows at speed 6, tempo 125
}

// A WAV file: the canonical chunks, the asked length, and the song's name as its title.
TEST_F(RenderTool, WritesAWavFileOfTheAskedLengthTitledWithTheSongName) {
    Scratch dir;
    const std::string path = dir / "out";  // no extension: WAV
    const Result r = run(render("--rate 22050 --mono --seconds 2 -o " + quote(path) + " " + quote(demoPath())));
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes wav = readFile(path);
    ASSERT_GE(wav.size(), 44u);
    auto le = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(wav[at + i]) << (8 * i);
        return v;
    };
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 12), "WAVE");
    EXPECT_EQ(le(4, 4), wav.size() - 8);
    bool sawFormat = false, sawData = false;
    std::string list;
    for (size_t at = 12; at + 8 <= wav.size();) {
        const std::string id(wav.begin() + at, wav.begin() + at + 4);
        const uint32_t size = le(at + 4, 4);
        ASSERT_LE(at + 8 + size, wav.size()) << id;
        if (id == "fmt ") {
            sawFormat = true;
            EXPECT_EQ(le(at + 8, 2), 1u);       // PCM
            EXPECT_EQ(le(at + 10, 2), 1u);      // channels
            EXPECT_EQ(le(at + 12, 4), 22050u);  // rate
            EXPECT_EQ(le(at + 22, 2), 16u);     // bits
        } else if (id == "data") {
            sawData = true;
            EXPECT_EQ(size, 22050u * 2 * 2);
        } else if (id == "LIST") {
            list.assign(wav.begin() + at + 8, wav.begin() + at + 8 + size);
        }
        at += 8 + size + (size & 1);
    }
    EXPECT_TRUE(sawFormat);
    EXPECT_TRUE(sawData);
    EXPECT_NE(list.find("INAM"), std::string::npos);
    EXPECT_NE(list.find("Pellumo demo"), std::string::npos);
}

TEST_F(RenderTool, RawOutputMatchesTheEngine) {
    const Result r = run(render("--8bit --seconds 1 --flags 0x201 -o - " + quote(demoPath())));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 44100u * 2);
    ASSERT_EQ(Init(DeviceDecode, 44100, InitEightBit), 1);
    ASSERT_EQ(MusicLoad(0, demoPath().c_str(), 0, 0, 0x201), 1);
    Bytes buffer(44100 * 2);
    ASSERT_EQ(MusicDecode(buffer.data(), static_cast<uint32_t>(buffer.size())), 44100 * 2);
    MusicFree();
    Free();
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), reinterpret_cast<const uint8_t*>(r.out.data())));
}

// --interpolation picks the resampler, sinc unless --flags says otherwise; --flags
// alone is exactly the engine's flag word; --info names the resampler in use.
TEST_F(RenderTool, InterpolationChoosesTheResampler) {
    struct Case {
        std::string args;
        uint32_t flags;  // the engine's flags that render the same bytes
        const char* name;
    };
    const Case cases[] = {
        {"", MusicRamp | MusicSinc, "sinc"},
        {"--interpolation linear", MusicRamp, "linear"},
        {"--interpolation none", MusicRamp | MusicNoInterpolation, "none"},
        {"--interpolation cubic", MusicRamp | MusicCubic, "cubic"},
        {"--flags 0x206", 0x206, "linear"},
        {"--flags 0x206 --interpolation cubic", 0x206 | MusicCubic, "cubic"},
        {"--flags 0x24001 --interpolation sinc", MusicRamp | MusicSinc, "sinc"},
    };
    ASSERT_EQ(Init(DeviceDecode, 44100, 0), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = run(render(c.args + " --seconds 2 -o - " + quote(demoPath())));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(MusicLoad(0, demoPath().c_str(), 0, 0, c.flags), 1);
        Bytes buffer(44100 * 4 * 2);
        ASSERT_EQ(MusicDecode(buffer.data(), static_cast<uint32_t>(buffer.size())), 44100 * 4 * 2);
        MusicFree();
        EXPECT_TRUE(r.out.size() == buffer.size() &&
                    std::equal(buffer.begin(), buffer.end(), reinterpret_cast<const uint8_t*>(r.out.data())));
        const Result info = run(render(c.args + " --info " + quote(demoPath())));
        EXPECT_NE(info.out.find(std::string("\"interpolation\":\"") + c.name + "\""), std::string::npos) << info.out;
    }
    Free();
}

// FLAC holds exactly the samples of the raw render; Ogg Vorbis, lossy, has the same
// length and loudness second by second. Both carry the song's name.
TEST_F(RenderTool, FlacAndOggHoldTheSongAsRendered) {
    Scratch dir;
    const std::string song = quote(demoPath());
    const Result raw = run(render("--seconds 12 -o - " + song));
    ASSERT_EQ(raw.status, 0) << raw.err;
    ASSERT_EQ(raw.out.size(), 44100u * 4 * 12);
    std::vector<int16_t> pcm(raw.out.size() / 2);
    std::memcpy(pcm.data(), raw.out.data(), raw.out.size());
    for (const char* name : {"song.flac", "song.ogg", "song.FLAC"}) {
        SCOPED_TRACE(name);
        const Result r = run(render("--seconds 12 -o " + quote(dir / name) + " " + song));
        ASSERT_EQ(r.status, 0) << r.err;
        const Result about = run("soxi " + quote(dir / name));
        EXPECT_NE(about.out.find(std::strstr(name, ".ogg") ? "Vorbis" : "FLAC"), std::string::npos) << about.out;
        EXPECT_NE(about.out.find("Pellumo demo"), std::string::npos) << about.out;
        const std::vector<int16_t> decoded = decodeWithSox(dir / name);
        ASSERT_EQ(decoded.size(), pcm.size());
        if (std::strstr(name, ".ogg") == nullptr) {
            EXPECT_TRUE(decoded == pcm) << "first difference at sample "
                                        << (std::mismatch(decoded.begin(), decoded.end(), pcm.begin()).first -
                                            decoded.begin());
            continue;
        }
        const size_t second = 44100 * 2;
        for (size_t at = 0; at + second <= pcm.size(); at += second) {
            const double a = rms(pcm, at, second), b = rms(decoded, at, second);
            EXPECT_NEAR(20 * std::log10(b / a), 0.0, 0.5) << "second " << at / second;
        }
    }
}

// Several modules into a folder: one file each, named after the module, in the
// format asked for; a name that comes twice gets a number.
TEST_F(RenderTool, SeveralModulesGoIntoAFolder) {
    Scratch dir;
    const Bytes demo = readFile(demoPath());
    ASSERT_FALSE(demo.empty());
    mkdir((dir / "a").c_str(), 0755);
    mkdir((dir / "b").c_str(), 0755);
    writeFile(dir / "a/tune.mod", demo);
    writeFile(dir / "b/tune.mod", demo);
    writeFile(dir / "mod.classic", demo);
    const std::string out = dir / "out/";
    const Result r = run(render("--format flac --seconds 1 -o " + quote(out) + " " + quote(dir / "a/tune.mod") + " " +
                                quote(dir / "b/tune.mod") + " " + quote(dir / "mod.classic")));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"tune.flac", "tune-2.flac", "classic.flac"}) {
        EXPECT_EQ(decodeWithSox(dir / ("out/" + std::string(name))).size(), 44100u * 2) << name;
    }
    // Without a folder several modules have nowhere to go.
    const Result two = run(render("-o " + quote(dir / "x.wav") + " " + quote(demoPath()) + " " + quote(demoPath())));
    EXPECT_EQ(two.status, 1);
    EXPECT_NE(two.err.find("folder"), std::string::npos) << two.err;
}

// Files that are no playable module, and names with spaces and other scripts: each
// gives a clear message with the engine's documented error, the program goes on
// with the next file and exits with 1 at the end; --info prints a line for each.
TEST_F(RenderTool, BadFilesAreReportedAndTheRestStillRender) {
    Scratch dir;
    const Bytes demo = readFile(demoPath());
    ASSERT_GT(demo.size(), 2000u);
    Bytes damaged = demo;
    damaged[950] = 0;  // no orders
    const Bytes headerCut(demo.begin(), demo.begin() + 1083);
    const Bytes sampleCut(demo.begin(), demo.begin() + demo.size() / 2);  // cut samples play as silence
    const Bytes text = {'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'n', 'g', '\n'};
    writeFile(dir / "damaged.mod", damaged);
    writeFile(dir / "header cut.mod", headerCut);
    writeFile(dir / "samples cut.mod", sampleCut);
    writeFile(dir / "empty.mod", {});
    writeFile(dir / "notes.txt", text);
    writeFile(dir / "Dëmo Sóng 曲.mod", demo);
    writeFile(dir / "unreadable.mod", demo);
    chmod((dir / "unreadable.mod").c_str(), 0);
    writeFile(dir / "huge.mod", demo);
    ASSERT_EQ(truncate((dir / "huge.mod").c_str(), 2LL << 30), 0);  // 2 GiB, sparse

    struct Case {
        const char* name;
        int32_t error;       // 0: renders
        const char* reason;  // words the message must hold
    };
    const Case cases[] = {
        {"damaged.mod", ErrFailed, "damaged"},
        {"header cut.mod", ErrUnknownFormat, "not recognised"},
        {"samples cut.mod", 0,
         "samples are missing: the file ends before the data of 3 of its 31 samples and inside "
         "that of 1 more; they play as silence"},
        {"empty.mod", ErrUnknownFormat, "the file is empty"},
        {"notes.txt", ErrUnknownFormat, "not recognised"},
        {"Dëmo Sóng 曲.mod", 0, ""},
        {"unreadable.mod", ErrFileOpen, "Permission denied"},
        {"huge.mod", ErrMemory, "the file is 2.0 GiB"},
        {"missing.mod", ErrFileOpen, "No such file"},
    };
    std::string files;
    for (const Case& c : cases) files += " " + quote(dir / c.name);
    // Root reads any file: run a copy of the program as nobody there, so that the
    // unreadable file is one.
    std::string program = quote(tool());
    if (geteuid() == 0) {
        writeFile(dir / "pellumo-render", readFile(tool()));
        chmod((dir / "pellumo-render").c_str(), 0755);
        chmod(dir.path().c_str(), 0777);
        program = "setpriv --reuid=65534 --regid=65534 --clear-groups " + quote(dir / "pellumo-render");
    }

    const Result info = run(program + " --info" + files);
    EXPECT_EQ(info.status, 1);
    const std::vector<std::string> json = lines(info.out);
    ASSERT_EQ(json.size(), std::size(cases)) << info.out;

    const Result rendered = run(program + " --seconds 1 -o " + quote(dir / "out/") + files);
    EXPECT_EQ(rendered.status, 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string file = "\"file\":" + std::string("\"") + dir.path() + "/" + c.name + "\"";
        EXPECT_EQ(json[i].rfind("{" + file, 0), 0u) << json[i];
        EXPECT_EQ(json[i].back(), '}');
        std::string stem = c.name;
        stem = stem.substr(0, stem.rfind('.'));
        const std::string line = "pellumo-render: " + dir.path() + "/" + c.name + ": ";
        if (c.error == 0) {
            EXPECT_NE(json[i].find("\"length_seconds\":"), std::string::npos) << json[i];
            EXPECT_EQ(decodeWithSox(dir / ("out/" + stem + ".wav")).size(), 44100u * 2);
            // A file cut short plays, and the samples it lacks are named once.
            const size_t said = rendered.err.find(line);
            const bool cut = *c.reason != 0;
            EXPECT_EQ(json[i].find("\"samples_missing\":0,") == std::string::npos, cut) << json[i];
            ASSERT_EQ(said != std::string::npos, cut) << rendered.err;
            if (cut) {
                EXPECT_EQ(rendered.err.substr(said + line.size(), rendered.err.find('\n', said) - said - line.size()),
                          c.reason);
            }
            continue;
        }
        const std::string code = "engine error " + std::to_string(c.error);
        EXPECT_NE(json[i].find("\"engine_error\":" + std::to_string(c.error) + "}"), std::string::npos) << json[i];
        EXPECT_NE(json[i].find(c.reason), std::string::npos) << json[i];
        // One message line on standard error per bad file, naming it.
        const size_t at = rendered.err.find(line);
        ASSERT_NE(at, std::string::npos) << rendered.err;
        const std::string message = rendered.err.substr(at, rendered.err.find('\n', at) - at);
        EXPECT_NE(message.find(code), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_NE(access((dir / ("out/" + stem + ".wav")).c_str(), F_OK), 0) << "a file was left for a failed module";
    }
}

// Command lines that cannot work say why and exit with 1; --help and --version
// answer with 0.
TEST_F(RenderTool, CommandLineMistakesAreNamed) {
    Scratch dir;
    const std::string song = quote(demoPath());
    struct Case {
        std::string args;
        int status;
        const char* says;  // in the output or the error
    };
    const Case cases[] = {
        {"--flags banana -o - " + song, 1, "--flags"},
        {"--interpolation spline -o - " + song, 1, "--interpolation"},
        {"--rate 500 -o - " + song, 1, "--rate"},
        {"--seconds -3 -o - " + song, 1, "--seconds"},
        {"--format mp3 -o - " + song, 1, "--format"},
        {"--loud -o - " + song, 1, "--loud"},
        {song, 1, "nothing to do"},
        {"-o -", 1, "MODULE"},
        {"--info --bench " + song, 1, "excludes"},
        {"-o " + quote(dir / "song.mp3") + " " + song, 1, "cannot tell the format"},
        {"--format flac -o " + quote(dir / "song.wav") + " " + song, 1, "--format asks for flac"},
        {"--format ogg -o - " + song, 1, "raw PCM"},
        {"--help", 0, "--format"},
        {"--help", 0, "default sinc"},
        {"--version", 0, "pellumo-render " PELLUMO_VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = run(render(c.args));
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.status, c.status) << all;
        EXPECT_NE(all.find(c.says), std::string::npos) << all;
    }
    EXPECT_EQ(access((dir / "song.mp3").c_str(), F_OK), -1);
}

// The demo with a jump back to order 0 at the end of pattern 2: it then holds three
// songs, orders 0-2 (three patterns of 7.68 s), orders 3-4 and order 5.
Bytes threeSongs() {
    Bytes mod = readFile(demoPath());
    const size_t cell = 1084 + 2 * 1024 + 63 * 16 + 12;  // pattern 2, row 63, channel 4
    if (mod.size() > cell + 4) {
        mod[cell + 2] = 0x0B;  // position jump
        mod[cell + 3] = 0x00;
    }
    return mod;
}

size_t soxFrames(const std::string& path) { return decodeWithSox(path).size() / 2; }

TEST_F(RenderTool, SubsongsAreListedAndRenderedOneFileEach) {
    Scratch dir;
    writeFile(dir / "three.mod", threeSongs());
    const std::string song = quote(dir / "three.mod");
    const Result info = run(render("--info " + song));
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"subsongs\":[{\"start_order\":0,\"length_seconds\":23.040},{\"start_order\":3,"
                            "\"length_seconds\":15.360},{\"start_order\":5,\"length_seconds\":7.680}]"),
              std::string::npos)
        << info.out;

    const Result all = run(render("--subsong all -o " + quote(dir / "out/") + " " + song));
    ASSERT_EQ(all.status, 0) << all.err;
    const size_t seconds[] = {0, 2304, 1536, 768};  // hundredths
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_NEAR(static_cast<double>(soxFrames(dir / ("out/three-" + std::to_string(n) + ".wav"))),
                    44100.0 * static_cast<double>(seconds[n]) / 100, 1.0);
    }
    // One song alone is the same sound as in the set; the first is the module as
    // it plays without --subsong.
    const Result second = run(render("--subsong 2 -o - " + song));
    ASSERT_EQ(second.status, 0) << second.err;
    const std::vector<int16_t> wav = decodeWithSox(dir / "out/three-2.wav");
    ASSERT_EQ(wav.size() * 2, second.out.size());
    EXPECT_EQ(std::memcmp(wav.data(), second.out.data(), second.out.size()), 0);
    EXPECT_EQ(run(render("--subsong 1 -o - " + song)).out, run(render("-o - " + song)).out);

    // A number past the last is named; the other modules still render.
    const Result past = run(render("--subsong 3 -o " + quote(dir / "past/") + " " + quote(demoPath()) + " " + song));
    EXPECT_EQ(past.status, 1);
    EXPECT_NE(past.err.find("demo.mod: there is no subsong 3: the module holds 1"), std::string::npos) << past.err;
    EXPECT_EQ(soxFrames(dir / "past/three.wav"), 44100u * 768 / 100);
}

// Folders (modules only, in name order, subfolders too), M3U and PLS lists with
// names relative to the list, standard input; what cannot be had is named and the
// rest goes on.
TEST_F(RenderTool, FoldersAndPlaylistsGiveTheirModules) {
    Scratch dir;
    const Bytes demo = readFile(demoPath());
    for (const char* name : {"music/b.mod", "music/a.xm.txt", "music/sub/c.mod", "music/A.mod", "other/d.mod"}) {
        mkdir((dir / "music").c_str(), 0755);
        mkdir((dir / "music/sub").c_str(), 0755);
        mkdir((dir / "other").c_str(), 0755);
        mkdir((dir / "empty").c_str(), 0755);
        writeFile(dir / name, demo);
    }
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    writeFile(dir / "lists/list.m3u", text("#EXTM3U\n#EXTINF:1,b\n../music/b.mod\r\n\n../other/missing.mod\n" +
                                           dir.path() + "/other/d.mod\nsecond.pls\n"));
    mkdir((dir / "lists").c_str(), 0755);
    writeFile(dir / "lists/list.m3u", text("#EXTM3U\n#EXTINF:1,b\n../music/b.mod\r\n\n../other/missing.mod\n" +
                                           dir.path() + "/other/d.mod\nsecond.pls\n"));
    writeFile(dir / "lists/second.pls",
              text("[playlist]\nFile1=../music/sub/c.mod\nTitle1=c\nFile2=list.m3u\nNumberOfEntries=2\n"));
    auto files = [](const std::string& out) {
        std::vector<std::string> names;
        for (const std::string& line : lines(out)) {
            const size_t at = line.find("\"file\":\"");
            if (at == std::string::npos) continue;
            const std::string path = line.substr(at + 8, line.find('"', at + 8) - at - 8);
            names.push_back(path.substr(path.find_last_of('/') + 1));
        }
        return names;
    };

    const Result folder = run(render("--info " + quote(dir / "music") + " " + quote(dir / "empty")));
    EXPECT_EQ(files(folder.out), (std::vector<std::string>{"A.mod", "b.mod", "c.mod"}));
    EXPECT_NE(folder.err.find("empty: the folder holds no modules"), std::string::npos) << folder.err;
    EXPECT_EQ(folder.status, 1);

    const Result list = run(render("--info " + quote(dir / "lists/list.m3u")));
    EXPECT_EQ(files(list.out), (std::vector<std::string>{"b.mod", "d.mod", "c.mod"}));
    EXPECT_NE(list.err.find("missing.mod: No such file"), std::string::npos) << list.err;
    EXPECT_NE(list.err.find("list.m3u: the playlist names itself"), std::string::npos) << list.err;
    EXPECT_EQ(list.status, 1);

    const Result piped =
        run("printf '%s\\n' " + quote(dir / "other/d.mod") + " " + quote(dir / "music") + " | " + render("--info -"));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(files(piped.out), (std::vector<std::string>{"d.mod", "A.mod", "b.mod", "c.mod"}));

    // Shuffled, the same files in some order.
    const Result shuffled = run(render("--shuffle --info " + quote(dir / "music")));
    std::vector<std::string> names = files(shuffled.out);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A.mod", "b.mod", "c.mod"}));
}

// Start and end times, repeats, stereo separation and channel choices, held
// against plain renders of the same song.
TEST_F(RenderTool, StartEndRepeatSeparationAndChannels) {
    const std::string song = quote(demoPath());
    auto pcm = [&](const std::string& args) {
        const Result r = run(render(args + " -o - " + song));
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        std::vector<int16_t> s(r.out.size() / 2);
        std::memcpy(s.data(), r.out.data(), s.size() * 2);
        return s;
    };
    const std::vector<int16_t> whole = pcm("");
    ASSERT_EQ(whole.size(), 2u * 44100 * 4608 / 100);  // 46.08 s
    const std::vector<int16_t> middle = pcm("--start 0:10 --end 20.5");
    ASSERT_EQ(middle.size(), 2u * 441 * 1050);
    EXPECT_TRUE(std::equal(middle.begin(), middle.end(), whole.begin() + 2 * 441000));
    EXPECT_EQ(pcm("--start 40 --seconds 2").size(), 2u * 44100 * 2);
    EXPECT_EQ(pcm("--repeat 1").size(), 2 * whole.size());

    EXPECT_EQ(pcm("--stereo-separation 100"), whole);
    const std::vector<int16_t> mono = pcm("--stereo-separation 0 --seconds 4");
    bool same = true, sound = false;
    for (size_t i = 0; i + 1 < mono.size(); i += 2) {
        same = same && mono[i] == mono[i + 1];
        sound = sound || mono[i] != 0;
    }
    EXPECT_TRUE(same && sound) << "separation 0 is the same on both sides";
    const std::vector<int16_t> wide = pcm("--stereo-separation 200 --seconds 4");
    EXPECT_NE(wide, pcm("--seconds 4"));

    EXPECT_EQ(pcm("--solo 1,3 --seconds 4"), pcm("--mute 2,4 --seconds 4"));
    const std::vector<int16_t> silent = pcm("--mute 1-4 --seconds 4");
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](int16_t v) { return v == 0; }));
    EXPECT_NE(pcm("--mute 1 --seconds 4"), pcm("--seconds 4"));

    for (const char* bad : {"--start 1:75", "--end x", "--mute 0", "--solo 3-1", "--start 10 --end 5",
                            "--stereo-separation 201", "--subsong 0"}) {
        const Result r = run(render(std::string(bad) + " -o - " + song));
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_FALSE(r.err.empty()) << bad;
    }
    const Result past = run(render("--start 50 -o - " + song));
    EXPECT_EQ(past.status, 1);
    EXPECT_NE(past.err.find("past the end"), std::string::npos) << past.err;
}

// Several modules rendered side by side write the same bytes as one at a time; a
// terminal sees a progress bar, a pipe sees nothing.
TEST_F(RenderTool, ParallelRendersMatchAndShowProgressInATerminal) {
    Scratch dir;
    writeFile(dir / "in/three.mod", {});
    mkdir((dir / "in").c_str(), 0755);
    writeFile(dir / "in/three.mod", threeSongs());
    writeFile(dir / "in/demo.mod", readFile(demoPath()));
    writeFile(dir / "in/again.mod", readFile(demoPath()));
    const std::string in = quote(dir / "in");
    const Result one = run(render("-j 1 --subsong all --seconds 3 -o " + quote(dir / "one/") + " " + in));
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.err, "");
    const Result two = run(render("-j 2 --subsong all --seconds 3 -o " + quote(dir / "two/") + " " + in));
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(two.err, "");
    for (const char* name : {"again.wav", "demo.wav", "three-1.wav", "three-2.wav", "three-3.wav"}) {
        const Bytes a = readFile(dir / ("one/" + std::string(name)));
        EXPECT_GT(a.size(), 44100u * 4 * 3) << name;
        EXPECT_TRUE(a == readFile(dir / ("two/" + std::string(name)))) << name;
    }
    if (system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1) for a terminal";
    const Result tty =
        run("script -qec " + quote(quote(tool()) + " -j 2 --seconds 3 -o " + quote(dir / "tty/") + " " + in) +
            " /dev/null");
    EXPECT_NE(tty.out.find("3/3 files"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("left"), std::string::npos) << tty.out;
}

// Files that fail among others rendered side by side: in a terminal each message
// starts a line of its own, the bar cleared away first, whichever process found
// the fault; where standard error is a file, or a terminal that cannot move its
// cursor, no control codes are written at all.
TEST_F(RenderTool, MessagesDuringParallelRendersStandOnTheirOwnLines) {
    Scratch dir;
    mkdir((dir / "in").c_str(), 0755);
    for (const char* name : {"a.mod", "b.mod", "c.mod"})
        writeFile(dir / ("in/" + std::string(name)), readFile(demoPath()));
    writeFile(dir / "in/d.mod", {'n', 'o', 'n', 'e'});
    writeFile(dir / "in/e.mod", {'n', 'o', 'n', 'e'});
    const std::string command = quote(tool()) + " -j 2 --seconds 4 -o " + quote(dir / "out/") + " " + quote(dir / "in");
    if (system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1) for a terminal";
    const Result tty = run("TERM=xterm script -qec " + quote(command) + " /dev/null");
    EXPECT_NE(tty.out.find("5/5 files"), std::string::npos) << tty.out;
    int messages = 0;
    for (size_t at = tty.out.find("pellumo-render: "); at != std::string::npos;
         at = tty.out.find("pellumo-render: ", at + 1)) {
        ++messages;
        const bool ownLine = at == 0 || tty.out[at - 1] == '\n' || tty.out.compare(at - 4, 4, "\r\033[K") == 0;
        EXPECT_TRUE(ownLine) << "glued to: " << tty.out.substr(at >= 60 ? at - 60 : 0, 60);
    }
    EXPECT_EQ(messages, 2) << tty.out;

    for (const std::string& where :
         {std::string("TERM=xterm ") + command, "TERM=dumb script -qec " + quote(command) + " /dev/null"}) {
        SCOPED_TRACE(where);
        const Result plain = run(where);
        EXPECT_EQ(plain.status, 1);
        // script(1) passes the terminal's text on as its output, its line ends as "\r\n".
        std::string all = plain.out + plain.err;
        for (size_t at; (at = all.find("\r\n")) != std::string::npos;) all.erase(at, 1);
        EXPECT_EQ(all.find_first_of("\033\r"), std::string::npos) << all;
        const std::vector<std::string> said = lines(all);
        ASSERT_EQ(said.size(), 2u) << all;
        for (const std::string& line : said)
            EXPECT_EQ(line.rfind("pellumo-render: " + dir.path() + "/in/", 0), 0u) << line;
    }
}

}  // namespace

namespace {

std::string modulesFolder() {
    const char* s = std::getenv("PELLUMO_MODULES");
    return s ? s : "";
}

}  // namespace

// The public songs, compressed and archived by the usual Debian tools, render as the
// plain files do, byte for byte.
TEST_F(RenderTool, CompressedAndArchivedSongsRenderAsThePlainFile) {
    const Result list = run("find " + quote(modulesFolder()) + " -type f ! -name '.*' | sort");
    const std::vector<std::string> songs = lines(list.out);
    if (modulesFolder().empty() || songs.empty() || songs[0].empty()) GTEST_SKIP() << "no public modules";
    Scratch dir;
    for (const std::string& song : songs) {
        if (song.empty()) continue;
        SCOPED_TRACE(song);
        const std::string name = song.substr(song.find_last_of('/') + 1);
        ASSERT_EQ(run("cp " + quote(song) + " " + quote(dir / name)).status, 0);
        const std::string in = "cd " + quote(dir.path()) + " && ";
        const std::string n = quote(name);
        ASSERT_EQ(run(in + "gzip -c " + n + " > a.gz && bzip2 -c " + n + " > a.bz2 && xz -c " + n + " > a.xz && " +
                      "rm -f a.zip a.7z && zip -q a.zip " + n + " && 7zz a -bd a.7z " + n + " >/dev/null")
                      .status,
                  0);
        const Result plain = run(render("--seconds 5 -o - " + quote(dir / name)));
        ASSERT_EQ(plain.status, 0) << plain.err;
        ASSERT_GT(plain.out.size(), 50000u);
        for (const char* packed : {"a.gz", "a.bz2", "a.xz", "a.zip", "a.7z"}) {
            SCOPED_TRACE(packed);
            const Result r = run(render("--seconds 5 -o - " + quote(dir / packed)));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == plain.out);
        }
        run("rm -f " + quote(dir / name));
    }
}

// An archive of several files: a line of --info and an output file for each module
// inside, the rest named in a message.
TEST_F(RenderTool, EachModuleOfAnArchiveIsDescribedAndRenderedToItsOwnFile) {
    Scratch dir;
    const Bytes demo = readFile(demoPath());
    Bytes other = demo;
    std::memset(other.data(), 0, 20);
    std::memcpy(other.data(), "Other song", 10);
    writeFile(dir / "demo.mod", demo);
    writeFile(dir / "mod.other", other);
    writeFile(dir / "readme.txt", Bytes{'h', 'i', '\n'});
    ASSERT_EQ(run("cd " + quote(dir.path()) + " && zip -q set.zip demo.mod mod.other readme.txt").status, 0);

    const Result info = run(render("--info " + quote(dir / "set.zip")));
    ASSERT_EQ(info.status, 0) << info.err;
    const std::vector<std::string> described = lines(info.out);
    ASSERT_EQ(described.size(), 2u);
    EXPECT_NE(described[0].find("\"member\":\"demo.mod\",\"packed\":\"ZIP archive\",\"name\":\"Pellumo demo\""),
              std::string::npos)
        << described[0];
    EXPECT_NE(described[1].find("\"member\":\"mod.other\",\"packed\":\"ZIP archive\",\"name\":\"Other song\""),
              std::string::npos)
        << described[1];
    EXPECT_NE(info.err.find("1 of its 3 files are no modules"), std::string::npos) << info.err;

    const Result r = run(render("--seconds 1 -o " + quote(dir / "out/") + " " + quote(dir / "set.zip")));
    ASSERT_EQ(r.status, 0) << r.err;
    const Result files = run("ls " + quote(dir / "out"));
    EXPECT_EQ(files.out, "set-demo.wav\nset-other.wav\n");
    // An archive of no modules at all is refused as such.
    ASSERT_EQ(
        run("cd " + quote(dir.path()) + " && cp readme.txt notes.txt && zip -q texts.zip readme.txt notes.txt").status,
        0);
    const Result texts = run(render("--info " + quote(dir / "texts.zip")));
    EXPECT_EQ(texts.status, 1);
    EXPECT_NE(texts.err.find("none of its 2 files is a module"), std::string::npos) << texts.err;
    // A file named for a module kind that holds something else is told by its content.
    ASSERT_EQ(run("gzip -c " + quote(dir / "demo.mod") + " > " + quote(dir / "looks-plain.it")).status, 0);
    const Result gz = run(render("--info " + quote(dir / "looks-plain.it")));
    EXPECT_EQ(gz.status, 0) << gz.err;
    EXPECT_NE(gz.out.find("\"packed\":\"gzip\",\"name\":\"Pellumo demo\""), std::string::npos) << gz.out;
}

// The shared collection's damaged packed files: each is reported and none renders.
TEST_F(RenderTool, DamagedPackedFilesAreReportedCleanly) {
    const char* shared = std::getenv("PELLUMO_SHARED_FORMATS");
    const std::string bad = shared != nullptr ? std::string(shared) + "/bad" : "";
    const Result list = run("ls " + quote(bad) + " 2>/dev/null | grep '^depack_'");
    const std::vector<std::string> names = lines(list.out);
    if (bad.empty() || names.empty() || names[0].empty()) GTEST_SKIP() << "no shared module collection";
    for (const std::string& name : names) {
        if (name.empty()) continue;
        SCOPED_TRACE(name);
        const Result r = run(render("--info " + quote(bad + "/" + name)));
        EXPECT_EQ(r.status, 1) << r.err;  // not a crash: that would be no exit status
        EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("\"error\":"), std::string::npos) << r.out;
    }
}

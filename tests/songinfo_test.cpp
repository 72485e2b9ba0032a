// What a loaded song tells the programs about itself beyond the entry points: its
// message and the names of its instruments and samples, format by format.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/songinfo.h"
#include "tests/support/example_songs.h"
#include "tests/support/it_writer.h"
#include "tests/support/module_writer.h"
#include "tests/support/s3m_writer.h"
#include "tests/support/xm_writer.h"

namespace {

using namespace engine;
using namespace testsupport;

class SongInfo : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(Init(DeviceDecode, 44100, 0), 1); }
    void TearDown() override {
        MusicFree();
        Free();
    }
    void load(const Bytes& bytes) {
        ASSERT_EQ(MusicLoad(1, bytes.data(), 0, static_cast<uint32_t>(bytes.size()), 0), 1) << GetErrorCode();
    }
};

// Names by index until the list ends (null); "-" when there is no list at all.
std::vector<std::string> names(const char* (*get)(int32_t)) {
    std::vector<std::string> out;
    for (int32_t i = 0; const char* name = get(i); ++i) out.push_back(name);
    if (out.empty()) out.push_back("-");
    return out;
}

Bytes twoInstrumentXm() {
    XmFile x;
    x.title = "names";
    for (const char* name : {"Strange bass", "Snare-1"}) {
        XmInstrument ins;
        ins.name = name;
        XmSample sample;
        sample.name = std::string(name) + " wave";
        sample.data = Bytes(16, 0);
        ins.samples.push_back(sample);
        x.instruments.push_back(ins);
    }
    x.instruments[1].samples[0].name = "";
    return x.bytes();
}

// MultiTracker keeps the comment as lines of 40 bytes, each padded with NULs.
Bytes commentedMtm(const std::vector<std::string>& lines) {
    MtmFile m;
    m.title = "commented";
    MtmSample s;
    s.name = "square";
    s.length = 16;
    s.data = Bytes(16, 0x80);
    m.samples.push_back(s);
    for (const std::string& line : lines) {
        std::string stored = line;
        stored.resize(40, '\0');
        m.comment += stored;
    }
    return m.bytes();
}

TEST_F(SongInfo, XmListsItsInstrumentsAndTheirSamplesByName) {
    load(twoInstrumentXm());
    EXPECT_EQ(names(GetInstrumentName), (std::vector<std::string>{"Strange bass", "Snare-1"}));
    EXPECT_EQ(names(GetSampleName), (std::vector<std::string>{"Strange bass wave", ""}));
    EXPECT_STREQ(GetSongMessage(), "");
}

// Where instruments are only the samples under another name (MOD, S3M, MTM and IT
// in sample mode) there is no instrument list; IT in instrument mode has one.
TEST_F(SongInfo, OnlyFormatsWithInstrumentsOfTheirOwnListThem) {
    const struct {
        const char* name;
        Bytes bytes;
        bool instruments;
    } cases[] = {
        {"MOD", exampleMod(), false},
        {"S3M", exampleS3m(), false},
        {"MTM", exampleMtm(), false},
        {"IT samples", exampleIt(false), false},
        {"IT instruments", exampleIt(true), true},
        {"XM", exampleXm(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.bytes);
        EXPECT_EQ(GetInstrumentName(0) != nullptr, c.instruments);
        EXPECT_NE(GetSampleName(0), nullptr);
        MusicFree();
    }
}

// The MTM comment is the song's message: one line of text per 40 stored bytes, up
// to its first NUL, without trailing blanks; empty lines at the end are dropped.
TEST_F(SongInfo, MtmCommentIsTheMessage) {
    load(commentedMtm({"Made with MultiTracker  ", "", "greets\tto all", "", ""}));
    EXPECT_STREQ(GetSongMessage(), "Made with MultiTracker\n\ngreets to all\n");
    EXPECT_EQ(names(GetSampleName), (std::vector<std::string>{"square"}));
    MusicFree();
    load(commentedMtm({"", ""}));
    EXPECT_STREQ(GetSongMessage(), "");
}

// Three samples of 256 frames, each its data a run of one byte value (0x21, 0x22,
// 0x23), so that a test finds where each one's data lies in the file.
Bytes threeSampleIt() {
    ItFile it;
    for (uint8_t i = 0; i < 3; ++i) {
        ItSample s;
        s.length = 256;
        s.data = Bytes(256, static_cast<uint8_t>(0x21 + i));
        it.samples.push_back(s);
    }
    ItPattern pattern;
    pattern.cell(0, 60, 1).endRow();
    it.patterns.push_back(pattern);
    return it.bytes();
}

Bytes threeSampleS3m() {
    S3mFile s;
    for (uint8_t i = 0; i < 3; ++i) {
        S3mSample sample;
        sample.length = 256;
        sample.data = Bytes(256, static_cast<uint8_t>(0x21 + i));
        s.samples.push_back(sample);
    }
    s.orders = {0};
    S3mEntry& e = s.entry(0, 0, 0);
    e.note = 0x40;
    e.instrument = 1;
    return s.bytes();
}

// Where the data of sample `i` (0..2) of the files above starts.
size_t dataOf(const Bytes& bytes, int i) {
    const Bytes run(256, static_cast<uint8_t>(0x21 + i));
    return static_cast<size_t>(std::search(bytes.begin(), bytes.end(), run.begin(), run.end()) - bytes.begin());
}

// A file cut short before some of its samples' data still loads; the song counts
// the samples that lack their data, wholly or in part, so that the programs can say
// why they are silent. A whole file lacks nothing.
TEST_F(SongInfo, SamplesTheFileLacksAreCounted) {
    for (const auto& [format, whole] : {std::pair{"IT", threeSampleIt()}, std::pair{"S3M", threeSampleS3m()}}) {
        const struct {
            const char* name;
            size_t cut;
            int32_t pastEnd, cutShort;
        } cases[] = {
            {"whole", whole.size(), 0, 0},
            {"cut before the samples", dataOf(whole, 0), 3, 0},
            {"cut inside the second sample", dataOf(whole, 1) + 100, 1, 1},
            {"cut after the second sample", dataOf(whole, 1) + 256, 1, 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(format) + " " + c.name);
            ASSERT_LT(dataOf(whole, 2), whole.size());
            load(Bytes(whole.begin(), whole.begin() + static_cast<long>(c.cut)));
            SongSummary summary{};
            ASSERT_TRUE(GetSongSummary(summary));
            EXPECT_EQ(summary.samples, 3);
            EXPECT_EQ(summary.samplesPastEnd, c.pastEnd);
            EXPECT_EQ(summary.samplesCutShort, c.cutShort);
            MusicFree();
        }
    }
}

}  // namespace

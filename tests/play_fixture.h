// Shared set-up for the playback tests: a song built in memory from rows of
// (type, value) pairs, installed in a Decode-mode engine, and helpers that run it
// tick by tick and record which rows were entered.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/load/finish.h"
#include "engine/load/front.h"
#include "engine/load/samples.h"
#include "engine/notes/notes.h"
#include "engine/play/history.h"
#include "engine/play/sequencer.h"
#include "engine/records/model.h"
#include "engine/records/state.h"
#include "engine/records/track.h"

namespace playtest {

using namespace engine;

struct Pair {
    uint8_t type;
    uint8_t value;
};

// A song described row by row.
// An envelope with the given flags and points.
inline Envelope makeEnvelope(uint8_t flags, std::initializer_list<EnvelopePoint> points) {
    Envelope e;
    memset(&e, 0, sizeof e);
    e.envFlags = flags;
    int i = 0;
    for (const EnvelopePoint& p : points) e.points[i++] = p;
    e.pointCount = static_cast<uint8_t>(i);
    return e;
}

struct SongSpec {
    int channels = 4;
    std::vector<int> patternRows{64};
    std::vector<uint8_t> orders{0};
    uint32_t flags = ModMode | NonXmMode;
    int speed = 6;
    int tempo = 125;
    int globalVolume = 64;
    int restart = 0;
    int samples = 1;
    int sampleLength = 1000;
    bool sampleLoop = true;
    int sampleLoopEnd = 0;     // where a looped sample's loop ends (0: at its end); the loop starts at 0
    int sampleFinetune = 128;  // MOD/XM units; S3M/IT songs get 8363 below
    std::map<std::tuple<int, int, int>, std::vector<Pair>> cells;  // (pattern, row, channel)

    SongSpec& put(int pattern, int row, int channel, uint8_t type, uint8_t value) {
        cells[{pattern, row, channel}].push_back(Pair{type, value});
        return *this;
    }

    Song* build() const {
        Song* song = static_cast<Song*>(AllocateZeroed(sizeof(Song)));
        song->name = static_cast<char*>(calloc(1, 1));
        song->channelCount = channels;
        song->orderCount = static_cast<int32_t>(orders.size());
        song->restartOrder = restart;
        song->patternCount = static_cast<int32_t>(patternRows.size());
        song->instrumentCount = song->sampleCount = samples;
        song->initialSpeed = speed;
        song->initialTempo = tempo;
        for (size_t i = 0; i < orders.size(); ++i) song->orders[i] = orders[i];
        song->flags = flags;
        song->globalVolume = globalVolume;
        for (int c = 0; c < 64; ++c) {
            song->channelPan[c] = 0x80;
            song->channelVolume[c] = 64;
        }
        EXPECT_TRUE(AllocatePatternTables(*song));
        EXPECT_TRUE(AllocateInstruments(*song));
        TrackBuilder tb{};
        for (int p = 0; p < song->patternCount; ++p) {
            song->patternRows[p] = static_cast<uint16_t>(patternRows[p]);
            for (int c = 0; c < channels; ++c) {
                EXPECT_TRUE(TrackBegin(tb));
                for (int r = 0; r < patternRows[p]; ++r) {
                    auto it = cells.find({p, r, c});
                    if (it != cells.end())
                        for (const Pair& pair : it->second) TrackPut(tb, pair.type, pair.value);
                    TrackEndRow(tb);
                }
                song->tracks[p * channels + c] = TrackFinish(tb);
            }
        }
        trackBuilderFree(tb);
        const bool midC = (flags & (S3mMode | ItMode)) && !(flags & LinearSlides);
        for (int i = 0; i < samples; ++i) {
            Sample& s = song->samples[i];
            s.finetune = midC ? 8363 : sampleFinetune;
            s.volume = 64;
            s.pan = -1;
            s.globalVolume = 64;
            s.length = sampleLength;
            if (sampleLoop) {
                s.loopEnd = sampleLoopEnd != 0 ? sampleLoopEnd : sampleLength;
                s.sampleFlags = Loop;
            }
            s.data = static_cast<int16_t*>(calloc(static_cast<size_t>(sampleLength) + 1, sizeof(int16_t)));
            for (int f = 0; f < sampleLength; ++f) s.data[f] = static_cast<int16_t>((f / 16) % 2 ? -8000 : 8000);
            FinishSample(*song, &s);
        }
        for (int i = 0; i < samples; ++i) {
            song->instruments[i].globalVolume = 128;
            for (int k = 0; k < 120; ++k) song->instruments[i].keyMap[k].note = static_cast<uint16_t>(k);
        }
        EXPECT_TRUE(finishSongRecords(*song));
        return song;
    }
};

// A row entered while the song ran: where, and at which tick count.
struct Entered {
    int order;
    int row;
    long tick;  // ticks run before the row's first tick
    bool operator==(const Entered& o) const { return order == o.order && row == o.row && tick == o.tick; }
};

inline std::ostream& operator<<(std::ostream& os, const Entered& e) {
    return os << "{" << e.order << "," << e.row << "@" << e.tick << "}";
}

class PlayFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(Init(DeviceDecode, 44100, 0), 1);
        g.syncThreadRun = 1;  // lets syncs be registered; their events stay queued
    }

    void TearDown() override {
        g.syncThreadRun = 0;
        Free();
        for (uint32_t i = 0; i < g.syncCount; ++i) g.syncList[i].type = -1;
        cancelSyncEvents(0);
    }

    // A fresh engine and an empty run record, as the next case of a loop wants them;
    // false when the engine does not start again.
    bool restartEngine() {
        Free();
        if (Init(DeviceDecode, 44100, 0) != 1) return false;
        g.syncThreadRun = 1;
        entered.clear();
        tickCount = 0;
        return true;
    }

    // Installs the song at its start as a load would, releasing one installed
    // before (a case that loops over settings installs several).
    Song* install(const SongSpec& spec, uint32_t playFlags = 0) {
        Song* song = spec.build();
        if (g.currentSong != nullptr) FreeSong(g.currentSong);
        g.currentSong = song;
        g.positionScaler = 1;
        g.songLengthBytes = 0;
        ApplyPlayFlags(playFlags);
        resetSong();
        g.playPrepared = 0;
        g.tickFramesLeft = 0;
        g.renderPosition = 0;
        return song;
    }

    // Gives the installed song other SongFlag bits, and the behaviours that follow.
    void useFlags(uint32_t flags) {
        g.currentSong->flags = flags;
        setBehaviours(*g.currentSong);
    }

    // Renders n whole ticks (stops early when the song ends); the number run.
    long ticks(long n) {
        long done = 0;
        buffer.resize(static_cast<size_t>(framesPerTick() + 4000) * 4);
        for (; done < n; ++done) {
            // Finish a tick in progress first.
            if (g.tickFramesLeft != 0) render(buffer.data(), g.tickFramesLeft << g.frameShift);
            const uint32_t before = g.renderPosition;
            // Whether the coming tick repeats a delayed row (read before it runs: at
            // speed 1 the same tick already leaves the row).
            const bool repeat = seq.rowRepeating != 0;
            // One frame starts the next tick; the rest of it follows.
            render(buffer.data(), 1u << g.frameShift);
            if (g.renderPosition == before) break;
            tickCount += 1;
            noteRow(repeat);
            if (g.tickFramesLeft != 0) {
                if (buffer.size() < (static_cast<size_t>(g.tickFramesLeft) << g.frameShift))
                    buffer.resize(static_cast<size_t>(g.tickFramesLeft) << g.frameShift);
                render(buffer.data(), g.tickFramesLeft << g.frameShift);
            }
        }
        return done;
    }

    // Runs until the song ends or `limit` ticks have run; the rows entered.
    std::vector<Entered> run(long limit = 5000) {
        ticks(limit);
        return entered;
    }

    // (order, row) of the rows entered, without ticks.
    std::vector<std::pair<int, int>> rowsOf(const std::vector<Entered>& list) {
        std::vector<std::pair<int, int>> out;
        for (const Entered& e : list) out.push_back({e.order, e.row});
        return out;
    }

    // Ticks each entered row lasted (the last one up to now).
    std::vector<long> durations() {
        std::vector<long> out;
        for (size_t i = 0; i < entered.size(); ++i)
            out.push_back((i + 1 < entered.size() ? entered[i + 1].tick : tickCount) - entered[i].tick);
        return out;
    }

    // Queued sync events (data) of one handle, in queue order.
    std::vector<uint32_t> queued(uint32_t handle) {
        std::vector<uint32_t> out;
        for (const SyncEvent& e : g.syncQueue)
            if (e.handle == handle) out.push_back(e.data);
        return out;
    }

    std::vector<uint8_t> buffer;
    std::vector<Entered> entered;
    long tickCount = 0;

  private:
    // Notes the row that the last tick started, from the position history.
    void noteRow(bool repeat) {
        const int newest = (g.positionHistoryIndex + PositionHistorySize - 1) % PositionHistorySize;
        const PositionMark& m = g.positionHistory[newest];
        if (m.stamp == 0xFFFFFFFFu || m.stamp == lastStamp) return;
        lastStamp = m.stamp;
        // A pattern-delay repeat stamps its row again: count it with the row.
        if (repeat && !entered.empty() && entered.back().order == m.order && entered.back().row == m.row) return;
        entered.push_back(Entered{m.order, m.row, tickCount - 1});
    }
    uint32_t lastStamp = 0xFFFFFFFEu;
};

}  // namespace playtest

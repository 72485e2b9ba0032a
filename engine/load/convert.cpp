// Pattern cell translation: tracker-style cells (MOD, MTM, XM numbering) and
// letter-style cells (S3M, IT letters) into tracks of CellType pairs.
#include "engine/load/cells.h"
#include "engine/records/track.h"

namespace engine {

namespace {

void trackerRow(TrackBuilder& tb, const uint8_t* cell) {
    uint8_t note = cell[0], instrument = cell[1], volume = cell[2], command = cell[3], param = cell[4];
    // Notes 1..96 become 0..95 and 97 becomes note off; other values put no note.
    if (note >= 1 && note <= 96)
        TrackPut(tb, CellNote, static_cast<uint8_t>(note - 1));
    else if (note == 97)
        TrackPut(tb, CellNote, NoteOff);
    if (instrument != 0) TrackPut(tb, CellInstrument, static_cast<uint8_t>(instrument - 1));

    bool volumeTonePorta = false;
    uint8_t x = volume & 0x0F;
    uint8_t high = static_cast<uint8_t>(x << 4);
    // Values 0x10..0x4F set volume 0..63, 0x50 sets 0x40, and 0x51..0x5F put nothing. For slides,
    // down amounts stay in the low nibble and up amounts move high: 0x73 gives 0x30. Zero amounts
    // are dropped, except for B, C and F.
    switch (volume >> 4) {
    case 0x0: break;
    case 0x1:
    case 0x2:
    case 0x3:
    case 0x4: TrackPut(tb, FxSetVolume, static_cast<uint8_t>(volume - 0x10)); break;
    case 0x5:
        if (volume == 0x50) TrackPut(tb, FxSetVolume, 0x40);
        break;
    case 0x6:
        if (x) TrackPut(tb, FxVolColVolSlide, x);
        break;
    case 0x7:
        if (x) TrackPut(tb, FxVolColVolSlide, high);
        break;
    case 0x8:
        if (x) TrackPut(tb, FxVolColFineVolSlide, x);
        break;
    case 0x9:
        if (x) TrackPut(tb, FxVolColFineVolSlide, high);
        break;
    case 0xA:
        if (x) TrackPut(tb, FxSetVibratoSpeed, x);
        break;
    case 0xB: TrackPut(tb, FxVolColVibrato, x); break;
    // Pan 0xC8 becomes 0x80.
    case 0xC: TrackPut(tb, FxSetPan, high); break;
    case 0xD:
        if (x) TrackPut(tb, FxVolColPanSlide, x);
        break;
    case 0xE:
        if (x) TrackPut(tb, FxVolColPanSlide, high);
        break;
    case 0xF:
        TrackPut(tb, FxTonePorta, high);
        volumeTonePorta = true;
        break;
    }

    // A command of 0 with a 0 parameter is an empty effect column.
    if (command == 0 && param == 0) return;
    // Commands 0..0xF map by adding 3. Command 3 on a row whose volume column held F puts
    // FxTonePorta with parameter 0 instead of its own parameter.
    if (command <= 0x0F) {
        if (command == 3 && volumeTonePorta)
            TrackPut(tb, FxTonePorta, 0);
        else
            TrackPut(tb, static_cast<uint8_t>(command + 3), param);
        return;
    }
    // Above 0xF only the listed commands are kept. For 0x21, only parameter high nibbles 1 and 2
    // produce anything.
    switch (command) {
    case 0x10: TrackPut(tb, FxSetGlobalVolume, param); break;
    case 0x11: TrackPut(tb, FxXmGlobalVolSlide, param); break;
    case 0x14: TrackPut(tb, FxKeyOffAt, param); break;
    case 0x15: TrackPut(tb, FxSetEnvelopePos, param); break;
    case 0x19: TrackPut(tb, FxXmPanSlide, param); break;
    case 0x1B: TrackPut(tb, FxMultiRetrig, param); break;
    case 0x1D: TrackPut(tb, FxXmTremor, param); break;
    case 0x20: TrackPut(tb, FxSync, param); break;
    case 0x21:
        if ((param >> 4) == 1)
            TrackPut(tb, FxExtraFinePortaUp, param & 0x0F);
        else if ((param >> 4) == 2)
            TrackPut(tb, FxExtraFinePortaDown, param & 0x0F);
        break;
    case 0x23: TrackPut(tb, FxFilterMacro, param); break;
    default: break;
    }
}

// Indexed by the volume byte minus 193, for volume bytes 193..202.
constexpr uint8_t VolumeColumnPortaSpeed[10] = {0, 1, 4, 8, 16, 32, 64, 96, 128, 255};

// The S3M/IT letters A..Z (index 1..26) in the engine's command vocabulary;
// 0 = handled specially or nothing.
constexpr uint8_t LetterCommand[27] = {
    0,                    // (none)
    0,                    // A: speed, not when 0
    FxPositionJump,       // B
    FxPatternBreak,       // C
    FxS3mVolSlide,        // D
    FxS3mPortaDown,       // E
    FxS3mPortaUp,         // F
    FxTonePorta,          // G
    FxVibrato,            // H
    FxS3mTremor,          // I
    FxArpeggio,           // J
    0,                    // K: vibrato + slide
    0,                    // L: tone portamento + slide
    0,                    // M: channel volume up to 0x40
    FxChannelVolSlide,    // N
    FxSampleOffset,       // O
    FxS3mPanSlide,        // P
    FxS3mRetrig,          // Q
    FxTremolo,            // R
    FxS3mExtended,        // S
    0,                    // T: tempo or tempo slide
    FxFineVibrato,        // U
    FxSetGlobalVolume,    // V
    FxS3mGlobalVolSlide,  // W
    FxSetPan,             // X
    FxPanbrello,          // Y
    FxFilterMacro,        // Z
};

void letterRow(TrackBuilder& tb, const uint8_t* cell) {
    uint8_t note = cell[0], instrument = cell[1], volume = cell[2], command = cell[3], param = cell[4];
    // Instruments 0 and 0xFF are empty; the others become 0-based.
    if (instrument != 0 && instrument != 0xFF) TrackPut(tb, CellInstrument, static_cast<uint8_t>(instrument - 1));
    // Note bytes 120..251 and 0xFF put no note.
    if (note == 0xFE)
        TrackPut(tb, CellNote, NoteCut);
    else if (note == 0xFD)
        TrackPut(tb, CellNote, NoteOff);
    else if (note == 0xFC)
        TrackPut(tb, CellNote, NoteFade);
    else if (note <= 119)
        TrackPut(tb, CellNote, note);

    // Volume bytes 125..127 and 213..255 put nothing.
    if (volume <= 64)
        TrackPut(tb, FxSetVolume, volume);
    else if (volume <= 104)
        TrackPut(tb, FxItVolColVolSlide, static_cast<uint8_t>(volume - 65));
    else if (volume <= 114)
        TrackPut(tb, FxItVolColPortaDown, static_cast<uint8_t>(volume - 105));
    else if (volume <= 124)
        TrackPut(tb, FxItVolColPortaUp, static_cast<uint8_t>(volume - 115));
    else if (volume >= 128 && volume <= 192) {
        // The pan range 128..192 is scaled by 4: 160 gives 128, and 192 gives 256, clamped to 255.
        int pan = (volume - 128) * 4;
        TrackPut(tb, FxSetPan, static_cast<uint8_t>(pan > 255 ? 255 : pan));
    } else if (volume >= 193 && volume <= 202)
        TrackPut(tb, FxTonePorta, VolumeColumnPortaSpeed[volume - 193]);
    else if (volume >= 203 && volume <= 212)
        TrackPut(tb, FxVibrato, static_cast<uint8_t>(volume - 203));

    // K and L put a zero-parameter vibrato or portamento together with the volume slide. M drops
    // values above 0x40. T with a parameter above 0x20 sets the tempo; 0x20 and below slide it.
    if (command == 0 || command > 26) return;
    switch (command) {
    case 1:
        if (param != 0) TrackPut(tb, FxSetSpeed, param);
        break;
    case 11:
        TrackPut(tb, FxVibrato, 0);
        TrackPut(tb, FxS3mVolSlide, param);
        break;
    case 12:
        TrackPut(tb, FxTonePorta, 0);
        TrackPut(tb, FxS3mVolSlide, param);
        break;
    case 13:
        if (param <= 0x40) TrackPut(tb, FxSetChannelVolume, param);
        break;
    case 20: TrackPut(tb, param > 0x20 ? FxSpeedTempo : FxTempoSlide, param); break;
    default: TrackPut(tb, LetterCommand[command], param); break;
    }
}

uint8_t* convertColumn(TrackBuilder& tb, const uint8_t* cells, int32_t rows,
                       void (*row)(TrackBuilder&, const uint8_t*)) {
    // Returns null when TrackBegin fails. Rows are 5 bytes apart, since one channel's rows are
    // contiguous.
    if (!TrackBegin(tb)) return nullptr;
    for (int32_t r = 0; r < rows; r++) {
        row(tb, cells + 5 * r);
        TrackEndRow(tb);
    }
    return TrackFinish(tb);
}

}  // namespace

uint8_t* ConvertTrackerColumn(TrackBuilder& tb, const uint8_t* cells, int32_t rows) {
    return convertColumn(tb, cells, rows, trackerRow);
}

bool ConvertTrackerPattern(TrackBuilder& tb, const Song& song, uint8_t** destination, const uint8_t* cells,
                           int32_t rows) {
    // Stops at the first failed track; tracks converted before it stay in destination.
    for (int32_t c = 0; c < song.channelCount; c++) {
        destination[c] = ConvertTrackerColumn(tb, cells + 5 * rows * c, rows);
        if (destination[c] == nullptr) return false;
    }
    return true;
}

bool ConvertLetterPattern(TrackBuilder& tb, uint8_t** destination, const uint8_t* cells, int32_t rows,
                          int32_t channels) {
    for (int32_t c = 0; c < channels; c++) {
        destination[c] = convertColumn(tb, cells + 5 * rows * c, rows, letterRow);
        if (destination[c] == nullptr) return false;
    }
    return true;
}

}  // namespace engine

// Promizer 1.0c and 1.8a modules: the packer's replay routine (4452 or 4456
// bytes), the offset of the sample data from the next field, the size of the
// pattern data, the 8-byte sample headers, the song length times four, the offset
// of each song position's pattern in the pattern data (128 dwords), the patterns,
// a table of the module's 4-byte cells and four zero bytes, and the sample data.
// A pattern holds rows of four words, each the number of a cell of the table, up
// to the row of a position jump or pattern break. The cells keep the period of
// the note at the sample's fine tune, which the module's table of fine tune 0
// replaces.
#include "engine/load/packed/packers.h"

namespace engine {

namespace {

// The periods of C-1 to B-3 at each fine tune, 0..7 and -8..-1.
const uint16_t TunedPeriods[16][36] = {
    {856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, 428, 404, 381, 360, 339, 320,
     302, 285, 269, 254, 240, 226, 214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113},
    {850, 802, 757, 715, 674, 637, 601, 567, 535, 505, 477, 450, 425, 401, 379, 357, 337, 318,
     300, 284, 268, 253, 239, 225, 213, 201, 189, 179, 169, 159, 150, 142, 134, 126, 119, 113},
    {844, 796, 752, 709, 670, 632, 597, 563, 532, 502, 474, 447, 422, 398, 376, 355, 335, 316,
     298, 282, 266, 251, 237, 224, 211, 199, 188, 177, 167, 158, 149, 141, 133, 125, 118, 112},
    {838, 791, 746, 704, 665, 628, 592, 559, 528, 498, 470, 444, 419, 395, 373, 352, 332, 314,
     296, 280, 264, 249, 235, 222, 209, 198, 187, 176, 166, 157, 148, 140, 132, 125, 118, 111},
    {832, 785, 741, 699, 660, 623, 588, 555, 524, 495, 467, 441, 416, 392, 370, 350, 330, 312,
     294, 278, 262, 247, 233, 220, 208, 196, 185, 175, 165, 156, 147, 139, 131, 124, 117, 110},
    {826, 779, 736, 694, 655, 619, 584, 551, 520, 491, 463, 437, 413, 390, 368, 347, 328, 309,
     292, 276, 260, 245, 232, 219, 206, 195, 184, 174, 164, 155, 146, 138, 130, 123, 116, 109},
    {820, 774, 730, 689, 651, 614, 580, 547, 516, 487, 460, 434, 410, 387, 365, 345, 325, 307,
     290, 274, 258, 244, 230, 217, 205, 193, 183, 172, 163, 154, 145, 137, 129, 122, 115, 109},
    {814, 768, 725, 684, 646, 610, 575, 543, 513, 484, 457, 431, 407, 384, 363, 342, 323, 305,
     288, 272, 256, 242, 228, 216, 204, 192, 181, 171, 161, 152, 144, 136, 128, 121, 114, 108},
    {907, 856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, 428, 404, 381, 360, 339,
     320, 302, 285, 269, 254, 240, 226, 214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120},
    {900, 850, 802, 757, 715, 675, 636, 601, 567, 535, 505, 477, 450, 425, 401, 379, 357, 337,
     318, 300, 284, 268, 253, 238, 225, 212, 200, 189, 179, 169, 159, 150, 142, 134, 126, 119},
    {894, 844, 796, 752, 709, 670, 632, 597, 563, 532, 502, 474, 447, 422, 398, 376, 355, 335,
     316, 298, 282, 266, 251, 237, 223, 211, 199, 188, 177, 167, 158, 149, 141, 133, 125, 118},
    {887, 838, 791, 746, 704, 665, 628, 592, 559, 528, 498, 470, 444, 419, 395, 373, 352, 332,
     314, 296, 280, 264, 249, 235, 222, 209, 198, 187, 176, 166, 157, 148, 140, 132, 125, 118},
    {881, 832, 785, 741, 699, 660, 623, 588, 555, 524, 494, 467, 441, 416, 392, 370, 350, 330,
     312, 294, 278, 262, 247, 233, 220, 208, 196, 185, 175, 165, 156, 147, 139, 131, 123, 117},
    {875, 826, 779, 736, 694, 655, 619, 584, 551, 520, 491, 463, 437, 413, 390, 368, 347, 328,
     309, 292, 276, 260, 245, 232, 219, 206, 195, 184, 174, 164, 155, 146, 138, 130, 123, 116},
    {868, 820, 774, 730, 689, 651, 614, 580, 547, 516, 487, 460, 434, 410, 387, 365, 345, 325,
     307, 290, 274, 258, 244, 230, 217, 205, 193, 183, 172, 163, 154, 145, 137, 129, 122, 115},
    {862, 814, 768, 725, 684, 646, 610, 575, 543, 513, 484, 457, 431, 407, 384, 363, 342, 323,
     305, 288, 272, 256, 242, 228, 216, 203, 192, 181, 171, 161, 152, 144, 136, 128, 121, 114},
};

struct Layout {
    uint32_t base;  // where the fields after the replay routine start
    uint64_t sampleDataAt;
    uint32_t patternBytes;
    int32_t length;
    uint64_t patternsAt;
    uint64_t tableAt;  // the cells
    uint32_t cells;
    uint64_t sampleBytes;
};

bool layoutOf(const Source& source, uint32_t base, Layout* layout) {
    layout->base = base;
    layout->sampleDataAt = base + 4ull + peekBe32(source, base);
    layout->patternBytes = peekBe32(source, base + 4);
    const uint32_t stored = peekBe16(source, base + 8 + 8 * MkSamples);
    if (layout->patternBytes == 0 || layout->patternBytes % 2 != 0 || stored == 0 || stored % 4 != 0 || stored > 512)
        return false;
    layout->length = static_cast<int32_t>(stored / 4);
    const uint64_t tableOfPatterns = base + 10ull + 8 * MkSamples;
    layout->patternsAt = tableOfPatterns + 512;
    layout->tableAt = layout->patternsAt + layout->patternBytes;
    if (layout->sampleDataAt < layout->tableAt + 4) return false;
    layout->cells = static_cast<uint32_t>((layout->sampleDataAt - 4 - layout->tableAt) / 4);
    if (!plausibleSamples8(source, base + 8, MkSamples, 0, &layout->sampleBytes)) return false;
    for (int32_t i = 0; i < layout->length; i++)
        if (peekBe32(source, tableOfPatterns + 4u * static_cast<uint32_t>(i)) >= layout->patternBytes) return false;
    return fitsFile(source, layout->sampleDataAt, layout->sampleBytes);
}

bool detectVersion(const Source& source, uint32_t base) {
    // The view of a large file's first bytes sees only the replay routine: its
    // first instruction, a short branch, is all there is to go by.
    if (source.failed && source.size <= base + 8 + 8 * MkSamples) return sourcePeek(source, 0) == 0x60;
    Layout layout;
    if (!layoutOf(source, base, &layout)) return false;
    for (uint32_t at = 0; at < layout.patternBytes && layout.patternsAt + at + 2 <= source.size; at += 2)
        if (peekBe16(source, layout.patternsAt + at) >= layout.cells) return false;
    for (uint32_t i = 0; i < layout.cells && layout.tableAt + 4u * i + 4 <= source.size; i++) {
        uint8_t cell[4];
        peekCell(source, layout.tableAt + 4u * i, cell);
        if (!plausibleMkCell(cell)) return false;
    }
    return true;
}

// The period of fine tune 0 for a period at fine tune `tune` (as it is when the
// tables lack it).
uint32_t untuned(uint32_t period, uint32_t tune) {
    for (int32_t i = 0; i < 36; i++)
        if (TunedPeriods[tune & 0x0F][i] == period) return TunedPeriods[0][i];
    return period;
}

bool unpackVersion(const Source& source, ModOut& out, uint32_t base) {
    Layout layout;
    if (!layoutOf(source, base, &layout)) return false;
    uint8_t tunes[MkSamples + 1] = {};
    for (int32_t i = 0; i < MkSamples; i++) {
        const OutSample s = peekSample8(source, base + 8u + 8u * static_cast<uint32_t>(i));
        modOutSample(out, i, s);
        tunes[i + 1] = s.finetune & 0x0F;
    }
    const uint64_t tableOfPatterns = base + 10ull + 8 * MkSamples;
    uint32_t offsets[128];
    uint8_t orders[128];
    int32_t patterns = 0;
    for (int32_t i = 0; i < layout.length; i++) {
        const uint32_t offset = peekBe32(source, tableOfPatterns + 4u * static_cast<uint32_t>(i));
        int32_t found = 0;
        while (found < patterns && offsets[found] != offset) found++;
        if (found == patterns) offsets[patterns++] = offset;
        orders[i] = static_cast<uint8_t>(found);
    }
    modOutSong(out, orders, layout.length, layout.length, 0x7F);
    // The sample each channel plays, for cells that name none.
    uint8_t playing[MkChannels] = {};
    for (int32_t p = 0; p < patterns; p++) {
        uint8_t* pattern = modOutPattern(out);
        if (pattern == nullptr) return false;
        uint64_t at = layout.patternsAt + offsets[p];
        const uint64_t end = layout.patternsAt + layout.patternBytes;
        for (int32_t row = 0; row < MkRows && at < end; row++) {
            bool last = false;
            for (int32_t c = 0; c < MkChannels; c++, at += 2) {
                const uint32_t number = peekBe16(source, at);
                if (number >= layout.cells) return false;
                uint8_t* cell = mkCellBytes(pattern, row, c);
                peekCell(source, layout.tableAt + 4ull * number, cell);
                const uint32_t sample = (cell[0] & 0xF0u) | (cell[2] >> 4);
                if (sample != 0 && sample <= MkSamples) playing[c] = static_cast<uint8_t>(sample);
                const uint32_t period = untuned((cell[0] & 0x0Fu) << 8 | cell[1], tunes[playing[c]]);
                cell[0] = static_cast<uint8_t>((cell[0] & 0xF0) | (period >> 8));
                cell[1] = static_cast<uint8_t>(period);
                const uint32_t command = cell[2] & 0x0F;
                last = last || command == 0xB || command == 0xD;
            }
            if (last) break;
        }
    }
    modOutAllSampleData(out, source, layout.sampleDataAt);
    return !out.failed;
}

constexpr uint32_t Base10 = 4452;
constexpr uint32_t Base18 = 4456;

bool detect10(const Source& source) { return detectVersion(source, Base10); }
bool detect18(const Source& source) { return detectVersion(source, Base18); }
bool unpack10(const Source& source, ModOut& out) { return unpackVersion(source, out, Base10); }
bool unpack18(const Source& source, ModOut& out) { return unpackVersion(source, out, Base18); }

}  // namespace

extern const ModulePacker Promizer10 = {"Promizer 1.0c", detect10, unpack10, false};
extern const ModulePacker Promizer18 = {"Promizer 1.8a", detect18, unpack18, false};

}  // namespace engine

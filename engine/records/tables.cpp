// The lookup tables shared by the sequencer and the effects, rebuilt by Init.
#include "engine/records/tables.h"

#include <math.h>
#include <stdlib.h>

namespace engine {

int32_t engineRandom() { return rand() & 0x7FFF; }

// Integer entries are the exact value plus 0.5, truncated towards zero.
static int32_t roundEntry(double value) { return static_cast<int32_t>(value + 0.5); }

void buildTables() {
    for (int i = 0; i < 128; ++i) sineTable[i] = roundEntry(256.0 * sin(i * M_PI / 128.0));
    for (int i = 0; i <= 768; ++i) {
        double step = pow(2.0, i / 768.0);
        linearFreqTable[i] = roundEntry(8363.0 * 65536.0 * step);
        linearFreqFloat[i] = static_cast<float>(step);
    }
    for (int i = 0; i < 112; ++i) periodTable[i] = roundEntry(27392.0 * pow(2.0, (8 - i) / 96.0));
    semitoneFineStep = static_cast<float>(pow(2.0, 1.0 / 1536.0));
}

}  // namespace engine

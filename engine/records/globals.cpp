// The engine's global state and shared tables.
#include "engine/records/state.h"
#include "engine/records/tables.h"

namespace engine {

// Constant-initialised to zero: the image runs no start-up code.
constinit EngineState g{};
SequencerState seq;

int32_t sineTable[128];
int32_t linearFreqTable[769];
float linearFreqFloat[769];
int32_t periodTable[112];
float semitoneFineStep;

}  // namespace engine

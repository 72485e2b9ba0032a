// Built into the engine image only: marks what the window reads straight from
// the image, so that the packer can hand its RVA to the loader.
#include "engine/records/state.h"

extern "C" {
__attribute__((visibility("default"))) extern float* const pellumoCpuLoad;
float* const pellumoCpuLoad = &engine::g.cpuLoad;
}

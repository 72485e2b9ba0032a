// Temporary definitions for operations whose parts are not built yet, so that
// the engine links while they are written. Each part deletes its lines here when
// it lands; this file goes away when it is empty.
#include "engine/internal.h"

namespace engine {

// Effects.
void updateFilter(Channel*, int32_t) {}




}  // namespace engine

// The engine image package that `pellumo` carries.
#include <string_view>

#include "imageload/engine_image.h"
#include "imageload/image.h"

namespace imageload {

// The gate's entry order and the packed stubs agree.
static_assert(std::string_view(engine_image::Stubs[EntryAttach].name) == "EngineEntry");
static_assert(std::string_view(engine_image::Stubs[EntryInit].name) == "Init");
static_assert(std::string_view(engine_image::Stubs[EntryMusicLoad].name) == "MusicLoad");
static_assert(std::string_view(engine_image::Stubs[EntryGetErrorCode].name) == "GetErrorCode");
static_assert(sizeof(engine_image::Stubs) / sizeof(engine_image::Stubs[0]) == EntryCount);

const Package& defaultPackage() { return engine_image::Package; }

}  // namespace imageload

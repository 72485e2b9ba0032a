// UMX packages: a module wrapped in a game's package file.
#pragma once
#include "engine/load/source.h"

namespace engine {

// True when the view starts with the package tag.
bool isUmxPackage(const Source& source);
// The view of the module inside a UMX package (the package itself otherwise).
Source UnwrapPackage(const Source& package);

}  // namespace engine

// Sync registrations (syncs.cpp). Their entry points are in engine.h.
#pragma once

namespace engine {

// Forgets every sync registration and releases the list (the detach step: the
// list outlives songs and Free, but not the engine).
void releaseSyncList();

}  // namespace engine

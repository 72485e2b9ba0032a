// The table of packers, in the order their detectors are asked: those with a
// signature of their own or a header every count of which can be checked come
// first, the looser ones (whose files hold little more than sample headers and
// tables) last.
#include "engine/load/packed/packers.h"

namespace engine {

extern const ModulePacker FcmPacker;              // fcm.cpp
extern const ModulePacker SkytPacker;             // skyt.cpp
extern const ModulePacker ProRunner1Packer;       // renamed.cpp
extern const ModulePacker HornetPacker;           // renamed.cpp
extern const ModulePacker WantonPacker;           // renamed.cpp
extern const ModulePacker StartrekkerPacker;      // starpack.cpp
extern const ModulePacker HeatseekerPacker;       // heatseeker.cpp
extern const ModulePacker EurekaPacker;           // eureka.cpp
extern const ModulePacker PhaPacker;              // pha.cpp
extern const ModulePacker ProPacker10;            // propacker.cpp
extern const ModulePacker ProPacker21;            // propacker.cpp
extern const ModulePacker ProPacker30;            // propacker.cpp
extern const ModulePacker ModuleProtectorPacker;  // moduleprotector.cpp

namespace {

const ModulePacker* const Packers[] = {
    // a signature of their own
    &FcmPacker,
    &SkytPacker,
    &ProRunner1Packer,
    &HornetPacker,
    &WantonPacker,
    // no signature: offsets and a structure to walk
    &StartrekkerPacker,
    &EurekaPacker,
    &PhaPacker,
    &HeatseekerPacker,
    &ProPacker21,
    &ProPacker30,
    &ProPacker10,
    // little more than the module's own parts
    &ModuleProtectorPacker,
};

}  // namespace

const ModulePacker* findModulePacker(const Source& source, bool keepingModSignature) {
    for (const ModulePacker* packer : Packers)
        if (packer->keepsModSignature == keepingModSignature && packer->detect(source)) return packer;
    return nullptr;
}

bool unpackModule(const ModulePacker& packer, const Source& source, ModOut& out) {
    if (!modOutOpen(out)) return false;
    if (!packer.unpack(source, out) || out.failed) {
        modOutFree(out);
        return false;
    }
    return true;
}

}  // namespace engine

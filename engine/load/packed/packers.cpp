// The table of packers, in the order their detectors are asked: those with a
// signature of their own or a header every count of which can be checked come
// first, the looser ones (whose files hold little more than sample headers and
// tables) last.
#include "engine/load/packed/packers.h"

namespace engine {

extern const ModulePacker Unic1Packer;             // unic.cpp
extern const ModulePacker Unic2Packer;             // unic.cpp
extern const ModulePacker NoiseRunnerPacker;       // noiserunner.cpp
extern const ModulePacker KsmPacker;               // ksm.cpp
extern const ModulePacker DigitalIllusionsPacker;  // digitalillusions.cpp
extern const ModulePacker TrackerPacker1;          // trackerpacker.cpp
extern const ModulePacker TrackerPacker2;          // trackerpacker.cpp
extern const ModulePacker TrackerPacker3;          // trackerpacker.cpp
extern const ModulePacker NovotradePacker;         // novotrade.cpp
extern const ModulePacker DarkDemonPacker;         // darkdemon.cpp
extern const ModulePacker TitanicsPacker;          // titanics.cpp
extern const ModulePacker ZenPacker;               // zen.cpp
extern const ModulePacker SlamtiltPacker;          // slamtilt.cpp
extern const ModulePacker Promizer10;              // promizer.cpp
extern const ModulePacker Promizer18;              // promizer.cpp
extern const ModulePacker FcmPacker;               // fcm.cpp
extern const ModulePacker SkytPacker;              // skyt.cpp
extern const ModulePacker ProRunner1Packer;        // renamed.cpp
extern const ModulePacker HornetPacker;            // renamed.cpp
extern const ModulePacker WantonPacker;            // renamed.cpp
extern const ModulePacker StartrekkerPacker;       // starpack.cpp
extern const ModulePacker HeatseekerPacker;        // heatseeker.cpp
extern const ModulePacker NoisePacker1;            // noisepacker.cpp
extern const ModulePacker NoisePacker2;            // noisepacker.cpp
extern const ModulePacker NoisePacker3;            // noisepacker.cpp
extern const ModulePacker XannPacker;              // xann.cpp
extern const ModulePacker EurekaPacker;            // eureka.cpp
extern const ModulePacker PhaPacker;               // pha.cpp
extern const ModulePacker ProPacker10;             // propacker.cpp
extern const ModulePacker ProPacker21;             // propacker.cpp
extern const ModulePacker ProPacker30;             // propacker.cpp
extern const ModulePacker ModuleProtectorPacker;   // moduleprotector.cpp

namespace {

const ModulePacker* const Packers[] = {
    // a MOD signature, or none
    &Unic1Packer,
    &NoiseRunnerPacker,
    // a signature of their own
    &FcmPacker,
    &SlamtiltPacker,
    &NovotradePacker,
    &TrackerPacker1,
    &TrackerPacker2,
    &TrackerPacker3,
    &KsmPacker,
    &SkytPacker,
    &ProRunner1Packer,
    &HornetPacker,
    &WantonPacker,
    // no signature: offsets and a structure to walk
    &NoisePacker1,
    &NoisePacker2,
    &NoisePacker3,
    &StartrekkerPacker,
    &Promizer10,
    &Promizer18,
    &XannPacker,
    &ZenPacker,
    &TitanicsPacker,
    &DarkDemonPacker,
    &DigitalIllusionsPacker,
    &EurekaPacker,
    &PhaPacker,
    &HeatseekerPacker,
    &ProPacker21,
    &ProPacker30,
    &ProPacker10,
    // little more than the module's own parts
    &Unic2Packer,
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

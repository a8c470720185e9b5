#pragma once
// Executables built against an old SDK make Metal give new compile-options objects an
// old shading-language version. At load the compile-options initialiser is replaced so
// that every such object in the process asks for at least a chosen version (4.0 unless
// VEXILON_METAL_MSL_DEFAULT says otherwise), on devices of GPU family 5002 only.

#include <cstdint>

#include "platform/objc_class_hook.h"

namespace vxg {

// Metal's encoding of a language version: major << 16 | minor.
constexpr uint64_t kMslVersion4_0 = 0x40000;

struct MslDefaultSetting {
    uint64_t version = 0;      // the version to impose; 0 imposes nothing
    bool unparseable = false;  // the value was not understood and 4.0 is used
};

// The reading of VEXILON_METAL_MSL_DEFAULT (null when unset).
MslDefaultSetting parse_msl_default(const char* value);

// Runs at library load; every missing piece leaves Metal untouched.
void vxg_metal_msl_default_install();
// The replacement initialiser.
platform::objc::Id vxg_compile_options_init(platform::objc::Id self, platform::objc::Sel cmd);
// Made once, at the first compile-options initialisation.
void vxg_msl_decide();

}  // namespace vxg

#include "graphops/gemma4_moe.h"
#include "runtime/core/entry.h"
extern "C" int VXGgml_Gemma4MoEModelVerify(const VXGgmlGemma4MoeLayerDesc*, int, float*, int, int, int, const uint8_t*,
                                           int, void**) {
    return vxg::fail("Gemma4 MoE model verify: unavailable.");
}

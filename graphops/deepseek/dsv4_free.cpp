/*
 * Destroys the model behind an opaque handle; null does nothing.
 */
#include "deepseek/dsv4_model.h"
#include "graphops/dsv4.h"

void VXGgml_Dsv4Free(void* model) { delete static_cast<vxg_dsv4::dsv4_model*>(model); }

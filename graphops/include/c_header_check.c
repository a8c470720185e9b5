/* Compiled as strict C99 against the public header and linked against the shared library. */
#include "graphops.h"

#include <stdio.h>

int main(void) {
    void* p = VXGgml_AlignedAlloc(1);
    int ok = p != NULL && ((uintptr_t)p % 16384u) == 0;
    VXGgml_AlignedFree(p);
    if (VXGgml_GetVulkanDeviceDescription(0, NULL, 10) != 0) ok = 0;
    if (!ok) {
        fprintf(stderr, "unexpected result: %s\n", VXGgml_GetLastError());
        return 1;
    }
    return 0;
}

/* A consumer of the installed library: one control entry point and its last error. */
#include <graphops.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    const char* want = "Vulkan device index must be non-negative.";
    if (VXGgml_SetVulkanDeviceIndex(-1) != 0) {
        fprintf(stderr, "a negative device index was accepted\n");
        return 1;
    }
    const char* got = VXGgml_GetLastError();
    if (got == NULL || strcmp(got, want) != 0) {
        fprintf(stderr, "last error: %s\n", got ? got : "(null)");
        return 1;
    }
    printf("consumer ok: %s\n", got);
    return 0;
}

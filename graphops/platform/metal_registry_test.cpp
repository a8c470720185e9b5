/*
 * Checks that the Metal device enters ggml's registry exactly once, whether a lookup by name or
 * the creation of a backend triggers it. Each scenario runs in its own child process and hands its
 * gtest outcome back as a number, which the parent expects to be 0.
 */
#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "platform/metal_backend.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

// A failed ASSERT only leaves the helper it stands in, so the outcome is read here after the
// helper has returned.
int child_result() { return ::testing::Test::HasFailure() ? 1 : 0; }

void lookup_registers_once() {
    // Must come first and use ggml's own lookup, since backend_registry_by_name would itself
    // register the device.
    EXPECT_EQ(ggml_backend_reg_by_name("MTL"), nullptr);
    const size_t before = ggml_backend_dev_count();
    ggml_backend_reg_t reg = vxg::platform::backend_registry_by_name("mtl");
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(ggml_backend_reg_name(reg), "MTL");
    EXPECT_EQ(vxg::platform::backend_registry_by_name("MTL"), reg);
    vxg::platform::register_metal_device();
    EXPECT_EQ(ggml_backend_dev_count(), before + 1);
    EXPECT_NE(vxg::platform::backend_registry_by_name("CPU"), nullptr);
    EXPECT_EQ(vxg::platform::backend_registry_by_name(nullptr), nullptr);

    ggml_backend_dev_t dev = ggml_backend_dev_by_name("MTL0");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(ggml_backend_dev_type(dev), GGML_BACKEND_DEVICE_TYPE_GPU);
    EXPECT_EQ(ggml_backend_dev_backend_reg(dev), reg);
    // An engine opening its own backend by device gets the stand-in.
    ggml_backend_t b = ggml_backend_dev_init(dev, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(vxg::platform::backend_is_metal(b));
    ggml_backend_free(b);
}

void first_backend_registers() {
    ggml_backend_t b = vxg::platform::metal_backend_init();
    ASSERT_NE(b, nullptr);
    // ggml's own lookup again, so that only metal_backend_init can have done the registering.
    ggml_backend_reg_t reg = ggml_backend_reg_by_name("MTL");
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(ggml_backend_get_device(b), ggml_backend_reg_dev_get(reg, 0));
    ggml_backend_free(b);
}

// Each case in a child: ggml keeps a registered device for the life of the process.
TEST(MetalRegistry, ALookupByNameRegistersTheMetalDeviceOnce) {
    EXPECT_EQ(run_in_child([] {
                  lookup_registers_once();
                  return child_result();
              }),
              0);
}

TEST(MetalRegistry, TheFirstMetalBackendRegistersTheDevice) {
    EXPECT_EQ(run_in_child([] {
                  first_backend_registers();
                  return child_result();
              }),
              0);
}

}  // namespace
}  // namespace vxg_test

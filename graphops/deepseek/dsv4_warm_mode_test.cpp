/*
 * Sets each variable, calls the function that reads it and compares the result and, for the pread
 * switch, the captured stderr text. The tests change the process environment, so they unset their
 * variable at the end. The quiet values run before the unrecognized ones because the warning
 * appears once per process.
 */
#include "deepseek/dsv4_warm_mode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "testing/capture_output.h"

namespace {

void set(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

TEST(Dsv4WarmMode, LoadThreadCount) {
    const int hw = int(std::thread::hardware_concurrency());
    // Follows the hardware cap so the cases hold on any machine: with 8 hardware threads 16
    // becomes 8, and with an unknown count it stays 16.
    const auto capped = [&](int n) { return hw != 0 && n >= hw ? hw : n; };
    struct Case {
        const char* value;
        int want;
    };
    const Case cases[] = {{nullptr, capped(16)}, {"0", capped(16)},  {"-3", capped(16)},
                          {"1", 1},              {"2", capped(2)},   {"100000", capped(100000)}};
    for (const Case& c : cases) {
        set("VX_DSV4_LOAD_THREADS", c.value);
        EXPECT_EQ(vxg_dsv4::dsv4_load_thread_count(), c.want) << (c.value ? c.value : "unset");
    }
    unsetenv("VX_DSV4_LOAD_THREADS");
}

TEST(Dsv4WarmMode, PreadUnlessExactlyZeroAndOneWarningPerProcess) {
    struct Case {
        const char* value;
        bool pread;
    };
    const Case quiet[] = {{nullptr, true}, {"", true}, {"1", true}, {"0", false}};
    for (const Case& c : quiet) {
        set("VX_DSV4_WARM_PREAD", c.value);
        // Starts opposite to the expected value, so a call that never ran would fail.
        bool pread = !c.pread;
        EXPECT_EQ(vxg_test::capture_output(stderr, [&] { pread = vxg_dsv4::dsv4_warm_pread(); }), "");
        EXPECT_EQ(pread, c.pread);
    }
    set("VX_DSV4_WARM_PREAD", "2");
    bool first = false, second = false;
    const std::string warned = vxg_test::capture_output(stderr, [&] {
        first = vxg_dsv4::dsv4_warm_pread();
        setenv("VX_DSV4_WARM_PREAD", "00", 1);
        second = vxg_dsv4::dsv4_warm_pread();
    });
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(warned, "[dsv4] VX_DSV4_WARM_PREAD=2 is not 0 or 1; warming with pread (the default)\n");
    unsetenv("VX_DSV4_WARM_PREAD");
}

}  // namespace

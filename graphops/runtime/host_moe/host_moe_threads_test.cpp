/*
 * Pins down the thread-count rule, the order in which settings override each other, and the
 * lifetime of the host CPU backend, then checks the expert cache's budget parsing and statistics
 * call. The tests share process-wide state, namely the environment variable, the explicit count
 * and the backend, so those that change it put it back at the end.
 */
#include "runtime/host_moe/host_moe_threads.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "graphops.h"
#include "runtime/host_moe/host_moe_expert_cache.h"

namespace {

// The cases sit on both sides of each step in the rule: 2 and 3, then 8 and 9, where the count
// falls from 7 to 4. At 129 half is exactly 64, and 256 shows the cap.
TEST(HostMoeThreads, HardwareRule) {
    struct Case {
        int hardware;
        int threads;
    };
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{8, 7}, Case{9, 4}, Case{16, 8},
                   Case{256, 64}, Case{129, 64}}) {
        EXPECT_EQ(vxg::host_moe_thread_count_for(c.hardware), c.threads) << c.hardware << " hardware threads";
    }
}

TEST(HostMoeThreads, SettingAndExplicitCount) {
    const int automatic = vxg::host_moe_thread_count_for(vxg::available_cpu_parallelism());
    struct Case {
        const char* env;
        int explicit_count;
        int expected;
    };
    // Zero and text that is no number count as unset. An explicit 5 beats the environment's 3,
    // while -5 is stored as 0 and lets the 3 through.
    const Case cases[] = {
        {nullptr, 0, automatic}, {"3", 0, 3}, {"0", 0, automatic}, {"abc", 0, automatic},
        {"3", 5, 5},             {"3", -5, 3},
    };
    for (const Case& c : cases) {
        if (c.env)
            setenv("VX_CPU_MOE_THREADS", c.env, 1);
        else
            unsetenv("VX_CPU_MOE_THREADS");
        VXGgml_SetHostMoeThreads(c.explicit_count);
        EXPECT_EQ(vxg::host_moe_explicit_thread_count(), c.explicit_count > 0 ? c.explicit_count : 0);
        EXPECT_EQ(vxg::host_moe_default_thread_count(), c.expected)
            << "env " << (c.env ? c.env : "(unset)") << ", explicit " << c.explicit_count;
    }
    unsetenv("VX_CPU_MOE_THREADS");
    VXGgml_SetHostMoeThreads(0);
}

TEST(HostMoeThreads, HostBackendLivesUntilRelease) {
    // Holds only if nothing earlier in the process created the backend; setting a thread count
    // alone does not.
    EXPECT_FALSE(vxg::host_moe_cpu_backend_exists());
    ggml_backend_t b = vxg::host_moe_cpu_backend();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(vxg::host_moe_cpu_backend(), b);
    VXGgml_SetHostMoeThreads(2);  // rebuilds the pool of the live backend
    EXPECT_TRUE(vxg::host_moe_cpu_backend_exists());
    vxg::moe_ffn_host_release();
    EXPECT_FALSE(vxg::host_moe_cpu_backend_exists());
    VXGgml_SetHostMoeThreads(0);
}

// The value is a whole number of mebibytes: 512 gives 512 * 1048576 = 536870912. The largest
// accepted is 8796093022207, since one more would make 2^63 bytes and overflow int64_t. Suffixes,
// negatives and overflow all give 0.
TEST(HostMoeExpertCache, BudgetParse) {
    struct Case {
        const char* value;
        int64_t bytes;
    };
    for (Case c : {Case{nullptr, 0}, Case{"", 0}, Case{"512", 536870912}, Case{"512MB", 0}, Case{"-1", 0},
                   Case{"8796093022207", 8796093022207LL * 1048576}, Case{"8796093022208", 0},
                   Case{"99999999999999999999999", 0}}) {
        EXPECT_EQ(vxg::host_moe_cache_budget_from(c.value), c.bytes) << (c.value ? c.value : "(unset)");
    }
}

TEST(HostMoeExpertCache, StatsNeedEveryPointer) {
    // The -1 start values show whether a call wrote anything: one null pointer must leave a
    // untouched, while a complete call replaces it with 0.
    int64_t a = -1, b = -1, c = -1, d = -1, e = -1;
    EXPECT_EQ(VXGgml_HostMoeExpertCacheStats(&a, &b, nullptr, &d, &e), 0);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(VXGgml_HostMoeExpertCacheStats(&a, &b, &c, &d, &e), 1);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(c + d + e, 0);
    vxg::host_moe_expert_cache_on_drop(nullptr);
    vxg::host_moe_expert_cache_release();
}

}  // namespace

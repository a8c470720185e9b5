#include "runtime/memory/cache_pins.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

ggml_backend_buffer_t fake_buffer(uintptr_t n) { return reinterpret_cast<ggml_backend_buffer_t>(n); }

TEST(CachePinScope, ScopesMayEndInAnyOrder) {
    auto first = std::make_unique<vxg::CachePinScope>();
    auto second = std::make_unique<vxg::CachePinScope>();
    vxg::pin_for_current_scope(0, fake_buffer(0x10));
    EXPECT_EQ(second->size(), 1u);
    first.reset();  // ends before the scope opened after it
    vxg::pin_for_current_scope(0, fake_buffer(0x20));
    EXPECT_EQ(second->size(), 2u);
    {
        vxg::CachePinScope third;
        vxg::pin_for_current_scope(0, fake_buffer(0x30));
        EXPECT_EQ(third.size(), 1u);
        vxg::CachePins taken = third.take();
        EXPECT_EQ(taken.size(), 1u);
    }
    vxg::CachePins rest = second->take();
    second.reset();
    EXPECT_EQ(rest.size(), 2u);
    // No scope is open now: pinning is a no-op rather than a write into a gone scope.
    vxg::pin_for_current_scope(0, fake_buffer(0x40));
    EXPECT_FALSE(vxg::cache_buffer_pinned(fake_buffer(0x40)));
    EXPECT_TRUE(vxg::cache_buffer_pinned(fake_buffer(0x10)));
}

}  // namespace

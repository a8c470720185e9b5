#pragma once
// Test support for the host-buffer caches: a backend test that starts and ends with
// empty caches of the active rank, and aligned caller regions that stay valid.

#include <memory>
#include <mutex>
#include <vector>

#include "graphops/control.h"
#include "runtime/memory/cache_entries.h"
#include "runtime/memory/upload_redirect.h"
#include "testing/test_backend.h"

namespace vxg_test {

class CacheTest : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        reset();
    }
    void TearDown() override { reset(); }

    static void reset() {
        vxg::clear_active_rank_caches(vxg::CacheClearMode::kEverything);
        vxg::forget_cache_keys();
    }

    // A 16 KiB-aligned caller region of `bytes` bytes, freed with the fixture.
    char* region(size_t bytes) {
        regions_.emplace_back(static_cast<char*>(VXGgml_AlignedAlloc(bytes)));
        return regions_.back().get();
    }

    static vxg::DeviceState& rank() { return vxg::active_state(); }

    // Whether the active rank's cache holds an entry (copy or wrap) for host.
    static bool cached(const void* host) {
        std::lock_guard<std::mutex> lock(rank().cache_mutex);
        return rank().host_buffers.count(host) == 1;
    }

private:
    struct Free {
        void operator()(char* p) const { VXGgml_AlignedFree(p); }
    };
    std::vector<std::unique_ptr<char, Free>> regions_;
};

}  // namespace vxg_test

/*
 * Turns the VX_DSV41_ENGRAM_* variables and the abilities of the chosen backends into two
 * decisions about the Engram tables. dsv4_engram_wish answers before placement whether the tables
 * should go to the devices. dsv4_setup_engram_io runs once m.engram_on_device is settled and
 * either reports in-graph gathering or creates the I/O pool that reads host tables. A bad device
 * or thread value throws, while an automatic choice the devices cannot serve falls back to host
 * mappings.
 */
#include "deepseek/dsv4_engram_setup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "deepseek/engram_warm.h"
#include "ggml-backend.h"

namespace vxg_dsv4 {

namespace {

// Whether every compute backend can gather rows of a table of that type and shape.
bool devices_gather(const dsv4_model& m, const tensor_source& table) {
    // The context is created with no_alloc, so the table tensor below is metadata only and even a
    // huge table costs nothing to probe.
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true});
    if (!ctx) return false;
    ggml_tensor* t = ggml_new_tensor_2d(ctx, ggml_type(table.type), table.ne[0], table.ne[1]);
    ggml_tensor* ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 24);
    ggml_tensor* rows = ggml_get_rows(ctx, t, ids);
    bool ok = true;
    // The get_rows node is only shown to the backends, not computed; the first refusal ends the
    // loop.
    for (int i = 0; i < m.n_dev && ok; ++i) ok = ggml_backend_supports_op(m.backends[size_t(i)], rows);
    ggml_free(ctx);
    return ok;
}

}  // namespace

engram_wish dsv4_engram_wish(const dsv4_model& m, const tensor_directory& dir, bool cpu_selected) {
    const char* v = std::getenv("VX_DSV41_ENGRAM_DEVICE");
    engram_wish w;
    // The comparison is exact: 1 forces device tables, 0 leaves both flags false, unset follows
    // the model and device choice, and a value such as 01 throws.
    if (v && std::strcmp(v, "1") == 0) {
        if (!m.is_v41 || cpu_selected)
            throw std::runtime_error(std::string("VX_DSV41_ENGRAM_DEVICE=1 requires DeepSeek V4.1 on GPU devices; "
                                                 "this run ") +
                                     (m.is_v41 ? "selected the CPU device" : "is not V4.1") + ".");
        w.wish = w.forced = true;
    } else if (!v) {
        w.wish = m.is_v41 && !cpu_selected;
    } else if (std::strcmp(v, "0") != 0) {
        throw std::runtime_error("VX_DSV41_ENGRAM_DEVICE must be 0 or 1 (unset selects automatically)");
    }
    if (!m.is_v41 || cpu_selected) return w;
    for (int L = 0; L < m.n_layer; ++L) {
        const auto it = dir.find("blk." + std::to_string(L) + ".engram_embd.weight");
        if (it == dir.end() || devices_gather(m, it->second)) continue;
        if (w.forced)
            throw std::runtime_error(
                "VX_DSV41_ENGRAM_DEVICE=1 cannot be honoured: the selected devices have no get_rows kernel for this "
                "checkpoint's Engram table quantization.");
        // One table the devices cannot gather keeps all of them on the host, so the search stops
        // at the first.
        if (w.wish) {
            std::fprintf(stderr,
                         "[dsv41] Engram tables stay host mappings: the selected devices have no get_rows kernel for "
                         "their quantization\n");
            w.wish = false;
        }
        break;
    }
    return w;
}

engram_io dsv4_setup_engram_io(dsv4_model& m) {
    unsigned threads;
    if (const char* v = std::getenv("VX_DSV41_ENGRAM_THREADS")) {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(v, &end, 10);
        // 8x leaves end on the x and is refused, as is 40 for its range; errno catches numbers too
        // large for a long.
        if (!*v || *end || errno != 0 || n < 1 || n > 32)
            throw std::runtime_error("VX_DSV41_ENGRAM_THREADS must be in [1, 32]");
        threads = unsigned(n);
    } else {
        // hardware_concurrency may return 0 when the count is unknown, which the clamp turns into
        // 1; 64 cores give 16.
        threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    }
    const char* random = std::getenv("VX_DSV41_ENGRAM_RANDOM");
    engram_io io;
    io.random_access = vxg_dsv41::resolve_engram_random(random, threads);
    io.explicit_request = random != nullptr;
    if (m.engram_on_device) {
        std::fprintf(stderr, "[dsv41] Engram lookup: GPU-resident tables, gathered in-graph (no host reads)\n");
        if (random || std::getenv("VX_DSV41_ENGRAM_THREADS") || std::getenv("VX_DSV41_ENGRAM_WARM"))
            std::fprintf(stderr,
                         "[dsv41] note: VX_DSV41_ENGRAM_THREADS/WARM/RANDOM only affect host-mapped tables; set "
                         "VX_DSV41_ENGRAM_DEVICE=0 to use that path\n");
        else
            io.explicit_request = false;
        io.random_access = false;
        return io;
    }
    m.engram_pool = std::make_unique<vxg_dsv41::engram_io_pool>(threads);
    std::fprintf(stderr, "[dsv41] Engram sparse prefill/decode reads: %u persistent I/O threads\n", threads);
    return io;
}

}  // namespace vxg_dsv4

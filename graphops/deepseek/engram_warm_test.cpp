/*
 * Runs the Engram warming code on a small model backed by a real mapped file and checks the lines
 * it prints to stderr. EngramRecord builds the model and its warm() captures the output of one
 * call. ScopedEnv sets the mode, and where they matter the pread switch and the load thread count,
 * for one block at a time. Elapsed times vary, so lines that hold one are matched by the text
 * around it. A background warmer has to end inside the capture, or its lines would be missing from
 * the text.
 */
#include "deepseek/engram_warm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "testing/capture_output.h"
#include "testing/scoped_env.h"
#include "testing/dsv4_kit.h"
#include "testing/gguf_kit.h"
#include "testing/temp_dir.h"

namespace {

using vxg_dsv4::dsv4_model;

using vxg_test::ScopedEnv;

// A V4.1 record as a load leaves it with host tables: the kit file mapped, layer 1's
// Engram table served from the mapping, layer 2's from an ordinary host buffer, and an
// I/O pool. With big_table_bytes, layer 1's table is that large and lies in a sparse
// tail of the file instead.
struct EngramRecord {
    // Members are destroyed in reverse order, so the model goes before the directory that holds
    // its mapped file.
    vxg_test::TempDir dir;
    std::vector<std::string> paths;
    std::unique_ptr<dsv4_model> model = std::make_unique<dsv4_model>();

    // Returns false at the first step that fails, so a test has to assert the result before using
    // the model. With big_table_bytes at 0 the mapped table is the kit's own.
    bool build(uint64_t big_table_bytes = 0, unsigned pool_threads = 3) {
        vxg_test::Dsv4KitConfig c = vxg_test::dsv4_tiny_config(true);
        c.engram_layers = {1, 2};
        const vxg_test::GgufKit kit = vxg_test::make_dsv4_kit(c);
        paths = vxg_test::write_gguf_shards(kit, dir.path(), "v41", 1);
        if (paths.size() != 1) return false;
        const uint64_t kit_bytes = uint64_t(vxg_test::file_size(paths[0]));
        // Rounds up to a multiple of 4096 so the big table starts on such a boundary: 10000
        // becomes 12288, and 8192 stays as it is.
        const uint64_t tail = (kit_bytes + 4095) / 4096 * 4096;
        // Extends the file without writing data. This has to precede fstat and mmap below, since
        // the mapping's length comes from the file size.
        if (big_table_bytes && truncate(paths[0].c_str(), off_t(tail + big_table_bytes)) != 0) return false;

        dsv4_model& m = *model;
        m.is_v41 = true;
        m.n_layer = c.n_layer;
        m.layers.resize(size_t(c.n_layer));
        m.engram.layers.resize(2);
        m.engram.layers[0].layer = 1;
        m.engram.layers[1].layer = 2;

        const int fd = ::open(paths[0].c_str(), O_RDONLY);
        if (fd < 0) return false;
        struct stat st {};
        // A mapping outlives the descriptor it was made from, so fd can be closed straight after
        // this.
        void* base = ::fstat(fd, &st) == 0 ? mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                                           : MAP_FAILED;
        ::close(fd);
        if (base == MAP_FAILED) return false;
        m.shard_maps.push_back(base);
        m.shard_map_bytes.push_back(uint64_t(st.st_size));
        // Wraps the mapping without copying it. The warming code recognises a mapped table by this
        // buffer pointer, and the same index leads it to the base address in shard_maps.
        m.shard_map_bufs.push_back(ggml_backend_cpu_buffer_from_ptr(base, size_t(st.st_size)));
        if (!m.shard_map_bufs[0]) return false;

        // The last field is no_alloc: the contexts hold only tensor descriptions, and the data
        // lives in the mapping or in a backend buffer.
        ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
        m.weight_ctx[0] = ggml_init(p);
        m.weight_ctx[1] = ggml_init(p);
        const vxg_test::GgufTensor* k1 = kit.find_tensor("blk.1.engram_embd.weight");
        const vxg_test::GgufTensor* k2 = kit.find_tensor("blk.2.engram_embd.weight");
        if (!k1 || !k2) return false;
        char* addr = nullptr;
        ggml_tensor* t1 = nullptr;
        if (big_table_bytes) {
            // A row of 16 floats takes 64 bytes, so 2 GiB gives 33554432 rows. A size that is not
            // a multiple of 64 would be rounded down.
            t1 = ggml_new_tensor_2d(m.weight_ctx[0], GGML_TYPE_F32, 16, int64_t(big_table_bytes / 64));
            addr = static_cast<char*>(base) + tail;
        } else {
            t1 = ggml_new_tensor_2d(m.weight_ctx[0], k1->type, k1->ne[0], k1->ne[1]);
            // Reads only the metadata. That is enough to locate the tensor, whose bytes are
            // already mapped.
            gguf_init_params gp{true, nullptr};
            gguf_context* g = gguf_init_from_file(paths[0].c_str(), gp);
            if (!g) return false;
            const int64_t id = gguf_find_tensor(g, k1->name.c_str());
            // A tensor's offset in GGUF counts from the start of the data section, so the
            // section's own offset is added to reach the address in the mapping.
            addr = static_cast<char*>(base) + gguf_get_data_offset(g) + gguf_get_tensor_offset(g, id);
            gguf_free(g);
        }
        // Binds t1 to the mapping's buffer at addr, which is what later earns it a file range.
        if (ggml_backend_tensor_alloc(m.shard_map_bufs[0], t1, addr) != GGML_STATUS_SUCCESS) return false;
        // Must exist before the allocation below, which covers only the tensors already in the
        // context.
        ggml_tensor* t2 = ggml_new_tensor_2d(m.weight_ctx[1], k2->type, k2->ne[0], k2->ne[1]);
        m.weight_buf[1] = ggml_backend_alloc_ctx_tensors_from_buft(m.weight_ctx[1], ggml_backend_cpu_buffer_type());
        if (!m.weight_buf[1]) return false;
        ggml_backend_tensor_set(t2, k2->bytes.data(), 0, k2->bytes.size());
        m.layers[1].engram_embd = t1;
        m.layers[2].engram_embd = t2;
        m.engram_pool = std::make_unique<vxg_dsv41::engram_io_pool>(pool_threads);
        return true;
    }

    // Joins the background thread inside the capture, so the text includes what it prints. The
    // call's own result goes out through ok.
    std::string warm(bool random, bool explicit_request, bool* ok = nullptr, bool join = true) {
        return vxg_test::capture_output(stderr, [&] {
            const bool r = vxg_dsv4::dsv4_warm_engram(*model, paths, random, explicit_request);
            if (ok) *ok = r;
            if (join && model->engram_warm_thread.joinable()) model->engram_warm_thread.join();
        });
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    // Only text ended by a newline counts as a line: "a\nb" gives just "a".
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(EngramWarm, ResolveRandomAccess) {
    EXPECT_TRUE(vxg_dsv41::resolve_engram_random(nullptr, 8));
    EXPECT_FALSE(vxg_dsv41::resolve_engram_random(nullptr, 1));
    EXPECT_TRUE(vxg_dsv41::resolve_engram_random("1", 1));
    EXPECT_FALSE(vxg_dsv41::resolve_engram_random("0", 8));
    // "01" and "1 " would pass as 1 if the value were parsed as a number; they are here to hold
    // the comparison to exact strings.
    for (const char* bad : {"", "2", "01", "true", "1 "}) {
        try {
            vxg_dsv41::resolve_engram_random(bad, 4);
            FAIL() << "accepted '" << bad << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "VX_DSV41_ENGRAM_RANDOM must be 0 or 1 (unset selects automatically)");
        }
    }
}

TEST(EngramWarm, DisabledWarmingPrintsOnlyTheAdvice) {
    EngramRecord rec;
    ASSERT_TRUE(rec.build());
    struct Case {
        const char* warm;
        bool random, explicit_request;
        const char* line;
    };
    // "off" has no leading digits and reads as 0, so it disables warming too. In the RANDOM lines
    // the mapped table of layer 1 is the unsupported one, and layer 2's ordinary buffer is the
    // skipped one.
    const Case cases[] = {
        {"0", false, false, "[dsv41] Engram mmap advice: default (automatic: one I/O thread)\n"},
        {"0", false, true, "[dsv41] Engram mmap advice: default (override=0)\n"},
        {"0", true, false,
         "[dsv41] Engram mmap advice: RANDOM (automatic: parallel I/O; accepted=0, unsupported=1, skipped=1, "
         "failed=0)\n"},
        {"off", true, true,
         "[dsv41] Engram mmap advice: RANDOM (override=1; accepted=0, unsupported=1, skipped=1, failed=0)\n"},
    };
    for (const Case& c : cases) {
        ScopedEnv env{{"VX_DSV41_ENGRAM_WARM", c.warm}};
        bool ok = false;
        EXPECT_EQ(rec.warm(c.random, c.explicit_request, &ok), c.line);
        EXPECT_TRUE(ok);
        EXPECT_FALSE(rec.model->engram_warm_thread.joinable());
    }
    rec.model->engram_on_device = true;
    // Unsets the mode so that it would ask for a background warm. The silence and the missing
    // thread then come from engram_on_device alone.
    ScopedEnv env{{"VX_DSV41_ENGRAM_WARM", nullptr}};
    bool ok = false;
    EXPECT_EQ(rec.warm(true, true, &ok), "");
    EXPECT_TRUE(ok);
    EXPECT_FALSE(rec.model->engram_warm_thread.joinable());
}

TEST(EngramWarm, ForegroundWarmsBeforeReturning) {
    EngramRecord rec;
    ASSERT_TRUE(rec.build());
    {
        // With the pread switch unset, the pread route is expected, as the lines below show.
        ScopedEnv env{{"VX_DSV41_ENGRAM_WARM", "1"}, {"VX_DSV4_WARM_PREAD", nullptr}, {"VX_DSV4_LOAD_THREADS", "2"}};
        bool ok = false;
        const auto lines = lines_of(rec.warm(false, false, &ok));
        EXPECT_TRUE(ok);
        EXPECT_FALSE(rec.model->engram_warm_thread.joinable());
        // One line for the start, one for the result and one for the advice. The kit's tables are
        // so small that their size prints as 0.00 GiB.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "[dsv41] warming 0.00 GiB of Engram pages with 2 pread threads...");
        // The table in the ordinary buffer has no file range: one small range, one worker.
        EXPECT_TRUE(starts_with(lines[1], "[dsv41] warmed 0.00 GiB of Engram pages in ")) << lines[1];
        EXPECT_NE(lines[1].find("s (1 pread threads: 0.00 GiB read, 0.00 GiB already resident)"), std::string::npos)
            << lines[1];
        EXPECT_EQ(lines[2], "[dsv41] Engram mmap advice: default (automatic: one I/O thread)");
    }
    {
        // The 3 here only selects the foreground, as a mode of 1 or more does. The 3 I/O threads
        // in the output come from the size of the pool that build() made.
        ScopedEnv env{{"VX_DSV41_ENGRAM_WARM", "3"}, {"VX_DSV4_WARM_PREAD", "0"}};
        bool ok = false;
        const auto lines = lines_of(rec.warm(true, false, &ok));
        EXPECT_TRUE(ok);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "[dsv41] warming 0.00 GiB of Engram pages with 3 I/O threads...");
        EXPECT_TRUE(starts_with(lines[1], "[dsv41] warmed 0.00 GiB of Engram pages in ")) << lines[1];
        EXPECT_NE(lines[1].find("s (3 I/O threads)"), std::string::npos) << lines[1];
        EXPECT_TRUE(starts_with(lines[2], "[dsv41] Engram mmap advice: RANDOM (automatic: parallel I/O;"));
    }
    {
        // A shard that cannot be opened fails the warm, and with it the load.
        ScopedEnv env{{"VX_DSV41_ENGRAM_WARM", "1"}, {"VX_DSV4_WARM_PREAD", "1"}};
        const std::vector<std::string> good = rec.paths;
        // Only the path list changes. The tables stay mapped, so the failure comes from opening
        // the shard by name.
        rec.paths = {rec.dir.file("gone.gguf")};
        bool ok = true;
        const auto lines = lines_of(rec.warm(false, false, &ok));
        rec.paths = good;
        EXPECT_FALSE(ok);
        // The start line and the error; a failed foreground warm prints no advice.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(starts_with(lines[1], "[dsv41] warming the Engram tables failed: cannot open " +
                                              rec.dir.file("gone.gguf") + " for warming: "))
            << lines[1];
    }
}

TEST(EngramWarm, UnsetWarmsInTheBackground) {
    for (const char* pread : {"1", "0"}) {
        SCOPED_TRACE(pread);
        // A new record for each route, so neither pass can meet a thread left by the other.
        EngramRecord rec;
        ASSERT_TRUE(rec.build());
        ScopedEnv env{{"VX_DSV41_ENGRAM_WARM", nullptr}, {"VX_DSV4_WARM_PREAD", pread}, {"VX_DSV4_LOAD_THREADS", "2"}};
        bool ok = false;
        std::string started;
        const std::string text = vxg_test::capture_output(stderr, [&] {
            ok = vxg_dsv4::dsv4_warm_engram(*rec.model, rec.paths, false, true);
            // Has to be read before the join, after which joinable() is false.
            started = rec.model->engram_warm_thread.joinable() ? "started" : "";
            rec.model->engram_warm_thread.join();
        });
        EXPECT_TRUE(ok);
        EXPECT_EQ(started, "started");
        const auto lines = lines_of(text);
        // The order is fixed: the start line is printed before the thread exists, and the thread
        // prints the other two in sequence.
        ASSERT_EQ(lines.size(), 3u) << text;
        const bool by_read = std::string(pread) == "1";
        EXPECT_EQ(lines[0], std::string("[dsv41] warming 0.00 GiB of Engram pages in the background with ") +
                                (by_read ? "2 pread" : "3 I/O") +
                                " threads; requests run at page-cache speed once it finishes "
                                "(VX_DSV41_ENGRAM_WARM=0 disables)");
        EXPECT_TRUE(starts_with(lines[1], "[dsv41] warmed 0.00 GiB of Engram pages in ")) << lines[1];
        // Two pread threads are announced but one is reported, because the single small range
        // needs only one worker. The pool route reports its full size in both lines.
        EXPECT_NE(lines[1].find(by_read ? "s (background, 1 pread threads: 0.00 GiB read, "
                                        : "s (background, 3 I/O threads)"),
                  std::string::npos)
            << lines[1];
        // The warmer prints this line itself, from the flags copied into its job.
        EXPECT_EQ(lines[2], "[dsv41] Engram mmap advice: default (override=0)");
    }
}

TEST(EngramWarm, FreeingTheModelStopsTheBackgroundWarmSilently) {
    EngramRecord rec;
    // Holes read as zeros, so the table costs no disk but takes many 64 MiB chunks.
    ASSERT_TRUE(rec.build(uint64_t(2) << 30, 2));
    // A negative mode asks for the background route just as an unset one does. One load thread
    // keeps the 2 GiB, or 32 chunks of 64 MiB, from being shared among several readers.
    ScopedEnv env{{"VX_DSV41_ENGRAM_WARM", "-1"}, {"VX_DSV4_WARM_PREAD", nullptr}, {"VX_DSV4_LOAD_THREADS", "1"}};
    bool ok = false;
    const std::string text = vxg_test::capture_output(stderr, [&] {
        ok = vxg_dsv4::dsv4_warm_engram(*rec.model, rec.paths, true, false);
        // Destroying the model has to stop and join the warmer while stderr is still captured and
        // the table is still mapped.
        rec.model.reset();
    });
    EXPECT_TRUE(ok);
    const auto lines = lines_of(text);
    // Only the start line may appear. A warm that ran to its end would add a result and an advice
    // line, so the test depends on the table being large enough to be interrupted.
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(starts_with(lines[0], "[dsv41] warming 2.00 GiB of Engram pages in the background with 1 pread"))
        << lines[0];
}

}  // namespace

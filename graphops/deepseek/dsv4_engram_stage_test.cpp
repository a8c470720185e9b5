/*
 * Checks dsv41_stage_engram on a hand-built model record with two small Engram tables in CPU
 * memory, without building or running a graph. The fixture fills the layout, make allocates tables
 * and graph inputs in one buffer, and ids produces a predictable set of row ids. The tests then
 * read the input tensors back and compare them with values computed from the ids, for both the
 * host and the device path, and check the exact message of each refusal.
 */
#include "deepseek/dsv4_engram_stage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "runtime/core/handles.h"
#include "testing/dsv4_graph_harness.h"

namespace vxg_test {
namespace {

using vxg_dsv4::dsv4_model;
using vxg_dsv4::graph_build_result;

// These give (3 - 1) * 2 = 4 lookups per token, each 16 floats wide. The tables differ in row
// count, so swapped layers show up.
constexpr int kNgram = 3, kHeads = 2, kKey = 16, kStreams = 4;
constexpr int64_t kLookups = (kNgram - 1) * kHeads;
constexpr int64_t kRows[] = {23, 31};  // two Engram layers (model layers 1 and 2)

// Host tables, graph inputs and Engram metadata around a bare model record.
class EngramStage : public ::testing::Test {
protected:
    // Engram layer i sits on model layer i + 1, so code that confuses the two indexes finds no
    // table on model layer 0.
    void SetUp() override {
        m_.n_hc = kStreams;
        m_.layers.resize(3);
        m_.engram.max_ngram = kNgram;
        m_.engram.head_count = kHeads;
        m_.engram.key_length = kKey;
        for (int i = 0; i < 2; ++i) {
            vxg_dsv41::engram_data::layer_layout lay;
            lay.layer = i + 1;
            lay.rows = kRows[i];
            m_.engram.layers.push_back(lay);
        }
    }
    void TearDown() override {
        if (buf_) ggml_backend_buffer_free(buf_);
        if (ctx_) ggml_free(ctx_);
    }

    // Tables of that type (values table[i][row][k] = i + row / 100 + k / 1000 for easy
    // checks, exact in F16 too) and the inputs for T tokens.
    void make(ggml_type type, int64_t T) {
        ggml_init_params p{ggml_tensor_overhead() * 16, nullptr, true};
        ctx_ = ggml_init(p);
        for (int i = 0; i < 2; ++i) {
            tables_[i] = ggml_new_tensor_2d(ctx_, type, kKey, kRows[i]);
            m_.layers[size_t(i + 1)].engram_embd = tables_[i];
            // One column per token holds its 4 lookups back to back, 64 floats, which matches the
            // order in which staging is written.
            r_.engram_lookup.push_back(ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, kLookups * kKey, T));
            r_.engram_ids.push_back(ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, kLookups * T));
        }
        r_.engram_stream_rows = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, kStreams);
        buf_ = ggml_backend_alloc_ctx_tensors_from_buft(ctx_, ggml_backend_cpu_buffer_type());
        ASSERT_TRUE(buf_);
        // Bytes of 0xff read as NaN in floats and -1 in ids, so an input that staging leaves
        // untouched cannot pass for a zero row or a valid id.
        ggml_backend_buffer_clear(buf_, 0xff);
        for (int i = 0; i < 2; ++i) {
            std::vector<float> v(size_t(kKey * kRows[i]));
            for (int64_t row = 0; row < kRows[i]; ++row)
                for (int k = 0; k < kKey; ++k) v[size_t(row * kKey + k)] = value(i, row, k);
            if (type == GGML_TYPE_F32)
                std::memcpy(tables_[i]->data, v.data(), v.size() * 4);
            else
                ggml_get_type_traits_cpu(type)->from_float(v.data(), tables_[i]->data, int64_t(v.size()));
        }
    }
    // Steps of 1/4 per row and 1/16 per column keep each value exact in F16, so the tests can
    // compare for equality. The largest is 1 + 30 * 0.25 + 15 * 0.0625 = 9.4375.
    static float value(int i, int64_t row, int k) { return float(i) + float(row) * 0.25f + float(k) * 0.0625f; }

    // ids of both layers, layer-major: id of token t, lookup j = (t * 7 + j * 3 + i) mod rows.
    std::vector<int32_t> ids(int64_t T) const {
        std::vector<int32_t> out;
        for (int i = 0; i < 2; ++i)
            for (int64_t x = 0; x < T * kLookups; ++x) {
                // x = 6 is token 1, lookup 2: its id is 7 + 6 = 13 in layer 0 and 14 in layer 1.
                // The remainder keeps ids inside each table when the sum passes its row count.
                const int64_t t = x / kLookups, j = x % kLookups;
                out.push_back(int32_t((t * 7 + j * 3 + i) % kRows[i]));
            }
        return out;
    }

    dsv4_model m_;
    graph_build_result r_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    ggml_tensor* tables_[2] = {};
};

TEST_F(EngramStage, HostTablesStageRowsAndMaskedTokensStageZeros) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        // Each type needs fresh tensors. The first pass frees nothing, as both pointers are still
        // null; resetting them keeps a later TearDown from freeing twice, and the vectors are
        // cleared because make appends.
        TearDown();
        ctx_ = nullptr;
        buf_ = nullptr;
        r_.engram_lookup.clear();
        r_.engram_ids.clear();
        constexpr int64_t T = 5;
        make(type, T);
        m_.engram_pool = std::make_unique<vxg_dsv41::engram_io_pool>(3);
        const std::vector<int32_t> id = ids(T);
        // Tokens 1 and 4 are masked, so lookups 4 to 7 and 16 to 19 must come back as zeros in
        // both layers.
        const uint8_t mask[T] = {0, 1, 0, 0, 1};
        vxg_dsv4::dsv41_stage_engram(m_, r_, id.data(), T, mask, 1);

        std::vector<int32_t> rows(kStreams);
        std::memcpy(rows.data(), r_.engram_stream_rows->data, sizeof(int32_t) * kStreams);
        EXPECT_EQ(rows, (std::vector<int32_t>{0, 1, 2, 3}));
        for (int i = 0; i < 2; ++i) {
            const float* got = static_cast<const float*>(r_.engram_lookup[size_t(i)]->data);
            for (int64_t x = 0; x < T * kLookups; ++x)
                for (int k = 0; k < kKey; ++k) {
                    // Ids are layer-major: with T = 5 those of layer 1 start at index 20, while x
                    // restarts at 0 in each layer's own tensor.
                    const float want = mask[x / kLookups] ? 0.0f : value(i, id[size_t(i * T * kLookups + x)], k);
                    ASSERT_EQ(got[x * kKey + k], want) << "type " << type << " layer " << i << " lookup " << x;
                }
        }
    }
}

// The flag alone selects the path, so tables in CPU memory serve here. Only the id inputs are
// compared: with T = 3, layer 0 must receive ids 0 to 11 and layer 1 ids 12 to 23.
TEST_F(EngramStage, DeviceTablesUploadTheIds) {
    constexpr int64_t T = 3;
    make(GGML_TYPE_F32, T);
    m_.engram_on_device = true;
    const std::vector<int32_t> id = ids(T);
    vxg_dsv4::dsv41_stage_engram(m_, r_, id.data(), T, nullptr, 0);
    for (int i = 0; i < 2; ++i) {
        std::vector<int32_t> got(size_t(T * kLookups));
        std::memcpy(got.data(), r_.engram_ids[size_t(i)]->data, got.size() * sizeof(int32_t));
        EXPECT_EQ(got, std::vector<int32_t>(id.begin() + i * T * kLookups, id.begin() + (i + 1) * T * kLookups));
    }
}

// One refusal: damage alters the model, the ids or the token count just before the call, and
// message must equal the exception's text in full.
struct StageFailure {
    const char* name;
    bool on_device;
    std::function<void(dsv4_model&, std::vector<int32_t>&, int64_t&)> damage;
    const char* message;
};

TEST_F(EngramStage, RefusesWhatItCannotGather) {
    // An id of 31 is one past the last row of the second table. A T of 1 << 60 passes the first
    // product, 2^62 lookups, but exceeds the limit of about 2^58 for 16 floats of 4 bytes each; it
    // throws before an id is read. The layout case claims 32 rows for a table of 31.
    const StageFailure cases[] = {
        {"row_count_id_host", false, [](dsv4_model&, std::vector<int32_t>& id, int64_t&) { id.back() = int32_t(kRows[1]); },
         "DeepSeek V4.1 Engram lookup is out of bounds"},
        {"row_count_id_device", true, [](dsv4_model&, std::vector<int32_t>& id, int64_t&) { id.back() = int32_t(kRows[1]); },
         "DeepSeek V4.1 Engram lookup is out of bounds"},
        {"negative_id_device", true, [](dsv4_model&, std::vector<int32_t>& id, int64_t&) { id[0] = -1; },
         "DeepSeek V4.1 Engram lookup is out of bounds"},
        {"no_tokens", false, [](dsv4_model&, std::vector<int32_t>&, int64_t& T) { T = 0; },
         "V4.1 Engram staging dimensions overflow"},
        {"overflowing_tokens", true, [](dsv4_model&, std::vector<int32_t>&, int64_t& T) { T = int64_t(1) << 60; },
         "V4.1 Engram staging dimensions overflow"},
        {"layout_rows_differ", false, [](dsv4_model& m, std::vector<int32_t>&, int64_t&) { m.engram.layers[1].rows += 1; },
         "DeepSeek V4.1 Engram lookup table does not match metadata"},
        {"table_without_data", false,
         [](dsv4_model& m, std::vector<int32_t>&, int64_t&) { m.layers[2].engram_embd = nullptr; },
         "V4.1 Engram lookup requires a host-resident table"},
    };
    constexpr int64_t kT = 2;
    make(GGML_TYPE_F32, kT);
    for (const StageFailure& c : cases) {
        dsv4_model& m = m_;
        // The cases share one model, so the fields that damage may change are saved here and
        // restored after the call; ids and T are rebuilt for each case.
        const int64_t saved_rows = m.engram.layers[1].rows;
        ggml_tensor* saved_table = m.layers[2].engram_embd;
        m.engram_on_device = c.on_device;
        std::vector<int32_t> id = ids(kT);
        int64_t T = kT;
        c.damage(m, id, T);
        try {
            vxg_dsv4::dsv41_stage_engram(m, r_, id.data(), T, nullptr, 0);
            // Reached only when staging returns normally, which would otherwise let a case pass
            // without a refusal.
            ADD_FAILURE() << c.name << ": staged";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
        m.engram.layers[1].rows = saved_rows;
        m.layers[2].engram_embd = saved_table;
    }
}

}  // namespace
}  // namespace vxg_test

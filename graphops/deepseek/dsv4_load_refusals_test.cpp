#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graphops/control.h"
#include "graphops/dsv4.h"
#include "testing/capture_output.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_record_builder.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using vxg_test::Dsv4KitConfig;
using vxg_test::GgufKit;

struct Files {
    vxg_test::TempDir dir;
    std::string model, drafter;
};

// Every way a load is refused: the model or drafter file as mutated, the arguments and
// the environment, the last error the caller then reads (empty where the load only
// writes its own lines) and a line standard error must hold.
TEST(Dsv4LoadRefusals, EachNamesItsCauseAndReleasesWhatWasBuilt) {
    const std::string failed = "[dsv4] load failed: ";
    const struct {
        const char* what;
        bool v41 = false;
        std::function<void(GgufKit&)> mutate_model;
        std::function<void(GgufKit&)> mutate_drafter;  // null: no drafter
        std::function<void(Files&)> damage;
        int tp_ranks = 0;
        int ubatch = -1;
        std::vector<std::pair<const char*, const char*>> env;
        std::string last_error;
        std::string line;
        bool last_error_is_prefix = false;
    } rows[] = {
        {"tp_ranks 1", false, nullptr, nullptr, nullptr, 1, -1, {},
         failed + "DeepSeek V4.1 tensor parallelism requires 0 (disabled) or 2..8 ranks", ""},
        {"tp_ranks 9", false, nullptr, nullptr, nullptr, 9, -1, {},
         failed + "DeepSeek V4.1 tensor parallelism requires 0 (disabled) or 2..8 ranks", ""},
        {"tp_ranks -1", false, nullptr, nullptr, nullptr, -1, -1, {},
         failed + "DeepSeek V4.1 tensor parallelism requires 0 (disabled) or 2..8 ranks", ""},
        {"tp_ranks 2 with V4", false, nullptr, nullptr, nullptr, 2, -1, {},
         failed + "DeepSeek tensor parallelism requires deepseek41 and must equal its selected GPU count (2..8)", ""},
        {"tp_ranks 2 with one V4.1 device", true, nullptr, nullptr, nullptr, 2, -1, {},
         failed + "DeepSeek tensor parallelism requires deepseek41 and must equal its selected GPU count (2..8)", ""},
        {"unreadable file", false, nullptr, nullptr, [](Files& f) { f.model = f.dir.file("absent.gguf"); }, 0, -1, {},
         "[dsv4] failed to open /", "", true},
        {"architecture", false, [](GgufKit& k) { k.set_str("general.architecture", "llama"); }, nullptr, nullptr, 0,
         -1, {}, failed + "DeepSeek executor requires deepseek4 or deepseek41 architecture", ""},
        {"metadata", false, [](GgufKit& k) { k.drop_key("deepseek4.embedding_length"); }, nullptr, nullptr, 0, -1, {},
         "[dsv4] missing/invalid deepseek4 metadata", ""},
        {"token embedding", false, [](GgufKit& k) { k.drop_tensor("token_embd.weight"); }, nullptr, nullptr, 0, -1, {},
         "[dsv4] token_embd missing", ""},
        {"global weight", false, [](GgufKit& k) { k.drop_tensor("output.weight"); }, nullptr, nullptr, 0, -1, {}, "",
         "[dsv4] missing tensor: output.weight\n"},
        {"layer norm", false, [](GgufKit& k) { k.drop_tensor("blk.1.attn_q_a_norm.weight"); }, nullptr, nullptr, 0,
         -1, {}, "[dsv4] layer 1 incomplete", "[dsv4] missing tensor: blk.1.attn_q_a_norm.weight\n"},
        {"token-to-expert ids", false,
         [](GgufKit& k) {
             const vxg_test::GgufTensor t = *k.find_tensor("blk.0.ffn_gate_tid2eid.weight");
             std::vector<double> ids(size_t(t.elements()), 1.0);
             ids[5] = 4.0;  // one past the last expert
             k.drop_tensor(t.name);
             k.add_tensor_values(t.name, GGML_TYPE_I32, {t.ne[0], t.ne[1]}, ids);
         },
         nullptr, nullptr, 0, -1, {}, "[dsv4] layer 0 token-to-expert table is invalid", ""},
        {"truncated file", false, nullptr, nullptr, [](Files& f) { vxg_test::truncate_file(f.model, 64); }, 0, -1, {},
         "", " is incomplete: the file is "},
        {"drafter file", false, nullptr, [](GgufKit&) {}, [](Files& f) { f.drafter = f.dir.file("absent.gguf"); }, 0,
         -1, {}, "", "[dsv4] failed to open DSpark drafter "},
        {"drafter stage", false, nullptr, [](GgufKit& k) { k.drop_tensor("mtp.0.attn_kv.weight"); }, nullptr, 0, -1,
         {}, "[dsv4] DSpark stage 0 has missing/incompatible tensor dimensions", ""},
        {"drafter block against a fixed ubatch", false, nullptr, [](GgufKit&) {}, nullptr, 0, 4, {},
         failed + "DSpark requires ubatch >= draft block size + 1", ""},
        {"Engram device value", true, nullptr, nullptr, nullptr, 0, -1, {{"VX_DSV41_ENGRAM_DEVICE", "2"}},
         failed + "VX_DSV41_ENGRAM_DEVICE must be 0 or 1 (unset selects automatically)", ""},
        {"Engram device on V4", false, nullptr, nullptr, nullptr, 0, -1, {{"VX_DSV41_ENGRAM_DEVICE", "1"}},
         failed + "VX_DSV41_ENGRAM_DEVICE=1 requires DeepSeek V4.1 on GPU devices; this run is not V4.1.", ""},
        {"Engram threads", true, nullptr, nullptr, nullptr, 0, -1, {{"VX_DSV41_ENGRAM_THREADS", "0"}},
         failed + "VX_DSV41_ENGRAM_THREADS must be in [1, 32]", ""},
        {"Engram threads text", true, nullptr, nullptr, nullptr, 0, -1, {{"VX_DSV41_ENGRAM_THREADS", "4x"}},
         failed + "VX_DSV41_ENGRAM_THREADS must be in [1, 32]", ""},
        {"V4.1 topology", true, [](GgufKit& k) { k.drop_tensor("blk.1.attn_compressor_gate.weight"); }, nullptr,
         nullptr, 0, -1, {}, failed + "V4.1 cache-sharing metadata does not match checkpoint tensors", ""},
    };
    for (const auto& r : rows) {
        vxg_test::ScopedEnv base{{"VX_DSV41_ALLOW_NON_CUDA_GPU", "1"},
                                 {"VX_DSV41_ENGRAM_DEVICE", "0"},
                                 {"VX_DSV41_ENGRAM_WARM", "0"},
                                 {"VX_DSV41_ENGRAM_THREADS", nullptr},
                                 {"VX_DSV4_GRAPH_CACHE_HEADROOM_MB", "0"}};
        std::vector<std::unique_ptr<vxg_test::ScopedEnv>> extra;
        for (const auto& [k, v] : r.env) extra.push_back(std::make_unique<vxg_test::ScopedEnv>(
                                             std::initializer_list<std::pair<const char*, const char*>>{{k, v}}));
        const Dsv4KitConfig c = vxg_test::dsv4_tiny_config(r.v41);
        GgufKit kit = vxg_test::make_dsv4_kit(c);
        if (r.mutate_model) r.mutate_model(kit);
        Files f;
        f.model = f.dir.file("m.gguf");
        ASSERT_TRUE(kit.write(f.model)) << r.what;
        if (r.mutate_drafter) {
            GgufKit d = vxg_test::make_dspark_kit(c);
            r.mutate_drafter(d);
            f.drafter = f.dir.file("d.gguf");
            ASSERT_TRUE(d.write(f.drafter)) << r.what;
        }
        if (r.damage) r.damage(f);
        void* model = nullptr;
        const std::string err = vxg_test::capture_output(stderr, [&] {
            model = VXGgml_Dsv4LoadModel(f.model.c_str(), 0, 64, r.ubatch, 2, f.drafter.c_str(), 0,
                                         vxg_test::dsv4_test_backend_name(), r.tp_ranks);
        });
        EXPECT_EQ(model, nullptr) << r.what;
        VXGgml_Dsv4Free(model);
        const std::string last = VXGgml_GetLastError();
        EXPECT_EQ(r.last_error_is_prefix ? last.substr(0, r.last_error.size()) : last, r.last_error)
            << r.what << "\n" << err;
        if (!r.last_error.empty())
            EXPECT_NE(err.find(r.last_error + (r.last_error_is_prefix ? "" : "\n")), std::string::npos) << r.what << err;
        if (!r.line.empty()) EXPECT_NE(err.find(r.line), std::string::npos) << r.what << "\n" << err;
    }
}

}  // namespace

/*
 * Tests attaching a vision companion and running the vision forward on tiny models built in
 * memory. The fixture writes a companion file with strong image biases and loads it once per test.
 * One test compares logits with a double-precision reference given the same image rows and biases,
 * then shows that the plain forward and text routing give clearly different results. The other
 * goes through return codes and messages and checks that refused input leaves the slot unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "deepseek/dsv4_model.h"
#include "deepseek/dsv4_slot.h"
#include "deepseek/vision_attachment.h"
#include "graphops/dsv4.h"
#include "testing/capture_output.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_loaded_model.h"
#include "testing/dsv4_record_builder.h"
#include "testing/dsv4_reference.h"

namespace vxg_test {
namespace {

// Hash layers carry no routing bias, and attaching needs one on every layer.
Dsv4KitConfig vision_config() {
    Dsv4KitConfig c = dsv4_tiny_config(true);
    c.n_hash_layer = 0;
    c.indexer_top_k = 64;
    return c;
}

class Dsv41Vision : public ::testing::Test {
protected:
    // Replaces the kit's image biases before writing the file, then loads the encoder handle that
    // the tests attach to their models.
    void SetUp() override {
        dsv4_no_trim_headroom();
        const std::string path = dir_.file("vision.gguf");
        const Dsv4KitConfig c = vision_config();
        GgufKit kit = make_dsv41_vision_kit(c);
        // Strong image biases, so image positions pick other experts than text would.
        for (int l = 0; l < c.n_layer; ++l) {
            const std::string name = "layers." + std::to_string(l) + ".ffn.gate.bias_vl";
            std::vector<double> bias(size_t(c.n_expert));
            // The sign alternates with expert and layer: in layer 0 the odd experts get 4 and the
            // even ones -4, in layer 1 the reverse.
            for (int e = 0; e < c.n_expert; ++e) bias[size_t(e)] = (e + l) % 2 ? 4.0 : -4.0;
            // The old tensor has to go first, since the new one is added under the same name.
            ASSERT_TRUE(kit.drop_tensor(name));
            kit.add_tensor_values(name, GGML_TYPE_F32, {c.n_expert}, bias);
        }
        ASSERT_TRUE(kit.write(path));
        handle_ = VXGgml_Dsv41VisionLoad(path.c_str(), dsv4_test_backend_name(), 0, 1);
        ASSERT_NE(handle_, nullptr);
    }
    // The models are locals of the test bodies, so they are gone before the handle is freed.
    void TearDown() override { VXGgml_Dsv41VisionFree(handle_); }

    TempDir dir_;
    void* handle_ = nullptr;
};

// Deterministic token IDs kept below vocab by the modulo: position 0 gives 11 and position 1 gives
// 48, when vocab is larger than that.
std::vector<int32_t> prompt(int n, int vocab) {
    std::vector<int32_t> t(static_cast<size_t>(n));
    for (int p = 0; p < n; ++p) t[size_t(p)] = int32_t((p * 37 + 11) % vocab);
    return t;
}

// Image rows replace the embeddings at masked positions, add no Engram memory and route
// with the companion's bias: the logits match the double reference fed the same rows,
// across micro-batches; without image rows the forward is the plain forward.
TEST_F(Dsv41Vision, ForwardMatchesReferenceFedTheImageRows) {
    const Dsv4KitConfig c = vision_config();
    Dsv4LoadedModel a(c, {64, 8});
    ASSERT_NE(a.model(), nullptr) << a.log();
    // b uses the same config but gets no companion, so it supplies the plain forward to compare
    // against.
    Dsv4LoadedModel b(c, {64, 8});
    ASSERT_NE(b.model(), nullptr) << b.log();
    ASSERT_EQ(VXGgml_Dsv41AttachVision(a.handle(), handle_), 0);
    // A second attach must be refused, because the model already has a companion.
    std::string log = capture_output(stderr, [&] { EXPECT_EQ(VXGgml_Dsv41AttachVision(a.handle(), handle_), -2); });
    EXPECT_NE(log.find("V4.1 vision requires a V4.1 model without an existing companion"), std::string::npos) << log;

    const int n = 20, V = c.n_vocab;
    std::vector<int32_t> tokens = prompt(n, V);
    std::vector<uint8_t> mask(size_t(n), 0);
    std::vector<float> none;
    // NaN compares unequal to itself, so a logit that neither forward writes makes the equality
    // check below fail.
    std::vector<float> plain(static_cast<size_t>(V), NAN), with0(static_cast<size_t>(V), NAN);
    ASSERT_EQ(VXGgml_Dsv41ForwardVision(a.handle(), tokens.data(), mask.data(), nullptr, n, 0, with0.data()), 0);
    ASSERT_EQ(VXGgml_Dsv4Forward(b.handle(), tokens.data(), n, plain.data()), 0);
    // Exact equality is expected here, since a call without image rows is handed to the plain
    // forward.
    EXPECT_EQ(with0, plain) << "no image rows is the plain forward";

    Dsv41ImageInput img;
    std::vector<float> rows;
    for (int p : {3, 4, 5, 9, 10}) {  // the second span crosses a micro-batch
        mask[size_t(p)] = 1;
        tokens[size_t(p)] = c.image_token_id;
        Vec r(static_cast<size_t>(c.n_embd));
        // Sine values scaled by 0.8 are finite, as the input check demands, and differ between
        // positions.
        for (int e = 0; e < c.n_embd; ++e) r[size_t(e)] = std::sin(0.3 * p + 0.7 * e) * 0.8;
        img.rows.push_back(r);
        rows.insert(rows.end(), r.begin(), r.end());
    }
    img.mask = mask;
    const vxg_dsv4::dsv41_vision_attachment& att = *a.model()->vision;
    for (int l = 0; l < c.n_layer; ++l) {
        // Reads the bias back from the attached model and keeps the second row, so the reference
        // routes with the values the forward really uses.
        const std::vector<float> both = Dsv4GraphRun::read(att.router_bias[size_t(l)]);
        img.bias.emplace_back(both.begin() + c.n_expert, both.end());
    }
    const std::vector<float> rounded(rows.begin(), rows.end());
    // The rows were computed in double but passed to the forward as float; rounding the
    // reference's copy gives both sides the same input.
    for (Vec& r : img.rows)
        for (double& v : r) v = double(float(v));
    // The text-only call above left 20 tokens in the slot, so it is reset to start the image
    // prompt at position 0.
    ASSERT_EQ(VXGgml_Dsv4ResetChecked(a.handle()), 1);
    std::vector<float> got(static_cast<size_t>(V));
    ASSERT_EQ(VXGgml_Dsv41ForwardVision(a.handle(), tokens.data(), mask.data(), rounded.data(), n, 5, got.data()), 0);
    EXPECT_EQ(VXGgml_Dsv4NPast(a.handle()), n);
    // The checkpoint position is meaningful only for a model that keeps a rewind checkpoint; it
    // should then sit at the end of the prompt.
    if (a.model()->rewind_checkpoint) EXPECT_EQ(a.model()->active_slot->checkpoint_pos, n);
    const std::vector<Vec> want = dsv41_model_ref(a.kit(), c, *a.model(), tokens, {n}, &img);
    // F16 caches, flash attention's F16 Q and the keys' FP8 round trip the reference repeats.
    EXPECT_LT(relative_error(got, want[0]), 5e-3);
    // The image rows mattered: the plain forward of the same ids differs.
    ASSERT_EQ(VXGgml_Dsv4ResetChecked(b.handle()), 1);
    ASSERT_EQ(VXGgml_Dsv4Forward(b.handle(), tokens.data(), n, plain.data()), 0);
    EXPECT_GT(relative_error(plain, want[0]), 5e-2);
    // With the text bias on image positions the reference moves well past the tolerance.
    Dsv41ImageInput text_routed = img;
    for (int l = 0; l < c.n_layer; ++l) {
        const std::vector<float> both = Dsv4GraphRun::read(att.router_bias[size_t(l)]);
        // Takes the first row, the text bias, in place of the image bias; the image rows and the
        // mask stay the same.
        text_routed.bias[size_t(l)].assign(both.begin(), both.begin() + c.n_expert);
    }
    const std::vector<Vec> text_want = dsv41_model_ref(a.kit(), c, *a.model(), tokens, {n}, &text_routed);
    // The bound is twice the 5e-3 tolerance used above, so a forward that routed image positions
    // with the text bias could not pass both checks.
    EXPECT_GT(relative_error(got, text_want[0]), 1e-2) << "image positions route with the companion's bias";
}

// Return codes and messages of the vision forward and the attachment; refusals of the
// input leave the slot healthy and where it was.
TEST_F(Dsv41Vision, RefusalsLeaveTheSlotHealthy) {
    // Four models cover the cases: a receives the companion, bare is the same model without one,
    // v4 is not a V4.1 model, and wide has an embedding width the companion does not fit.
    const Dsv4KitConfig c = vision_config();
    Dsv4LoadedModel a(c, {16, 8});
    ASSERT_NE(a.model(), nullptr) << a.log();
    Dsv4LoadedModel bare(c, {16, 8});
    ASSERT_NE(bare.model(), nullptr) << bare.log();
    Dsv4LoadedModel v4(dsv4_tiny_config(false), {16, 8});
    ASSERT_NE(v4.model(), nullptr) << v4.log();
    Dsv4KitConfig other = c;
    other.n_embd = 64;
    other.head_dim = 64;
    other.q_lora_rank = 64;
    Dsv4LoadedModel wide(other, {16, 8});
    ASSERT_NE(wide.model(), nullptr) << wide.log();

    EXPECT_EQ(VXGgml_Dsv41AttachVision(nullptr, handle_), -1);
    EXPECT_EQ(VXGgml_Dsv41AttachVision(a.handle(), nullptr), -1);
    // The companion is refused on v4 for the model kind, before any sizes are compared.
    std::string log = capture_output(stderr, [&] { EXPECT_EQ(VXGgml_Dsv41AttachVision(v4.handle(), handle_), -2); });
    EXPECT_NE(log.find("[dsv41] vision attachment failed: V4.1 vision requires"), std::string::npos) << log;
    log = capture_output(stderr, [&] { EXPECT_EQ(VXGgml_Dsv41AttachVision(wide.handle(), handle_), -2); });
    EXPECT_NE(log.find("does not match the text model and tokenizer"), std::string::npos) << log;
    ASSERT_EQ(VXGgml_Dsv41AttachVision(a.handle(), handle_), 0);

    const int n = 4, E = c.n_embd, img = c.image_token_id;
    std::vector<float> out(static_cast<size_t>(c.n_vocab));
    std::vector<float> embd(size_t(E), 0.25f);
    const std::vector<int32_t> text = {1, 2, 3, 4};
    const std::vector<int32_t> with_image = {1, img, 3, 4};
    // mask1 marks position 1, where with_image has the image token; mask2 has a byte that is
    // neither 0 nor 1.
    const std::vector<uint8_t> mask0(4, 0), mask1 = {0, 1, 0, 0}, mask2 = {0, 2, 0, 0};
    std::vector<float> bad = embd;
    // A single NaN among otherwise valid values has to be enough for a refusal.
    bad[3] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<int32_t> wrong_id = {1, 6, 3, 4};
    // IDs run from 0 to n_vocab - 1, so n_vocab is the first one out of range.
    const std::vector<int32_t> outside = {1, 2, 3, c.n_vocab};
    // One token more than the context of 16 the models were created with.
    const std::vector<int32_t> long_text(17, 1);
    const std::vector<uint8_t> long_mask(17, 0);
    // One row per refused call, with the expected return code and a part of the message. Rows
    // expecting -1 have a null message because those returns print nothing in the vision forward.
    struct Case {
        const char* what;
        void* model;
        const int32_t* tokens;
        const uint8_t* mask;
        const float* embd;
        int n, rows;
        int rc;
        const char* message;  // null: none expected
    } cases[] = {
        {"null tokens", a.handle(), nullptr, mask0.data(), nullptr, n, 0, -1, nullptr},
        {"null mask", a.handle(), text.data(), nullptr, nullptr, n, 0, -1, nullptr},
        {"no tokens", a.handle(), text.data(), mask0.data(), nullptr, 0, 0, -1, nullptr},
        {"rows past tokens", a.handle(), with_image.data(), mask1.data(), embd.data(), n, 5, -1, nullptr},
        {"rows without embeddings", a.handle(), with_image.data(), mask1.data(), nullptr, n, 1, -1, nullptr},
        {"V4", v4.handle(), text.data(), mask0.data(), nullptr, n, 0, -2, "requires an attached V4.1 vision companion"},
        {"rows without companion", bare.handle(), with_image.data(), mask1.data(), embd.data(), n, 1, -2,
         "requires an attached V4.1 vision companion"},
        {"masked position without companion", bare.handle(), with_image.data(), mask1.data(), nullptr, n, 0, -2,
         "Visual positions must use the checkpoint's image token ID"},
        {"mask byte 2", a.handle(), with_image.data(), mask2.data(), embd.data(), n, 1, -2,
         "Invalid V4.1 image mask or token ID"},
        {"token outside", a.handle(), outside.data(), mask0.data(), nullptr, n, 0, -2,
         "Invalid V4.1 image mask or token ID"},
        {"not the image id", a.handle(), wrong_id.data(), mask1.data(), embd.data(), n, 1, -2,
         "Visual positions must use the checkpoint's image token ID"},
        {"row count", a.handle(), with_image.data(), mask1.data(), embd.data(), n, 0, -2,
         "V4.1 compact image row count differs from its position mask"},
        {"not finite", a.handle(), with_image.data(), mask1.data(), bad.data(), n, 1, -2,
         "V4.1 image embeddings must be finite"},
        {"context", a.handle(), long_text.data(), long_mask.data(), nullptr, 17, 0, -2,
         "V4.1 visual prompt exceeds the context limit"},
    };
    // The cases share models and run one after another. This works because no refusal may move
    // n_past or mark the slot failed, and both are checked after each call.
    for (const Case& k : cases) {
        log = capture_output(stderr, [&] {
            EXPECT_EQ(VXGgml_Dsv41ForwardVision(k.model, k.tokens, k.mask, k.embd, k.n, k.rows, out.data()), k.rc)
                << k.what;
        });
        if (k.message) EXPECT_NE(log.find(k.message), std::string::npos) << k.what << ": " << log;
        auto* m = static_cast<vxg_dsv4::dsv4_model*>(k.model);
        EXPECT_EQ(m->active_slot->n_past, 0) << k.what;
        EXPECT_FALSE(m->active_slot->failed) << k.what;
    }
    // After all the refusals, valid input must still succeed on the same slot.
    ASSERT_EQ(VXGgml_Dsv41ForwardVision(a.handle(), with_image.data(), mask1.data(), embd.data(), n, 1, out.data()), 0);
    // Sets the flag by hand to reach the -4 path without a real failure. Valid text-only input is
    // then refused too, since the flag is tested before the input.
    a.model()->active_slot->failed = true;
    log = capture_output(stderr, [&] {
        EXPECT_EQ(VXGgml_Dsv41ForwardVision(a.handle(), text.data(), mask0.data(), nullptr, n, 0, out.data()), -4);
    });
    EXPECT_NE(log.find("[dsv41] sequence execution previously failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace vxg_test

// Complete loads on two fake GPUs, each case in a forked child (the devices stay
// registered for the process): read-back under the layer split and tensor parallelism,
// the probes' refusals, the executor choice and the headroom of a new slot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "glm/glm_residency.h"
#include "glm/glm_slot.h"
#include "graphops/control.h"
#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/fake_gpu_device.h"
#include "testing/glm_kit.h"
#include "testing/glm_read_back.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_glm {
namespace {

using vxg_test::FakeGpuDevice;
using vxg_test::GlmKit;
using vxg_test::GlmKitSpec;

// Each case writes its checkpoint in the parent, then forks a child that resets the environment,
// registers its devices, loads the model and checks the model or the captured log. The child
// reports through its exit code: 0 when its checks hold, otherwise a small number that tells which
// check failed, and the parent compares that code with 0. Variables, budgets and refusals set in a
// child end with it, so one row cannot change the next.
constexpr size_t kFree = size_t(3) << 30 | size_t(512) << 20;  // half a GiB past the default reserve

// Registers n devices given kFree, which is 3 GiB or'ed with 512 MiB; the two share no bits, so
// the result is their sum, 3584 MiB. The collective offer and the refused operator go to every
// device alike, so a probe meets the same answer whichever device it asks. The returned pointers
// let a case change one device later, as the headroom and budget cases do.
std::vector<FakeGpuDevice*> fake_gpus(int n, bool comm = false, ggml_op refused = GGML_OP_NONE) {
    std::vector<FakeGpuDevice*> d = vxg_test::register_fake_gpus(n, kFree);
    for (FakeGpuDevice* g : d) {
        g->offer_comm(comm);
        // GGML_OP_NONE stands for no refusal and is kept away from refuse_op.
        if (refused != GGML_OP_NONE) g->refuse_op(refused);
    }
    return d;
}

// Writes a complete checkpoint and returns its path only when the write succeeds. The name depends
// on the model kind alone, so a second call for the same kind in one directory writes to the same
// path, while the two kinds can exist side by side.
std::string complete_kit(const vxg_test::TempDir& dir, bool glm5next) {
    GlmKitSpec spec;
    spec.glm5next = glm5next;
    spec.complete = true;
    // With n_rot below, kv_lora adds up to 64 + 32 = 96 for glm-dsa and 64 + 0 = 64 for glm5next.
    // These widths and the 128-wide indexer are ones the probes accept, so a probe that comes out
    // off in a later case points at the refused operator and not at the shapes.
    spec.kv_lora = 64;
    spec.n_rot = glm5next ? 0 : 32;
    spec.indexer_dim = 128;
    const std::string path = dir.file(glm5next ? "next.gguf" : "dsa.gguf");
    return GlmKit(spec).write(path) ? path : "";
}

// Must run first in a child: it removes settings inherited from the caller's shell, and would also
// remove those a row sets for itself if it ran after them.
void child_env() {
    setenv("VX_CPU_MOE_THREADS", "2", 1);
    for (const char* v : {"VX_GLM_VRAM_RESERVE_MB", "VX_GLM_TRACE", "VX_GLM_TP_SHARD", "VX_GLM_MOE_MMAP",
                          "VX_GLM_SLOT_HEADROOM_MB", "GGML_CUDA_ALLREDUCE"}) {
        unsetenv(v);
    }
}

TEST(GlmResidencyGpus, EveryTensorReadsBackUnderBothLayouts) {
    vxg_test::TempDir dir;
    struct Row {
        bool glm5next;
        int tp;
        int n_cpu_moe;  // host experts under the layer split
        const char* mmap;
    };
    // Two layer splits, two tensor-parallel loads, then host experts twice: once with mapping left
    // at its default and once with it turned off by "0".
    const Row rows[] = {{false, 0, 0, nullptr}, {true, 0, 0, nullptr}, {false, 2, 0, nullptr}, {true, 2, 0, nullptr},
                        {false, 0, 2, nullptr}, {false, 0, 2, "0"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.glm5next) + " tp " + std::to_string(r.tp) + " host " +
                     std::to_string(r.n_cpu_moe) + " mmap " + (r.mmap ? r.mmap : "unset"));
        const std::string path = complete_kit(dir, r.glm5next);
        EXPECT_EQ(vxg_test::run_in_child([&] {
                      child_env();
                      if (r.mmap) setenv("VX_GLM_MOE_MMAP", r.mmap, 1);
                      fake_gpus(2);
                      vxg_test::GlmStaged s;
                      vxg_test::stage_glm_load(s, path, "", r.tp, r.n_cpu_moe);
                      if (!s.ok) return 1;
                      if (s.model->n_gpu != 2) return 2;
                      int mapped = 0;
                      if (vxg_test::glm_read_back_mismatches(s, &mapped) != 0) return 3;
                      const bool host = r.n_cpu_moe > 0;
                      // Host experts with the variable unset must really come from the mapping: at
                      // least one tensor is mapped and its bytes are counted.
                      if (host && r.mmap == nullptr && (mapped == 0 || s.model->host_mmap_bytes == 0)) return 4;
                      // The opposite case: no host experts, or mapping turned off, leaves nothing
                      // mapped. The last row has host experts and "0", so it expects 0 mapped
                      // tensors although host is true.
                      if ((!host || r.mmap != nullptr) && mapped != 0) return 5;
                      // Equality is the failure here, since offload must be the negation of host:
                      // a row with n_cpu_moe 2 needs it off, a row with 0 needs it on.
                      if (s.model->op_offload == host) return 6;
                      if (!s.model->flash_attn || !s.model->fused_indexer) return 7;
                      // The rotation sits where an indexer runs: every rank's GPU, or its layer's.
                      bool want[2] = {r.tp >= 2, r.tp >= 2};
                      for (int il = 0; il < s.model->hparams.n_layer; ++il) {
                          const glm_layer& l = s.model->layers[size_t(il)];
                          // The bound keeps a layer whose device is not one of the two GPUs from
                          // writing past want. Under tensor parallelism both entries already start
                          // true and the loop changes nothing.
                          if (l.has_indexer && l.device < 2) want[l.device] = true;
                      }
                      for (int d = 0; d < 2; ++d) {
                          // Fails in both directions, for a rotation missing where an indexer runs
                          // and for one placed where none does.
                          if ((s.model->indexer_rot[d] != nullptr) != want[d]) return 8;
                      }
                      return 0;
                  }),
                  0);
    }
}

// The refusal is in place before the load because the probes run during it. The load itself must
// still succeed: a refused operator only clears a flag.
TEST(GlmResidencyGpus, RefusedOperatorsTurnTheirProbesOff) {
    vxg_test::TempDir dir;
    const std::string next = complete_kit(dir, true);
    struct Row {
        ggml_op refused;
        bool flash, indexer, hc;
    };
    // The first row is the baseline with all three flags on. Each other row clears exactly one
    // flag, which shows the probes do not affect one another; refusing either of the two
    // hyper-connection operators alone is enough to clear hc.
    const Row rows[] = {{GGML_OP_NONE, true, true, true},
                        {GGML_OP_FLASH_ATTN_EXT, false, true, true},
                        {GGML_OP_LIGHTNING_INDEXER, true, false, true},
                        {GGML_OP_DSV4_HC_PRE, true, true, false},
                        {GGML_OP_DSV4_HC_POST, true, true, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(ggml_op_name(r.refused));
        EXPECT_EQ(vxg_test::run_in_child([&] {
                      child_env();
                      fake_gpus(2, false, r.refused);
                      vxg_test::GlmStaged s;
                      vxg_test::stage_glm_load(s, next, "");
                      if (!s.ok) return 1;
                      if (s.model->flash_attn != r.flash || s.model->fused_indexer != r.indexer) return 2;
                      return s.model->hc_native == r.hc ? 0 : 3;
                  }),
                  0);
    }
}

// The executor line of a glm5next tp 2 load on two fake GPUs.
TEST(GlmResidencyGpus, ExecutorChoiceRows) {
    vxg_test::TempDir dir;
    const std::string next = complete_kit(dir, true), dsa = complete_kit(dir, false);
    struct Row {
        const char* what;
        const std::string* path;
        int gpus;
        bool comm;
        const char* tp_shard;
        int n_cpu_moe;
        ggml_op refused;
        const char* trace;
        const char* line;  // null: no executor line
        bool segmented;
    };
    const char* fallback = "[glm] TP executor: combined scheduler fallback (";
    // The loader reports the first reason that applies, so each fallback row sets up the one
    // condition it names. The last row offers a collective on two GPUs and still expects no
    // executor line, because the choice concerns glm5next only.
    const Row rows[] = {
        {"oversubscribed", &next, 1, false, nullptr, 0, GGML_OP_NONE, nullptr,
         "ranks are oversubscribed on the visible GPUs)", false},
        {"heads only", &next, 2, false, "1", 0, GGML_OP_NONE, nullptr,
         "heads and routed-expert rows are not both sharded)", false},
        {"host experts", &next, 2, false, nullptr, 1, GGML_OP_NONE, nullptr, "CPU MoE offload is active)", false},
        {"no fused hyper-connections", &next, 2, false, nullptr, 0, GGML_OP_DSV4_HC_POST, nullptr,
         "the backend lacks native hyper-connection kernels)", false},
        {"tracing", &next, 2, false, nullptr, 0, GGML_OP_NONE, "1", "tensor tracing is active)", false},
        {"collective", &next, 2, true, nullptr, 0, GGML_OP_NONE, nullptr,
         "[glm] TP executor: segmented rank-local graphs, concurrent submission, AllReduce=backend collective "
         "(verified on first use)\n",
         true},
        {"host staging", &next, 2, false, nullptr, 0, GGML_OP_NONE, "",
         "[glm] TP executor: segmented rank-local graphs, concurrent submission, AllReduce=host staging fallback\n",
         true},
        {"glm-dsa prints nothing", &dsa, 2, true, nullptr, 0, GGML_OP_NONE, nullptr, nullptr, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(vxg_test::run_in_child([&] {
                      child_env();
                      // Set for every row, so that the first one, with two ranks on a single GPU,
                      // completes its load and gets as far as the executor choice.
                      setenv("VX_GLM_TP_OVERSUBSCRIBE", "1", 1);
                      if (r.tp_shard) setenv("VX_GLM_TP_SHARD", r.tp_shard, 1);
                      if (r.trace) setenv("VX_GLM_TRACE", r.trace, 1);
                      fake_gpus(r.gpus, r.comm, r.refused);
                      vxg_test::GlmStaged s;
                      vxg_test::stage_glm_load(s, *r.path, "", 2, r.n_cpu_moe);
                      if (!s.ok) {
                          // The parent sees only the exit code, so the child prints the captured
                          // log itself before it fails.
                          std::fprintf(stderr, "%s", s.log.c_str());
                          return 1;
                      }
                      const bool has_line = s.log.find("[glm] TP executor") != std::string::npos;
                      // A row without a line ends here, before the checks on tp_segmented and
                      // tp_comm.
                      if (r.line == nullptr) return has_line ? 2 : 0;
                      // Fallback rows hold only the reason, which is joined to the common prefix:
                      // the tracing row looks for "[glm] TP executor: combined scheduler fallback
                      // (tensor tracing is active)". Segmented rows hold their whole line.
                      const std::string want = r.segmented ? std::string(r.line) : std::string(fallback) + r.line;
                      if (s.log.find(want) == std::string::npos) {
                          std::fprintf(stderr, "%s", s.log.c_str());
                          return 3;
                      }
                      if (s.model->tp_segmented != r.segmented) return 4;
                      // The collective handle must exist exactly when the segmented executor runs
                      // and the devices offer one; the host staging row therefore requires null.
                      return (s.model->tp_comm != nullptr) == (r.segmented && r.comm) ? 0 : 5;
                  }),
                  0);
    }
}

TEST(GlmResidencyGpus, HeadroomOfANewSlotAndTheReport) {
    vxg_test::TempDir dir;
    const std::string path = complete_kit(dir, false);
    EXPECT_EQ(vxg_test::run_in_child([&] {
                  child_env();
                  std::vector<FakeGpuDevice*> gpus = fake_gpus(2);
                  void* m = nullptr;
                  const std::string log = vxg_test::capture_output(stderr, [&] {
                      // The 256 is the context size and the 2 after the backend name asks for two
                      // ranks.
                      m = VXGgml_GlmLoadModel(path.c_str(), 0, 256, 0, 1, 0, "", 2, 1, 0);
                  });
                  if (m == nullptr) return 1;
                  // The kit's 2 heads and 32 expert rows divide over 2 ranks into 1 and about 16
                  // each.
                  if (log.find("[glm] tensor parallel across 2 rank(s): every layer on every rank, heads 1/2 and ~16/32 "
                               "expert rows per rank, 2 reductions per layer\n") == std::string::npos ||
                      log.find("[glm]   rank 1: all 3 layers, ") == std::string::npos) {
                      std::fprintf(stderr, "%s", log.c_str());
                      return 2;
                  }
                  // 600 MiB free on the second GPU: the default 1 GiB reserve refuses, 512 MiB fits.
                  gpus[1]->set_memory(size_t(600) << 20, size_t(16) << 30);
                  // With 600 MiB free and 1024 MiB to be left over, the refusal does not depend on
                  // the slot's own size, which is why the text expected below leaves that figure
                  // out.
                  std::string out = vxg_test::capture_output(stderr, [&] {
                      if (VXGgml_GlmSlotAlloc(m) != -1) std::fprintf(stderr, "allocated\n");
                  });
                  if (out.find("[glm] no room for another sequence slot on device 1: it needs ") == std::string::npos ||
                      out.find(" MiB and must leave 1024 MiB (largest cached graph 0 + reserve 1024); 600 MiB free\n") ==
                          std::string::npos) {
                      std::fprintf(stderr, "%s", out.c_str());
                      return 3;
                  }
                  setenv("VX_GLM_SLOT_HEADROOM_MB", "512", 1);
                  // Now 600 - 512 = 88 MiB are available to the slot, and the same model accepts
                  // it. The variable changed after the load and after one refusal, so the call has
                  // to read it anew.
                  if (VXGgml_GlmSlotAlloc(m) != 2) return 4;
                  VXGgml_GlmFree(m);
                  return 0;
              }),
              0);
}

// A budget of 1 byte makes one device refuse its weights while SIZE_MAX leaves the other
// unlimited, so the error can only name the device under test.
TEST(GlmResidencyGpus, ARefusedWeightBufferNamesItsDevice) {
    vxg_test::TempDir dir;
    const std::string path = complete_kit(dir, false);
    struct Row {
        size_t budget0, budget1;
        const char* error;
    };
    const Row rows[] = {{1, SIZE_MAX, "[glm] weight allocation failed on device 0"},
                        {SIZE_MAX, 1, "[glm] weight allocation failed on device 1"}};
    for (const Row& r : rows) {
        EXPECT_EQ(vxg_test::run_in_child([&] {
                      child_env();
                      std::vector<FakeGpuDevice*> gpus = fake_gpus(2);
                      gpus[0]->set_alloc_budget(r.budget0);
                      gpus[1]->set_alloc_budget(r.budget1);
                      void* m = nullptr;
                      vxg_test::capture_output(stderr, [&] {
                          m = VXGgml_GlmLoadModel(path.c_str(), 0, 256, 0, 1, 0, "", 0, 1, 0);
                      });
                      if (m != nullptr) return 1;
                      const char* e = VXGgml_GetLastError();
                      if (e == nullptr || std::string(e) != r.error) return 2;
                      // A failed load must give back what it had already allocated. Both devices
                      // are checked because a refusal on one may come after the other has its
                      // buffer.
                      return gpus[0]->live_bytes() == 0 && gpus[1]->live_bytes() == 0 ? 0 : 3;
                  }),
                  0);
    }
}

}  // namespace
}  // namespace vxg_glm

/*
 * Decides from byte counts and free GPU memory how long a context a GLM model gets, which GPU
 * holds each layer, and how many leading layers keep their expert weights in system RAM.
 * memory_plan_input_of gathers the figures, plan_memory derives a byte_model and plans a layer
 * split or, from two ranks up, a tensor-parallel load, and apply_memory_plan writes the result
 * into the model. plan_model_slots is a later pass that reads free memory and the assigned devices
 * again to size the context per slot, so the weights must be in place by then. Planners return
 * false after reporting a refusal.
 */
#include "glm/glm_memory_plan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/last_error.h"

namespace vxg_glm {
namespace {

double gib(uint64_t bytes) { return double(bytes) / double(kGiB); }

// Rounds down to a multiple of 256, so 1000 becomes 768 and anything under 256 becomes 0.
uint64_t round_tokens(uint64_t tokens) { return tokens / 256 * 256; }

// floor(scale × bytes) as an unsigned count; a product that rounds past 64 bits is all of them.
uint64_t scaled(double scale, uint64_t bytes) {
    const double v = scale * double(bytes);
    // The literal is 2^64. Converting a double that large to uint64_t is undefined, so the
    // comparison has to come before the cast.
    return v >= 18446744073709551616.0 ? UINT64_MAX : uint64_t(v);
}

// Entry d belongs to model.backends[d], so the first n_gpu backends must be the GPUs, in the order
// the layer device indices use.
std::vector<uint64_t> device_free_bytes(const glm_model& model) {
    std::vector<uint64_t> free;
    for (int d = 0; d < model.n_gpu; ++d) {
        size_t f = 0, total = 0;
        ggml_backend_dev_memory(ggml_backend_get_device(model.backends[d]), &f, &total);
        free.push_back(f);
    }
    return free;
}

int n_layer_of(const memory_plan_input& in) { return in.hp.n_layer; }

uint64_t sum_expert_bytes(const memory_plan_input& in, int first_layers) {
    uint64_t s = 0;
    for (int i = 0; i < first_layers && i < n_layer_of(in); ++i) s += in.bytes.layer_expert_bytes[size_t(i)];
    return s;
}

// Tokens of context that room bytes hold after weights and the fixed graphs, at most the
// requested context; 0 when nothing is left.
uint64_t tokens_in(uint64_t room, uint64_t weights, const byte_model& m, int requested) {
    // The order of the tests matters: room must exceed weights before room - weights is formed, or
    // the unsigned difference would wrap. A zero per_tok is caught here because it is the divisor
    // below.
    if (room <= weights || m.per_tok == 0 || room - weights <= m.fixed) return 0;
    return std::min<uint64_t>(round_tokens((room - weights - m.fixed) / m.per_tok), uint64_t(requested));
}

// Settles the context first, then the number of host layers, then the placement, since each step
// uses the result of the one before.
bool plan_layer_split(const memory_plan_input& in, const byte_model& m, memory_plan& out) {
    const int n_layer = n_layer_of(in);
    out.device.assign(size_t(n_layer), 0);
    if (in.n_gpu == 0) {
        out.n_host = n_layer;
        return true;
    }
    // A context the caller did not insist on is shortened before experts are moved to the host.
    // The estimate pools the room of all GPUs and ignores layer boundaries, so fits_devices still
    // has to confirm it below.
    if (!in.keep_ctx) {
        const int host0 = in.n_cpu_moe < 0 ? 0 : std::min(n_layer, in.n_cpu_moe);
        if (!fits_devices(in, m, out.n_ctx, 1.0, host0, nullptr)) {
            const uint64_t gpu_weights = m.total_weights - sum_expert_bytes(in, host0);
            uint64_t room = 0;
            for (uint64_t u : m.usable) room += u;
            const uint64_t tokens = tokens_in(room, gpu_weights, m, in.n_ctx);
            if (tokens >= 256 && tokens < uint64_t(out.n_ctx)) out.n_ctx = int(tokens);
        }
    }
    // n_layer + 1 marks that no host count fits, not even with the experts of every layer in
    // system RAM.
    int min_host = n_layer + 1;
    for (int h = 0; h <= n_layer; ++h) {
        if (fits_devices(in, m, out.n_ctx, 1.0, h, nullptr)) {
            min_host = h;
            break;
        }
    }
    if (in.n_cpu_moe < 0) {
        out.n_host = std::min(n_layer, min_host);
    } else {
        out.n_host = std::min(n_layer, in.n_cpu_moe);
        // An explicit count is refused only when a larger one would fit, because only then is
        // there a number to suggest. If no count fits, planning goes on to the proportional
        // placement below.
        if (min_host <= n_layer && out.n_host < min_host) {
            uint64_t free_sum = 0;
            for (uint64_t f : in.free) free_sum += f;
            vxg::report_load_refusal(
                "[glm] not enough VRAM: %.1f GiB of weights plus this context's KV caches against %.1f GiB free "
                "across %d device(s). Re-run with --n-cpu-moe %d (moves the routed experts of the first %d layer(s), "
                "%.1f GiB, to system RAM) or --cpu-moe to offload every layer.\n",
                gib(m.total_weights), gib(free_sum), in.n_gpu, min_host, min_host, gib(sum_expert_bytes(in, min_host)));
            return false;
        }
    }
    std::vector<int> placement(size_t(n_layer), 0);
    if (fits_devices(in, m, out.n_ctx, 1.0, out.n_host, &placement)) {
        // The smallest scale that still fits spreads the layers over every GPU.
        double lo = 0.0, hi = 1.0;
        // Bisection in which hi is always a scale that fitted and placement is the layout found
        // for it. Each trial gets its own vector because a failed fits_devices call leaves it
        // partly filled.
        for (int it = 0; it < 40; ++it) {
            const double mid = (lo + hi) * 0.5;
            std::vector<int> trial(size_t(n_layer), 0);
            if (fits_devices(in, m, out.n_ctx, mid, out.n_host, &trial)) {
                placement = std::move(trial);
                hi = mid;
            } else {
                lo = mid;
            }
        }
    } else {
        // Nothing fits, so layers are divided by their share of the bytes before them. With two
        // GPUs and three layers of 10 bytes as the only weights, the shares are 0, 20/31 and
        // 40/31, giving devices 0, 0 and 1.
        uint64_t cum = 0;
        for (int i = 0; i < n_layer; ++i) {
            const double share = double(in.n_gpu) * double(cum) / (double(m.total_weights) + 1.0);
            placement[size_t(i)] = std::min(int(share), in.n_gpu - 1);
            cum += in.bytes.layer_bytes[size_t(i)];
        }
    }
    out.device = std::move(placement);
    if (out.n_host >= 1) {
        std::fprintf(stderr,
                     "[glm] MoE CPU offload: routed experts of layers 0..%d (%.1f GiB) stay in system RAM and run on "
                     "the host%s\n",
                     out.n_host - 1, gib(sum_expert_bytes(in, out.n_host)),
                     in.n_cpu_moe < 0 ? " (auto: the model does not fit the visible VRAM otherwise)" : "");
    }
    return true;
}

// Every rank holds the same context, so the rank with the least usable memory sets the limit. The
// order of remedies is to host experts (in auto mode), then shorten the context, then refuse with
// advice.
bool plan_tensor_parallel(const memory_plan_input& in, const byte_model& m, memory_plan& out) {
    const int n_layer = n_layer_of(in);
    out.device.assign(size_t(n_layer), 0);
    const uint64_t need_ctx = m.per_tok * uint64_t(out.n_ctx) + m.fixed;
    // The memory checks run only when each rank has a GPU to itself. Otherwise host_auto stays 0
    // and the requested context is kept unchecked.
    const bool fit = in.n_gpu >= in.n_rank;
    uint64_t min_usable = UINT64_MAX;
    int host_auto = 0;
    if (fit) {
        for (int r = 0; r < in.n_rank; ++r) min_usable = std::min(min_usable, m.usable[size_t(r % in.n_gpu)]);
        host_auto = n_layer + 1;
        for (int h = 0; h <= n_layer; ++h) {
            if (rank_bytes(in, h) + need_ctx <= min_usable) {
                host_auto = h;
                break;
            }
        }
    }
    // The clamp turns the n_layer + 1 left by a failed search into hosting the experts of every
    // layer.
    out.n_host = std::min(n_layer, in.n_cpu_moe < 0 ? host_auto : in.n_cpu_moe);
    const uint64_t per_rank = rank_bytes(in, out.n_host);
    if (fit && per_rank + need_ctx > min_usable) {
        const uint64_t tokens = tokens_in(min_usable, per_rank, m, in.n_ctx);
        if (!in.keep_ctx && tokens >= 256) {
            out.n_ctx = int(tokens);
        } else {
            std::string advice;
            char piece[256];
            if (tokens >= 256) {
                std::snprintf(piece, sizeof piece, "set MAX_CONTEXT to %d or less", int(tokens));
                append_advice(advice, piece);
            }
            int found = -1;
            // Looks only above the current count, since that one has just failed. With all layers
            // hosted already the loop body never runs and found stays -1.
            for (int h = out.n_host + 1; h <= std::max(out.n_host, n_layer); ++h) {
                if (rank_bytes(in, h) + need_ctx <= min_usable) {
                    found = h;
                    break;
                }
            }
            const uint64_t all_host = rank_bytes(in, n_layer);
            if (found >= 0) {
                std::snprintf(piece, sizeof piece,
                              "re-run with --n-cpu-moe %d (keeps the routed experts of the first %d layer(s) in "
                              "system RAM)",
                              found, found);
                append_advice(advice, piece);
            } else {
                // No host count is enough at this context, so the last combination tried is all
                // experts hosted and a shorter context as well.
                const uint64_t tokens_all = tokens_in(min_usable, all_host, m, in.n_ctx);
                if (out.n_host < n_layer && tokens_all >= 256) {
                    std::snprintf(piece, sizeof piece, "re-run with --cpu-moe and MAX_CONTEXT at most %d",
                                  int(tokens_all));
                    append_advice(advice, piece);
                }
            }
            if (advice.empty()) {
                std::snprintf(piece, sizeof piece,
                              " Neither a shorter context nor --n-cpu-moe can fix this: with every routed expert in "
                              "system RAM a rank still needs %.1f GiB for the weights every rank replicates. Run "
                              "without --tp",
                              gib(all_host));
                advice = std::string(piece) +
                         " (the layer split stores each layer on one GPU instead of on every rank), or on GPUs with "
                         "more memory";
            }
            vxg::report_load_refusal(
                "[glm] not enough VRAM for --tp %d: %.1f GiB per rank of weights plus %.1f GiB of KV and graphs for a "
                "%d-token context, against %.1f GiB usable on the smallest rank.%s.\n",
                in.n_rank, gib(per_rank), gib(need_ctx), out.n_ctx, gib(min_usable), advice.c_str());
            return false;
        }
    }
    if (out.n_host >= 1) {
        std::fprintf(stderr, "[glm] MoE CPU offload: this rank's experts for layers 0..%d stay in system RAM%s\n",
                     out.n_host - 1, in.n_cpu_moe < 0 ? " (auto: they do not fit alongside the caches otherwise)" : "");
    }
    return true;
}

}  // namespace

// Reads the value as a count of 2^20-byte units, so "512" gives 536870912 bytes. Null, negative or
// too large values fall back to 3 * kGiB, and "0" means no reserve.
uint64_t vram_reserve_bytes(const char* value) {
    if (value != nullptr) {
        const long mb = std::atol(value);
        // The upper bound keeps the shift by 20 from pushing bits off the top.
        if (mb >= 0 && uint64_t(mb) <= (UINT64_MAX >> 20)) return uint64_t(mb) << 20;
    }
    return 3 * kGiB;
}

byte_model make_byte_model(const memory_plan_input& in) {
    const glm_hparams& hp = in.hp;
    byte_model m;
    // A GPU with less free memory than the reserve counts as having none, instead of wrapping to a
    // huge number.
    for (uint64_t f : in.free) m.usable.push_back(f > in.reserve ? f - in.reserve : 0);
    m.idx_row = uint64_t(hp.indexer_head_dim) * (hp.indexer_kpool > 0 ? 2 : 1);
    // This state has a fixed size whatever the context length, so it goes into fixed and not
    // per_tok. A head dimension of 4, 2 heads and a kernel of 4 give 4 * 2 * (12 + 4 - 3) * 4 =
    // 416 bytes.
    auto kda_state = [&](uint64_t heads) {
        return uint64_t(hp.kda_head_dim) * heads * (3 * uint64_t(hp.ssm_conv_kernel) + uint64_t(hp.kda_head_dim) - 3) *
               4;
    };
    uint64_t heads = uint64_t(hp.kda_n_head);
    if (in.n_rank >= 2 && (in.tp_shard & 1) != 0 && in.tp_head_group > 0) {
        const uint64_t groups = uint64_t(hp.kda_n_head / in.tp_head_group);
        // Heads are dealt out in whole groups, and rounding up sizes for the rank with the most:
        // 32 heads in groups of 4 are 8 groups, so over 3 ranks the largest share is 3 groups, or
        // 12 heads.
        heads = uint64_t(in.tp_head_group) * ((groups + uint64_t(in.n_rank) - 1) / uint64_t(in.n_rank));
    }
    m.kda_layer = hp.kda_head_dim > 0 ? kda_state(heads) : 0;
    m.kda_layer_whole = hp.kda_head_dim > 0 ? kda_state(uint64_t(hp.kda_n_head)) : 0;
    const uint64_t kv_row = uint64_t(hp.kv_row);
    uint64_t n_kda = 0, n_indexer = 0;
    for (int i = 0; i < hp.n_layer; ++i) {
        const bool kda = in.is_kda[size_t(i)] != 0, indexer = in.has_indexer[size_t(i)] != 0;
        n_kda += kda;
        n_indexer += indexer;
        if (!kda) m.row_per_tok += 2 * kv_row + (indexer ? 2 * m.idx_row : 0);
    }
    if (in.has_mtp) m.row_per_tok += 2 * kv_row;
    m.kda_total = m.kda_layer * n_kda;
    // Kept apart from row_per_tok because plan_slots multiplies the rows by the number of slots
    // but counts these scores once.
    m.idx_scores = 4 * uint64_t(in.n_ubatch) * n_indexer;
    m.per_tok = m.row_per_tok + m.idx_scores;
    m.fixed = m.kda_total + 8 * uint64_t(in.n_ubatch) * (uint64_t(hp.n_vocab) + 16 * uint64_t(hp.n_embd));
    m.total_weights = in.bytes.other_bytes;
    for (uint64_t b : in.bytes.layer_bytes) m.total_weights += b;
    // Bytes a GPU carries before any layer is placed on it. With a single GPU the first and last
    // entries are the same one, which is why the amounts are added and not assigned.
    m.base.assign(size_t(in.n_gpu), 0);
    if (in.n_gpu >= 1) {
        m.base[0] += in.bytes.tok_bytes;
        m.base[size_t(in.n_gpu) - 1] += in.bytes.other_bytes_nonemb;
        // Charged at the requested in.n_ctx, so trying a shorter context in fits_devices does not
        // lower this part.
        if (in.has_mtp) m.base[size_t(in.n_gpu) - 1] += kv_row * uint64_t(in.n_ctx) * 2 + 1024;
    }
    return m;
}

// Fills the GPUs in order and never goes back to an earlier one, so layers stay contiguous. With
// 100 usable bytes and a base of 10 on each of two GPUs, four layers needing 40 each land on 0, 0,
// 1, 1. On failure placement may be partly written.
bool fits_devices(const memory_plan_input& in, const byte_model& m, int n_ctx, double scale, int n_host,
                  std::vector<int>* placement) {
    if (in.n_gpu < 1) return false;
    int dev = 0;
    uint64_t used = m.base[0];
    for (int i = 0; i < in.hp.n_layer; ++i) {
        uint64_t need = in.bytes.layer_bytes[size_t(i)] - (i < n_host ? in.bytes.layer_expert_bytes[size_t(i)] : 0);
        const bool kda = in.hp.is_glm5next && in.is_kda[size_t(i)] != 0;
        const uint64_t row = uint64_t(in.hp.kv_row) + (in.has_indexer[size_t(i)] != 0 ? m.idx_row : 0);
        need += (kda ? m.kda_layer_whole : row * uint64_t(n_ctx) * 2) + 1024;
        used += need;
        // A loop and not a single test, because the next GPU may be too small for this layer too
        // and is then skipped.
        while (used > scaled(scale, m.usable[size_t(dev)])) {
            if (++dev == in.n_gpu) return false;
            used = m.base[size_t(dev)] + need;
        }
        if (placement != nullptr) (*placement)[size_t(i)] = dev;
    }
    return true;
}

// Non-expert weights are repeated on every rank while experts are divided among them. A 100-byte
// layer with 60 expert bytes costs each of two ranks 40 + 30 = 70, or 40 once its experts are
// hosted.
uint64_t rank_bytes(const memory_plan_input& in, int n_host) {
    uint64_t b = in.bytes.tok_bytes + in.bytes.other_bytes_nonemb;
    for (int i = 0; i < in.hp.n_layer; ++i) {
        const uint64_t experts = in.bytes.layer_expert_bytes[size_t(i)];
        b += in.bytes.layer_bytes[size_t(i)] - experts;
        if (i >= n_host) b += experts / uint64_t(in.n_rank);
    }
    return b;
}

// Builds one sentence for the refusal text: "a" then "b" gives " A; or b". The leading space
// separates it from the full stop before it, so the letter to capitalise is at index 1.
void append_advice(std::string& text, const std::string& piece) {
    if (text.empty()) {
        text = " " + piece;
        text[1] = char(std::toupper(static_cast<unsigned char>(text[1])));
    } else {
        text += "; or " + piece;
    }
}

bool plan_memory(const memory_plan_input& in, memory_plan& out) {
    const byte_model m = make_byte_model(in);
    // Clears whatever an earlier plan left in out. After a false return the fields hold a
    // half-made plan and should not be applied.
    out = memory_plan{};
    out.n_ctx = in.n_ctx;
    return in.n_rank >= 2 ? plan_tensor_parallel(in, m, out) : plan_layer_split(in, m, out);
}

memory_plan_input memory_plan_input_of(const glm_model& model, const byte_tallies& bytes, int n_ctx, int n_cpu_moe,
                                       bool keep_ctx) {
    memory_plan_input in;
    in.hp = model.hparams;
    in.bytes = bytes;
    for (int i = 0; i < model.hparams.n_layer; ++i) {
        in.is_kda.push_back(model.layers[size_t(i)].is_kda);
        in.has_indexer.push_back(model.layers[size_t(i)].has_indexer);
    }
    in.n_gpu = model.n_gpu;
    in.n_rank = model.n_rank;
    in.tp_shard = model.tp_shard;
    in.tp_head_group = model.tp_head_group;
    in.n_ubatch = model.n_ubatch;
    in.has_mtp = model.has_mtp;
    in.n_ctx = n_ctx;
    in.n_cpu_moe = n_cpu_moe;
    in.keep_ctx = keep_ctx;
    in.reserve = vram_reserve_bytes(std::getenv("VX_GLM_VRAM_RESERVE_MB"));
    // Free memory is a reading taken at this moment, so the result depends on what is already
    // loaded when the function is called.
    in.free = device_free_bytes(model);
    return in;
}

void apply_memory_plan(glm_model& model, const memory_plan& plan) {
    const int n_layer = model.hparams.n_layer;
    model.n_ctx = plan.n_ctx;
    for (int i = 0; i < n_layer; ++i) {
        glm_layer& l = model.layers[size_t(i)];
        // With several ranks the layers are not spread, so the device is 0 on every rank and
        // plan.device is not consulted.
        l.device = model.n_rank >= 2 ? 0 : plan.device[size_t(i)];
        l.host_moe = i < plan.n_host;
    }
    if (model.has_mtp) {
        glm_layer& l = model.layers[size_t(model.mtp_layer)];
        // Copies the device of the last ordinary layer, so it has to run after the loop above.
        l.device = model.n_rank < 2 && model.n_gpu >= 1 ? model.layers[size_t(n_layer) - 1].device : 0;
        l.host_moe = model.n_gpu == 0;
    }
}

// A context the caller insists on is left alone, and so are setups where ranks would share a GPU.
bool slot_planning_applies(const memory_plan_input& in) {
    return !in.keep_ctx && in.n_gpu >= 1 && (in.n_rank < 2 || in.n_rank <= in.n_gpu);
}

int plan_slot_count(const char* value) {
    if (value == nullptr) return 1;
    const long p = std::atol(value);
    return p >= 1 && p <= 256 ? int(p) : 1;
}

// Works from memory measured with the weights loaded, so weights are not subtracted again. Returns
// true with n_ctx untouched when slot planning does not apply.
bool plan_slots(const memory_plan_input& in, const std::vector<int>& device, const std::vector<uint64_t>& free_now,
                int slots, int& n_ctx) {
    if (!slot_planning_applies(in) || device.size() < size_t(in.hp.n_layer)) return true;
    const byte_model m = make_byte_model(in);
    const uint64_t P = uint64_t(slots), requested = uint64_t(in.n_ctx);
    uint64_t ctx = 0;
    if (in.n_rank >= 2) {
        uint64_t min_free = UINT64_MAX;
        for (int r = 0; r < in.n_rank; ++r) min_free = std::min(min_free, free_now[size_t(r % in.n_gpu)]);
        const uint64_t c = P * m.row_per_tok + m.idx_scores;
        // fixed already includes kda_total for one slot, so only the other P - 1 slots are added,
        // plus a margin of kGiB.
        const uint64_t keep = m.fixed + (P - 1) * m.kda_total + kGiB;
        ctx = c > 0 ? round_tokens((min_free > keep ? min_free - keep : 0) / c) : 0;
        ctx = std::min(ctx, requested);
    } else {
        const size_t G = size_t(in.n_gpu);
        // Per device: A is cache bytes per token for one slot, B is state bytes for one slot
        // whatever the context, and C is bytes per token shared by all slots.
        std::vector<uint64_t> A(G, 0), B(G, 0), C(G, 0);
        const int n_layer = in.hp.n_layer;
        for (size_t i = 0; i < device.size(); ++i) {
            const int d = device[i];
            if (d < 0 || d >= in.n_gpu) continue;
            // Entries past n_layer must be handled before is_kda and has_indexer are read, since
            // those hold n_layer entries only.
            if (int(i) >= n_layer) {
                A[size_t(d)] += 2 * uint64_t(in.hp.kv_row);
                continue;
            }
            const bool indexer = in.has_indexer[i] != 0;
            if (in.is_kda[i] != 0) {
                B[size_t(d)] += m.kda_layer;
            } else {
                A[size_t(d)] += 2 * uint64_t(in.hp.kv_row);
            }
            if (indexer) {
                A[size_t(d)] += 2 * m.idx_row;
                C[size_t(d)] += 4 * uint64_t(in.n_ubatch);
            }
        }
        const int last = device[size_t(n_layer) - 1];
        ctx = requested;
        for (int d = 0; d < in.n_gpu; ++d) {
            const uint64_t c = A[size_t(d)] * P + C[size_t(d)];
            // The graph buffers are charged to the GPU of the last layer. kda_total is taken out
            // of fixed because B already counts that state on the device that holds it.
            const uint64_t margin = (d == last ? (m.fixed > m.kda_total ? m.fixed - m.kda_total : 0) : 0) + kGiB;
            // A GPU that holds no caches and no graph buffers must not limit the context.
            if (c == 0 && B[size_t(d)] == 0 && d != last) continue;
            const uint64_t need = B[size_t(d)] * P + margin, f = free_now[size_t(d)];
            uint64_t candidate = 0;
            if (c == 0) {
                // Nothing here grows with the context, so the device either allows all of it or
                // none.
                candidate = need <= f ? requested : 0;
            } else {
                // With c = 256 and 1000000 bytes left, 3906 tokens fit and round down to 3840. The
                // smallest candidate over the devices wins, because all of them share one context
                // length.
                candidate = std::min(requested, round_tokens((f > need ? f - need : 0) / c));
            }
            ctx = std::min(ctx, candidate);
        }
    }
    if (ctx <= 255) {
        vxg::report_load_refusal(
            "[glm] not enough VRAM left after the weights for even a 256-token context%s. Lower "
            "VX_GLM_PLAN_SLOTS%s, set MAX_CONTEXT explicitly, or add --n-cpu-moe N to move expert weights off the "
            "GPUs.\n",
            slots > 1 ? " per slot" : "", slots > 1 ? "" : " (unset)");
        return false;
    }
    // The result is measured against in.n_ctx, not the incoming n_ctx, so it can raise a context
    // that the earlier plan shortened as well as lower it.
    if (int(ctx) != n_ctx) {
        if (ctx < requested) {
            std::fprintf(stderr,
                         "[glm] context %d tokens (the GGUF advertises %d)%s: sized to what is free on each device "
                         "after the weights, with the caches and graphs placed where their layers are. Set "
                         "MAX_CONTEXT to ask for a different one.\n",
                         int(ctx), in.n_ctx, slots > 1 ? " per slot" : "");
        }
        n_ctx = int(ctx);
    }
    return true;
}

bool plan_model_slots(glm_model& model, const byte_tallies& bytes, int requested_ctx, bool keep_ctx) {
    // The -1 has no effect here, because plan_slots does not read the host layer count and relies
    // on measured free memory.
    const memory_plan_input in = memory_plan_input_of(model, bytes, requested_ctx, -1, keep_ctx);
    std::vector<int> device;
    for (const glm_layer& l : model.layers) device.push_back(l.device);
    // Without has_mtp, trailing layers are dropped so that plan_slots does not charge a cache for
    // them.
    if (!model.has_mtp && device.size() > size_t(model.hparams.n_layer)) device.resize(size_t(model.hparams.n_layer));
    return plan_slots(in, device, in.free, plan_slot_count(std::getenv("VX_GLM_PLAN_SLOTS")), model.n_ctx);
}

}  // namespace vxg_glm

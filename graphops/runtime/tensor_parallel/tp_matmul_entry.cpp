// The one-shot multi-rank matrix product: every rank multiplies its input by its weight
// shard on its own backend, then the partial products are summed across ranks.
#include <memory>
#include <string>
#include <vector>

#include "graphops/tensor_parallel.h"
#include "runtime/graph/norm_guard.h"
#include "runtime/graph/compute.h"
#include "runtime/core/entry.h"
#include "runtime/ops/generic_entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/tensor_desc.h"
#include "runtime/tensor_parallel/tp_comm.h"
#include "runtime/tensor_parallel/tp_host_allreduce.h"
#include "runtime/memory/weight_types.h"

namespace {

using vxg::BoundOperand;
using vxg::GenericCall;
using vxg::TensorView2DDesc;

// Everything one rank needs from graph construction to download. It has to outlive the
// asynchronous compute, so tp_matmul keeps all of them until every rank has been waited for.
struct RankProduct {
    GenericCall call;
    BoundOperand input;
    BoundOperand result;
    ggml_tensor* out = nullptr;
    bool zero_copy = false;
    bool started = false;
};

// True for a result without gaps and with rank 0's shape. The collective path downloads rows *
// cols floats as one block straight into the result, which only fits this layout.
bool dense_like(const TensorView2DDesc& d, const TensorView2DDesc& first) {
    return d.col_stride == 1 && d.row_stride == d.cols && d.rows == first.rows && d.cols == first.cols;
}

// Sums the logical elements of the ranks' results in rank order; bytes between rows of a
// strided result are the caller's and stay as they were.
void sum_results(const TensorView2DDesc* results, int n) {
    const TensorView2DDesc& r0 = results[0];
    const bool dense = r0.col_stride == 1 && r0.row_stride == r0.cols;
    std::vector<float*> rows(n);
    if (dense) {
        for (int i = 0; i < n; ++i) rows[i] = results[i].data;
        vxg::tp_host_allreduce_mt(rows.data(), n, int64_t(r0.rows) * r0.cols);
        return;
    }
    for (int row = 0; row < r0.rows; ++row) {
        for (int col = 0; col < r0.cols; ++col) {
            // Strides count floats, not bytes: row 2, column 3 with row stride 10 and column
            // stride 1 is element 23.
            const int64_t at0 = int64_t(row) * r0.row_stride + int64_t(col) * r0.col_stride;
            float sum = r0.data[at0];
            for (int i = 1; i < n; ++i)
                sum += results[i].data[int64_t(row) * results[i].row_stride + int64_t(col) * results[i].col_stride];
            r0.data[at0] = sum;
            for (int i = 1; i < n; ++i)
                results[i].data[int64_t(row) * results[i].row_stride + int64_t(col) * results[i].col_stride] = sum;
        }
    }
}

// Skips slots that were never filled and ranks whose graph was not queued, so it can be called
// while the ranks are only partly set up.
void wait_started(std::vector<std::unique_ptr<RankProduct>>& ranks) {
    for (auto& p : ranks)
        if (p && p->started) vxg::synchronize_checked(p->call.backend());
}

// Works in two passes. The first builds, uploads and queues each rank's graph without waiting, so
// the devices overlap; the second waits for them in rank order and brings the products to the
// host. The sum comes last because it needs every rank's product.
int tp_matmul(const TensorView2DDesc* results, const TensorView2DDesc* inputs, void** weights, const int* types,
              const int64_t* ne0, const int64_t* ne1, const uint64_t* bytes, int n, int reduce) {
    vxg::clear_last_error();
    if (!results || !inputs || !weights || !types || !ne0 || !ne1 || !bytes || n < 1 || n > vxg::kMaxRanks)
        return vxg::fail("Invalid arguments to the tensor-parallel matmul.");
    if (vxg::g_device_count.load() < n)
        return vxg::fail("Tensor-parallel matmul rank count exceeds the initialized device count.");

    // The collective is asked for only when there is something to sum, and one strided or
    // differently shaped result turns the flag off for all ranks. When set, results are not bound
    // to the graphs and the products are read from p.out.
    bool collective = n >= 2 && reduce != 0 && vxg::tp_comm_ensure();
    for (int r = 0; collective && r < n; ++r) collective = dense_like(results[r], results[0]);

    std::vector<std::unique_ptr<RankProduct>> ranks(n);
    // The loops below assign g_active_rank directly; this scope puts the caller's rank back on
    // every way out.
    vxg::ActiveRankScope scope(vxg::g_active_rank);
    try {
        for (int r = 0; r < n; ++r) {
            vxg::g_active_rank = r;
            ranks[r] = std::make_unique<RankProduct>();
            RankProduct& p = *ranks[r];
            if (!p.call.begin()) return 0;
            if (!vxg::validate_desc(results[r], "result") || !vxg::validate_desc(inputs[r], "input")) return 0;
            // The shard's type, shape and size are checked before ggml sizes anything.
            const int64_t row = vxg::checked_row_size(types[r], ne0[r]);
            // The buffer may be larger than needed but not smaller: a row size of 16 bytes with
            // ne1 = 3 requires at least 48.
            if (!weights[r] || ne0[r] <= 0 || ne1[r] <= 0 || bytes[r] == 0 || row == 0 ||
                !vxg::weight_type_for_product(types[r]) || bytes[r] < uint64_t(row) * uint64_t(ne1[r]))
                return vxg::fail("Invalid quantized weight descriptor in the multi-rank matmul.");
            // Each input row of ne0 values becomes a result row of ne1 values: a 2 x 4 input with
            // a weight of ne0 = 4 and ne1 = 3 needs a 2 x 3 result.
            if (ne0[r] != inputs[r].cols || ne1[r] != results[r].cols || inputs[r].rows != results[r].rows)
                return vxg::fail("Shape mismatch in the multi-rank matmul.");
            p.call.make_context(1u << 20, "Failed to create a ggml context for the multi-rank matmul.");

            p.zero_copy = vxg::can_map_standard_view(inputs[r]) && p.call.wrap(inputs[r], p.input) &&
                          (collective || p.call.wrap(results[r], p.result));
            // Zero copy is all or nothing. If the input was wrapped but the result could not be,
            // both are cleared and bound again, so the download below can rely on one flag.
            if (!p.zero_copy) {
                p.input = BoundOperand{};
                p.result = BoundOperand{};
                p.call.bind(inputs[r], p.input);
                if (!collective) p.call.bind(results[r], p.result);
            }
            const vxg::QuantizedWeightDesc w = vxg::caller_weight(weights[r], types[r], ne0[r], ne1[r], bytes[r]);
            vxg::BoundWeight weight = p.call.bind_weight(w, "Failed to allocate ggml tensors for the multi-rank matmul.");
            if (!p.input || (!collective && !p.result))
                return vxg::fail("Failed to allocate ggml tensors for the multi-rank matmul.");

            // The weight goes first because ggml takes quantized data there; the product has ne1
            // values per row and one row for each input row.
            p.out = ggml_mul_mat(p.call.ctx(), weight.tensor, p.input.view());
            if (!p.out) return vxg::fail("Failed to create the multi-rank matmul node.");
            ggml_cgraph* graph = nullptr;
            if (collective) {
                // Marks the product as an output so that its memory is not reused, since it is
                // read after the compute.
                ggml_set_output(p.out);
                graph = ggml_new_graph(p.call.ctx());
                if (!graph) return vxg::fail("Failed to create the multi-rank matmul graph.");
                ggml_build_forward_expand(graph, p.out);
            } else {
                graph = p.call.output_graph(p.out, p.result.view(), "Failed to create the multi-rank matmul output node.",
                                            "Failed to create the multi-rank matmul graph.");
            }
            // The buffer must exist before the uploads, and the uploads must come before the graph
            // is queued, because the compute reads them.
            p.call.alloc_buffer("Failed to allocate the multi-rank matmul backend buffer.");
            p.call.upload(p.input);
            p.call.upload_weight(weight, "multi-rank matmul");
            // The later download copies the whole bound span back, gaps between rows included, so
            // the caller's bytes have to be in it beforehand.
            if (!collective) p.call.upload_written_span(p.result, vxg::logical_bytes(results[r]));

            vxg::ErrorCountCheck check;
            if (!vxg::graph_norm_epsilons_valid(graph) ||
                ggml_backend_graph_compute_async(p.call.backend(), graph) != GGML_STATUS_SUCCESS) {
                wait_started(ranks);
                return vxg::fail("Tensor-parallel matmul graph execution failed.");
            }
            // Set only once the compute is accepted, so wait_started does not wait on a rank that
            // has nothing queued.
            p.started = true;
        }
    } catch (...) {
        // Unwinding destroys the contexts and buffers of ranks that may still be computing, so
        // they are waited for before the exception goes on.
        wait_started(ranks);
        throw;
    }

    for (int r = 0; r < n; ++r) {
        vxg::g_active_rank = r;
        RankProduct& p = *ranks[r];
        vxg::synchronize_checked(p.call.backend());
        // A zero-copy result was written in the caller's memory by the compute itself, so waiting
        // is enough; the other two cases need a download.
        if (collective)
            ggml_backend_tensor_get(p.out, results[r].data, 0, size_t(results[r].rows) * results[r].cols * sizeof(float));
        else if (!p.zero_copy)
            ggml_backend_tensor_get(p.result.binding.base, results[r].data, 0, size_t(p.result.binding.bytes));
    }
    // At this point each results[r] holds that rank's own partial product, whichever way it got
    // there.
    if (n >= 2 && reduce != 0) sum_results(results, n);
    return vxg::succeed();
}

}  // namespace

// With reduce 0 each result keeps the product of its own shard; otherwise all results end with the
// same sum. For n = 1 the product stays as computed either way.
extern "C" int VXGgml_TensorParallelMatmul(const VXGgmlTensorView2DDesc* results, const VXGgmlTensorView2DDesc* inputs,
                                           void** weights, const int* types, const int64_t* ne0, const int64_t* ne1,
                                           const uint64_t* bytes, int n, int reduce) {
    static const vxg::EntryName kName{vxg::UnknownErrorForm::kSentence, "Unknown tensor-parallel matmul failure."};
    return vxg::guarded_entry(kName, 0, [&] { return tp_matmul(results, inputs, weights, types, ne0, ne1, bytes, n, reduce); });
}

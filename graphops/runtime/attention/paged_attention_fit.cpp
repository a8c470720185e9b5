// Whether one sequence's attention graph could ever be allocated. Query rows come from
// query_start_loc with no byte count beside them, so an impossible count is refused here
// rather than built into a graph whose allocation would be attempted.
#include "runtime/attention/paged_attention.h"
#include "runtime/graph/graph_support.h"
#include "runtime/memory/span_math.h"

namespace vxg {

bool paged_attn_graph_fits(const PagedSeq& s, int64_t kv_rows) {
    const uint64_t q = product_or_max({s.q_len, s.num_heads, s.head_dim, 4});
    const uint64_t kv = product_or_max({kv_rows, s.num_kv_heads, s.head_dim, 4});
    const uint64_t mask = product_or_max({kv_rows, s.q_len, 2});
    return device_can_hold({q, q, kv, kv, mask});
}

}  // namespace vxg

#pragma once
// Dropping the kept graphs of one sequence: graphs that read a resident state baked its
// validity in at build time, so a state made stale behind their back must rebuild them.

namespace vxg::q4e {

// Resets, on every rank, the attention- and GDN-block slots whose record lies in the
// given record arrays and the span slots built over any of the given records. Null
// arguments match nothing; feed-forward slots are never touched.
void q4e_drop_holder_graphs(const void* attn_records, const void* gdn_records, const void* ple_record);

}  // namespace vxg::q4e

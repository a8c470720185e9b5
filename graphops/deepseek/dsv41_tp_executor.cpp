// The V4.1 expert executor's ranks and the loading of a layer's expert strips.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "deepseek/dsv4_warm.h"
#include "deepseek/dsv41_tp_impl.h"
#include "ggml-cpu.h"

namespace vxg_dsv41_tp {

namespace {

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

// A read-only private mapping of a source's whole shard file.
class reader {
public:
    // Throws unless the span from offset to offset + bytes lies inside the file, so data() may be
    // read for bytes() bytes without another check. A constructor that throws does not run the
    // destructor, so the failing paths after the open must close the descriptor themselves.
    explicit reader(const source& s) : src_(s) {
        // ggml_row_size counts whole blocks, so a row must divide evenly: a Q8_0 row of 48 values
        // is refused because 48 % 32 leaves 16. The type range is tested first because the block
        // size is looked up by type.
        if (s.ne[3] != 1 || s.ne[0] <= 0 || s.ne[1] <= 0 || s.ne[2] <= 0 || s.type < 0 || s.type >= GGML_TYPE_COUNT ||
            ggml_blck_size(ggml_type(s.type)) <= 0 || s.ne[0] % ggml_blck_size(ggml_type(s.type)) != 0)
            fail("Invalid V4.1 TP source dimensions");
        row_bytes_ = ggml_row_size(ggml_type(s.type), s.ne[0]);
        uint64_t rows = 0, end = 0;
        // A wrapped sum would pass the size test below.
        const bool wrapped = mul_overflows(uint64_t(s.ne[1]), uint64_t(s.ne[2]), rows) ||
                             mul_overflows(rows, row_bytes_, bytes_) || __builtin_add_overflow(s.offset, bytes_, &end);
        const int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("Cannot open V4.1 TP weight shard");
        struct stat st {};
        if (wrapped || ::fstat(fd, &st) != 0 || st.st_size < 0 || uint64_t(st.st_size) < end) {
            ::close(fd);
            fail("Truncated V4.1 TP weight source");
        }
        length_ = size_t(st.st_size);
        // mmap rejects a zero length, so an empty file takes the same failure path without the
        // call. The mapping stays valid once the descriptor is closed.
        void* m = length_ > 0 ? ::mmap(nullptr, length_, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
        ::close(fd);
        if (m == MAP_FAILED) fail("Cannot map V4.1 TP weight shard");
        base_ = static_cast<const uint8_t*>(m);
    }
    ~reader() {
        if (base_) ::munmap(const_cast<uint8_t*>(base_), length_);
    }
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    const source& src() const { return src_; }
    size_t row_bytes() const { return row_bytes_; }
    uint64_t bytes() const { return bytes_; }
    const uint8_t* data() const { return base_ + src_.offset; }

private:
    source src_;
    size_t row_bytes_ = 0;
    uint64_t bytes_ = 0;
    const uint8_t* base_ = nullptr;
    size_t length_ = 0;
};

// Copies one rank's strip of rows (per expert) from the mapping into the tensor.
void upload_strip(ggml_tensor* t, const reader& r, const strip& s) {
    // Experts lie one after another in the source, ne1 rows each, so expert e's strip starts at
    // row offset + ne1 * e. With 24 rows per expert and a strip starting at row 8, expert 2 starts
    // at row 8 + 48 = 56. The tensor holds the strips without gaps, expert e at byte e * chunk.
    const size_t row_bytes = r.row_bytes();
    const int64_t n_expert = r.src().ne[2], ne1 = r.src().ne[1];
    const size_t chunk = size_t(s.length) * row_bytes;
    // Groups strips into backend calls of up to 16 MiB: chunks of 3 MiB go five at a time, while a
    // chunk above 16 MiB divides to 0 and is raised to 1. The expert count is the upper bound, so
    // a small layer gets a small buffer.
    const size_t per_batch = std::min<size_t>(std::max<size_t>(1, (size_t(16) << 20) / chunk), size_t(n_expert));
    std::vector<uint8_t> buffer(per_batch * chunk, 0);
    for (int64_t e0 = 0; e0 < n_expert; e0 += int64_t(per_batch)) {
        const int64_t count = std::min<int64_t>(int64_t(per_batch), n_expert - e0);
        for (int64_t e = 0; e < count; ++e)
            std::memcpy(buffer.data() + size_t(e) * chunk,
                        r.data() + row_bytes * size_t(s.offset + ne1 * (e0 + e)), chunk);
        ggml_backend_tensor_set(t, buffer.data(), size_t(e0) * chunk, size_t(count) * chunk);
    }
}

void warm_sources(int layer, int threads, const reader* const (&readers)[3]) {
    std::vector<std::string> paths;
    std::vector<vxg_dsv4::file_warm_range> ranges;
    for (const reader* r : readers) {
        auto it = std::find(paths.begin(), paths.end(), r->src().path);
        // For a path not seen yet this is paths.size(), the index the push below gives it. It is
        // computed before the push, which may invalidate the iterator.
        const int32_t file = int32_t(it - paths.begin());
        if (it == paths.end()) paths.push_back(r->src().path);
        // The range carries a pointer into the reader's mapping, so the readers must stay alive
        // until the warm call returns.
        ranges.push_back({file, r->src().offset, r->bytes(), r->data()});
    }
    vxg_dsv4::file_warm_options options;
    options.threads = threads;
    options.chunk_bytes = uint64_t(64) << 20;
    options.skip_resident = true;
    options.populate_mapped = true;
    const vxg_dsv4::file_warm_detail::system_file_ops ops;
    const auto result = vxg_dsv4::file_warm_detail::warm_file_ranges_with_io(paths, ranges, options, ops);
    if (!result.ok) throw std::runtime_error(result.error);
    const double gib = double(uint64_t(1) << 30);
    if (double(result.bytes_planned) >= gib)
        std::fprintf(stderr,
                     "[dsv41-tp] layer %d source warm: %.2f GiB in %.2fs (%d threads, %.2f GiB read, %.2f GiB resident)\n",
                     layer, double(result.bytes_planned) / gib, result.seconds, result.workers,
                     double(result.bytes_read) / gib, double(result.bytes_resident) / gib);
}

}  // namespace

// Null, meaning the variable is unset, gives 0, while a variable set to an empty string is an
// error.
int read_host_tokens(const char* text) {
    if (!text) return 0;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good value.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < 0 || v > 4096)
        fail("VX_DSV41_TP_HOST_TOKENS must be an integer from 0 to 4096");
    return int(v);
}

host_staging::~host_staging() {
    if (buffer) ggml_backend_buffer_free(buffer);
}

// Returns at least n bytes and reuses the buffer while it is large enough. Growing replaces the
// buffer without copying its contents, so pointers from earlier calls become invalid.
uint8_t* host_staging::reserve(size_t n) {
    if (buffer && size >= n) return static_cast<uint8_t*>(ggml_backend_buffer_get_base(buffer));
    // Rounds up to a multiple of 64 KiB, so slightly larger requests do not reallocate: 65537
    // becomes 131072, and 0 becomes 65536.
    const size_t rounded = (std::max<size_t>(n, 1) + 65535) / 65536 * 65536;
    ggml_backend_buffer_type_t t = type ? type : ggml_backend_cpu_buffer_type();
    // The new buffer is obtained before the old one is freed, so a failed allocation leaves the
    // old buffer and size in place.
    ggml_backend_buffer_t fresh = ggml_backend_buft_alloc_buffer(t, rounded);
    if (!fresh) fail("Cannot allocate V4.1 TP host transfer buffer");
    if (buffer) ggml_backend_buffer_free(buffer);
    buffer = fresh;
    size = rounded;
    return static_cast<uint8_t*>(ggml_backend_buffer_get_base(buffer));
}

graph::~graph() {
    if (ctx) ggml_free(ctx);
}

rank_layer::~rank_layer() {
    // Members are destroyed only after this body, so the graphs are cleared by hand to go before
    // the weight buffer and tensor context are freed.
    graphs.clear();
    if (buffer) ggml_backend_buffer_free(buffer);
    if (ctx) ggml_free(ctx);
}

rank_state::~rank_state() {
    // The layers' weight buffers were allocated from this backend, so they must be released before
    // it is freed.
    layers.clear();
    if (alloc) ggml_gallocr_free(alloc);
    if (backend) ggml_backend_free(backend);
}

executor::executor(const std::vector<ggml_backend_dev_t>& devices, int n_expert_used, int warm_threads)
    : impl_(std::make_unique<impl>()) {
    const int n = int(devices.size());
    impl_->pool = std::make_unique<workers>(n);
    if (n < 2 || n > 16 || n_expert_used < 1) fail("V4.1 TP requires two to sixteen ranks and positive expert count");
    impl_->n_expert_used = n_expert_used;
    impl_->warm_threads = warm_threads;
    impl_->host_tokens = read_host_tokens(std::getenv("VX_DSV41_TP_HOST_TOKENS"));
    impl_->staging.type = ggml_backend_dev_host_buffer_type(devices[0]);
    for (ggml_backend_dev_t dev : devices) {
        auto rank = std::make_unique<rank_state>();
        // Null for a device that offers no host buffer type; reserve() then falls back to the CPU
        // type.
        rank->staging.type = ggml_backend_dev_host_buffer_type(dev);
        rank->backend = ggml_backend_dev_init(dev, nullptr);
        if (!rank->backend) fail("Cannot initialize V4.1 TP rank backend");
        // Ranks already run side by side on the pool, so a CPU rank computes with a single thread.
        if (ggml_backend_is_cpu(rank->backend)) ggml_backend_cpu_set_n_threads(rank->backend, 1);
        rank->alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(rank->backend));
        if (!rank->alloc) fail("Cannot initialize V4.1 TP scratch allocator");
        impl_->ranks.push_back(std::move(rank));
    }
}

// Defined here, where impl is a complete type, as the unique_ptr needs to delete it.
executor::~executor() = default;

bool executor::has_layer(int layer) const { return impl_->layers.count(layer) != 0; }

// at() throws for a rank outside the range; a negative one turns into a huge index and is refused
// as well.
uint64_t executor::rank_weight_bytes(int rank) const { return impl_->ranks.at(size_t(rank))->weight_bytes; }

// Checks shapes, computes the split, maps the three sources, lets each rank upload its strips, and
// registers the layer last. A refusal by the shape checks or a reader therefore leaves has_layer()
// false.
void executor::add_layer(int layer_index, const source& gate, const source& up, const source& down,
                         float swiglu_limit) {
    impl& m = *impl_;
    if (m.layers.count(layer_index)) fail("V4.1 TP layer loaded twice");
    for (int i = 0; i < 4; ++i)
        if (gate.ne[i] != up.ne[i]) fail("V4.1 TP expert tensor shapes disagree");
    const int64_t n_embd = gate.ne[0], n_ff = gate.ne[1], n_expert = gate.ne[2];
    if (down.ne[1] != n_embd || down.ne[0] != n_ff || down.ne[2] != n_expert || gate.ne[3] != 1 || down.ne[3] != 1 ||
        n_expert < m.n_expert_used)
        fail("V4.1 TP expert tensor shapes disagree");
    // The readers make the same type test, but they are built only after split_weights has been
    // given this type.
    if (down.type < 0 || down.type >= GGML_TYPE_COUNT || ggml_blck_size(ggml_type(down.type)) <= 0)
        fail("Invalid V4.1 TP source dimensions");
    const int n_ranks = int(m.ranks.size());
    const auto ff = split_weights(n_ff, ggml_type(down.type), n_ranks, layer_index);
    const auto out = split_outputs(n_embd, n_ranks, layer_index);

    // The rank jobs below copy straight from these mappings, so they must live until the uploads
    // are done.
    const reader rg(gate), ru(up), rd(down);
    if (m.warm_threads > 0) {
        const reader* const readers[3] = {&rg, &ru, &rd};
        warm_sources(layer_index, m.warm_threads, readers);
    }

    // Each job writes only to its own rank_state and shares the mappings read-only, so no lock is
    // taken.
    m.pool->run([&](int r) {
        rank_state& rank = *m.ranks[size_t(r)];
        auto rl = std::make_unique<rank_layer>();
        ggml_init_params params{16 * ggml_tensor_overhead(), nullptr, true};
        rl->ctx = ggml_init(params);
        if (!rl->ctx) fail("Cannot create V4.1 TP weight context");
        const strip& f = ff[size_t(r)];
        const strip& o = out[size_t(r)];
        rl->gate = ggml_new_tensor_3d(rl->ctx, ggml_type(gate.type), n_embd, f.length, n_expert);
        rl->up = ggml_new_tensor_3d(rl->ctx, ggml_type(up.type), n_embd, f.length, n_expert);
        // gate and up keep f.length of their n_ff rows, but down keeps o.length of its n_embd rows
        // at full n_ff width. A rank thus yields part of the activations but needs all of them to
        // compute its part of the output.
        rl->down = ggml_new_tensor_3d(rl->ctx, ggml_type(down.type), n_ff, o.length, n_expert);
        rl->buffer = ggml_backend_alloc_ctx_tensors(rl->ctx, rank.backend);
        if (!rl->buffer) fail("Cannot allocate V4.1 TP weight strips");
        ggml_backend_buffer_set_usage(rl->buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        upload_strip(rl->gate, rg, f);
        upload_strip(rl->up, ru, f);
        upload_strip(rl->down, rd, o);
        rank.weight_bytes += ggml_nbytes(rl->gate) + ggml_nbytes(rl->up) + ggml_nbytes(rl->down);
        rl->n_ff = n_ff;
        rl->ff_off = f.offset;
        rl->out_off = o.offset;
        rank.layers[layer_index] = std::move(rl);
    });

    auto l = std::make_unique<layer>();
    // A plain back pointer: impl owns the layer through its map, so it outlives it.
    l->owner = impl_.get();
    l->index = layer_index;
    l->n_embd = n_embd;
    l->swiglu_limit = swiglu_limit;
    m.layers[layer_index] = std::move(l);
}

}  // namespace vxg_dsv41_tp

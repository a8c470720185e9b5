// Loading of the V4.1 vision companion: metadata, host vectors, backend choice and the
// weights, each checked against the file before anything is allocated for it.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "deepseek/dsv41_vision_impl.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "platform/metal_backend.h"
#include "runtime/core/gguf_file.h"
#include "runtime/host_moe/host_moe_threads.h"

namespace vxg_dsv41_vision {

void require(bool ok, const std::string& text) {
    if (!ok) throw std::runtime_error("DeepSeek V4.1 vision: " + text);
}

namespace {

// 16 MiB, the upper bound on host memory used to stage one tensor on its way to the backend.
constexpr size_t kCopyChunk = size_t(16) << 20;

// Accepts four integer types, since the width a writer chose does not matter here. Any other type
// leaves v at -1, so a wrong type and a negative value fail the same check, and the result lies
// between 0 and 2147483647.
int32_t read_int(const gguf_context* g, const std::string& key) {
    const int64_t id = gguf_find_key(g, key.c_str());
    require(id >= 0, "missing metadata " + key);
    long double v = -1;
    switch (gguf_get_kv_type(g, id)) {
        case GGUF_TYPE_UINT32: v = gguf_get_val_u32(g, id); break;
        case GGUF_TYPE_INT32: v = gguf_get_val_i32(g, id); break;
        case GGUF_TYPE_UINT64: v = static_cast<long double>(gguf_get_val_u64(g, id)); break;
        case GGUF_TYPE_INT64: v = static_cast<long double>(gguf_get_val_i64(g, id)); break;
        default: break;
    }
    require(v >= 0 && v <= 2147483647.0L, "invalid metadata " + key);
    return int32_t(v);
}

struct companion_file {
    std::ifstream in;
    uint64_t size = 0;
    // Tensor offsets in the file are relative to this point, so it is added to each of them before
    // seeking.
    uint64_t data_offset = 0;
};

// Reads a one-dimensional tensor into host floats. The shape and type come from meta and the
// position from g, so the name must be found in both.
std::vector<float> read_vector(companion_file& f, const gguf_context* g, ggml_context* meta, const std::string& name) {
    const ggml_tensor* t = ggml_get_tensor(meta, name.c_str());
    const int64_t id = gguf_find_tensor(g, name.c_str());
    require(t && id >= 0 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1, "missing vector " + name);
    const size_t bytes = ggml_nbytes(t);
    // The bound is written as a subtraction because at + bytes could wrap around. With a size of
    // 1000 and at = 900, at most 100 bytes pass; testing at <= size first keeps the difference
    // from going below zero.
    const uint64_t at = f.data_offset + gguf_get_tensor_offset(g, id);
    // Checked before the buffer is made: a damaged entry can claim any size.
    require(at <= f.size && bytes <= f.size - at, "cannot read " + name);
    std::vector<uint8_t> raw(bytes);
    // A seek has no effect on a stream whose fail bit is set, so old state is cleared first.
    f.in.clear();
    f.in.seekg(std::streamoff(at));
    f.in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(bytes));
    require(bool(f.in), "cannot read " + name);
    std::vector<float> out(size_t(t->ne[0]));
    if (t->type == GGML_TYPE_F32) {
        std::copy_n(reinterpret_cast<const float*>(raw.data()), out.size(), out.begin());
    } else {
        // Other types go through ggml's own conversion to float, and a type that has none is
        // refused.
        const auto* traits = ggml_get_type_traits(t->type);
        require(traits && traits->to_float, "unsupported vector type for " + name);
        traits->to_float(raw.data(), out.data(), int64_t(out.size()));
    }
    for (float v : out) require(std::isfinite(v), "nonfinite vector " + name);
    return out;
}

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Turns a name into a backend, or null when no device matches. Case and a leading "GGML_" are
// ignored, so "ggml_cuda" and "CUDA" select the same registry. An empty name matches a GPU device
// of any registry.
ggml_backend_t choose_backend(std::string name, int device, int cpu_threads) {
    name = upper(name);
    if (name.rfind("GGML_", 0) == 0) name = name.substr(5);
    if (name == "CPU") {
        require(device == 0, "CPU encoder requires device zero");
        ggml_backend_t b = ggml_backend_cpu_init();
        // A count below one becomes 4 before ggml_pool_threads has its say.
        if (b) ggml_backend_cpu_set_n_threads(b, vxg::ggml_pool_threads(cpu_threads < 1 ? 4 : cpu_threads));
        return b;
    }
    // The Linux stand-in of Metal joins ggml's registry only when asked to.
    if (name == "MTL") vxg::platform::register_metal_device();
    int seen = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_GPU) continue;
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
        const std::string reg_name = reg ? upper(ggml_backend_reg_name(reg)) : std::string();
        if (!name.empty() && reg_name != name) continue;
        // The index counts matching GPU devices only, not registry positions. With device = 1, the
        // first match compares 0 and is passed over, and the second compares 1 and is opened.
        if (seen++ == device) return ggml_backend_dev_init(dev, nullptr);
    }
    return nullptr;
}

// Frees both contexts on every way out of load, including a throw from require. The weight tensors
// live in a context of their own, so they do not depend on this one.
struct gguf_holder {
    gguf_context* g = nullptr;
    ggml_context* meta = nullptr;
    ~gguf_holder() {
        if (g) gguf_free(g);
        if (meta) ggml_free(meta);
    }
};

}  // namespace

encoder::implementation::graph::~graph() {
    if (alloc) ggml_gallocr_free(alloc);
    if (ctx) ggml_free(ctx);
}

// The order matters: the cached graph and the weight buffer hold backend memory, so the backend
// goes last. The null checks let this run on a half-loaded encoder, which is what a throw inside
// load leaves behind.
encoder::implementation::~implementation() {
    cached.reset();
    if (weights_buffer) ggml_backend_buffer_free(weights_buffer);
    if (weights_ctx) ggml_free(weights_ctx);
    if (backend) ggml_backend_free(backend);
}

// Looks a tensor up and insists on its exact shape. A vector is asked for with ne1 = 1, because
// ggml sets unused dimensions to one.
ggml_tensor* encoder::implementation::weight(const std::string& name, int64_t ne0, int64_t ne1) const {
    auto it = tensors.find(name);
    require(it != tensors.end(), "missing tensor " + name);
    const ggml_tensor* t = it->second;
    require(t->ne[0] == ne0 && t->ne[1] == ne1 && t->ne[2] == 1 && t->ne[3] == 1,
            "unexpected tensor dimensions for " + name);
    return it->second;
}

// Called for its throws alone: each lookup fails on a missing or misshapen tensor, and the
// returned pointers are dropped. It needs the parameters and the tensor map filled, but no weight
// data.
void encoder::implementation::validate_weights() const {
    const int64_t W = p.vision_width, F = p.vision_ff, ps = p.patch_size, r = p.downsample_ratio, T = p.text_width;
    auto projection = [&](const std::string& x, int64_t in, int64_t out, bool bias) {
        weight(x + ".weight", in, out);
        if (bias) weight(x + ".bias", out, 1);
    };
    // One input per colour value of a square patch: a patch size of 14 gives 14 * 14 * 3 = 588.
    projection("vision.patch_embed.proj", ps * ps * 3, W, true);
    for (int i = 0; i < p.vision_layers; ++i) {
        const std::string P = "vision.blocks." + std::to_string(i);
        weight(P + ".norm1.weight", W, 1);
        weight(P + ".norm2.weight", W, 1);
        // Query, key and value share one matrix, hence three times the width on the output side.
        projection(P + ".attn.wqkv", W, 3 * W, true);
        projection(P + ".attn.wo", W, W, true);
        // w1 puts out 2F values while w2 takes F, so the step between them has to halve the width.
        projection(P + ".mlp.w1", W, 2 * F, false);
        projection(P + ".mlp.w2", F, W, false);
    }
    weight("vision.norm.weight", W, 1);
    // The aligner takes r by r neighbouring patches joined into one input. A width of 1024 and a
    // ratio of 3 give 1024 * 9 = 9216.
    projection("aligner.w1", W * r * r, T, true);
    projection("aligner.w2", T, T, true);
}

encoder::encoder() : impl_(std::make_unique<implementation>()) {}
encoder::~encoder() = default;

const vision_params& encoder::params() const { return impl_->p; }

// The reference stays valid only as long as the encoder. The range check suffices because load
// stores one vector per text layer.
const std::vector<float>& encoder::router_bias(int layer) const {
    require(layer >= 0 && layer < impl_->p.text_layers, "router layer is out of range");
    return impl_->router_biases[size_t(layer)];
}

int encoder::graphs_built() const { return impl_->built; }

// Works from cheap checks to costly steps: metadata, geometry, host vectors, backend, tensor
// shapes, file bounds, then device memory and the copy. A failure throws, and the local owner then
// releases whatever was already made.
std::shared_ptr<encoder> encoder::load(const std::string& path, const std::string& backend, int device,
                                       int cpu_threads) {
    std::shared_ptr<encoder> owner(new encoder());
    implementation& m = *owner->impl_;
    vision_params& p = m.p;

    gguf_holder h;
    // Passing true asks for no tensor data, so meta holds only names, types and shapes; the bytes
    // are read later through a separate stream.
    h.g = vxg::gguf_init_checked(path.c_str(), {true, &h.meta});
    require(h.g && h.meta, "cannot open companion " + path);
    const int64_t arch = gguf_find_key(h.g, "general.architecture");
    require(arch >= 0 && gguf_get_kv_type(h.g, arch) == GGUF_TYPE_STRING &&
                std::string(gguf_get_val_str(h.g, arch)) == "deepseek41_vision",
            "invalid companion architecture");

    const std::string v = "deepseek41.vision.";
    p.vision_layers = read_int(h.g, v + "num_hidden_layers");
    p.vision_width = read_int(h.g, v + "hidden_size");
    p.vision_heads = read_int(h.g, v + "num_attention_heads");
    p.vision_ff = read_int(h.g, v + "intermediate_size");
    p.patch_size = read_int(h.g, v + "patch_size");
    p.downsample_ratio = read_int(h.g, v + "downsample_ratio");
    p.max_image_tokens = read_int(h.g, v + "max_image_tokens");
    p.min_pixels = read_int(h.g, v + "min_pixels");
    p.max_wh_ratio = read_int(h.g, v + "max_wh_ratio");
    const int64_t theta = gguf_find_key(h.g, (v + "rope_theta").c_str());
    require(theta >= 0 && gguf_get_kv_type(h.g, theta) == GGUF_TYPE_FLOAT32, "missing or invalid vision rope theta");
    p.rope_theta = gguf_get_val_f32(h.g, theta);
    p.text_width = read_int(h.g, "deepseek41.hidden_size");
    p.text_layers = read_int(h.g, "deepseek41.num_hidden_layers");
    p.image_token_id = read_int(h.g, "deepseek41.image_token_id");
    const int64_t fp = gguf_find_key(h.g, "deepseek41.tokenizer_hash");
    require(fp >= 0 && gguf_get_kv_type(h.g, fp) == GGUF_TYPE_UINT64,
            "missing or invalid parent tokenizer fingerprint");
    p.tokenizer_fingerprint = gguf_get_val_u64(h.g, fp);

    auto in = [](int32_t x, int32_t lo, int32_t hi) { return x >= lo && x <= hi; };
    // Later sizes and divisions rest on these limits. The head count is tested before it divides,
    // and each head's width must be a multiple of four: 1024 over 16 heads gives 64, which passes.
    // The pixel minimum, the aspect limit and the image token id get no test here beyond the range
    // in read_int.
    const bool geometry = in(p.vision_layers, 1, 128) && in(p.vision_width, 1, 8192) && p.vision_heads >= 1 &&
                          p.vision_width % p.vision_heads == 0 && (p.vision_width / p.vision_heads) % 4 == 0 &&
                          in(p.vision_ff, 1, 65536) && in(p.patch_size, 1, 64) && in(p.downsample_ratio, 1, 8) &&
                          in(p.max_image_tokens, 4, 8192) && std::isfinite(p.rope_theta) && p.rope_theta > 0.0f &&
                          in(p.text_width, 1, 65536) && in(p.text_layers, 1, 128);
    require(geometry, "invalid companion geometry");

    companion_file f;
    f.in.open(path, std::ios::binary);
    require(f.in.is_open(), "cannot read companion");
    f.in.seekg(0, std::ios::end);
    const std::streamoff end = f.in.tellg();
    require(end >= 0, "cannot read companion");
    f.size = uint64_t(end);
    f.data_offset = gguf_get_data_offset(h.g);

    m.image_start = read_vector(f, h.g, h.meta, "image_start");
    m.image_end = read_vector(f, h.g, h.meta, "image_end");
    m.image_newline = read_vector(f, h.g, h.meta, "image_newline");
    for (const auto* d : {&m.image_start, &m.image_end, &m.image_newline})
        require(d->size() == size_t(p.text_width), "delimiter dimensions do not match text model");
    for (int i = 0; i < p.text_layers; ++i) {
        m.router_biases.push_back(read_vector(f, h.g, h.meta, "layers." + std::to_string(i) + ".ffn.gate.bias_vl"));
        const size_t n = m.router_biases.back().size();
        // The first layer fixes the width, and later layers must agree with it.
        if (i == 0) {
            require(n >= 1 && n <= 4096, "inconsistent router bias dimensions");
            p.router_bias_width = int32_t(n);
        } else {
            require(n == size_t(p.router_bias_width), "inconsistent router bias dimensions");
        }
    }

    // Checked here because a negative index would never equal the running count in choose_backend.
    require(device >= 0, "negative backend device index");
    m.backend = choose_backend(backend, device, cpu_threads);
    require(m.backend != nullptr, "requested backend device is unavailable");

    const int64_t n_tensors = gguf_get_n_tensors(h.g);
    // Room for tensor descriptions only. The last argument turns off data allocation, so the
    // tensors have no storage until the backend buffer is made.
    m.weights_ctx = ggml_init({size_t(n_tensors + 1) * ggml_tensor_overhead() + 4096, nullptr, true});
    require(m.weights_ctx != nullptr, "cannot allocate weight metadata");
    std::map<std::string, uint64_t> offsets;
    for (int64_t i = 0; i < n_tensors; ++i) {
        const std::string name = gguf_get_tensor_name(h.g, i);
        // Skips the delimiter and router vectors, which were read into host memory above and need
        // no place on the device.
        if (name.rfind("vision.", 0) != 0 && name.rfind("aligner.", 0) != 0) continue;
        const ggml_tensor* src = ggml_get_tensor(h.meta, name.c_str());
        require(src && (src->type == GGML_TYPE_BF16 || src->type == GGML_TYPE_F32),
                "vision matrix must be BF16 or F32: " + name);
        ggml_tensor* t = ggml_dup_tensor(m.weights_ctx, src);
        ggml_set_name(t, name.c_str());
        m.tensors[name] = t;
        offsets[name] = f.data_offset + gguf_get_tensor_offset(h.g, i);
    }
    m.validate_weights();
    // Taken from the patch embedding alone; the loop above accepts either type for each tensor.
    m.bf16 = m.tensors.at("vision.patch_embed.proj.weight")->type == GGML_TYPE_BF16;

    // A file cut short is refused before device memory is taken for it.
    for (const auto& [name, t] : m.tensors) {
        const uint64_t at = offsets[name];
        require(at <= f.size && ggml_nbytes(t) <= f.size - at, "truncated tensor " + name);
    }
    // Gives storage to the tensors of the context in one call, so it must follow the last
    // ggml_dup_tensor and come before the first ggml_backend_tensor_set.
    m.weights_buffer = ggml_backend_alloc_ctx_tensors(m.weights_ctx, m.backend);
    require(m.weights_buffer != nullptr, "cannot allocate vision weights on selected device");
    ggml_backend_buffer_set_usage(m.weights_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    std::vector<char> staging;
    for (const auto& [name, t] : m.tensors) {
        const size_t bytes = ggml_nbytes(t);
        // Small tensors get a buffer of their own size and large ones go in pieces: 40 MiB is
        // copied as 16, 16 and 8, with done as the offset into the tensor.
        staging.resize(std::min(bytes, kCopyChunk));
        f.in.clear();
        f.in.seekg(std::streamoff(offsets[name]));
        for (size_t done = 0; done < bytes;) {
            const size_t n = std::min(kCopyChunk, bytes - done);
            f.in.read(staging.data(), std::streamsize(n));
            require(bool(f.in), "truncated tensor " + name);
            ggml_backend_tensor_set(t, staging.data(), done, n);
            done += n;
        }
    }
    return owner;
}

// Returns a copy of the owner, so the caller holds a share of its own. Only null can be detected;
// any other pointer must come from VXGgml_Dsv41VisionLoad and not have been freed.
std::shared_ptr<encoder> from_handle(void* handle) {
    require(handle != nullptr, "null encoder handle");
    return *static_cast<std::shared_ptr<encoder>*>(handle);
}

}  // namespace vxg_dsv41_vision

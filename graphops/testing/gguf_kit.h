#pragma once
// Test support: synthetic GGUF files written with ggml's own GGUF writer. A GgufKit is a
// description of one file (ordered keys, ordered tensors) that tests can damage before
// writing it: drop or retype a key, drop or reshape a tensor. Every tensor keeps its
// values in double exactly as the file stores them (after F16, BF16 or Q8_0 rounding), so
// references are computed from what the engine reads. Engine kits (DeepSeek, GLM,
// embeddings) fill a GgufKit with their own keys and tensor names.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "testing/temp_dir.h"

namespace vxg_test {

// One metadata value: a scalar, or an array of elem values. Numbers are held as long
// double, which keeps every 64-bit integer exactly.
struct GgufValue {
    gguf_type type = GGUF_TYPE_UINT32;  // GGUF_TYPE_ARRAY for arrays
    gguf_type elem = GGUF_TYPE_UINT32;  // the element type of an array, else = type
    std::vector<long double> numbers;
    std::vector<std::string> strings;
};

struct GgufTensor {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    int64_t ne[4] = {1, 1, 1, 1};
    std::vector<double> values;  // ne0*ne1*ne2*ne3 values as stored (dequantised)
    std::vector<uint8_t> bytes;  // the file's bytes of the tensor

    int64_t elements() const { return ne[0] * ne[1] * ne[2] * ne[3]; }
};

class GgufKit {
public:
    explicit GgufKit(uint32_t seed = 1) : seed_(seed) {}

    // Keys, in the order first set; setting a key again replaces its value in place.
    void set_u8(const std::string& key, uint8_t v);
    void set_u32(const std::string& key, uint32_t v);
    void set_i32(const std::string& key, int32_t v);
    void set_u64(const std::string& key, uint64_t v);
    void set_i64(const std::string& key, int64_t v);
    void set_f32(const std::string& key, float v);
    void set_bool(const std::string& key, bool v);
    void set_str(const std::string& key, const std::string& v);
    void set_arr_i32(const std::string& key, const std::vector<int32_t>& v);
    void set_arr_u32(const std::string& key, const std::vector<uint32_t>& v);
    void set_arr_u64(const std::string& key, const std::vector<uint64_t>& v);
    void set_arr_f32(const std::string& key, const std::vector<float>& v);
    void set_arr_str(const std::string& key, const std::vector<std::string>& v);
    void set_value(const std::string& key, const GgufValue& v);

    bool has_key(const std::string& key) const;
    const GgufValue* find_key(const std::string& key) const;
    // The numeric value of a scalar key (throws when absent or not numeric).
    long double number(const std::string& key) const;

    // Tensors, in the order added. Values are drawn from the kit's seed and the name
    // (uniform in [-scale, scale]) unless given; F16, BF16 and Q8_0 round them, I32
    // truncates them. Q8_0 needs ne0 to be a multiple of 32.
    GgufTensor& add_tensor(const std::string& name, ggml_type type, std::initializer_list<int64_t> ne,
                           double scale = 0.5);
    GgufTensor& add_tensor_values(const std::string& name, ggml_type type, std::initializer_list<int64_t> ne,
                                  const std::vector<double>& values);
    const GgufTensor* find_tensor(const std::string& name) const;
    const std::vector<GgufTensor>& tensors() const { return tensors_; }
    const std::vector<std::pair<std::string, GgufValue>>& keys() const { return keys_; }

    // Mutators: each leaves one defect for a test to show.
    bool drop_key(const std::string& key);
    // Keeps the value (converted) under another type; for arrays, another element type.
    bool retype_key(const std::string& key, gguf_type type);
    bool drop_tensor(const std::string& name);
    // New dimensions and fresh values of the same type.
    bool reshape_tensor(const std::string& name, std::initializer_list<int64_t> ne);
    bool reshape_tensor(const std::string& name, const std::vector<int64_t>& ne);
    // The same dimensions and fresh values under another type; types ggml cannot quantise
    // into (I8, I16, I64, F64) get a fixed byte pattern. False when ne0 does not fit the
    // type's block.
    bool retype_tensor(const std::string& name, ggml_type type);

    // Writes the file with ggml's writer; false when it could not. With tensor_names,
    // only those tensors (in kit order) go into this file.
    bool write(const std::string& path) const;
    bool write_subset(const std::string& path, const std::vector<std::string>& tensor_names,
                      bool with_keys = true) const;

private:
    GgufTensor make_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                           const std::vector<double>* values, double scale) const;

    uint32_t seed_;
    std::vector<std::pair<std::string, GgufValue>> keys_;
    std::vector<GgufTensor> tensors_;
};

// Cuts n bytes off the end of a file; false when it is shorter or cannot be changed.
bool truncate_file(const std::string& path, size_t n);
// Rewrites one dimension of a tensor's entry in a written file (ggml's writer cannot
// write a dimension of 0); false when the tensor or dimension is not there.
bool set_tensor_dim_in_file(const std::string& path, const std::string& name, int dim, int64_t value);
// Size of a file in bytes, or -1.
int64_t file_size(const std::string& path);

}  // namespace vxg_test

/*
 * Damage is applied in two stages, with the choices drawn from the fuzzer's input. mutate_kit
 * first edits the kit in memory, one tensor or key at a time, and ends by forcing key numbers into
 * the range of their declared types. write_mutated then saves the kit and may corrupt the saved
 * bytes, which reaches states the kit's own interface does not produce. key_at_most reopens such a
 * file, so it sees the damage of both stages. The bend helpers keep no state of their own: they
 * change only the kit and consume input, so the order of draws decides what a given input means.
 */
#include "fuzz/gguf_mutation.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "deepseek/dsv4_gguf_keys.h"
#include "fuzz/fuzz_input_file.h"

namespace vxg_fuzz {
namespace {

using vxg_test::GgufKit;
using vxg_test::GgufTensor;
using vxg_test::GgufValue;

// Types a file may declare: every kind the engines load, the integer and double types no
// matrix product takes, and block types whose rows may not divide.
constexpr ggml_type kTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0,
                                GGML_TYPE_Q4_K, GGML_TYPE_Q6_K, GGML_TYPE_MXFP4, GGML_TYPE_I8,  GGML_TYPE_I16,
                                GGML_TYPE_I32,  GGML_TYPE_I64,  GGML_TYPE_F64};

// Keeps a reshaped tensor small enough for a fuzzing process.
constexpr int64_t kMaxElements = int64_t(1) << 21;

// For d of at least 1 the result is at least 1: where d is 1, the shrinking cases return 2 and 3
// instead of reaching 0. Zero and negative dimensions are left to write_mutated, which puts them
// in the file.
int64_t bent_dim(FuzzedDataProvider& in, int64_t d) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: return 1;
        case 1: return d > 1 ? d - 1 : 2;
        case 2: return d + 1;
        case 3: return d > 1 ? d / 2 : 3;
        case 4: return d * 2;
        case 5: return d * 32;
        default: return in.ConsumeIntegralInRange<int64_t>(1, 4096);
    }
}

// The result may lie outside the key's type; fit_keys wraps it later. floating admits NaN and
// infinity, which integer keys replace with the 64-bit extremes.
long double bent_number(FuzzedDataProvider& in, long double v, bool floating) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return 0;
        case 1: return -1;
        case 2: return v + 1;
        case 3: return v - 1;
        case 4: return v * 2;
        case 5: return std::numeric_limits<int32_t>::max();
        case 6: return std::numeric_limits<uint32_t>::max();
        case 7: return floating ? std::numeric_limits<long double>::quiet_NaN() : std::numeric_limits<int64_t>::max();
        case 8: return floating ? std::numeric_limits<long double>::infinity() : std::numeric_limits<int64_t>::min();
        default:
            return floating ? (long double)in.ConsumeFloatingPoint<float>() : (long double)in.ConsumeIntegral<int64_t>();
    }
}

bool floating(gguf_type t) { return t == GGUF_TYPE_FLOAT32 || t == GGUF_TYPE_FLOAT64; }

// A number as a field of type t holds it: integers wrap to the field's width, as the bytes
// of a file would; out-of-range floats become infinities.
long double fit(long double x, gguf_type t) {
    if (t == GGUF_TYPE_FLOAT64) return x;
    if (t == GGUF_TYPE_FLOAT32) {
        const long double max = std::numeric_limits<float>::max();
        // NaN and infinity pass through unchanged. A finite 4e38, above the float maximum of about
        // 3.4e38, becomes infinity with its sign kept.
        return std::isfinite(double(x)) && std::fabs(double(x)) > double(max) ? std::copysign(INFINITY, double(x)) : x;
    }
    if (t == GGUF_TYPE_STRING) return x;
    // No integer or bool holds NaN or infinity, so they become 0 and the conversions below see
    // finite values only.
    if (!std::isfinite(double(x))) return 0;
    // Tested before any truncation to an integer, so 0.5 counts as true.
    if (t == GGUF_TYPE_BOOL) return x != 0;
    uint64_t bits = 0;
    // Both ends saturate first, because converting a floating value outside the target integer's
    // range is undefined in C++. Negative values go through int64_t to get their two's complement
    // bits.
    if (x >= 18446744073709551615.0L) {
        bits = std::numeric_limits<uint64_t>::max();
    } else if (x >= 0) {
        bits = uint64_t(x);
    } else {
        bits = uint64_t(x <= -9223372036854775808.0L ? std::numeric_limits<int64_t>::min() : int64_t(x));
    }
    // Only the low bits survive: 300 as UINT8 gives 44, -1 as UINT32 gives 4294967295, and
    // 4294967295 as INT32 gives -1.
    switch (t) {
        case GGUF_TYPE_UINT8: return uint8_t(bits);
        case GGUF_TYPE_INT8: return int8_t(uint8_t(bits));
        case GGUF_TYPE_UINT16: return uint16_t(bits);
        case GGUF_TYPE_INT16: return int16_t(uint16_t(bits));
        case GGUF_TYPE_UINT32: return uint32_t(bits);
        case GGUF_TYPE_INT32: return int32_t(uint32_t(bits));
        case GGUF_TYPE_INT64: return int64_t(bits);
        default: return bits;
    }
}

// Every key's numbers made representable in its type, so the writer converts nothing out
// of range.
void fit_keys(GgufKit& kit) {
    const auto keys = kit.keys();
    for (const auto& kv : keys) {
        GgufValue v = kv.second;
        bool changed = false;
        for (long double& x : v.numbers) {
            const long double y = fit(x, v.elem);
            // NaN never equals itself, so without the second test a NaN that fit left alone would
            // count as a change.
            if (!(y == x) && !(std::isnan(double(y)) && std::isnan(double(x)))) {
                x = y;
                changed = true;
            }
        }
        if (changed) kit.set_value(kv.first, v);
    }
}

void bend_tensor(FuzzedDataProvider& in, GgufKit& kit) {
    // Earlier steps may have dropped the last tensor; size() - 1 would then wrap around and the
    // index would run past the end.
    if (kit.tensors().empty()) return;
    // Taken by value, so the name and shape stay valid while the kit is changed below.
    const GgufTensor t = kit.tensors()[in.ConsumeIntegralInRange<size_t>(0, kit.tensors().size() - 1)];
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            kit.retype_tensor(t.name, in.PickValueInArray(kTypes));
            break;
        case 1: {
            std::vector<int64_t> ne(t.ne, t.ne + 4);
            const int dim = in.ConsumeIntegralInRange<int>(0, 3);
            ne[size_t(dim)] = bent_dim(in, ne[size_t(dim)]);
            const int64_t n = ne[0] * ne[1] * ne[2] * ne[3];
            // ne[0] is the row length and must be whole blocks: a Q8_0 row of 64 bent to 65 leaves
            // 1 over a block of 32, so the step does nothing. A 512 by 128 tensor with its second
            // dimension times 32 has exactly 2097152 elements and still passes.
            if (n <= kMaxElements && ne[0] % ggml_blck_size(t.type) == 0) kit.reshape_tensor(t.name, ne);
            break;
        }
        case 2: {
            // Two dimensions swapped: the same bytes read as the transposed matrix.
            std::vector<int64_t> ne(t.ne, t.ne + 4);
            // A swap keeps the element count, so only the new row length needs checking.
            std::swap(ne[0], ne[size_t(in.ConsumeIntegralInRange<int>(1, 3))]);
            if (ne[0] % ggml_blck_size(t.type) == 0) kit.reshape_tensor(t.name, ne);
            break;
        }
        default:
            kit.drop_tensor(t.name);
    }
}

void bend_key(FuzzedDataProvider& in, GgufKit& kit) {
    if (kit.keys().empty()) return;
    const auto kv = kit.keys()[in.ConsumeIntegralInRange<size_t>(0, kit.keys().size() - 1)];
    GgufValue v = kv.second;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
        case 1:
            // The common case: one number out of its range.
            if (!v.numbers.empty()) {
                const size_t i = in.ConsumeIntegralInRange<size_t>(0, v.numbers.size() - 1);
                // elem, not type, describes the numbers, since the type of an array key is just
                // GGUF_TYPE_ARRAY.
                v.numbers[i] = bent_number(in, v.numbers[i], floating(v.elem));
                kit.set_value(kv.first, v);
            }
            break;
        case 2:
            // An array one element short or long.
            if (v.type == GGUF_TYPE_ARRAY) {
                if (in.ConsumeBool()) {
                    if (!v.numbers.empty()) v.numbers.pop_back();
                    if (!v.strings.empty()) v.strings.pop_back();
                } else {
                    // Growing repeats the last element, so an empty array stays empty.
                    if (!v.numbers.empty()) v.numbers.push_back(v.numbers.back());
                    if (!v.strings.empty()) v.strings.push_back(v.strings.back());
                }
                kit.set_value(kv.first, v);
            }
            break;
        case 3: {
            constexpr gguf_type kKeyTypes[] = {GGUF_TYPE_UINT8,  GGUF_TYPE_INT32,   GGUF_TYPE_UINT32,
                                               GGUF_TYPE_UINT64, GGUF_TYPE_FLOAT32, GGUF_TYPE_BOOL,
                                               GGUF_TYPE_STRING};
            kit.retype_key(kv.first, in.PickValueInArray(kKeyTypes));
            break;
        }
        default:
            kit.drop_key(kv.first);
    }
}

}  // namespace

void mutate_kit(FuzzedDataProvider& in, GgufKit& kit, int max_steps) {
    // max_steps must not be negative, as the provider aborts on an inverted range. Zero steps
    // leaves the choice of keys and tensors as it was.
    const int steps = in.ConsumeIntegralInRange<int>(0, max_steps);
    // Spent input draws the lowest value each time, so further steps would only set the first
    // number of the first key to 0 again.
    for (int s = 0; s < steps && in.remaining_bytes() > 0; ++s) {
        try {
            if (in.ConsumeBool()) {
                bend_tensor(in, kit);
            } else {
                bend_key(in, kit);
            }
        } catch (const std::exception&) {
            // A step the kit cannot encode (a block type over an odd row) is skipped.
        }
    }
    // Runs once, after the loop, so later steps build on unwrapped values: an INT32 key bent to
    // 2147483647 and then raised by 1 is wrapped here to -2147483648.
    fit_keys(kit);
}

const std::string* write_mutated(const char* tag, FuzzedDataProvider& in, const GgufKit& kit) {
    // One string serves every tag: the caller must not free the result, and the next call
    // overwrites it.
    static std::string path;
    path = scratch_path(tag);
    if (!kit.write(path)) return nullptr;
    // Values 3 to 7 leave the file as written. Spent input draws 0, which picks the first tensor,
    // its dimension 0 and the value -1.
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            if (!kit.tensors().empty()) {
                const GgufTensor& t = kit.tensors()[in.ConsumeIntegralInRange<size_t>(0, kit.tensors().size() - 1)];
                vxg_test::set_tensor_dim_in_file(path, t.name, in.ConsumeIntegralInRange<int>(0, 3),
                                                 in.ConsumeBool() ? 0 : -1);
            }
            break;
        case 1: {
            const int64_t size = vxg_test::file_size(path);
            // The range starts at 1, so the length asked for is never zero; drawing the full size
            // cuts nothing.
            if (size > 0) vxg_test::truncate_file(path, in.ConsumeIntegralInRange<size_t>(1, size_t(size)));
            break;
        }
        case 2: {
            const int64_t size = vxg_test::file_size(path);
            FILE* f = size > 0 ? std::fopen(path.c_str(), "r+b") : nullptr;
            if (f) {
                const long at = long(in.ConsumeIntegralInRange<int64_t>(0, size - 1));
                // A mask of one bit: a draw of 3 gives 8, which turns a byte 0x41 into 0x49.
                const unsigned char bit = static_cast<unsigned char>(1u << in.ConsumeIntegralInRange<int>(0, 7));
                int c = std::fseek(f, at, SEEK_SET) == 0 ? std::fgetc(f) : EOF;
                // The read moved the position on by one, and C requires a reposition between
                // reading and writing an update stream, so the second seek serves both.
                if (c != EOF && std::fseek(f, at, SEEK_SET) == 0) std::fputc(c ^ bit, f);
                std::fclose(f);
            }
            break;
        }
        default:
            break;
    }
    return &path;
}

bool key_at_most(const std::string& path, const std::string& key, int64_t most) {
    // no_alloc is true and no ggml context is requested, so the metadata is parsed without loading
    // tensor data.
    gguf_init_params params{true, nullptr};
    gguf_context* g = gguf_init_from_file(path.c_str(), params);
    // An unreadable file passes, so the target still hands it to the loader.
    if (g == nullptr) return true;
    // The DeepSeek reader keeps the low 32 bits; the GLM one takes the value as int32 too.
    int32_t v = 0;
    vxg_dsv4::gguf_get_u32_key(g, key.c_str(), &v);
    gguf_free(g);
    // v stays 0 unless the reader stores a value, and 0 passes any limit of 0 or more. The
    // comparison is signed, so a stored 4294967295 read as -1 passes too.
    return v <= most;
}

}  // namespace vxg_fuzz

/*
 * Holds a GGUF file as ordered keys and tensors in memory, lets a test alter them, and writes the
 * result through ggml's writer. The typed setters all end in set_value, and new or changed tensors
 * go through make_tensor and encode, which fill the file bytes and the matching doubles together.
 * write_subset then turns the description into a gguf context whose tensor descriptors point at
 * the kit's own bytes, so the kit must stay unchanged during the call. The free functions at the
 * end edit a file already on disk, so they come after a write, and writing that path again
 * discards their change.
 */
#include "testing/gguf_kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace vxg_test {
namespace {

GgufValue scalar(gguf_type type, long double v) {
    GgufValue out;
    // A scalar carries its type in elem too, so retype_key can recognise strings by elem alone,
    // for scalars and arrays alike.
    out.type = out.elem = type;
    out.numbers = {v};
    return out;
}

template <class T>
GgufValue array(gguf_type elem, const std::vector<T>& v) {
    GgufValue out;
    out.type = GGUF_TYPE_ARRAY;
    out.elem = elem;
    // An empty vector still records its element type, which the writer needs for a zero-length
    // array.
    for (const T& x : v) out.numbers.push_back(static_cast<long double>(x));
    return out;
}

uint32_t name_seed(uint32_t seed, const std::string& name) {
    // An FNV-1a hash with the kit's seed mixed into the start value. Drawn values thus depend on
    // the seed and the name, not on the order in which tensors are added.
    uint32_t h = 2166136261u ^ seed;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h;
}

// Encodes values as a tensor of the given type and decodes them back, so the kept
// values are exactly what the file holds.
void encode(GgufTensor& t, const std::vector<double>& values) {
    // type and ne must be set before this call, and values must hold exactly elements() entries.
    const int64_t n = t.elements();
    // I32 is copied directly. It has no float conversion in ggml, so without this branch it would
    // fall into the fixed byte pattern below.
    if (t.type == GGML_TYPE_I32) {
        t.bytes.resize(size_t(n) * 4);
        t.values.resize(size_t(n));
        for (int64_t i = 0; i < n; ++i) {
            // The cast drops the fraction, 2.9 to 2 and -2.9 to -2. Values drawn at the default
            // scale of 0.5 therefore all become 0, so a useful I32 tensor needs given values or a
            // larger scale.
            const int32_t v = int32_t(values[size_t(i)]);
            std::memcpy(t.bytes.data() + i * 4, &v, 4);
            t.values[size_t(i)] = v;
        }
        return;
    }
    const int64_t row = t.ne[0];
    if (t.type != GGML_TYPE_F32 && ggml_get_type_traits(t.type)->to_float == nullptr) {
        // Integer and double types: no quantiser; the bytes are what a reader would see.
        t.bytes.assign(row > 0 ? ggml_row_size(t.type, row) * size_t(n / row) : 0, 0);
        // The cast wraps at 256: byte 0 is 11, byte 1 is 48, and byte 7 is 270 - 256 = 14. The
        // pattern does not depend on the values passed in.
        for (size_t i = 0; i < t.bytes.size(); ++i) t.bytes[i] = uint8_t(i * 37 + 11);
        // The zeros only keep the value count equal to elements(); they are not decoded from the
        // pattern.
        t.values.assign(size_t(n), 0.0);
        return;
    }
    std::vector<float> f(values.begin(), values.end());
    // Quantised rows consist of whole blocks. Q8_0 has blocks of 32, so ne0 = 48 leaves 16 values
    // over and throws.
    if (row % ggml_blck_size(t.type) != 0)
        throw std::invalid_argument("kit tensor " + t.name + ": ne0 not a multiple of the block");
    // For Q8_0 a block of 32 values takes 34 bytes, so ne0 = 64 gives 68 bytes a row and two such
    // rows 136.
    const size_t row_bytes = ggml_row_size(t.type, row);
    t.bytes.resize(row_bytes * size_t(n / row));
    if (t.type == GGML_TYPE_F32) {
        std::memcpy(t.bytes.data(), f.data(), t.bytes.size());
    } else {
        // Quantises all n / row rows from the first one on, without an importance matrix.
        ggml_quantize_chunk(t.type, f.data(), t.bytes.data(), 0, n / row, row, nullptr);
    }
    std::vector<float> back(static_cast<size_t>(n));
    if (t.type == GGML_TYPE_F32) {
        back = f;
    } else {
        const ggml_type_traits* traits = ggml_get_type_traits(t.type);
        // One call can decode all n values because the rows lie back to back without padding.
        traits->to_float(t.bytes.data(), back.data(), n);
    }
    t.values.assign(back.begin(), back.end());
}

// BOOL counts as an integer here, so retype_key turns 0.5 into 0, which is written as false.
bool is_integer_type(gguf_type t) {
    switch (t) {
        case GGUF_TYPE_UINT8:
        case GGUF_TYPE_INT8:
        case GGUF_TYPE_UINT16:
        case GGUF_TYPE_INT16:
        case GGUF_TYPE_UINT32:
        case GGUF_TYPE_INT32:
        case GGUF_TYPE_UINT64:
        case GGUF_TYPE_INT64:
        case GGUF_TYPE_BOOL:
            return true;
        default:
            return false;
    }
}

template <class T>
std::vector<T> as(const std::vector<long double>& v) {
    std::vector<T> out;
    out.reserve(v.size());
    for (long double x : v) out.push_back(static_cast<T>(x));
    return out;
}

// Numbers are held as long double, so each case first builds a buffer of the exact element type.
// gguf_set_arr_data copies from it, which lets the buffer end with the case.
void put_array(gguf_context* g, const char* key, const GgufValue& v) {
    const size_t n = v.numbers.size();
    switch (v.elem) {
        case GGUF_TYPE_UINT8: {
            auto d = as<uint8_t>(v.numbers);
            gguf_set_arr_data(g, key, v.elem, d.data(), n);
            break;
        }
        case GGUF_TYPE_INT8: {
            auto d = as<int8_t>(v.numbers);
            gguf_set_arr_data(g, key, v.elem, d.data(), n);
            break;
        }
        case GGUF_TYPE_UINT16: {
            auto d = as<uint16_t>(v.numbers);
            gguf_set_arr_data(g, key, v.elem, d.data(), n);
            break;
        }
        case GGUF_TYPE_INT16: {
            auto d = as<int16_t>(v.numbers);
            gguf_set_arr_data(g, key, v.elem, d.data(), n);
            break;
        }
        case GGUF_TYPE_UINT32: {
            auto d = as<uint32_t>(v.numbers);
            gguf_set_arr_data(g, key, v.elem, d.data(), n);
            break;
        }
        case GGUF_TYPE_INT32: {
            auto d = as<int32_t>(v.numbers);
            gguf_set_arr_data(g, key, v.elem, d.data(), n);
            break;
        }
        case GGUF_TYPE_UINT64: {
            auto d = as<uint64_t>(v.numbers);
            gguf_set_arr_data(g, key, v.elem, d.data(), n);
            break;
        }
        case GGUF_TYPE_INT64: {
            auto d = as<int64_t>(v.numbers);
            gguf_set_arr_data(g, key, v.elem, d.data(), n);
            break;
        }
        case GGUF_TYPE_FLOAT32: {
            auto d = as<float>(v.numbers);
            gguf_set_arr_data(g, key, v.elem, d.data(), n);
            break;
        }
        case GGUF_TYPE_FLOAT64: {
            auto d = as<double>(v.numbers);
            gguf_set_arr_data(g, key, v.elem, d.data(), n);
            break;
        }
        case GGUF_TYPE_BOOL: {
            // GGUF stores a bool as one byte. std::vector<bool> packs bits and has no data(),
            // hence int8_t.
            auto d = as<int8_t>(v.numbers);
            gguf_set_arr_data(g, key, v.elem, d.data(), n);
            break;
        }
        case GGUF_TYPE_STRING: {
            std::vector<const char*> p;
            // The pointers refer to strings inside v, which outlives the call; taking them from
            // temporaries would leave them dangling.
            for (const std::string& s : v.strings) p.push_back(s.c_str());
            gguf_set_arr_str(g, key, p.data(), p.size());
            break;
        }
        default:
            // An array of arrays ends here as well. During a write the exception becomes a false
            // result.
            throw std::invalid_argument(std::string("kit key ") + key + ": unsupported array type");
    }
}

void put_value(gguf_context* g, const std::string& k, const GgufValue& v) {
    const char* key = k.c_str();
    // A value without numbers counts as 0. For strings and arrays x is computed but not used.
    const long double x = v.numbers.empty() ? 0 : v.numbers[0];
    switch (v.type) {
        case GGUF_TYPE_UINT8:
            gguf_set_val_u8(g, key, uint8_t(x));
            break;
        case GGUF_TYPE_INT8:
            gguf_set_val_i8(g, key, int8_t(x));
            break;
        case GGUF_TYPE_UINT16:
            gguf_set_val_u16(g, key, uint16_t(x));
            break;
        case GGUF_TYPE_INT16:
            gguf_set_val_i16(g, key, int16_t(x));
            break;
        case GGUF_TYPE_UINT32:
            gguf_set_val_u32(g, key, uint32_t(x));
            break;
        case GGUF_TYPE_INT32:
            gguf_set_val_i32(g, key, int32_t(x));
            break;
        case GGUF_TYPE_UINT64:
            gguf_set_val_u64(g, key, uint64_t(x));
            break;
        case GGUF_TYPE_INT64:
            gguf_set_val_i64(g, key, int64_t(x));
            break;
        case GGUF_TYPE_FLOAT32:
            gguf_set_val_f32(g, key, float(x));
            break;
        case GGUF_TYPE_FLOAT64:
            gguf_set_val_f64(g, key, double(x));
            break;
        case GGUF_TYPE_BOOL:
            // Any non-zero number is true, so a key retyped from 2 to BOOL is written as true.
            gguf_set_val_bool(g, key, x != 0);
            break;
        case GGUF_TYPE_STRING:
            // c_str() passes the text only up to its first NUL character.
            gguf_set_val_str(g, key, v.strings.empty() ? "" : v.strings[0].c_str());
            break;
        case GGUF_TYPE_ARRAY:
            put_array(g, key, v);
            break;
        default:
            throw std::invalid_argument("kit key " + k + ": unsupported type");
    }
}

}  // namespace

// The scalar setters differ only in the type tag. The number widens to long double here and
// put_value casts it back when writing, so the round trip is exact.
void GgufKit::set_u8(const std::string& k, uint8_t v) { set_value(k, scalar(GGUF_TYPE_UINT8, v)); }
void GgufKit::set_u32(const std::string& k, uint32_t v) { set_value(k, scalar(GGUF_TYPE_UINT32, v)); }
void GgufKit::set_i32(const std::string& k, int32_t v) { set_value(k, scalar(GGUF_TYPE_INT32, v)); }
void GgufKit::set_u64(const std::string& k, uint64_t v) { set_value(k, scalar(GGUF_TYPE_UINT64, v)); }
void GgufKit::set_i64(const std::string& k, int64_t v) { set_value(k, scalar(GGUF_TYPE_INT64, v)); }
void GgufKit::set_f32(const std::string& k, float v) { set_value(k, scalar(GGUF_TYPE_FLOAT32, v)); }
void GgufKit::set_bool(const std::string& k, bool v) { set_value(k, scalar(GGUF_TYPE_BOOL, v ? 1 : 0)); }
void GgufKit::set_str(const std::string& k, const std::string& v) {
    GgufValue out;
    out.type = out.elem = GGUF_TYPE_STRING;
    out.strings = {v};
    set_value(k, out);
}
void GgufKit::set_arr_i32(const std::string& k, const std::vector<int32_t>& v) {
    set_value(k, array(GGUF_TYPE_INT32, v));
}
void GgufKit::set_arr_u32(const std::string& k, const std::vector<uint32_t>& v) {
    set_value(k, array(GGUF_TYPE_UINT32, v));
}
void GgufKit::set_arr_u64(const std::string& k, const std::vector<uint64_t>& v) {
    set_value(k, array(GGUF_TYPE_UINT64, v));
}
void GgufKit::set_arr_f32(const std::string& k, const std::vector<float>& v) {
    set_value(k, array(GGUF_TYPE_FLOAT32, v));
}
void GgufKit::set_arr_str(const std::string& k, const std::vector<std::string>& v) {
    GgufValue out;
    out.type = GGUF_TYPE_ARRAY;
    out.elem = GGUF_TYPE_STRING;
    // The elements live in strings and numbers stays empty, which is how the readers of a
    // GgufValue tell the two kinds apart.
    out.strings = v;
    set_value(k, out);
}

void GgufKit::set_value(const std::string& key, const GgufValue& v) {
    // This search keeps keys unique, so drop_key, retype_key and find_key may stop at the first
    // match. It also keeps positions: setting b again in a, b, c leaves it second.
    for (auto& kv : keys_) {
        if (kv.first == key) {
            kv.second = v;
            return;
        }
    }
    keys_.emplace_back(key, v);
}

bool GgufKit::has_key(const std::string& key) const { return find_key(key) != nullptr; }

// The pointer leads into keys_, so adding or dropping a key can invalidate it.
const GgufValue* GgufKit::find_key(const std::string& key) const {
    for (const auto& kv : keys_)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

long double GgufKit::number(const std::string& key) const {
    const GgufValue* v = find_key(key);
    // A string key fails on its empty numbers. A bool passes and reads as 1 or 0.
    if (!v || v->type == GGUF_TYPE_ARRAY || v->numbers.empty())
        throw std::invalid_argument("kit key " + key + " is not a number");
    return v->numbers[0];
}

GgufTensor GgufKit::make_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                const std::vector<double>* values, double scale) const {
    GgufTensor t;
    t.name = name;
    t.type = type;
    // Checked before the copy because t.ne has only four slots. Dimensions not given stay 1: {64,
    // 2} becomes 64, 2, 1, 1 with 128 elements.
    if (ne.size() < 1 || ne.size() > 4) throw std::invalid_argument("kit tensor " + name + ": 1 to 4 dimensions");
    int i = 0;
    for (int64_t d : ne) t.ne[i++] = d;
    const int64_t n = t.elements();
    std::vector<double> v;
    if (values) {
        // encode indexes by elements(), so the count has to match exactly.
        if (int64_t(values->size()) != n) throw std::invalid_argument("kit tensor " + name + ": wrong value count");
        v = *values;
    } else {
        // A new generator for each tensor makes the draw repeatable: a rebuild with the same name,
        // scale and element count starts from the same numbers. The distribution's algorithm is
        // left to the standard library, so the values may differ between implementations.
        std::mt19937 rng(name_seed(seed_, name));
        std::uniform_real_distribution<double> u(-scale, scale);
        v.resize(size_t(n));
        for (double& x : v) x = u(rng);
    }
    encode(t, v);
    return t;
}

GgufTensor& GgufKit::add_tensor(const std::string& name, ggml_type type, std::initializer_list<int64_t> ne,
                                double scale) {
    // Names must be unique, since lookups and mutators stop at the first match.
    if (find_tensor(name)) throw std::invalid_argument("kit tensor " + name + " added twice");
    tensors_.push_back(make_tensor(name, type, ne, nullptr, scale));
    // The reference points into tensors_; adding or dropping another tensor can invalidate it.
    return tensors_.back();
}

GgufTensor& GgufKit::add_tensor_values(const std::string& name, ggml_type type, std::initializer_list<int64_t> ne,
                                       const std::vector<double>& values) {
    if (find_tensor(name)) throw std::invalid_argument("kit tensor " + name + " added twice");
    // The scale of 0 has no effect, because given values bypass the random draw.
    tensors_.push_back(make_tensor(name, type, ne, &values, 0));
    return tensors_.back();
}

const GgufTensor* GgufKit::find_tensor(const std::string& name) const {
    for (const GgufTensor& t : tensors_)
        if (t.name == name) return &t;
    return nullptr;
}

bool GgufKit::drop_key(const std::string& key) {
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
        if (it->first == key) {
            keys_.erase(it);
            return true;
        }
    }
    return false;
}

// Converts the stored values in one of three ways: numbers to text, text to numbers, or, between
// numeric types, a truncation when the target is an integer type. Only one of strings and numbers
// is filled afterwards.
bool GgufKit::retype_key(const std::string& key, gguf_type type) {
    for (auto& kv : keys_) {
        if (kv.first != key) continue;
        GgufValue& v = kv.second;
        const bool was_string = v.elem == GGUF_TYPE_STRING;
        if (type == GGUF_TYPE_STRING && !was_string) {
            v.strings.clear();
            // std::to_string prints six decimals, so 7 becomes "7.000000". Going through double
            // loses digits of integers beyond 2^53.
            for (long double x : v.numbers) v.strings.push_back(std::to_string(double(x)));
            v.numbers.clear();
        } else if (type != GGUF_TYPE_STRING && was_string) {
            v.numbers.clear();
            // Text that does not start with a number converts to 0 rather than failing.
            for (const std::string& s : v.strings) v.numbers.push_back(std::strtold(s.c_str(), nullptr));
            v.strings.clear();
        } else if (is_integer_type(type)) {
            // Truncates now, so that number() reports what will be written: 2.7 retyped to an
            // integer type reads as 2.
            for (long double& x : v.numbers) x = std::trunc(x);
        }
        if (v.type == GGUF_TYPE_ARRAY) {
            // An array stays an array and only its element type changes. A scalar must change both
            // fields to keep them equal.
            v.elem = type;
        } else {
            v.type = v.elem = type;
        }
        return true;
    }
    return false;
}

bool GgufKit::drop_tensor(const std::string& name) {
    for (auto it = tensors_.begin(); it != tensors_.end(); ++it) {
        if (it->name == name) {
            tensors_.erase(it);
            return true;
        }
    }
    return false;
}

bool GgufKit::reshape_tensor(const std::string& name, std::initializer_list<int64_t> ne) {
    return reshape_tensor(name, std::vector<int64_t>(ne));
}

bool GgufKit::reshape_tensor(const std::string& name, const std::vector<int64_t>& ne) {
    for (GgufTensor& t : tensors_) {
        if (t.name == name) {
            // The new values are drawn within 0.5 of zero, whatever scale or values the tensor had
            // before. The replacement is complete before it is assigned, so an exception leaves
            // the old tensor in place.
            t = make_tensor(name, t.type, ne, nullptr, 0.5);
            return true;
        }
    }
    return false;
}

bool GgufKit::retype_tensor(const std::string& name, ggml_type type) {
    for (GgufTensor& t : tensors_) {
        if (t.name != name) continue;
        const int64_t blck = ggml_blck_size(type);
        // Tested up front so that a misfit returns false and leaves the tensor alone, where encode
        // would throw: ne0 = 48 against a block of 32 is refused. The first test also keeps the
        // modulo from dividing by 0.
        if (blck <= 0 || t.ne[0] % blck != 0) return false;
        t = make_tensor(name, type, std::vector<int64_t>(t.ne, t.ne + 4), nullptr, 0.5);
        return true;
    }
    return false;
}

bool GgufKit::write(const std::string& path) const {
    // Since names are unique, listing them all selects each tensor once.
    std::vector<std::string> all;
    for (const GgufTensor& t : tensors_) all.push_back(t.name);
    return write_subset(path, all, true);
}

bool GgufKit::write_subset(const std::string& path, const std::vector<std::string>& names, bool with_keys) const {
    gguf_context* g = gguf_init_empty();
    if (!g) return false;
    // Descriptions only; the data pointers name the kit's own bytes.
    ggml_init_params params{ggml_tensor_overhead() * (names.size() + 1), nullptr, true};
    // The context has room for one descriptor per name, which suffices because a name matches at
    // most one tensor. It allocates no tensor data, so each data pointer has to be set by hand
    // below.
    ggml_context* ctx = ggml_init(params);
    bool ok = ctx != nullptr;
    // put_value throws on types it cannot write. Catching here lets both contexts be freed and
    // turns the failure into a false result.
    try {
        if (with_keys)
            for (const auto& kv : keys_) put_value(g, kv.first, kv.second);
        for (const GgufTensor& t : tensors_) {
            if (!ok) break;
            bool wanted = false;
            // A name the kit does not have is passed over silently, and the file is written
            // without it.
            for (const std::string& n : names) wanted = wanted || n == t.name;
            if (!wanted) continue;
            ggml_tensor* d = ggml_new_tensor_4d(ctx, t.type, t.ne[0], t.ne[1], t.ne[2], t.ne[3]);
            ggml_set_name(d, t.name.c_str());
            // The writer wants data even for a tensor without elements.
            static uint8_t no_bytes = 0;
            // The cast only satisfies the pointer's type; writing the file just reads these bytes.
            d->data = t.bytes.empty() ? &no_bytes : const_cast<uint8_t*>(t.bytes.data());
            gguf_add_tensor(g, d);
        }
        // The false asks for the tensor data as well as the metadata. It must run before the
        // contexts are freed.
        ok = ok && gguf_write_to_file(g, path.c_str(), false);
    } catch (...) {
        ok = false;
    }
    if (ctx) ggml_free(ctx);
    gguf_free(g);
    return ok;
}

bool truncate_file(const std::string& path, size_t n) {
    const int64_t size = file_size(path);
    // A missing file has size -1 and fails here. Cutting exactly the whole size is allowed and
    // leaves an empty file.
    if (size < 0 || size_t(size) < n) return false;
    return ::truncate(path.c_str(), off_t(size_t(size) - n)) == 0;
}

bool set_tensor_dim_in_file(const std::string& path, const std::string& name, int dim, int64_t value) {
    // Opened for update, which requires an existing file and keeps its contents; a mode starting
    // with w would empty it.
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) return false;
    // file_size can return -1, which would turn into a huge size_t without the clamp.
    std::vector<char> bytes(size_t(std::max<int64_t>(file_size(path), 0)));
    bool ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // A tensor entry: name length (u64), name, dimension count (u32), dimensions (i64 each).
    std::string key(8, '\0');
    // The length prefix makes the match exact: a search for "blk.1" does not stop at "blk.10",
    // whose stored length is 6. The first match in the file wins, so the name must not also occur
    // earlier as a key or string value.
    const uint64_t len = name.size();
    std::memcpy(key.data(), &len, 8);
    key += name;
    const auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
    ok = ok && at != bytes.end();
    if (ok) {
        // For a 3-letter name found at byte 100, pos is 100 + 8 + 3 = 111. The dimension count is
        // there, dimension 0 at 115 and dimension 1 at 123.
        const size_t pos = size_t(at - bytes.begin()) + key.size();
        uint32_t n_dims = 0;
        std::memcpy(&n_dims, &bytes[pos], 4);
        // ggml's writer leaves out trailing dimensions of 1, so a 64 x 2 tensor has only
        // dimensions 0 and 1 to rewrite. The seek is also required by C between reading and
        // writing the same stream. Eight bytes replace eight, so nothing else in the file moves.
        ok = dim >= 0 && uint32_t(dim) < n_dims && std::fseek(f, long(pos + 4 + 8 * size_t(dim)), SEEK_SET) == 0 &&
             std::fwrite(&value, 8, 1, f) == 1;
    }
    // fclose comes first in the expression so that the file is closed even after a failure. Its
    // result counts because buffered bytes may only reach the file then.
    return std::fclose(f) == 0 && ok;
}

int64_t file_size(const std::string& path) {
    // The struct keyword is needed because stat also names the function.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_size);
}

}  // namespace vxg_test

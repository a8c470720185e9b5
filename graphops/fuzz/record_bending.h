#pragma once
// What the model-record fuzz targets share: memory of exactly the size a record declares,
// and the bending of a valid record's fields, one in a while, into something else. Every
// block a bent record points at is the fuzzer's own and as large as the record says, so
// whatever the library reads or writes past that is caught: small blocks in memory, large
// ones lazily backed up to a guard page, and a size that overflows 64 bits a region
// nothing may touch, since the library must refuse it before reading. A byte count larger
// than its tensor gets the tensor's size: the library reads no more than the tensor needs.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ggml.h"
#include "graphops.h"

namespace vxg_fuzz {

// Sizes of memory a bent record may name: up to kInMemory bytes a heap block (its end
// guarded by the address sanitizer), up to kMappable a lazily backed mapping that costs
// nothing until written (of a larger size, its first kMappable bytes: a call reads that
// far only where it indexes that far), and past 64 bits (kBeyond) a region nothing may
// touch.
constexpr int64_t kInMemory = int64_t(1) << 22;
constexpr int64_t kMappable = int64_t(1) << 43;
constexpr int64_t kBeyond = std::numeric_limits<int64_t>::max();

// v as a signed size: an unsigned one past INT64_MAX is kBeyond.
template <class T>
int64_t wide(T v) {
    if constexpr (std::is_unsigned_v<T>) {
        return std::cmp_greater(v, std::numeric_limits<int64_t>::max()) ? kBeyond : int64_t(v);
    } else {
        return int64_t(v);
    }
}

// A count of items as a (bent) record gives it: 0 for none.
template <class N>
int64_t count(N n) {
    return n > 0 ? wide(n) : 0;
}

// The product of counts, checked: 0 when any is not positive, kBeyond past 64 bits.
template <class... N>
int64_t product(N... n) {
    int64_t p = 1;
    bool beyond = false;
    for (const int64_t f : {count(n)...}) {
        if (f == 0) return 0;
        if (beyond || f == kBeyond || __builtin_mul_overflow(p, f, &p)) beyond = true;
    }
    return beyond ? kBeyond : p;
}

// Whether to tell on stderr what each input bends and meets (VXG_FUZZ_VERBOSE set).
inline bool verbose() {
    static const bool on = std::getenv("VXG_FUZZ_VERBOSE") != nullptr;
    return on;
}

// The sum of sizes, checked: kBeyond past 64 bits.
inline int64_t sum(int64_t a, int64_t b) {
    int64_t s = 0;
    return a == kBeyond || b == kBeyond || __builtin_add_overflow(a, b, &s) ? kBeyond : s;
}

class Memory {
public:
    Memory() = default;
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    ~Memory() {
        for (const auto& [base, length] : maps_) munmap(base, length);
    }

    // bytes of small F16 values (F32 bit patterns of moderate size too) in memory, zeros in
    // a mapping whose last byte a guard page follows, and past 64 bits a region that may
    // not be touched at all (a call naming that much must be refused before any read).
    void* block(int64_t bytes) {
        if (bytes <= 0) return nullptr;
        if (bytes == kBeyond) return untouchable();
        if (bytes > kInMemory) return mapped(bytes);
        blocks_.emplace_back(size_t(bytes));
        std::vector<unsigned char>& b = blocks_.back();
        for (size_t i = 0; i + 1 < b.size(); i += 2) {
            const uint16_t h = ggml_fp32_to_fp16(float(int(i % 11) - 5) * 0.0625f);
            std::memcpy(&b[i], &h, 2);
        }
        return b.data();
    }
    void* floats(int64_t n) { return block(product(n, 4)); }
    // A block of exactly bytes holding the first of had bytes of src.
    void* copy(const void* src, int64_t had, int64_t bytes) {
        void* p = block(bytes);
        // Nothing is written to a region nothing may touch (past 64 bits, or no mapping).
        if (p && src && had > 0 && !untouchable_.count(p)) std::memcpy(p, src, size_t(std::min(had, bytes)));
        return p;
    }
    // The memory of a weight whose record counts bytes and whose tensor needs need bytes
    // (-1: no tensor, which the library must refuse), with the first of had valid bytes of
    // src (none: small values): exactly the count when that is no more than the valid one
    // or below the tensor's, else the larger of the two sizes the tensor can have. A count
    // of none is refused before any read: its memory may not be touched.
    void* weight(const void* src, int64_t had, int64_t bytes, int64_t need) {
        if (bytes <= 0) return untouchable();
        return copy(src, had, bytes <= had || (need >= 0 && bytes < need) ? bytes : std::max(need, had));
    }
    // Pages that fault on any access.
    void* untouchable() {
        void* p = mmap(nullptr, kUntouchable, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        maps_.emplace_back(p, kUntouchable);
        untouchable_.insert(p);
        return p;
    }

    // A copy of n items of src in a block of exactly their size (null for none).
    template <class T>
    T* items(const T* src, size_t n) {
        T* p = static_cast<T*>(block(int64_t(n * sizeof(T))));
        if (p && src) std::memcpy(static_cast<void*>(p), src, n * sizeof(T));
        return p;
    }

private:
    static constexpr size_t kUntouchable = size_t(1) << 16;

    // bytes (at most kMappable) ending right before a page that faults; pages are backed
    // only once written. Where even that cannot be mapped, a region nothing may touch.
    void* mapped(int64_t bytes) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE)), size = size_t(std::min(bytes, kMappable));
        const size_t body = (size + page - 1) / page * page, length = body + page;
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            if (verbose()) std::fprintf(stderr, "no mapping of %zu bytes\n", length);
            return untouchable();
        }
        maps_.emplace_back(p, length);
        unsigned char* base = static_cast<unsigned char*>(p);
        mprotect(base + body, page, PROT_NONE);
        return base + body - size;
    }

    std::deque<std::vector<unsigned char>> blocks_;
    std::vector<std::pair<void*, size_t>> maps_;
    std::unordered_set<const void*> untouchable_;
};

// Bytes of a tensor [ne0, ne1] of a ggml type, checked: -1 for what no tensor can be,
// kBeyond past 64 bits.
inline int64_t tensor_bytes(int64_t type, int64_t ne0, int64_t ne1) {
    if (type < 0 || type >= GGML_TYPE_COUNT || ne0 < 1 || ne1 < 1) return -1;
    const ggml_type t = ggml_type(type);
    if (ggml_get_type_traits(t)->blck_size == 0 || ne0 % ggml_blck_size(t) != 0) return -1;
    return product(ne0 / ggml_blck_size(t), int64_t(ggml_type_size(t)), ne1);
}

// Bytes of a weight [ne0, ne1] of a ggml type; 0 for what no weight can be.
inline int64_t weight_bytes(int64_t type, int64_t ne0, int64_t ne1) {
    return std::max<int64_t>(tensor_bytes(type, ne0, ne1), 0);
}

// The bytes a weight of had bytes as [ne0, ne1] of type t0 needs as [ne0', ne1'] of type t
// (as many stacked matrices as before); -1 for no tensor.
inline int64_t rescaled(int64_t had, int64_t t0, int64_t a0, int64_t b0, int64_t t, int64_t a, int64_t b) {
    const int64_t was = tensor_bytes(t0, a0, b0), now = tensor_bytes(t, a, b);
    if (now < 0) return -1;
    return was > 0 && had % was == 0 ? product(had / was, now) : now;
}

// The most bytes one allocation of the library may take in a record target (see
// record_limits.cpp), and the most positions (tokens, rows, frames) a tiny model's call
// has.
constexpr int64_t kAllocationLimit = int64_t(256) << 20;
constexpr int64_t kTinyPositions = 4096;

// Whether a call over n positions of row_bytes each, past a tiny model's count, is one the
// library really computes: its rows still fit what it may allocate (past that it refuses
// the call itself). Work that grows with the square of n is past what a fuzzing input
// affords: the targets skip such a call.
inline bool computed_past_tiny(int64_t n, int64_t row_bytes) {
    return n > kTinyPositions && product(n, row_bytes) <= kAllocationLimit;
}

// Bytes a view of rows x cols floats at the given strides (in floats) spans: -1 for no
// view, kBeyond past 64 bits.
inline int64_t view_span(int64_t rows, int64_t cols, int64_t row_stride, int64_t col_stride) {
    if (rows < 1 || cols < 1 || row_stride < 0 || col_stride < 0) return -1;
    return product(sum(sum(product(rows - 1, row_stride), product(cols - 1, col_stride)), 1), 4);
}

// Rotary factors as a (bent) record counts them: the library reads only the widest rotary
// layer's pairs, and no head it accepts is wider than the 4096 rows a weight here holds,
// so a larger count gets a block of what can be read rather than of what it names.
inline int64_t factor_count(int64_t n) {
    return n > 0 ? std::min<int64_t>(n, 2048) : 0;
}

// Bytes of a key/value cache of rows x heads x head_dim values of kv_type (1 F16, else F32).
inline int64_t kv_bytes(int64_t rows, int64_t heads, int64_t head_dim, int kv_type) {
    return product(rows, heads, head_dim, kv_type == 1 ? 2 : 4);
}

// v held to what T can hold (bool: whether it is nonzero).
template <class T>
T held(int64_t v) {
    if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, bool>) {
        return T(v);
    } else {
        if (std::cmp_less(v, std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
        if (std::cmp_greater(v, std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return T(v);
    }
}

// Either the honest value or, one time in odds, something else: a small step, an edge of
// the 32-bit range (for an unsigned field, all ones and its top bit: a negative value
// taken as unsigned), one past 16 bits, the top of a 64-bit range (past 32 bits for an
// unsigned one), a float that is no number or none of a sane size, or anything at all.
template <class T>
T bend(FuzzedDataProvider& in, T honest, int odds = 8) {
    if (in.ConsumeIntegralInRange<int>(0, odds - 1) != 0) return honest;
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
            return T(0);
        case 1:
            return T(-1);
        case 2:
            return T(1);
        case 3:
            return honest < std::numeric_limits<T>::max() ? T(honest + 1) : honest;
        case 4:
            return honest > std::numeric_limits<T>::lowest() ? T(honest - 1) : honest;
        case 5:
            return held<T>((int64_t(1) << 16) + 1);
        case 6:
            return held<T>(std::numeric_limits<int32_t>::max());
        case 7:
            if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
                return T(T(1) << (8 * sizeof(T) - 1));
            } else {
                return held<T>(std::numeric_limits<int32_t>::min());
            }
        case 8:
            if constexpr (std::is_floating_point_v<T>) {
                switch (in.ConsumeIntegralInRange<int>(0, 2)) {
                    case 0:
                        return std::numeric_limits<T>::quiet_NaN();
                    case 1:
                        return std::numeric_limits<T>::infinity();
                    default:
                        return T(1e30);
                }
            } else if constexpr (sizeof(T) == 8 && std::is_signed_v<T>) {
                return std::numeric_limits<T>::max();
            } else if constexpr (sizeof(T) == 8) {
                return T(uint64_t(1) << 32);
            }
            [[fallthrough]];
        default:
            if constexpr (std::is_floating_point_v<T>) {
                return in.ConsumeFloatingPoint<T>();
            } else {
                return in.ConsumeIntegral<T>();
            }
    }
}

// Bends the fields of a valid record in place, at odds the input chooses (records of
// many fields get one or two bent fields a call).
class Bender {
public:
    explicit Bender(FuzzedDataProvider& in) : in_(in), odds_(4 << in.ConsumeIntegralInRange(0, 5)) {}

    FuzzedDataProvider& input() { return in_; }
    Memory& memory() { return mem_; }
    template <class T>
    T value(T honest) {
        const T v = bend(in_, honest, odds_);
        if (v != honest && verbose())
            std::fprintf(stderr, "field %d bent: %g -> %g\n", fields_, double(honest), double(v));
        ++fields_;
        return v;
    }

    template <class R, class... F>
    void fields(R& r, F R::*... f) {
        ((r.*f = value(r.*f)), ...);
    }

    // A pointer to an array the record sizes by its geometry: now and then null.
    template <class P>
    P* pointer(P* p) {
        return in_.ConsumeIntegralInRange<int>(0, odds_ - 1) == 0 ? nullptr : p;
    }
    template <class R, class... F>
    void pointers(R& r, F R::*... f) {
        ((r.*f = pointer(r.*f)), ...);
    }

    // A copy of had items of src in a block of now items (none for 0 items).
    template <class T>
    T* resized(const T* src, int64_t had, int64_t now) {
        const int64_t size = int64_t(sizeof(T));
        return pointer(static_cast<T*>(mem_.copy(src, product(had, size), product(now, size))));
    }
    // A block of a x b x c floats.
    float* floats(int64_t a, int64_t b = 1, int64_t c = 1) {
        return static_cast<float*>(mem_.floats(product(a, b, c)));
    }

    // An array the record sizes by a count alone: the count bent, the array then a copy of
    // that many items.
    template <class T, class N>
    void counted(const T*& data, N& n) {
        const N had = n;
        n = value(n);
        if (data) data = resized(data, wide(had), count(n));
    }

    // Rotary factors: the count bent, the array then a copy of what factor_count() allows.
    template <class T, class N>
    void factors(const T*& data, N& n) {
        const N had = n;
        n = value(n);
        if (data) data = resized(data, int64_t(had), factor_count(n));
    }

    // A copy of an array of n records, each bent by f; n bent as well, never above what
    // the array holds.
    template <class R, class N, class F>
    const R* records(const R* src, N& n, F f) {
        const N had = n;
        R* r = mem_.items(src, size_t(std::max<N>(had, 0)));
        for (N i = 0; r && i < had; ++i) f(r[i]);
        n = std::min(value(n), had);
        return pointer(r);
    }

    // A copy of a per-layer array of n entries, each bent (pointers now and then null).
    template <class T>
    T* array(const T* src, size_t n) {
        if (!src) return nullptr;
        T* p = mem_.items(src, n);
        for (size_t i = 0; i < n; ++i) {
            if constexpr (std::is_pointer_v<T>) {
                p[i] = pointer(p[i]);
            } else {
                p[i] = value(p[i]);
            }
        }
        return pointer(p);
    }
    // A 2-D view bent field by field, its memory then a copy as Memory::weight gives it
    // for its raw_bytes and the bytes its shape spans; now and then no memory at all.
    void view(VXGgmlTensorView2DDesc& v) {
        const VXGgmlTensorView2DDesc had = v;
        using V = VXGgmlTensorView2DDesc;
        fields(v, &V::rows, &V::cols, &V::row_stride, &V::col_stride, &V::raw_bytes);
        const int64_t need = view_span(v.rows, v.cols, v.row_stride, v.col_stride);
        if (v.data) v.data = static_cast<float*>(mem_.weight(v.data, had.raw_bytes, v.raw_bytes, need));
        v.data = pointer(v.data);
    }

    // Per-layer matrices of n layers: pointers, types, shapes and byte counts, copied and
    // bent layer by layer as weight() does.
    template <class P, class T, class N, class B>
    void matrices(size_t n, P* const*& data, const T*& type, const N*& ne0, const N*& ne1, const B*& bytes) {
        if (!data || !type || !ne0 || !ne1 || !bytes) return;
        P** d = mem_.items(data, n);
        T* t = mem_.items(type, n);
        N *a = mem_.items(ne0, n), *c = mem_.items(ne1, n);
        B* y = mem_.items(bytes, n);
        for (size_t i = 0; i < n; ++i) weight(d[i], t[i], a[i], c[i], y[i]);
        data = d;
        type = t;
        ne0 = a;
        ne1 = c;
        bytes = y;
    }

    // A weight's byte count bent (with its type and shape, when given), its memory then a
    // copy as large as the library may read of it (weight_memory): a count larger than its
    // tensor gets the tensor's size, since the library reads no more than the tensor
    // needs; now and then no memory at all.
    template <class P, class B>
    void weight(P*& data, B& bytes) {
        const int64_t had = wide(bytes);
        bytes = value(bytes);
        data = pointer(weight_memory(data, had, wide(bytes), had));
    }
    template <class P, class T, class B>
    void weight(P*& data, T& type, B& bytes) {
        const T had_type = type;
        const int64_t had = wide(bytes);
        type = value(type);
        bytes = value(bytes);
        // What another type needs is not known here without a shape: with the count bent
        // too, the type stays honest.
        if (type != had_type && wide(bytes) != had) type = had_type;
        data = pointer(weight_memory(data, had, wide(bytes), had));
    }
    template <class P, class T, class N, class B>
    void weight(P*& data, T& type, N& ne0, N& ne1, B& bytes) {
        const T t0 = type;
        const N a0 = ne0, b0 = ne1;
        const int64_t had = wide(bytes);
        type = value(type);
        ne0 = value(ne0);
        ne1 = value(ne1);
        bytes = value(bytes);
        int64_t need = had;
        if (type != t0 || ne0 != a0 || ne1 != b0) {
            need = rescaled(had, t0, wide(a0), wide(b0), type, wide(ne0), wide(ne1));
            // A tensor larger than the tiny model's that its count covers is one the library
            // computes: the shape stays honest then.
            if (need > kInMemory && wide(bytes) >= need) {
                type = t0;
                ne0 = a0;
                ne1 = b0;
                need = had;
            }
        }
        data = pointer(weight_memory(data, had, wide(bytes), need));
    }

private:
    // The memory of a weight: src itself when nothing of it is bent, else Memory::weight.
    template <class P>
    P* weight_memory(P* src, int64_t had, int64_t bytes, int64_t need) {
        if (!src || (bytes == had && need == had)) return src;
        return static_cast<P*>(mem_.weight(src, had, bytes, need));
    }

    FuzzedDataProvider& in_;
    Memory mem_;
    int odds_;
    int fields_ = 0;
};

// A bent call the library would really compute, its work past what a fuzzing input
// affords: skip_if throws where the call is bent (a fixture's edit hook among those
// places), run_input catches it, and the call is not made.
struct Skipped {};
inline void skip_if(bool computed) {
    if (computed) throw Skipped{};
}

// What a call returned and the error it left (to see which check an input stops at).
inline void tell(const char* entry, int rc) {
    const char* error = VXGgml_GetLastError();
    if (verbose()) std::fprintf(stderr, "%s: %d %s\n", entry, rc, rc ? "" : (error ? error : ""));
}

// One input of a record target: body(in, bender) over a reader and bender of its own; then
// reset drops what the library keeps over the bent memory, and the host-buffer cache goes
// too, before that memory is freed.
template <class Body, class Reset>
int run_input(const uint8_t* data, size_t size, Body body, Reset reset) {
    FuzzedDataProvider in(data, size);
    Bender b(in);
    try {
        body(in, b);
    } catch (const Skipped&) {
        if (verbose()) std::fprintf(stderr, "skipped: the library computes it\n");
    }
    reset();
    VXGgml_ClearHostBufferCache();
    return 0;
}

// What every record target does first: one CPU thread unless told otherwise, on the
// backend VXG_FUZZ_BACKEND names (1 the Metal one, or its stand-in; the CPU's, 2, by
// default); 0 when that backend can run.
inline int start_backend() {
    setenv("VX_GGML_CPU_THREADS", "1", 0);
    const char* v = std::getenv("VXG_FUZZ_BACKEND");
    return VXGgml_IsBackendAvailable(v && std::strcmp(v, "1") == 0 ? 1 : 2) ? 0 : 1;
}

}  // namespace vxg_fuzz

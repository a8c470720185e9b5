#pragma once
// What the model-record fuzz targets share: memory of exactly the size a record declares,
// and the bending of a valid record's fields, one in a while, into something else. Every
// block a bent record points at is the fuzzer's own and as large as the record says, so
// whatever the library reads or writes past that is caught.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "ggml.h"
#include "graphops.h"

namespace vxg_fuzz {

class Memory {
public:
    // bytes of small F16 values (F32 bit patterns of moderate size too); null past 4 MiB.
    void* block(int64_t bytes) {
        if (bytes <= 0 || bytes > (int64_t(1) << 22)) return nullptr;
        blocks_.emplace_back(size_t(bytes));
        std::vector<unsigned char>& b = blocks_.back();
        for (size_t i = 0; i + 1 < b.size(); i += 2) {
            const uint16_t h = ggml_fp32_to_fp16(float(int(i % 11) - 5) * 0.0625f);
            std::memcpy(&b[i], &h, 2);
        }
        return b.data();
    }
    void* floats(int64_t n) { return n > 0 && n < (int64_t(1) << 20) ? block(n * 4) : nullptr; }
    // A block of exactly bytes holding the first of had bytes of src.
    void* copy(const void* src, int64_t had, int64_t bytes) {
        void* p = block(bytes);
        if (p && src && had > 0) std::memcpy(p, src, size_t(std::min(had, bytes)));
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
    std::deque<std::vector<unsigned char>> blocks_;
};

// Bytes of a weight [ne0, ne1] of a ggml type; 0 for what no weight can be.
inline int64_t weight_bytes(int type, int64_t ne0, int64_t ne1) {
    if (type < 0 || type >= GGML_TYPE_COUNT || ne0 < 1 || ne1 < 1 || ne0 > 4096 || ne1 > 4096) return 0;
    if (ggml_get_type_traits(ggml_type(type))->blck_size == 0) return 0;
    if (ne0 % ggml_blck_size(ggml_type(type)) != 0) return 0;
    return int64_t(ggml_row_size(ggml_type(type), ne0)) * ne1;
}

// A count of items as a (bent) record gives it: 0 past what any tiny model holds.
inline int64_t count(int64_t n) {
    return n > 0 && n <= 4096 ? n : 0;
}

// Bytes of a key/value cache of rows x heads x head_dim values of kv_type (1 F16, else F32).
inline int64_t kv_bytes(int64_t rows, int64_t heads, int64_t head_dim, int kv_type) {
    return count(rows) * count(heads) * count(head_dim) * (kv_type == 1 ? 2 : 4);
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
// the 32-bit range, one past 16 bits, a float that is no number or none of a sane size, or
// anything at all.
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
            return held<T>(std::numeric_limits<int32_t>::min());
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

// Whether to tell on stderr what each input bends and meets (VXG_FUZZ_VERBOSE set).
inline bool verbose() {
    static const bool on = std::getenv("VXG_FUZZ_VERBOSE") != nullptr;
    return on;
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
        return pointer(static_cast<T*>(mem_.copy(src, had * size, now * size)));
    }
    // A block of a x b x c floats, each count as count() takes it.
    float* floats(int64_t a, int64_t b = 1, int64_t c = 1) {
        return static_cast<float*>(mem_.floats(count(a) * count(b) * count(c)));
    }

    // An array the record sizes by a count alone: the count bent, the array then a copy of
    // that many items.
    template <class T, class N>
    void counted(const T*& data, N& n) {
        const N had = n;
        n = value(n);
        if (data) data = resized(data, int64_t(had), count(n));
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

    // A weight's byte count bent, its memory then a copy of exactly that many bytes; now
    // and then no memory at all.
    template <class P, class B>
    void weight(P*& data, B& bytes) {
        const B had = bytes;
        bytes = value(bytes);
        if (bytes != had) data = static_cast<P*>(mem_.copy(data, int64_t(had), int64_t(bytes)));
        data = pointer(data);
    }
    // The same with its type (and shape).
    template <class P, class T, class B>
    void weight(P*& data, T& type, B& bytes) {
        type = value(type);
        weight(data, bytes);
    }
    template <class P, class T, class N, class B>
    void weight(P*& data, T& type, N& ne0, N& ne1, B& bytes) {
        type = value(type);
        ne0 = value(ne0);
        ne1 = value(ne1);
        weight(data, bytes);
    }

private:
    FuzzedDataProvider& in_;
    Memory mem_;
    int odds_;
    int fields_ = 0;
};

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
    body(in, b);
    reset();
    VXGgml_ClearHostBufferCache();
    return 0;
}

// What every record target does first: one CPU thread unless told otherwise; 0 when the
// CPU backend can run.
inline int start_on_cpu() {
    setenv("VX_GGML_CPU_THREADS", "1", 0);
    return VXGgml_IsBackendAvailable(2) ? 0 : 1;
}

}  // namespace vxg_fuzz

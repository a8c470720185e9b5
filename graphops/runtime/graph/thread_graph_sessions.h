#pragma once
// A calling thread's table of cached graphs, one per key: looked up by key, the least
// recently used of a full table given up for a new key.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "ggml-backend.h"
#include "runtime/graph/held_graph_resources.h"

namespace vxg {

// One cached graph: Key names it, Tensors (a struct of tensor pointers, inherited so they
// read as members) are its operands. Key::may_have_pending_work() says whether a download
// of the graph may still be in flight when it is released.
template <class Key, class Tensors>
struct GraphSession : Tensors {
    bool in_use = false;
    Key key;
    GraphResources graph;  // context memory, context and buffer
    ggml_cgraph* cgraph = nullptr;
    uint64_t last_used = 0;
    int32_t rows_written = 0;

    void release() {
        if (key.may_have_pending_work()) release_after_pending_work(std::move(graph));
        graph = GraphResources{};
        static_cast<Tensors&>(*this) = Tensors{};
        cgraph = nullptr;
        rows_written = 0;
        in_use = false;
    }

    // Ends the graph of g's context at a copy of result into tensors.out, gives it a
    // zeroed buffer of backend and takes it over; buffer_failed when the buffer cannot be
    // had, else null.
    const char* finish_build(GraphResources&& g, const Key& k, const Tensors& tensors, ggml_tensor* result,
                             ggml_backend_t backend, const char* buffer_failed) {
        ggml_context* ctx = g.context.get();
        ggml_tensor* copy = ggml_cpy(ctx, result, tensors.out);
        ggml_set_output(copy);
        ggml_cgraph* built = ggml_new_graph(ctx);
        ggml_build_forward_expand(built, copy);
        g.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, backend));
        if (!g.buffer) return buffer_failed;
        ggml_backend_buffer_clear(g.buffer.get(), 0);

        graph = std::move(g);
        key = k;
        static_cast<Tensors&>(*this) = tensors;
        cgraph = built;
        rows_written = 0;
        in_use = true;
        return nullptr;
    }
};

template <class Session, int Count = 16>
struct GraphSessionTable {
    Session sessions[Count];
    uint64_t lru_counter = 0;

    ~GraphSessionTable() { release_all(); }

    // The calling thread's table, made on first use.
    static GraphSessionTable& of_thread() {
        if (!thread_table()) thread_table() = std::make_unique<GraphSessionTable>();
        return *thread_table();
    }
    // The calling thread's table if it was made, else null.
    static GraphSessionTable* of_thread_if_made() { return thread_table().get(); }

    // The built graph of key, marked most recently used; null when there is none.
    template <class Key>
    Session* find(const Key& key) {
        for (Session& s : sessions)
            if (s.in_use && s.key == key) {
                s.last_used = ++lru_counter;
                return &s;
            }
        return nullptr;
    }

    // The first free entry, else the least recently used one, released; marked most
    // recently used.
    Session& claim() {
        Session* slot = nullptr;
        for (Session& s : sessions)
            if (!s.in_use) {
                slot = &s;
                break;
            }
        if (!slot) {
            slot = &sessions[0];
            for (Session& s : sessions)
                if (s.last_used < slot->last_used) slot = &s;
            slot->release();
        }
        slot->last_used = ++lru_counter;
        return *slot;
    }

    template <class Pred>
    void release_if(Pred pred) {
        for (Session& s : sessions)
            if (s.in_use && pred(s.key)) s.release();
    }

    void release_all() {
        for (Session& s : sessions) s.release();
    }

    int count() const {
        int n = 0;
        for (const Session& s : sessions) n += s.in_use ? 1 : 0;
        return n;
    }

private:
    static std::unique_ptr<GraphSessionTable>& thread_table() {
        thread_local std::unique_ptr<GraphSessionTable> table;
        return table;
    }
};

// Memory of bytes and a context in it that leaves tensor data to a backend buffer; the
// matching message when either fails, else null.
inline const char* init_session_context(GraphResources& g, size_t bytes, const char* memory_failed,
                                        const char* init_failed) {
    g.memory.reset(new (std::nothrow) uint8_t[bytes]);
    if (!g.memory) return memory_failed;
    g.context.reset(ggml_init(ggml_init_params{bytes, g.memory.get(), true}));
    if (!g.context) return init_failed;
    return nullptr;
}

}  // namespace vxg

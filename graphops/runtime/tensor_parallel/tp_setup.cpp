/*
 * Gives each rank its own ggml backend instance in g_device_states and then publishes the number
 * of ranks in g_device_count. Setup walks the ranks by changing g_active_rank, because
 * active_state() and retire_active_backend() take no rank argument; an ActiveRankScope is held
 * during the walk. The count is stored only once the last rank has a backend, so a setup that
 * fails part-way leaves the earlier count in place. The description query borrows a rank's backend
 * when one serves the device and otherwise creates one for the length of the call.
 */
#include "runtime/tensor_parallel/tp_setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/last_error.h"
#include "runtime/core/runtime_state.h"
#include "runtime/tensor_parallel/tp_comm.h"

namespace vxg {

std::atomic<int32_t> g_tp_global_degree{0};
std::atomic<int32_t> g_tp_rank_offset{0};

bool tp_loopback_init(int backend_type, int ranks) {
    clear_last_error();
    if (ranks < 2 || ranks > kMaxRanks) {
        set_last_error("Invalid loopback tensor-parallel rank count.");
        return false;
    }
    if (!ensure_backend(backend_type)) return false;
    // Rank 0 keeps the backend that ensure_backend provided, so the loop creates instances for
    // ranks 1 and up only.
    g_device_states[0].device_index = 0;
    ActiveRankScope scope(g_active_rank);
    for (int i = 1; i < ranks; ++i) {
        g_active_rank = i;
        retire_active_backend();
        ggml_backend_t b = create_backend_instance(g_backend_type.load());
        if (!b) return false;
        active_state().backend = b;
        active_state().device_index = 0;
    }
    g_device_count.store(ranks);
    std::fprintf(stderr, "[TP] loopback tensor parallelism: %d ranks on one device, AllReduce=host\n", ranks);
    std::fflush(stderr);
    return true;
}

// Returns 1 only when a description was copied. A usable buffer is emptied before the steps that
// can fail, so on 0 it holds an empty string.
int tp_device_description(int backend_type, int device, char* buffer, int size) {
    clear_last_error();
    if (!buffer || size <= 0) return 0;
    buffer[0] = '\0';
    if (!ensure_backend(backend_type)) return 0;
    ggml_backend_t backend = nullptr;
    for (int r = 0; r < g_device_count.load() && r < kMaxRanks; ++r) {
        const DeviceState& st = g_device_states[r];
        // A negative index on rank 0 counts as device 0.
        const bool serves = st.device_index == device || (r == 0 && device == 0 && st.device_index < 0);
        if (serves && st.backend) {
            backend = st.backend;
            break;
        }
    }
    ggml_backend_t temporary = nullptr;
    // The second pointer marks an instance created here, so the free at the end never touches a
    // backend owned by a rank.
    if (!backend) backend = temporary = create_backend_instance_on_device(backend_type, device);
    int written = 0;
    if (backend) {
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        const char* desc = dev ? ggml_backend_dev_description(dev) : nullptr;
        if (desc) {
            // strncpy adds no terminator when it fills its limit: with size 8 it copies at most 7
            // characters and buffer[7] ends the string.
            std::strncpy(buffer, desc, static_cast<size_t>(size) - 1);
            buffer[size - 1] = '\0';
            written = 1;
        }
    }
    if (temporary) ggml_backend_free(temporary);
    return written;
}

}  // namespace vxg

bool vxg_multi_device_init(int backend_type, const int* devices, int n, bool collectives) {
    using namespace vxg;
    clear_last_error();
    if (!devices || n < 1 || n > kMaxRanks) {
        set_last_error("Invalid tensor-parallel device list.");
        return false;
    }
    if (n >= 2) {
        const char* graphs = std::getenv("VX_GGML_TP_CUDA_GRAPHS");
        // The last argument 0 keeps a value already in the environment. Both variables are set
        // before ensure_backend so that a backend started there can see them.
        if (graphs && graphs[0] == '0') setenv("GGML_CUDA_DISABLE_GRAPHS", "1", 0);
        setenv("GGML_CUDA_AR_BF16_THRESHOLD", "1048576", 0);
    }
    if (!ensure_backend(backend_type)) return false;
    const int available = gpu_device_count(backend_type);
    for (int i = 0; i < n; ++i) {
        if (devices[i] < 0 || devices[i] >= available) {
            set_last_error("Tensor-parallel device index " + std::to_string(devices[i]) + " is out of range: " +
                           std::to_string(available) + " device(s) available.");
            return false;
        }
        // Compares with earlier entries only: for {0, 1, 0} the third entry matches the first and
        // is refused.
        for (int j = 0; j < i; ++j) {
            if (devices[j] == devices[i]) {
                set_last_error("Duplicate device index " + std::to_string(devices[i]) +
                               " in the tensor-parallel device list.");
                return false;
            }
        }
    }
    ActiveRankScope scope(g_active_rank);
    {
        g_active_rank = 0;
        DeviceState& st0 = active_state();
        const int current = st0.device_index < 0 ? 0 : st0.device_index;
        if (current != devices[0] || !st0.backend) {
            // Created before the old backend is retired, so a failure here leaves rank 0 with the
            // one it had.
            ggml_backend_t b = create_backend_instance_on_device(backend_type, devices[0]);
            if (!b) return false;
            retire_active_backend();
            st0.backend = b;
        }
        st0.device_index = devices[0];
    }
    for (int i = 1; i < n; ++i) {
        g_active_rank = i;
        retire_active_backend();
        DeviceState& st = active_state();
        ggml_backend_t b = create_backend_instance_on_device(backend_type, devices[i]);
        if (!b) return false;
        st.backend = b;
        st.device_index = devices[i];
    }
    g_device_count.store(n);
    if (n == 1) return true;
    if (collectives) {
        // A false result is not an error: setup still succeeds, and the log line reports host
        // reduction.
        const bool device = tp_comm_ensure();
        std::fprintf(stderr, "[TP] GGML tensor parallelism: %d device(s), AllReduce=%s\n", n,
                     device ? "device (backend collective)" : "host");
    } else {
        std::fprintf(stderr, "[GGML] multi-device (layer split): %d device(s), no collectives\n", n);
    }
    std::fflush(stderr);
    return true;
}

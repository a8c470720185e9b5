/*
 * Turns a backend name, device number and thread count into an open ggml backend on the encoder.
 * Names are first brought to one key, which also lets on_metal recognise the backend later. The
 * CPU gets its own worker pool, while a GPU is searched for among ggml's devices. Both paths may
 * leave the backend null, and choose_backend then reports it.
 */
#include <cctype>

#include "glm/embedding/load_steps.h"
#include "platform/metal_backend.h"

namespace vxg_embeddings {

namespace {

// The cast to unsigned char matters because toupper is undefined for negative char values.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Null means CPU. As an example, "ggml_metal" becomes "GGML_METAL", then "METAL", then "MTL".
std::string backend_key(const char* name) {
    std::string key = upper(name ? name : "CPU");
    if (key.rfind("GGML_", 0) == 0) key.erase(0, 5);
    if (key == "METAL") key = "MTL";
    return key;
}

namespace {

void open_cpu(encoder& e, int device, int threads) {
    require(device == 0, "CPU backend requires device zero");
    e.backend = ggml_backend_cpu_init();
    if (threads < 1) threads = 4;
    require(threads <= 512, "thread count exceeds 512");
    if (!e.backend) return;
    ggml_backend_cpu_set_n_threads(e.backend, threads);
    ggml_threadpool_params params = ggml_threadpool_params_default(threads);
    e.threadpool = ggml_threadpool_new(&params);
    require(e.threadpool != nullptr, "cannot create CPU worker pool");
    ggml_backend_cpu_set_threadpool(e.backend, e.threadpool);
}

void open_gpu(encoder& e, const std::string& key, int device) {
    // The Linux stand-in of Metal joins ggml's registry only when asked to.
    if (key == "MTL") vxg::platform::register_metal_device();
    int matches = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_GPU) continue;
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
        if (upper(reg ? ggml_backend_reg_name(reg) : "") != key) continue;
        // device counts only GPUs of the wanted registry: 1 picks the second match, wherever it
        // stands in ggml's list. A number past the last match opens nothing.
        if (matches++ == device) {
            e.backend = ggml_backend_dev_init(dev, nullptr);
            break;
        }
    }
}

}  // namespace

void choose_backend(encoder& e, const char* name, int device, int threads) {
    const std::string key = backend_key(name);
    if (key == "CPU") {
        open_cpu(e, device, threads);
    } else {
        open_gpu(e, key, device);
    }
    require(e.backend != nullptr, "requested backend is unavailable: " + key);
}

}  // namespace vxg_embeddings

namespace vxg_embeddings {

bool encoder::on_metal() const {
    ggml_backend_dev_t dev = backend ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    return reg && backend_key(ggml_backend_reg_name(reg)) == "MTL";
}

}  // namespace vxg_embeddings

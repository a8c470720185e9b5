#pragma once
// What the file-reading fuzz targets share: ggml's log kept quiet, and each input written
// to a scratch file of this process for the reader under test to open.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ggml.h"

namespace vxg_fuzz {

// This process's scratch file for stem; the first call also quiets ggml's log.
inline std::string scratch_path(const char* stem) {
    static const bool quiet = [] {
        ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
        return true;
    }();
    (void)quiet;
    return "/tmp/" + std::string(stem) + "." + std::to_string(getpid()) + ".gguf";
}

// The scratch path holding this input, or null when it could not be written.
inline const std::string* write_input_file(const char* stem, const uint8_t* data, size_t size) {
    static const std::string path = scratch_path(stem);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return nullptr;
    const bool written = std::fwrite(data, 1, size, f) == size;
    std::fclose(f);
    return written ? &path : nullptr;
}

}  // namespace vxg_fuzz

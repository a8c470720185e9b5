#pragma once
// The steps of vxg_embeddings::load, each failing through require.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "glm/embedding/encoder.h"

namespace vxg_embeddings {

// A fused tensor's GGUF sources in byte order; other tensors are their own source.
using source_lists = std::map<std::string, std::vector<std::string>>;

// The backend name as compared with registry names: upper case, without "GGML_", with
// "METAL" as "MTL"; "CPU" for null.
std::string backend_key(const char* name);
// Opens the encoder's backend (and its worker pool on the CPU).
void choose_backend(encoder& e, const char* name, int device, int threads);

// Enters each layer's fusable attention matrices (and biases) as one tensor; returns
// the source lists of the fused tensors.
source_lists fuse_attention(encoder& e, ggml_context* meta);

// On the CPU backend, places layer matrices in ggml's repacked layouts where a layout
// takes their product and sets the token padding multiple; returns the placed names.
std::set<std::string> place_cpu_layouts(encoder& e);

// A file whose header promises more tensor data than it holds is refused before any
// storage is allocated for it, with the message reading it would end with.
void check_extents(const encoder& e, const char* path, gguf_context* gguf, const source_lists& fused);

// Streams every tensor's bytes from the file into its storage.
void read_weights(encoder& e, const char* path, gguf_context* gguf, const source_lists& fused,
                  const std::set<std::string>& placed);

}  // namespace vxg_embeddings

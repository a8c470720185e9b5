#pragma once
// Every compute and synchronise the library issues goes through these, so that ggml
// errors logged meanwhile mark the backend as failed.

#include "ggml-backend.h"

namespace vxg {

// Brackets work with two reads of the ggml error count; a change sets the failure flag.
class ErrorCountCheck {
public:
    ErrorCountCheck();
    ~ErrorCountCheck();
    // Whether ggml logged an error since construction.
    bool errors_logged() const;

private:
    long long start_;
};

// Refuses (GGML_STATUS_FAILED, nothing run) a graph ggml would abort on: see norm_guard.h.
ggml_status graph_compute_checked(ggml_backend_t backend, ggml_cgraph* graph);
void synchronize_checked(ggml_backend_t backend);

}  // namespace vxg

#pragma once
// Test support: a forked child whose rank 0 computes on a fake GPU device ("CUDA0" by
// default) under backend type 3.

#include <functional>

#include "testing/fake_gpu_device.h"

namespace vxg_test {

// body's result is the child's exit status (90, 91: the set-up failed). The host-buffer
// cache is cleared before the child ends.
int on_fake_gpu(const std::function<int(FakeGpuDevice&)>& body, const FakeGpuSpec& spec = {});

}  // namespace vxg_test

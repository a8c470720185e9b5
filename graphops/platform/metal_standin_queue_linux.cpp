// Deferred downloads of the Metal stand-in.
#include "platform/metal_standin_internal.h"

#include <cstring>

namespace vxg::platform::standin {

namespace {

// Row i is read at offset + i * stride_tensor and written at i * stride_data. The tensor's memory
// is read only now, at the flush, so both the tensor and dst must still be valid at that point.
void perform(const DownloadQueue::Read& r) {
    const char* src = static_cast<const char*>(r.tensor->data) + r.offset;
    char* dst = static_cast<char*>(r.dst);
    for (size_t i = 0; i < r.n_copies; ++i) {
        std::memcpy(dst + i * r.stride_data, src + i * r.stride_tensor, r.size);
    }
}

}  // namespace

uint64_t DownloadQueue::enqueue(const Read& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers are handed out under the lock, so pending_ stays in rising order; flush_through
    // relies on this when it stops at the first larger position.
    pending_.emplace_back(++issued_, r);
    return issued_;
}

uint64_t DownloadQueue::position() {
    std::lock_guard<std::mutex> lock(mutex_);
    return issued_;
}

void DownloadQueue::flush_through(uint64_t pos) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!pending_.empty() && pending_.front().first <= pos) {
        perform(pending_.front().second);
        pending_.pop_front();
    }
}

void DownloadQueue::flush_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : pending_) {
        perform(p.second);
    }
    pending_.clear();
}

}  // namespace vxg::platform::standin

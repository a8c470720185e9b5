#include "runtime/core/engram_io_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/memory/prefetch_mapped_ranges.h"

namespace {

TEST(EngramIoPool, ThreadRange) {
    for (unsigned n : {0u, 33u}) {
        try {
            vxg_dsv41::engram_io_pool pool(n);
            FAIL() << n << " threads accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Engram I/O threads must be in [1, 32]");
        }
    }
}

TEST(EngramIoPool, OneThreadRunsInlineInOrder) {
    vxg_dsv41::engram_io_pool pool(1);
    EXPECT_EQ(pool.worker_count(), 0u);
    std::vector<size_t> order;
    const auto caller = std::this_thread::get_id();
    pool.run(5, [&](size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
    });
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

TEST(EngramIoPool, EveryIndexOnceAcrossRuns) {
    vxg_dsv41::engram_io_pool pool(8);
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
        std::vector<std::atomic<int>> hits(n);
        pool.run(n, [&](size_t i) { hits[i].fetch_add(1); });
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i << " of " << n;
    }
}

TEST(EngramIoPool, SingleIndexRunsOnTheCaller) {
    vxg_dsv41::engram_io_pool pool(4);
    std::thread::id seen;
    pool.run(1, [&](size_t) { seen = std::this_thread::get_id(); });
    EXPECT_EQ(seen, std::this_thread::get_id());
}

TEST(EngramIoPool, ThrowingIndexStillLetsOthersRun) {
    vxg_dsv41::engram_io_pool pool(4);
    std::vector<std::atomic<int>> hits(100);
    try {
        pool.run(100, [&](size_t i) {
            hits[i].fetch_add(1);
            if (i == 3) throw std::runtime_error("index 3");
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "index 3");
    }
    int total = 0;
    for (auto& h : hits) total += h.load();
    // Only the thread that threw stops claiming; everyone else finishes.
    EXPECT_GE(total, 100 - 3);
    // A later run starts clean.
    std::atomic<int> n{0};
    pool.run(10, [&](size_t) { n++; });
    EXPECT_EQ(n.load(), 10);
}

// One byte per 4 KiB from each 8 MiB job's start, plus each job's last byte.
uint64_t serial_warm_sum(const std::vector<unsigned char>& v) {
    const size_t job = size_t(8) << 20;
    uint64_t sum = 0;
    for (size_t begin = 0; begin < v.size(); begin += job) {
        const size_t n = std::min(job, v.size() - begin);
        for (size_t off = 0; off < n; off += 4096) sum += v[begin + off];
        sum += v[begin + n - 1];
    }
    return sum;
}

TEST(EngramIoPool, WarmChecksumEqualsASerialSum) {
    std::vector<unsigned char> bytes((size_t(8) << 20) * 2 + 12345);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    for (unsigned threads : {1u, 3u}) {
        vxg_dsv41::engram_io_pool pool(threads);
        EXPECT_EQ(pool.warm(bytes.data(), bytes.size()), serial_warm_sum(bytes)) << threads;
        EXPECT_EQ(pool.warm(bytes.data(), 1), 2u * bytes[0]);
        EXPECT_EQ(pool.warm(nullptr, 0), 0u);
        try {
            pool.warm(nullptr, 10);
            FAIL() << "null range accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid Engram warming range");
        }
    }
}

TEST(Prefetch, PiecesOfAtMostFourMiB) {
    const size_t mib4 = vxg::kPrefetchPieceBytes;
    auto pieces = vxg::prefetch_pieces({{100, mib4 + 1}, {7, 0}, {0, 10}});
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].offset, 100u);
    EXPECT_EQ(pieces[0].length, mib4);
    EXPECT_EQ(pieces[1].offset, 100 + mib4);
    EXPECT_EQ(pieces[1].length, 1u);
    EXPECT_EQ(pieces[2].length, 10u);
    // The 1-byte piece touches only its last byte.
    EXPECT_EQ(vxg::prefetch_touch_offsets(1), (std::vector<size_t>{0, 0}));
    EXPECT_EQ(vxg::prefetch_touch_offsets(8193), (std::vector<size_t>{0, 4096, 8192, 8192}));
}

TEST(Prefetch, TouchesMappedMemoryWithoutChangingIt) {
    std::vector<uint8_t> data(9 * 1024 * 1024 + 17);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
    const std::vector<uint8_t> copy = data;
    vxg::prefetch_mapped_ranges(data.data(), {{0, data.size()}, {5, 3}});
    EXPECT_EQ(data, copy);
}

}  // namespace

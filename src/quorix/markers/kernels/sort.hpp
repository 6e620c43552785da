// quorix/markers/kernels/sort.hpp: sorting one gene's entries by key, in place, with one scratch
// buffer of the same length. Plain C++; never includes Python.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace quorix::markers {

inline constexpr int DIGIT_BITS = 11;
inline constexpr std::size_t NUM_BUCKETS = std::size_t{1} << DIGIT_BITS;

// LSD radix sort by key, 11 bits a pass (three passes for 32-bit keys). One counting pass builds
// every digit's histogram; a digit that all keys share is skipped. Short runs go to insertion sort
// or std::sort, where clearing and summing the histograms would cost more than the passes save.
template <class Entries>
void sort_by_key(typename Entries::entry* items, typename Entries::entry* scratch, std::size_t n) {
    using entry = typename Entries::entry;
    using key = typename Entries::key;
    constexpr int DIGITS = (8 * sizeof(key) + DIGIT_BITS - 1) / DIGIT_BITS;
    constexpr key MASK = key(NUM_BUCKETS - 1);
    if (n < 2) return;
    if (n <= 32) {
        for (std::size_t i = 1; i < n; ++i) {
            const entry moving = items[i];
            const key k = Entries::key_of(moving);
            std::size_t j = i;
            for (; j > 0 && Entries::key_of(items[j - 1]) > k; --j) items[j] = items[j - 1];
            items[j] = moving;
        }
        return;
    }
    if (n < 2 * NUM_BUCKETS || n > std::numeric_limits<std::uint32_t>::max()) {
        std::sort(items, items + n,
                  [](const entry& a, const entry& b) { return Entries::key_of(a) < Entries::key_of(b); });
        return;
    }
    std::array<std::array<std::uint32_t, NUM_BUCKETS>, DIGITS> counts{};
    for (std::size_t i = 0; i < n; ++i) {
        const key k = Entries::key_of(items[i]);
        for (int d = 0; d < DIGITS; ++d) ++counts[d][(k >> (DIGIT_BITS * d)) & MASK];
    }
    entry* from = items;
    entry* to = scratch;
    for (int d = 0; d < DIGITS; ++d) {
        auto& count = counts[d];
        const int shift = DIGIT_BITS * d;
        if (count[(Entries::key_of(from[0]) >> shift) & MASK] == n) continue;
        std::uint32_t offset = 0;
        for (auto& c : count) {
            const std::uint32_t here = c;
            c = offset;
            offset += here;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const entry e = from[i];
            to[count[(Entries::key_of(e) >> shift) & MASK]++] = e;
        }
        std::swap(from, to);
    }
    if (from != items) std::memcpy(static_cast<void*>(items), from, n * sizeof(entry));
}

}  // namespace quorix::markers

// quorix/markers/kernels/sort.hpp: sorting one gene's entries by key, in place, with one scratch
// buffer of the same length. Plain C++; never includes Python.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorix::markers {

// LSD radix sort by key, 8 bits a pass. One counting pass builds every digit's histogram; a digit
// that all keys share is skipped, which removes most passes for count data and for values of one
// sign and magnitude. Short runs go to insertion sort, where the passes would cost more than they save.
template <class Entries>
void sort_by_key(typename Entries::entry* items, typename Entries::entry* scratch, std::size_t n) {
    using entry = typename Entries::entry;
    using key = typename Entries::key;
    constexpr int DIGITS = sizeof(key);
    if (n < 2) return;
    if (n <= 48) {
        for (std::size_t i = 1; i < n; ++i) {
            const entry moving = items[i];
            const key k = Entries::key_of(moving);
            std::size_t j = i;
            for (; j > 0 && Entries::key_of(items[j - 1]) > k; --j) items[j] = items[j - 1];
            items[j] = moving;
        }
        return;
    }
    std::array<std::array<std::size_t, 256>, DIGITS> counts{};
    for (std::size_t i = 0; i < n; ++i) {
        const key k = Entries::key_of(items[i]);
        for (int d = 0; d < DIGITS; ++d) ++counts[d][(k >> (8 * d)) & 0xFF];
    }
    entry* from = items;
    entry* to = scratch;
    for (int d = 0; d < DIGITS; ++d) {
        auto& count = counts[d];
        const key first_digit = (Entries::key_of(from[0]) >> (8 * d)) & 0xFF;
        if (count[first_digit] == n) continue;
        std::size_t offset = 0;
        for (auto& c : count) {
            const std::size_t here = c;
            c = offset;
            offset += here;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const entry e = from[i];
            to[count[(Entries::key_of(e) >> (8 * d)) & 0xFF]++] = e;
        }
        std::swap(from, to);
    }
    if (from != items) std::memcpy(static_cast<void*>(items), from, n * sizeof(entry));
}

}  // namespace quorix::markers

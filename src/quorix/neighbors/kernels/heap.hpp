// quorix/neighbors/kernels/heap.hpp: one row of neighbours as a max-heap in its output slots,
// ordered by (distance, index) through matkit's heap routines, and the final sort of a row.
// Plain C++; never includes Python.h.
#pragma once

#include "neighbors/kernels/routines.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace quorix::neighbors {

// An empty slot: worse than any real candidate, whose distances are finite.
inline constexpr std::uint32_t NO_INDEX = std::numeric_limits<std::uint32_t>::max();
inline constexpr float NO_DISTANCE = std::numeric_limits<float>::infinity();

// Offers `candidate` at `key` to the full heap of k entries (indices, keys); `index_of` maps a
// stored index to the candidate number it orders by. The heap keeps the k smallest entries by
// (key, number), so which entries survive does not depend on the order of the offers. Returns
// whether the candidate entered.
template <class IndexOf>
inline bool offer(const matkit_routines& matkit, std::uint32_t* indices, float* keys, std::uint32_t k,
                  std::uint32_t stored, float key, IndexOf index_of) noexcept {
    const float top = keys[0];
    if (!(key <= top)) return false;
    // matkit's heaps order by key alone, so the root is any of the entries with the largest key.
    // Swapping two equal keys keeps the heap valid: bring the largest number among them to the
    // root, which is then the entry to compare with and to evict.
    std::uint32_t largest = 0;
    for (std::uint32_t p = 1; p < k; ++p)
        if (keys[p] == top && index_of(indices[p]) > index_of(indices[largest])) largest = p;
    if (key == top && index_of(stored) >= index_of(indices[largest])) return false;
    std::swap(indices[0], indices[largest]);
    matkit.max_heap_replace_top(indices, keys, stored, key, k);
    return true;
}

inline std::uint32_t plain_index(std::uint32_t index) noexcept { return index; }

// Sorts a heap row by (key, number): matkit's heapsort orders the keys, then each run of equal
// keys is put in the order of its numbers.
template <class IndexOf>
inline void sort_row(const matkit_routines& matkit, std::uint32_t* indices, float* keys, std::uint32_t k,
                     IndexOf index_of) noexcept {
    matkit.max_heap_sort(indices, keys, k);
    for (std::uint32_t begin = 0; begin < k;) {
        std::uint32_t end = begin + 1;
        while (end < k && keys[end] == keys[begin]) ++end;
        if (end - begin > 1)
            std::sort(indices + begin, indices + end,
                      [&](std::uint32_t a, std::uint32_t b) { return index_of(a) < index_of(b); });
        begin = end;
    }
}

}  // namespace quorix::neighbors

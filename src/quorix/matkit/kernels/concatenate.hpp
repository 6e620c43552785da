// quorix/matkit/kernels/concatenate.hpp: end-to-end copies of many arrays into one, split over a
// team by a grid of 64-byte chunks so that threads move equal amounts however the bytes are spread
// over the inputs. Plain C++ and OpenMP.
#pragma once

#include "core/interrupt.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace quorix::matkit {

// One row per input array. Unit is the copied element: a byte for dense arrays, the unsigned
// twin of the index type for row offsets (whose shifted copies wrap in that width).
template <class Unit>
struct piece_table {
    static constexpr std::uint64_t chunk_units = 64 / sizeof(Unit);

    std::vector<const Unit*> sources;
    std::vector<std::uint64_t> unit_counts, unit_offsets, chunk_counts, chunk_ends;
    std::vector<Unit> shifts;  // added to every copied unit of the array (0: a plain copy)
    std::uint64_t total_units = 0, total_chunks = 0;

    void reserve(std::size_t n) {
        sources.reserve(n), unit_counts.reserve(n), unit_offsets.reserve(n);
        chunk_counts.reserve(n), chunk_ends.reserve(n), shifts.reserve(n);
    }
    void add(const Unit* source, std::uint64_t units, Unit shift) {
        const std::uint64_t chunks = (units + chunk_units - 1) / chunk_units;
        sources.push_back(source);
        unit_counts.push_back(units);
        unit_offsets.push_back(total_units);
        chunk_counts.push_back(chunks);
        total_units += units;
        total_chunks += chunks;
        chunk_ends.push_back(total_chunks);
        shifts.push_back(shift);
    }
};

// Copies count units, adding shift to each; returns true when a shifted unit, read as the signed
// index type, overflowed. shift is at most the largest signed value, so that happened exactly when
// a source above the largest value minus shift was met: a maximum, which vectorises with the copy.
template <class Unit>
inline bool copy_units(const Unit* source, Unit* destination, std::uint64_t count, Unit shift) noexcept {
    if (shift == 0) {
        std::memcpy(destination, source, count * sizeof(Unit));
        return false;
    }
    using Signed = std::make_signed_t<Unit>;
    Signed largest = std::numeric_limits<Signed>::min();
    for (std::uint64_t k = 0; k < count; ++k) {
        const auto value = static_cast<Signed>(source[k]);
        largest = value > largest ? value : largest;
        destination[k] = static_cast<Unit>(source[k] + shift);
    }
    return largest > static_cast<Signed>(std::numeric_limits<Signed>::max() - static_cast<Signed>(shift));
}

struct copy_outcome {
    bool interrupted = false;
    bool overflowed = false;
};

// Copies chunks [start_chunk, end_chunk) of the global sequence, one block copy per array touched;
// returns true when a shifted unit overflowed. With a channel, polls after every piece that
// reaches or crosses a multiple of 2^19 chunks (32 MiB of 64-byte chunks) and stops once an
// interrupt is seen.
template <class Unit>
bool copy_chunk_range(const piece_table<Unit>& table, Unit* output, std::uint64_t start_chunk,
                      std::uint64_t end_chunk, interrupt_channel* channel) noexcept {
    constexpr std::uint64_t chunk_units = piece_table<Unit>::chunk_units;
    constexpr unsigned POLL_SHIFT = 19;
    // The first array whose chunks end after start_chunk; arrays without chunks are passed over.
    std::size_t i = std::upper_bound(table.chunk_ends.begin(), table.chunk_ends.end(), start_chunk) -
                    table.chunk_ends.begin();
    std::uint64_t current = start_chunk;
    bool overflowed = false;
    while (current < end_chunk && i < table.sources.size()) {
        const std::uint64_t chunk_offset = table.chunk_ends[i] - table.chunk_counts[i];
        const std::uint64_t array_offset = current - chunk_offset;
        const std::uint64_t num_chunks = std::min(table.chunk_counts[i] - array_offset, end_chunk - current);
        const std::uint64_t first_unit = array_offset * chunk_units;
        const std::uint64_t units = std::min(table.unit_counts[i] - first_unit, num_chunks * chunk_units);
        overflowed |= copy_units(table.sources[i] + first_unit, output + table.unit_offsets[i] + first_unit, units,
                                 table.shifts[i]);
        const std::uint64_t previous = current;
        current += num_chunks;
        ++i;
        if (channel && (previous >> POLL_SHIFT) != (current >> POLL_SHIFT) && channel->poll()) break;
    }
    return overflowed;
}

// The parallel copy on min(total_chunks, num_threads) shares of near-equal chunk ranges.
template <class Unit>
copy_outcome copy_chunks(const piece_table<Unit>& table, Unit* output, std::uint32_t num_threads,
                         interrupt_channel* channel) noexcept {
    const auto num_shares = static_cast<std::uint32_t>(std::min<std::uint64_t>(table.total_chunks, num_threads));
    if (num_shares == 0) return {};
    std::atomic<bool> overflowed{false};
    run_shares(num_shares, [&](std::uint32_t share) {
        if (channel && channel->seen()) return;
        const block chunks = block_of(table.total_chunks, share, num_shares);
        if (copy_chunk_range(table, output, chunks.begin, chunks.end, channel))
            overflowed.store(true, std::memory_order_relaxed);
    });
    return {channel && channel->seen(), overflowed.load()};
}

}  // namespace quorix::matkit

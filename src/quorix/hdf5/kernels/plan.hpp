// quorix/hdf5/kernels/plan.hpp: the read request of read_all_datasets, the checks that refuse
// a request before anything is read, and the raw read region (large fixed datasets, chunks,
// stored string references). Never includes Python.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "core/parallel.hpp"
#include "hdf5/kernels/global_heap.hpp"
#include "hdf5/kernels/pread.hpp"
#include "hdf5/messages.hpp"

namespace quorix::hdf5 {

// Contiguous datasets and raw chunks, as the caller laid them out. Each chunk destination has
// room for its chunk, checked with the interpreter lock held.
struct raw_request {
    std::span<std::byte* const> large_fixed_destinations;
    std::span<const std::int64_t> large_fixed_byte_counts;
    std::span<const std::uint64_t> large_fixed_file_offsets;
    std::span<const std::uint64_t> chunk_file_offsets;
    std::span<const std::uint64_t> chunk_byte_sizes;
    std::span<std::byte* const> chunk_destinations;
    std::span<const std::uint64_t> chunk_thread_boundaries;
};

// Refuses, before any read, a request whose arrays would make a share read or write outside
// them. `num_chunks` is the length of the shortest of the three chunk arrays.
inline void check_request(std::uint32_t num_threads, std::uint32_t length_size,
                          std::uint32_t offset_size, std::span<const std::uint64_t> boundaries,
                          std::uint64_t num_chunks, std::span<const std::uint64_t> vlen_file_offsets,
                          std::span<const std::uint64_t> vlen_num_strings) {
    if (num_threads == 0) throw std::invalid_argument(messages::NUM_THREADS_ZERO);
    if (length_size < 1 || length_size > 8) throw std::invalid_argument(messages::LENGTH_SIZE_RANGE);
    if (offset_size < 1 || offset_size > 8) throw std::invalid_argument(messages::OFFSET_SIZE_RANGE);
    if (boundaries.size() < std::uint64_t{num_threads} + 1)
        throw std::invalid_argument(messages::BOUNDARIES_TOO_SHORT);
    for (std::uint32_t t = 0; t < num_threads; ++t)
        if (boundaries[t] > boundaries[t + 1])
            throw std::invalid_argument(messages::BOUNDARIES_DECREASING);
    if (boundaries[num_threads] > num_chunks)
        throw std::invalid_argument(messages::BOUNDARIES_PAST_CHUNKS);
    if (vlen_num_strings.size() < vlen_file_offsets.size())
        throw std::invalid_argument(messages::VLEN_NUM_STRINGS_TOO_SHORT);
    for (std::size_t i = 0; i < vlen_file_offsets.size(); ++i)
        if (vlen_num_strings[i] > UINT32_MAX)
            throw std::invalid_argument(messages::VLEN_TOO_MANY_STRINGS);
}

// The raw read region: every share runs phase A (its byte range of every large fixed dataset),
// phase B (its chunks), then phases C and D (stored string references, read and decoded), with
// no barrier between phases. A share stops at its first read after which the call is
// interrupted or failed.
inline void read_raw(read_context& context, const raw_request& request, vlen_pipeline& strings) {
    const std::uint32_t num_shares = context.num_threads;
    run_shares(num_shares, [&](std::uint32_t share) {
        if (context.stopped()) return;
        for (std::size_t i = 0; i < request.large_fixed_destinations.size(); ++i) {
            const auto byte_count = static_cast<std::uint64_t>(request.large_fixed_byte_counts[i]);
            const block bytes = block_of(byte_count, share, num_shares);
            if (bytes.begin == bytes.end) continue;
            if (!context.read(request.large_fixed_destinations[i] + bytes.begin,
                              bytes.end - bytes.begin,
                              request.large_fixed_file_offsets[i] + bytes.begin))
                return;
        }
        const std::uint64_t* boundaries = request.chunk_thread_boundaries.data();
        for (std::uint64_t j = boundaries[share]; j < boundaries[share + 1]; ++j) {
            if (!context.read(request.chunk_destinations[j],
                              request.chunk_byte_sizes[j], request.chunk_file_offsets[j]))
                return;
        }
        strings.read_references(context, share);
    });
}

}  // namespace quorix::hdf5

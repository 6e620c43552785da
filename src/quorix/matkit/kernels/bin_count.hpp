// quorix/matkit/kernels/bin_count.hpp: histograms of non-negative integer labels, counted or
// weighted, on a thread team without atomics. Never includes Python.h.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "frame/parallel.hpp"
#include "matkit/kernels/wrapping.hpp"

namespace quorix::matkit {

// Stands in for releasing the interpreter lock where no interpreter is involved.
struct keep_lock {};

// counts[b] = sum of weight_of(i) over the labels i with labels[i] == b, for b < num_bins.
//
// T = min(num_elements, num_threads) shares of ceil(num_elements / T) labels each. Share T - 1
// zeroes `counts` and counts into it directly; every other share counts into a private table, and
// the tables are added into `counts` in share order after the region. Within a share labels are
// added in index order, so floating-point sums depend on T only, never on the team the runtime
// grants. The private tables are allocated here, before any bin changes, so std::bad_alloc leaves
// `counts` untouched. `Unlock` is held (constructed) around the parallel region only.
// Labels must lie in [0, num_bins); nothing is checked.
template <class Unlock = keep_lock, class Label, class Bin, class WeightOf>
void histogram(const Label* labels, std::size_t num_elements, WeightOf weight_of, Bin* counts,
               std::size_t num_bins, std::uint32_t num_threads) {
    const std::size_t num_shares = std::min<std::size_t>(num_elements, num_threads);
    if (num_shares <= 1) {
        std::fill_n(counts, num_bins, Bin{0});
        for (std::size_t i = 0; i < num_elements; ++i)
            {
            Bin& bin = counts[static_cast<std::size_t>(labels[i])];
            bin = wrapping_add(bin, weight_of(i));
        }
        return;
    }
    if (num_bins > std::numeric_limits<std::size_t>::max() / sizeof(Bin) / (num_shares - 1))
        throw std::bad_alloc();
    const std::unique_ptr<Bin[]> private_buffer(new Bin[(num_shares - 1) * num_bins]);
    Bin* const private_bins = private_buffer.get();
    const std::size_t chunk = (num_elements + num_shares - 1) / num_shares;
    const auto shares = static_cast<std::uint32_t>(num_shares);
    {
        [[maybe_unused]] Unlock unlock;
#pragma omp parallel num_threads(team_size(shares))
        for_each_share(shares, [&](std::uint32_t share) {
            // Each table is zeroed by the share that fills it, so its pages land near that thread.
            Bin* const bins = share == shares - 1 ? counts : private_bins + share * num_bins;
            std::fill_n(bins, num_bins, Bin{0});
            const std::size_t begin = std::min(std::size_t{share} * chunk, num_elements);
            const std::size_t end = std::min(begin + chunk, num_elements);
            for (std::size_t i = begin; i < end; ++i)
                {
                Bin& bin = bins[static_cast<std::size_t>(labels[i])];
                bin = wrapping_add(bin, weight_of(i));
            }
        });
    }
    for (std::size_t share = 0; share + 1 < num_shares; ++share) {
        const Bin* const bins = private_bins + share * num_bins;
        for (std::size_t b = 0; b < num_bins; ++b) counts[b] = wrapping_add(counts[b], bins[b]);
    }
}

template <class Unlock = keep_lock, class Label>
void bin_count(const Label* labels, std::size_t num_elements, std::uint32_t* counts,
               std::size_t num_bins, std::uint32_t num_threads) {
    histogram<Unlock>(labels, num_elements, [](std::size_t) { return std::uint32_t{1}; }, counts,
                      num_bins, num_threads);
}

template <class Unlock = keep_lock, class Label, class Weight>
void weighted_bin_count(const Label* labels, const Weight* weights, std::size_t num_elements,
                        Weight* counts, std::size_t num_bins, std::uint32_t num_threads) {
    histogram<Unlock>(labels, num_elements, [weights](std::size_t i) { return weights[i]; }, counts,
                      num_bins, num_threads);
}

}  // namespace quorix::matkit

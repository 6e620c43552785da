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
#include <string>
#include <type_traits>

#include "core/failure.hpp"
#include "core/owned_array.hpp"
#include "core/parallel.hpp"
#include "matkit/kernels/wrapping.hpp"
#include "matkit/messages.hpp"

namespace quorix::matkit {

// Stands in for releasing the interpreter lock where no interpreter is involved.
struct keep_lock {};

// Private tables of one round stay within this many bytes, unless the team needs more of them.
inline constexpr std::size_t TABLE_BUDGET = std::size_t{64} << 20;

template <class Label>
[[noreturn, gnu::cold, gnu::noinline]] void label_out_of_bounds(Label label, std::size_t i, std::size_t num_bins) {
    throw_value_error(messages::index_out_of_bounds, std::to_string(label).c_str(), "arr", i, "counts", num_bins);
}

// counts[b] = sum of weight_of(i) over the labels i with labels[i] == b, for b < num_bins.
//
// T shares of ceil(num_elements / T) labels each. Share T - 1 zeroes `counts` and counts into it
// directly; every other share counts into a private table, and the tables are added into `counts`
// in share order. Within a share labels are added in index order, so floating-point sums depend on
// T only, never on the team the runtime grants. T is min(num_elements, num_threads); integer sums
// do not depend on the grouping at all, so for them T is also capped at the usable CPUs.
//
// The private tables are allocated here, before any bin changes, so std::bad_alloc leaves `counts`
// untouched. When T - 1 tables would not fit the budget, shares run in rounds over fewer tables,
// each round merged (by all threads, bins split among them) before the next; the order of
// additions per bin stays the same.
// A label outside [0, num_bins) stops the call with ValueError; `counts` is then partly written.
// `Unlock` is held (constructed) around the parallel region only. `checked` is false only where
// the check's cost is measured.
template <class Unlock = keep_lock, bool checked = true, class Label, class Bin, class WeightOf>
void histogram(const Label* labels, std::size_t num_elements, WeightOf weight_of, Bin* counts,
               std::size_t num_bins, std::uint32_t num_threads) {
    // Each label is read once, and the value checked is the value counted, so another thread
    // changing the labels meanwhile cannot move a count outside the bins. Labels are copied to the
    // stack in blocks of 256 bytes, and one vector maximum per block checks them all: a compare
    // per label in the counting loop cost 5-25% of a float histogram, whose loop is a handful of
    // instructions. The tail, and a block holding a bad label, go through the per-label check.
    auto add_range = [labels, weight_of, num_bins](Bin* bins, std::size_t begin, std::size_t end) {
        // Locals, not captures: the closure lives in the parallel region's memory, which the
        // (cold) call that reports a bad label could change, so every capture would be reloaded
        // after every store.
        const Label* const at = labels;
        const WeightOf weight = weight_of;
        const std::size_t size = num_bins;
        using Unsigned = std::make_unsigned_t<Label>;
        using Lanes [[gnu::vector_size(32)]] = Unsigned;
        using LooseLanes [[gnu::vector_size(32), gnu::aligned(1), gnu::may_alias]] = Unsigned;
        constexpr std::size_t LANES = 32 / sizeof(Label), BLOCK = 8 * LANES;
        std::size_t i = begin;
        if (checked && size > 0) {
            // The largest valid label as Unsigned; negative labels convert to values above it.
            constexpr std::uint64_t top = std::numeric_limits<Label>::max();
            const auto last = static_cast<Unsigned>(std::min<std::uint64_t>(size - 1, top));
            for (; end - i >= BLOCK; i += BLOCK) {
                Lanes block[BLOCK / LANES];
                for (std::size_t v = 0; v < BLOCK / LANES; ++v)
                    block[v] = *reinterpret_cast<const LooseLanes*>(at + i + v * LANES);
                Lanes largest = block[0];
                for (std::size_t v = 1; v < BLOCK / LANES; ++v) largest = largest > block[v] ? largest : block[v];
                Unsigned most = 0;
                for (std::size_t j = 0; j < LANES; ++j) most = std::max(most, largest[j]);
                if (most > last) [[unlikely]]
                    break;
                // The counts below read the checked copy, never the labels again.
                asm("" : "+m"(block));
                const Unsigned* const checked_labels = reinterpret_cast<const Unsigned*>(block);
                for (std::size_t j = 0; j < BLOCK; ++j) {
                    const Unsigned bin = checked_labels[j];
                    bins[bin] = wrapping_add(bins[bin], weight(i + j));
                }
            }
        }
#pragma GCC unroll 4
        for (; i < end; ++i) {
            const Label label = at[i];
            const std::uint64_t bin = as_position(label);
            if (checked && bin >= size) [[unlikely]]
                label_out_of_bounds(label, i, size);
            bins[bin] = wrapping_add(bins[bin], weight(i));
        }
    };
    const std::uint32_t wanted = std::is_integral_v<Bin> && num_threads > 1 ? std::min(num_threads, usable_cpus())
                                                                             : num_threads;
    const std::size_t num_shares = std::min<std::size_t>(num_elements, wanted);
    if (num_shares <= 1) {
        std::fill_n(counts, num_bins, Bin{0});
        add_range(counts, 0, num_elements);
        return;
    }
    const auto shares = static_cast<std::uint32_t>(num_shares);
    std::size_t width = num_shares - 1;
    if (num_bins > 0)
        width = std::min(width, std::max<std::size_t>(static_cast<std::size_t>(team_size(shares)), TABLE_BUDGET / sizeof(Bin) / num_bins));
    if (num_bins > std::numeric_limits<std::size_t>::max() / width) throw std::bad_alloc();
    const owned_array<Bin> private_buffer(width * num_bins);
    Bin* const private_bins = private_buffer.get();
    const std::size_t chunk = (num_elements + num_shares - 1) / num_shares;
    const std::size_t num_rounds = (num_shares - 1 + width - 1) / width;
    first_error errors;
    // Counts share `share` into `bins`, the private table or, for the last share, `counts`.
    auto count_share = [&](std::size_t share, Bin* bins) {
        errors.run([&] {
            // Each table is zeroed by the share that fills it, so its pages land near that thread.
            std::fill_n(bins, num_bins, Bin{0});
            const std::size_t begin = std::min(share * chunk, num_elements);
            add_range(bins, begin, std::min(begin + chunk, num_elements));
        });
    };
    if (num_rounds == 1) {
        {
            [[maybe_unused]] Unlock unlock;
            run_shares(shares, [&](std::uint32_t share) {
                count_share(share, share == shares - 1 ? counts : private_bins + share * num_bins);
            });
        }
        errors.rethrow_if_any();
        for (std::size_t share = 0; share + 1 < num_shares; ++share) {
            const Bin* const bins = private_bins + share * num_bins;
            for (std::size_t b = 0; b < num_bins; ++b) counts[b] = wrapping_add(counts[b], bins[b]);
        }
        return;
    }
    {
        [[maybe_unused]] Unlock unlock;
        const auto team = static_cast<std::uint32_t>(team_size(shares));
#pragma omp parallel num_threads(static_cast<int>(team))
        for (std::size_t round = 0; round < num_rounds; ++round) {
            const std::size_t first = round * width, count = std::min(width, num_shares - 1 - first);
            // Round 0 also runs the last share, the one that counts into `counts` itself.
            const auto items = static_cast<std::uint32_t>(count + (round == 0 ? 1 : 0));
            for_each_share(items, [&](std::uint32_t item) {
                if (item == count)
                    count_share(num_shares - 1, counts);
                else
                    count_share(first + item, private_bins + item * num_bins);
            });
#pragma omp barrier
            if (!errors.failed())
                for_each_share(team, [&](std::uint32_t part) {
                    const block mine = block_of(num_bins, part, team);
                    for (std::size_t j = 0; j < count; ++j) {
                        const Bin* const bins = private_bins + j * num_bins;
                        for (std::size_t b = mine.begin; b < mine.end; ++b) counts[b] = wrapping_add(counts[b], bins[b]);
                    }
                });
#pragma omp barrier
        }
    }
    errors.rethrow_if_any();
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

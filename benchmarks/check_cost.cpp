// What the range checks of matkit's kernels cost: each kernel against a check-free build of the
// same loop, run round-robin in one process, as medians of the process's CPU seconds (the wall
// clock of a shared machine says little). Built and run by bench_check_cost.py; prints one
// tab-separated line per case: name, threads, checked seconds, check-free seconds.
#include "matkit/kernels/bin_count.hpp"
#include "matkit/kernels/subset.hpp"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

double cpu_seconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Medians of CPU seconds of each contender, run round-robin after one warm-up call each.
std::vector<double> interleaved(const std::vector<std::function<void()>>& contenders, int repeats) {
    for (const auto& run : contenders) run();
    std::vector<std::vector<double>> times(contenders.size());
    for (int r = 0; r < repeats; ++r)
        for (std::size_t c = 0; c < contenders.size(); ++c) {
            const double start = cpu_seconds();
            contenders[c]();
            times[c].push_back(cpu_seconds() - start);
        }
    std::vector<double> medians;
    for (auto& t : times) medians.push_back(median(t));
    return medians;
}

// The gather of subset_1d with no check, in the same blocks.
template <class Value, class Index>
void subset_1d_unchecked(const Value* input, const Index* indices, Value* output, std::size_t num_rows,
                         std::uint32_t num_threads) {
    quorix::matkit::gather_blocks(num_rows, num_threads, [=](std::size_t begin, std::size_t end) {
        const Value* const from = input;
        const Index* const at = indices;
        Value* const to = output;
        for (std::size_t i = begin; i < end; ++i) to[i] = from[at[i]];
    });
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorix::matkit;
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 15;
    std::mt19937_64 random(0);

    // weighted_bin_count, int32 labels and float32 weights in 1000 bins.
    const auto n = static_cast<std::size_t>(50'000'000 * scale);
    const std::size_t num_bins = 1000;
    std::vector<std::int32_t> labels(n);
    std::vector<float> weights(n);
    for (std::size_t i = 0; i < n; ++i) {
        labels[i] = static_cast<std::int32_t>(random() % num_bins);
        weights[i] = static_cast<float>(random() >> 40) * 0x1p-24f;
    }
    std::vector<float> sums(num_bins), free_sums(num_bins);
    for (std::uint32_t threads : {1u, 2u}) {
        const float* w = weights.data();
        auto weight_of = [w](std::size_t i) { return w[i]; };
        const auto medians = interleaved(
            {[&] { histogram<keep_lock, true>(labels.data(), n, weight_of, sums.data(), num_bins, threads); },
             [&] { histogram<keep_lock, false>(labels.data(), n, weight_of, free_sums.data(), num_bins, threads); }},
            repeats);
        if (sums != free_sums) return std::puts("weighted_bin_count: results differ"), 1;
        std::printf("weighted_bin_count int32/float32\t%u\t%.6f\t%.6f\n", threads, medians[0], medians[1]);
    }

    // parallel_subset_1d_native: uint64 values gathered by random int32 indices.
    const auto num_values = static_cast<std::size_t>((64 << 20) * scale);
    const auto num_rows = static_cast<std::size_t>((64 << 20) * scale);
    std::vector<std::uint64_t> values(num_values), out(num_rows), free_out(num_rows);
    for (auto& v : values) v = random();
    std::vector<std::int32_t> indices(num_rows);
    for (auto& i : indices) i = static_cast<std::int32_t>(random() % num_values);
    for (std::uint32_t threads : {1u, 2u}) {
        const auto medians = interleaved(
            {[&] { subset_1d(values.data(), num_values, indices.data(), out.data(), num_rows, threads); },
             [&] { subset_1d_unchecked(values.data(), indices.data(), free_out.data(), num_rows, threads); }},
            repeats);
        if (out != free_out) return std::puts("subset_1d: results differ"), 1;
        std::printf("parallel_subset_1d_native uint64 by int32\t%u\t%.6f\t%.6f\n", threads, medians[0], medians[1]);
    }
    return 0;
}

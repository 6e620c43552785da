// What the structure checks of matkit's CSR kernels cost: each kernel against its check-free build
// (the same source with `checked` off), run round-robin in one process. Built and run by
// bench_csr_check_cost.py; prints one tab-separated line per case: name, threads, then median CPU
// and wall seconds, checked and check-free. Arguments: scale, repeats, threads, and optionally a
// part of the names of the cases to run.
#include "matkit/kernels/csr_stats.hpp"
#include "matkit/kernels/preprocess.hpp"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

namespace mk = quorix::matkit;

// Takes one reading of a POSIX clock as a double of seconds. A reading means little alone, so
// callers subtract two from the same clock.
double seconds(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Takes its values as a copy, so sorting leaves the caller's samples in their order. An even count
// averages the middle pair: {4, 1, 2, 3} gives 2.5. There must be at least one value, because the
// even branch reads values[n / 2 - 1].
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Median CPU and wall seconds of the checked and the check-free build, run in turn after a warm-up.
const char* only = nullptr;

// Index 0 stands for checked and index 1 for check-free in both sample arrays. The two callables
// must do the same work on the same data for their difference to be the cost of the checks.
void compare(const char* name, unsigned threads, int repeats, const std::function<void()>& checked,
             const std::function<void()>& free) {
    // The filter is a plain substring match, made before the warm-up, so a skipped case runs
    // nothing. "subset_csr" also selects the subset_csr_indptr case.
    if (only != nullptr && std::strstr(name, only) == nullptr) return;
    // These untimed calls bring the arrays into memory and the caches, so the first timed round
    // does not pay for that.
    checked();
    free();
    std::vector<double> cpu[2], wall[2];
    // Round 0 gives which = 0, then 1; round 1 gives 1, then 0. Each build thus gets one sample
    // per round.
    for (int r = 0; r < repeats; ++r)
        for (int c = 0; c < 2; ++c) {
            // Alternate which goes first, so that neither always follows the other's cache state.
            const int which = (r % 2) ^ c;
            // The CPU clock adds up the time of all the process's threads, so with two busy
            // threads it can advance about twice as fast as the wall clock.
            const double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID), wall0 = seconds(CLOCK_MONOTONIC);
            (which == 0 ? checked : free)();
            // The clock is read before push_back runs, so growing the vector is not part of this
            // CPU sample.
            cpu[which].push_back(seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0);
            wall[which].push_back(seconds(CLOCK_MONOTONIC) - wall0);
        }
    std::printf("%s\t%u\t%.6f\t%.6f\t%.6f\t%.6f\n", name, threads, median(cpu[0]), median(cpu[1]), median(wall[0]),
                median(wall[1]));
    // Output to a pipe is normally buffered in blocks; flushing hands over each finished case at
    // once, even if a later one ends the process.
    std::fflush(stdout);
}

}  // namespace

// Builds one matrix and one set of output buffers, then lets the cases share them. Results are not
// compared here, only timed.
int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 9;
    const auto threads = static_cast<std::uint32_t>(argc > 3 ? std::atoi(argv[3]) : 2);
    // Keeps the pointer without copying, which is enough because argv lives as long as the
    // program.
    if (argc > 4) only = argv[4];

    // A count matrix shaped like the job's: cells x genes, row lengths spread around 200.
    const auto num_rows = static_cast<std::size_t>(50'000 * scale);
    // k is the number of columns in the dense operands and results of the two matmul cases.
    const std::size_t num_cols = 2'000, k = 60;
    // The fixed seed, used with plain remainders instead of library distributions, gives the same
    // matrix on each run of the same scale.
    std::mt19937_64 random(7);
    std::vector<std::int32_t> indptr(num_rows + 1, 0), indices;
    std::vector<float> data;
    for (std::size_t i = 0; i < num_rows; ++i) {
        // Row lengths run from 50 to 349 and average 199.5, so scale 1 gives about ten million
        // entries, far below the int32 limit of the row pointers.
        const std::size_t n = 50 + random() % 300;
        std::vector<std::int32_t> row(n);
        // Columns are drawn with replacement, so a row may name a column twice; after the sort its
        // indices are non-decreasing, not strictly increasing.
        for (auto& c : row) c = static_cast<std::int32_t>(random() % num_cols);
        std::sort(row.begin(), row.end());
        for (auto c : row) {
            indices.push_back(c);
            data.push_back(static_cast<float>(1 + random() % 4));
        }
        // Row i occupies entries indptr[i] up to, but not including, indptr[i + 1]; the leading
        // zero comes from the vector's initial fill.
        indptr[i + 1] = static_cast<std::int32_t>(indices.size());
    }
    const std::size_t nnz = indices.size();
    std::vector<char> mask(num_cols), flags(num_rows);
    // Marks columns 0, 10, 20 and so on, 200 of the 2,000.
    for (std::size_t c = 0; c < num_cols; ++c) mask[c] = c % 10 == 0;
    // Factors of 1.0 leave values unchanged whether multiplied or divided. That matters because
    // scale_rows_csr gets data with no separate output, and the later cases use the same data.
    std::vector<double> row_totals(num_rows), factors(num_rows, 1.0), sums(num_cols), squares(num_cols);
    // right and transposed have one row per matrix column, left and product one per matrix row,
    // each k wide.
    std::vector<float> right(num_cols * k, 0.5f), left(num_rows * k, 0.25f), product(num_rows * k),
        transposed(num_cols * k);
    std::vector<std::int32_t> rows(num_rows), column_map(num_cols, -1), out_indptr(num_rows + 1);
    // Selects each row once and in order, so a subset has as many rows as its source.
    for (std::size_t i = 0; i < num_rows; ++i) rows[i] = static_cast<std::int32_t>(i);
    // Even columns are renumbered without gaps, 6 becoming 3, while odd ones stay at -1.
    for (std::size_t c = 0; c < num_cols; c += 2) column_map[c] = static_cast<std::int32_t>(c / 2);
    // Must come before the output arrays are allocated, since the last row pointer it writes tells
    // how many entries the subset holds.
    mk::subset_csr_indptr(indices.data(), indptr.data(), num_rows, nnz, rows.data(), num_rows, column_map.data(),
                          num_cols, out_indptr.data(), threads);
    std::vector<float> out_data(static_cast<std::size_t>(out_indptr[num_rows]));
    // Keeping every column needs room for all nnz entries, so that case has buffers of its own.
    std::vector<std::int32_t> out_indices(out_data.size()), all_indices(nnz);
    std::vector<float> all_data(nnz);
    // A template can deduce the index type from this typed null pointer, which a bare nullptr
    // would not allow.
    const std::int32_t* const no_map = nullptr;

// Turns two calls into the two lambdas compare expects. Each call needs its own parentheses at the
// point of use, because the preprocessor would split it at the comma inside the template
// arguments.
#define BOTH(call_checked, call_free) [&] { call_checked; }, [&] { call_free; }
    compare("row_sums_csr", threads, repeats,
            BOTH((mk::row_sums_csr<mk::keep_lock, true>(data.data(), indices.data(), indptr.data(), nnz, nullptr, 0,
                                                        row_totals.data(), num_rows, threads)),
                 (mk::row_sums_csr<mk::keep_lock, false>(data.data(), indices.data(), indptr.data(), nnz, nullptr, 0,
                                                         row_totals.data(), num_rows, threads))));
    compare("row_sums_csr, masked", threads, repeats,
            BOTH((mk::row_sums_csr<mk::keep_lock, true>(data.data(), indices.data(), indptr.data(), nnz, mask.data(),
                                                        num_cols, row_totals.data(), num_rows, threads)),
                 (mk::row_sums_csr<mk::keep_lock, false>(data.data(), indices.data(), indptr.data(), nnz, mask.data(),
                                                         num_cols, row_totals.data(), num_rows, threads))));
    compare("scale_rows_csr", threads, repeats,
            BOTH((mk::scale_rows_csr<mk::keep_lock, true>(data.data(), nnz, indptr.data(), factors.data(), false,
                                                          num_rows, threads)),
                 (mk::scale_rows_csr<mk::keep_lock, false>(data.data(), nnz, indptr.data(), factors.data(), false,
                                                           num_rows, threads))));
    compare("column_moments_csr", threads, repeats,
            BOTH((mk::column_moments_csr<mk::keep_lock, true>(data.data(), indices.data(), indptr.data(), nnz, false,
                                                              sums.data(), squares.data(), num_rows, num_cols,
                                                              threads)),
                 (mk::column_moments_csr<mk::keep_lock, false>(data.data(), indices.data(), indptr.data(), nnz, false,
                                                               sums.data(), squares.data(), num_rows, num_cols,
                                                               threads))));
    compare("csr_matmul_dense, 60 columns", threads, repeats,
            BOTH((mk::csr_matmul_dense<mk::keep_lock, true>(data.data(), indices.data(), indptr.data(), nnz, num_rows,
                                                            right.data(), num_cols, k, product.data(), threads)),
                 (mk::csr_matmul_dense<mk::keep_lock, false>(data.data(), indices.data(), indptr.data(), nnz, num_rows,
                                                             right.data(), num_cols, k, product.data(), threads))));
    // The transposed product pairs matrix rows with rows of left, so its dense operand has
    // num_rows rows and its result num_cols.
    compare("csr_transpose_matmul_dense, 60 columns", threads, repeats,
            BOTH((mk::csr_transpose_matmul_dense<mk::keep_lock, true>(data.data(), indices.data(), indptr.data(), nnz,
                                                                      num_rows, left.data(), num_cols, k,
                                                                      transposed.data(), threads)),
                 (mk::csr_transpose_matmul_dense<mk::keep_lock, false>(data.data(), indices.data(), indptr.data(), nnz,
                                                                       num_rows, left.data(), num_cols, k,
                                                                       transposed.data(), threads))));
    // Recomputes out_indptr from the same inputs as the set-up call, so the next case finds the
    // same row pointers whether or not the filter skips this one.
    compare("subset_csr_indptr, half the columns", threads, repeats,
            BOTH((mk::subset_csr_indptr<mk::keep_lock, true>(indices.data(), indptr.data(), num_rows, nnz, rows.data(),
                                                             num_rows, column_map.data(), num_cols, out_indptr.data(),
                                                             threads)),
                 (mk::subset_csr_indptr<mk::keep_lock, false>(indices.data(), indptr.data(), num_rows, nnz,
                                                              rows.data(), num_rows, column_map.data(), num_cols,
                                                              out_indptr.data(), threads))));
    compare("subset_csr, half the columns", threads, repeats,
            BOTH((mk::subset_csr<mk::keep_lock, true>(data.data(), indices.data(), indptr.data(), num_rows, nnz,
                                                      rows.data(), num_rows, column_map.data(), num_cols,
                                                      out_indptr.data(), out_data.data(), out_indices.data(),
                                                      out_data.size(), threads)),
                 (mk::subset_csr<mk::keep_lock, false>(data.data(), indices.data(), indptr.data(), num_rows, nnz,
                                                       rows.data(), num_rows, column_map.data(), num_cols,
                                                       out_indptr.data(), out_data.data(), out_indices.data(),
                                                       out_data.size(), threads))));
    // With every row and column kept, the output's row pointers equal the input's, so indptr
    // serves as both and nnz is the output's capacity.
    compare("subset_csr, every column", threads, repeats,
            BOTH((mk::subset_csr<mk::keep_lock, true>(data.data(), indices.data(), indptr.data(), num_rows, nnz,
                                                      rows.data(), num_rows, no_map, 0, indptr.data(),
                                                      all_data.data(), all_indices.data(), nnz, threads)),
                 (mk::subset_csr<mk::keep_lock, false>(data.data(), indices.data(), indptr.data(), num_rows, nnz,
                                                       rows.data(), num_rows, no_map, 0, indptr.data(),
                                                       all_data.data(), all_indices.data(), nnz, threads))));
    // Row totals average about 499, from 199.5 entries with a mean value of 2.5, so 500 lies close
    // to the typical row.
    compare("get_count_at_least_threshold_csr", threads, repeats,
            BOTH((mk::get_count_at_least_threshold_csr<mk::keep_lock, true>(data.data(), nnz, indptr.data(), 500,
                                                                            flags.data(), num_rows, threads)),
                 (mk::get_count_at_least_threshold_csr<mk::keep_lock, false>(data.data(), nnz, indptr.data(), 500,
                                                                             flags.data(), num_rows, threads))));
#undef BOTH
}

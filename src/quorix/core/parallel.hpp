// quorix/core/parallel.hpp: team sizes, the one way work is split into shares, the one region
// that runs them (statically or handed out on demand), and the first error of a region.
// Plain C++ and OpenMP; kernels include it, so it must never include Python.h.
#pragma once

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

namespace quorix {

// The CPUs this process may run on, which may be fewer than the machine has (taskset, cgroups).
inline std::uint32_t usable_cpus() noexcept {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return static_cast<std::uint32_t>(std::max(CPU_COUNT(&cpus), 1));
    return static_cast<std::uint32_t>(std::max(omp_get_num_procs(), 1));
}

// The team size a region should request for num_threads: 0 means "the runtime default", which an
// OpenMP num_threads clause cannot express (0 is undefined there). Every request is capped at the
// usable CPUs: more threads only contend, and a huge team can make the runtime end the process.
// Regions divide their work into logical shares that a smaller team still covers, so the cap
// changes no result.
inline int team_size(std::uint32_t num_threads) noexcept {
    if (num_threads == 1) return 1;
    const std::uint32_t wanted = num_threads == 0 ? static_cast<std::uint32_t>(omp_get_max_threads()) : num_threads;
    return static_cast<int>(std::min(wanted, usable_cpus()));
}

// Runs body(share) for every share in [0, num_shares) once, whatever team the runtime grants.
// Call it inside a parallel region.
template <class Body>
inline void for_each_share(std::uint32_t num_shares, Body&& body) {
    const std::uint32_t team = static_cast<std::uint32_t>(omp_get_num_threads());
    for (std::uint32_t share = static_cast<std::uint32_t>(omp_get_thread_num()); share < num_shares;
         share += team)
        body(share);
}

// Hands out shares one at a time to whichever thread asks first, for shares of uneven cost: every
// share in [0, num_shares) runs once, whatever team the runtime grants. All threads of a region
// call for_each on the same counter; one counter serves one loop.
class share_counter {
public:
    template <class Body>
    void for_each(std::uint32_t num_shares, Body&& body) {
        for (std::uint32_t share = next_.fetch_add(1, std::memory_order_relaxed); share < num_shares;
             share = next_.fetch_add(1, std::memory_order_relaxed))
            body(share);
    }
    // The same over items [0, n) handed out `piece` at a time (n / piece below 2^32): body(item).
    template <class Body>
    void for_each_in_pieces(std::size_t n, std::size_t piece, Body&& body) {
        for_each(static_cast<std::uint32_t>((n + piece - 1) / piece), [&](std::uint32_t share) {
            const std::size_t begin = share * piece, end = std::min(n, begin + piece);
            for (std::size_t item = begin; item < end; ++item) body(item);
        });
    }

private:
    std::atomic<std::uint32_t> next_{0};
};

// Contiguous near-equal block [begin, end) of share `share` out of `num_shares` over n items: the
// first n % num_shares shares hold one item more.
struct block {
    std::size_t begin, end;
};
inline block block_of(std::size_t n, std::uint32_t share, std::uint32_t num_shares) noexcept {
    const std::size_t base = n / num_shares, extra = n % num_shares;
    const std::size_t begin = share * base + (share < extra ? share : extra);
    return {begin, begin + base + (share < extra ? 1 : 0)};
}

// The first exception thrown by any thread of a region; later ones are dropped. The calling
// thread rethrows it after the region, where it can become an interpreter exception.
class first_error {
public:
    template <class Body>
    void run(Body&& body) noexcept {
        try {
            std::forward<Body>(body)();
        } catch (...) {
            record(std::current_exception());
        }
    }
    void record(std::exception_ptr error) noexcept {
        if (!claimed_.exchange(true, std::memory_order_acq_rel)) {
            error_ = std::move(error);
            set_.store(true, std::memory_order_release);
        }
    }
    bool failed() const noexcept { return claimed_.load(std::memory_order_relaxed); }
    void rethrow_if_any() {
        if (set_.load(std::memory_order_acquire)) std::rethrow_exception(error_);
    }

private:
    std::atomic<bool> claimed_{false}, set_{false};
    std::exception_ptr error_;
};

// Inside a parallel region: body(item) for every item in [0, n), split into `num_shares`
// contiguous blocks that a smaller granted team still covers.
template <class Body>
inline void for_each_in_blocks(std::size_t n, std::uint32_t num_shares, Body&& body) {
    for_each_share(num_shares, [&](std::uint32_t share) {
        const block items = block_of(n, share, num_shares);
        for (std::size_t item = items.begin; item < items.end; ++item) body(item);
    });
}

// One parallel region that runs body(share) once for every share in [0, num_shares), on at most
// `num_threads` threads (0: the runtime default) and never more than there are shares or usable
// CPUs. The first exception a share throws is rethrown after the region; the other shares still run.
template <class Body>
void run_shares(std::uint32_t num_shares, std::uint32_t num_threads, Body&& body) {
    if (num_shares == 0) return;
    const std::uint32_t wanted = num_threads ? num_threads : static_cast<std::uint32_t>(omp_get_max_threads());
    first_error errors;
#pragma omp parallel num_threads(team_size(std::min(wanted, num_shares)))
    for_each_share(num_shares, [&](std::uint32_t share) { errors.run([&] { body(share); }); });
    errors.rethrow_if_any();
}

// The same with a thread per share (as far as the CPUs go).
template <class Body>
void run_shares(std::uint32_t num_shares, Body&& body) {
    run_shares(num_shares, num_shares, std::forward<Body>(body));
}

}  // namespace quorix

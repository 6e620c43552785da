// quorix/frame/parallel.hpp: team sizes, share loops and the first error of a region.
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

// Contiguous near-equal block [begin, end) of share `share` out of `num_shares` over n items.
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

}  // namespace quorix

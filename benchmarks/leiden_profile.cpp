// Where the CPU time of one leiden_iterated call goes: every run of the clustering, and in it every
// level's local moving (first pass, queue), refinement and aggregation, timed through the phase
// hooks of the kernels. Built and fed by profile_leiden_iterated.py; reads the graph from raw files.
//
//   leiden_profile PREFIX NUM_CELLS NUM_ENTRIES NUM_NEIGHBORS RESOLUTION SEED ITERATIONS
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "leiden/kernels/iterate.hpp"
#include "matkit/kernels/random.hpp"

namespace {

using namespace quorix::leiden;

// The process clock adds up the CPU time of all threads, so two threads busy for one second count
// as about two seconds. Differences between readings measure work done, not elapsed time.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

const char* phase_name(phase p) {
    switch (p) {
        case phase::move_first: return "move first pass";
        case phase::move_queue: return "move queue";
        case phase::refine: return "refine";
        case phase::aggregate: return "aggregate";
        case phase::bisect: return "split: bisection";
        case phase::restart: return "restart/between runs";
        case phase::quality: return "split: quality check";
        case phase::labels: return "final labels";
    }
    return "?";
}

// Keeps at most one phase open, with current == -1 meaning none. enter() ends the phase before it,
// so phases never nest, and CPU time spent while none is open goes to no phase.
struct profile_hooks {
    // (phase, level) -> seconds within the current run, summed over runs in totals.
    std::map<std::pair<int, std::uint64_t>, double> run, totals;
    // Keyed like run and cleared with it by main before each step: entries sums the counts passed
    // to count_visit, evaluations counts its calls.
    std::map<std::pair<int, std::uint64_t>, std::uint64_t> entries, evaluations;
    int current = -1;
    std::uint64_t level = 0;
    double since = 0.0;
    std::uint64_t visited = 0;

    bool verbose() const noexcept { return false; }
    void print(const std::string&) noexcept {}
    void poll() noexcept {}
    // One call is one evaluation covering n entries, charged to the phase and level open at that
    // moment. The caller must therefore have entered the phase first for the counts to appear
    // beside its time.
    void count_visit(std::uint64_t n) {
        visited += n;
        entries[{current, level}] += n;
        ++evaluations[{current, level}];
    }
    void enter(phase p, std::uint64_t l) {
        close();
        current = static_cast<int>(p);
        level = l;
    }
    // Charges the time since the last reading and restarts from the same reading, so back-to-back
    // phases leave no gap. With refine entered at 2.0 s and aggregate at 2.5 s, refine gets 0.5
    // and since becomes 2.5. A second close in a row charges nothing, because current is already
    // -1.
    void close() {
        const double now = cpu_seconds();
        if (current >= 0) run[{current, level}] += now - since;
        since = now;
        current = -1;
    }
};

// Reads count elements in the machine's own byte order. A file that is missing or too short ends
// the program with status 2; bytes beyond count are ignored.
template <class T>
std::vector<T> read_raw(const std::string& path, std::size_t count) {
    std::vector<T> values(count);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr || std::fread(values.data(), sizeof(T), count, file) != count) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    std::fclose(file);
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s PREFIX NUM_CELLS NUM_ENTRIES NUM_NEIGHBORS RESOLUTION SEED ITERATIONS\n", argv[0]);
        return 2;
    }
    const std::string prefix = argv[1];
    const auto num_cells = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const std::size_t num_entries = std::strtoull(argv[3], nullptr, 10);
    const std::size_t num_neighbors = std::strtoull(argv[4], nullptr, 10);
    const float resolution = std::strtof(argv[5], nullptr);
    const std::uint64_t seed = std::strtoull(argv[6], nullptr, 10);
    const auto iterations = static_cast<std::uint32_t>(std::strtoul(argv[7], nullptr, 10));

    const auto data = read_raw<float>(prefix + ".data", num_entries);
    const auto indices = read_raw<std::int32_t>(prefix + ".indices", num_entries);
    // A row pointer array has one entry more than there are rows. Adding a size_t makes the sum
    // 64-bit on a 64-bit platform, so it cannot wrap at the uint32 limit.
    const auto indptr = read_raw<std::int32_t>(prefix + ".indptr", num_cells + std::size_t{1});
    const auto neighbors = read_raw<std::uint32_t>(prefix + ".neighbors", num_cells * num_neighbors);
    std::vector<std::uint32_t> labels(num_cells);

    // The view and the arguments hold raw pointers into these vectors, so the vectors must stay
    // alive and keep their size until the last step has run.
    const graph_view<std::int32_t> graph{data.data(), indices.data(), indptr.data()};
    const run_arguments arguments{num_cells, {neighbors.data(), num_neighbors, true}, labels.data(), resolution, 20, seed};
    const generator random{&quorix::random::srand, &quorix::random::randint};

    iterated_clustering<std::int32_t> clustering(graph, arguments, nullptr, iterations);
    run_state<std::int32_t> s;
    profile_hooks hooks;
    const double start = cpu_seconds();
    hooks.since = start;
    bool done = false;
    // Each pass performs one step on the same state s. The per-run maps are emptied first, while
    // totals keeps growing across runs.
    while (!done) {
        hooks.run.clear();
        hooks.entries.clear();
        hooks.evaluations.clear();
        hooks.visited = 0;
        const double run_start = cpu_seconds();
        done = clustering.step(s, random, hooks);
        // Ends a phase the step may have left open. Without this its time would be missing from
        // this run's lines and be charged to the next run.
        hooks.close();
        std::printf("run %llu: %.3f s, %.1f M entries visited by moves\n",
                    static_cast<unsigned long long>(clustering.runs_done()), cpu_seconds() - run_start,
                    1e-6 * static_cast<double>(hooks.visited));
        // The map is ordered by phase number and then level, so the levels of one phase print
        // together.
        for (const auto& [key, seconds] : hooks.run) {
            std::printf("    level %llu %-22s %.3f  %llu evaluations, %llu entries\n",
                        static_cast<unsigned long long>(key.second), phase_name(static_cast<phase>(key.first)), seconds,
                        static_cast<unsigned long long>(hooks.evaluations[key]),
                        static_cast<unsigned long long>(hooks.entries[key]));
            // Folds the levels into key level 0: 0.3 s at level 0 and 0.1 s at level 1 of one
            // phase add up to 0.4 s.
            hooks.totals[{key.first, 0}] += seconds;
        }
    }
    // Measured from before the first step, so it also covers time outside the phases and the
    // printing; the phase totals below can add up to less.
    std::printf("total %.3f s CPU, %llu runs, %u clusters\n", cpu_seconds() - start,
                static_cast<unsigned long long>(clustering.runs_done()), clustering.result().num_final_communities);
    if (FILE* out = std::fopen((prefix + ".labels").c_str(), "wb")) {
        std::fwrite(labels.data(), sizeof(std::uint32_t), labels.size(), out);
        std::fclose(out);
    }
    for (const auto& [key, seconds] : hooks.totals)
        std::printf("  %-22s %.3f\n", phase_name(static_cast<phase>(key.first)), seconds);
    return 0;
}

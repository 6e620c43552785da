// quorix/text/kernels/chunks.hpp: gzip chunks of 1-D HDF5 datasets read, inflated, unshuffled and
// converted to their destination's type in one pass per chunk, by one thread team for several
// datasets at once. Never includes Python.h.
#pragma once

#include "core/parallel.hpp"
#include "hdf5/kernels/filters.hpp"
#include "hdf5/kernels/pread.hpp"
#include "text/messages.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

namespace quorix::text {

enum piece_column : std::size_t {
    PIECE_FILE_OFFSET,    // the stored chunk's first byte in the file
    PIECE_STORED_SIZE,    // its bytes in the file
    PIECE_DECODED_SIZE,   // its bytes once inflated
    PIECE_STEPS,          // PIECE_INFLATE | PIECE_SHUFFLE, the stored item size << 8
    PIECE_FIRST,          // first wanted item of the decoded chunk
    PIECE_COUNT,          // wanted items
    PIECE_OUTPUT,         // which output
    PIECE_DESTINATION,    // first item of the output they fill
    NUM_PIECE_COLUMNS
};

inline constexpr std::uint64_t PIECE_INFLATE = 1, PIECE_SHUFFLE = 4;

// What an output takes from its stored items. The integer conversions record the smallest and
// largest stored value, so that the caller can refuse values the narrowing would change.
enum conversion : std::uint64_t { COPY,
                                  INT32_TO_FLOAT32,
                                  INT64_TO_INT32,
                                  INT32_RANGE,
                                  INT64_RANGE };
inline constexpr std::uint64_t NUM_CONVERSIONS = 5;
inline constexpr std::uint32_t NUM_OUTPUTS = 3;

struct chunk_output {
    std::byte* data = nullptr;
    std::uint64_t num_bytes = 0;
    std::uint64_t conversion = COPY;
    std::uint64_t item_size = 0;  // stored item size, for COPY
};

inline std::uint64_t stored_size_of(std::uint64_t conversion, std::uint64_t copy_size) noexcept {
    switch (conversion) {
        case INT32_TO_FLOAT32:
        case INT32_RANGE: return 4;
        case INT64_TO_INT32:
        case INT64_RANGE: return 8;
        default: return copy_size;
    }
}

inline std::uint64_t output_size_of(std::uint64_t conversion, std::uint64_t copy_size) noexcept {
    return conversion == INT64_TO_INT32 ? 4 : stored_size_of(conversion, copy_size);
}

// Refuses any row that would read past its decoded chunk or write past its output; every count
// is checked so that nothing wraps.
inline void check_pieces(std::span<const std::uint64_t> table, std::uint64_t num_rows,
                         const chunk_output (&outputs)[NUM_OUTPUTS]) {
    for (std::uint64_t j = 0; j < num_rows; ++j) {
        const std::uint64_t* r = table.data() + j * NUM_PIECE_COLUMNS;
        const std::uint64_t steps = r[PIECE_STEPS], item = steps >> 8;
        if ((steps & 0xff & ~(PIECE_INFLATE | PIECE_SHUFFLE)) || r[PIECE_OUTPUT] >= NUM_OUTPUTS)
            throw std::invalid_argument(messages::pieces_bad_row);
        const chunk_output& out = outputs[r[PIECE_OUTPUT]];
        if (item == 0 || item != stored_size_of(out.conversion, out.item_size))
            throw std::invalid_argument(messages::pieces_bad_row);
        if (!(steps & PIECE_INFLATE) && r[PIECE_STORED_SIZE] != r[PIECE_DECODED_SIZE])
            throw std::invalid_argument(messages::pieces_bad_row);
        const std::uint64_t items = r[PIECE_DECODED_SIZE] / item, count = r[PIECE_COUNT];
        if (r[PIECE_FIRST] > items || count > items - r[PIECE_FIRST])
            throw std::invalid_argument(messages::pieces_outside_chunk);
        const std::uint64_t size = output_size_of(out.conversion, out.item_size);
        const std::uint64_t capacity = out.num_bytes / size;
        if (r[PIECE_DESTINATION] > capacity || count > capacity - r[PIECE_DESTINATION])
            throw std::invalid_argument(messages::pieces_outside_output);
    }
}

struct value_range {
    std::int64_t low = std::numeric_limits<std::int64_t>::max();
    std::int64_t high = std::numeric_limits<std::int64_t>::min();
    void merge(const value_range& other) noexcept {
        low = std::min(low, other.low), high = std::max(high, other.high);
    }
};

template <class From, class To>
void convert_items(const std::byte* in, std::byte* out, std::uint64_t count, value_range* range) noexcept {
    // Raw items start wherever the file put them, so they are copied in and out, never read
    // through a pointer that may be misaligned; the copies compile to plain loads and stores.
    const auto item = [in](std::uint64_t i) {
        From v;
        std::memcpy(&v, in + i * sizeof(From), sizeof v);
        return v;
    };
    const auto put = [out](std::uint64_t i, From v) {
        const To converted = static_cast<To>(v);
        std::memcpy(out + i * sizeof(To), &converted, sizeof converted);
    };
    if (range == nullptr) {
        for (std::uint64_t i = 0; i < count; ++i) put(i, item(i));
        return;
    }
    From low = std::numeric_limits<From>::max(), high = std::numeric_limits<From>::min();
    for (std::uint64_t i = 0; i < count; ++i) {
        const From v = item(i);
        low = std::min(low, v), high = std::max(high, v);
        put(i, v);
    }
    if (count) range->merge({static_cast<std::int64_t>(low), static_cast<std::int64_t>(high)});
}

// The same from a shuffled chunk of `num_items` items, whose byte b of item i lies at
// b * num_items + i: gathered item by item, so that the chunk is never unshuffled as a whole.
template <class From, class To>
void convert_shuffled(const std::byte* in, std::uint64_t num_items, std::uint64_t first, std::byte* out,
                      std::uint64_t count, value_range* range) noexcept {
    auto* to = reinterpret_cast<To*>(out);
    From low = std::numeric_limits<From>::max(), high = std::numeric_limits<From>::min();
    for (std::uint64_t i = 0; i < count; ++i) {
        unsigned char bytes[sizeof(From)];
        for (std::size_t b = 0; b < sizeof(From); ++b)
            bytes[b] = static_cast<unsigned char>(in[b * num_items + first + i]);
        From v;
        std::memcpy(&v, bytes, sizeof v);
        if (range) low = std::min(low, v), high = std::max(high, v);
        to[i] = static_cast<To>(v);
    }
    if (range && count) range->merge({static_cast<std::int64_t>(low), static_cast<std::int64_t>(high)});
}

template <class T>
void copy_shuffled(const std::byte* in, std::uint64_t num_items, std::uint64_t first, std::byte* out,
                   std::uint64_t count) noexcept {
    convert_shuffled<T, T>(in, num_items, first, out, count, nullptr);
}

// Converts `count` items from item `first` of a decoded chunk of `chunk_bytes` bytes.
inline void convert(const chunk_output& out, const std::byte* chunk, std::uint64_t chunk_bytes, bool shuffled,
                    std::uint64_t first, std::uint64_t destination, std::uint64_t count,
                    value_range& range) noexcept {
    std::byte* to = out.data + destination * output_size_of(out.conversion, out.item_size);
    const std::uint64_t item = stored_size_of(out.conversion, out.item_size);
    if (shuffled && item > 1) {
        const std::uint64_t n = chunk_bytes / item;
        switch (out.conversion) {
            case INT32_TO_FLOAT32: convert_shuffled<std::int32_t, float>(chunk, n, first, to, count, nullptr); return;
            case INT64_TO_INT32: convert_shuffled<std::int64_t, std::int32_t>(chunk, n, first, to, count, &range); return;
            case INT32_RANGE: convert_shuffled<std::int32_t, std::int32_t>(chunk, n, first, to, count, &range); return;
            case INT64_RANGE: convert_shuffled<std::int64_t, std::int64_t>(chunk, n, first, to, count, &range); return;
            default: break;
        }
        switch (item) {
            case 2: copy_shuffled<std::uint16_t>(chunk, n, first, to, count); return;
            case 4: copy_shuffled<std::uint32_t>(chunk, n, first, to, count); return;
            case 8: copy_shuffled<std::uint64_t>(chunk, n, first, to, count); return;
            default: break;  // the sizes the binding accepts are all above
        }
        return;
    }
    const std::byte* in = chunk + first * item;
    switch (out.conversion) {
        case INT32_TO_FLOAT32: convert_items<std::int32_t, float>(in, to, count, nullptr); break;
        case INT64_TO_INT32: convert_items<std::int64_t, std::int32_t>(in, to, count, &range); break;
        case INT32_RANGE: convert_items<std::int32_t, std::int32_t>(in, to, count, &range); break;
        case INT64_RANGE: convert_items<std::int64_t, std::int64_t>(in, to, count, &range); break;
        default: std::memcpy(to, in, count * out.item_size);
    }
}

// A thread's scratch, mapped from the system and handed back whole when the read ends: freed
// through the allocator, every thread's block would stay in its arena beside the result.
class mapped_scratch {
public:
    explicit mapped_scratch(std::size_t size) : size_(size) {
        if (size_ == 0) return;
        void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<std::byte*>(memory);
    }
    ~mapped_scratch() {
        if (data_) ::munmap(data_, size_);
    }
    mapped_scratch(const mapped_scratch&) = delete;
    mapped_scratch& operator=(const mapped_scratch&) = delete;
    std::byte* get() const noexcept { return data_; }

private:
    std::byte* data_ = nullptr;
    std::size_t size_;
};

// One region over the shares given by `boundaries` (consecutive rows of the table), handed out
// one at a time to whichever thread is free, so that a thread slowed by other work on its CPU
// holds up no one; `ranges` receives each output's smallest and largest value. A corrupt chunk
// sets `corrupt`; read failures and interrupts go through the context.
inline void read_pieces(hdf5::read_context& context, std::span<const std::uint64_t> table,
                        std::span<const std::uint64_t> boundaries, const chunk_output (&outputs)[NUM_OUTPUTS],
                        value_range (&ranges)[NUM_OUTPUTS], std::atomic<bool>& corrupt) {
    const auto num_shares = static_cast<std::uint32_t>(boundaries.size() - 1);
    const std::uint64_t num_rows = boundaries[num_shares];
    std::uint64_t max_stored = 0, max_decoded = 0;
    for (std::uint64_t j = 0; j < num_rows; ++j) {
        const std::uint64_t* r = table.data() + j * NUM_PIECE_COLUMNS;
        max_stored = std::max(max_stored, r[PIECE_STORED_SIZE]);
        max_decoded = std::max(max_decoded, r[PIECE_DECODED_SIZE]);
    }
    std::vector<value_range> found(static_cast<std::size_t>(num_shares) * NUM_OUTPUTS);
    share_counter next;
    first_error errors;
#pragma omp parallel num_threads(team_size(std::min(context.num_threads, num_shares)))
    errors.run([&] {
        // Scratch per thread, not per share: every share's chunks fit the largest.
        const mapped_scratch scratch(max_stored + max_decoded);
        std::byte* const stored = scratch.get();
        std::byte* const chunk = stored + max_stored;
        hdf5::inflater inflate;
        if (!inflate.ready()) throw std::bad_alloc();
        next.for_each(num_shares, [&](std::uint32_t share) {
            if (context.stopped() || corrupt.load(std::memory_order_relaxed)) return;
            value_range* mine = found.data() + static_cast<std::size_t>(share) * NUM_OUTPUTS;
            for (std::uint64_t j = boundaries[share]; j < boundaries[share + 1]; ++j) {
                const std::uint64_t* r = table.data() + j * NUM_PIECE_COLUMNS;
                const std::uint64_t steps = r[PIECE_STEPS];
                if (r[PIECE_COUNT] == 0) continue;
                if (steps & PIECE_INFLATE) {
                    if (!context.read(stored, r[PIECE_STORED_SIZE], r[PIECE_FILE_OFFSET])) return;
                    if (!inflate.inflate(stored, r[PIECE_STORED_SIZE], chunk, r[PIECE_DECODED_SIZE])) {
                        corrupt.store(true, std::memory_order_relaxed);
                        return;
                    }
                } else if (!context.read(chunk, r[PIECE_STORED_SIZE], r[PIECE_FILE_OFFSET])) {
                    return;
                }
                const std::uint64_t output = r[PIECE_OUTPUT];
                convert(outputs[output], chunk, r[PIECE_DECODED_SIZE], steps & PIECE_SHUFFLE, r[PIECE_FIRST],
                        r[PIECE_DESTINATION], r[PIECE_COUNT], mine[output]);
                if (corrupt.load(std::memory_order_relaxed) || context.stopped()) return;
            }
        });
    });
    errors.rethrow_if_any();
    for (std::uint32_t share = 0; share < num_shares; ++share)
        for (std::uint32_t k = 0; k < NUM_OUTPUTS; ++k) ranges[k].merge(found[share * NUM_OUTPUTS + k]);
}

}  // namespace quorix::text

// quorix/hdf5/kernels/global_heap.hpp: the variable-length string pipeline. Decodes stored heap
// references, groups each dataset's elements by global heap collection, reads every distinct
// collection once, parses it and packs the strings in element order. Never includes Python.h.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/owned_array.hpp"
#include "core/parallel.hpp"
#include "hdf5/kernels/pread.hpp"
#include "hdf5/kernels/superblock.hpp"
#include "hdf5/messages.hpp"

namespace quorix::hdf5 {

static_assert(std::endian::native == std::endian::little, "file fields are read in place");

// Datasets with at least this many strings are read and copied by all shares at once.
inline constexpr std::uint64_t LARGE_VLEN_STRINGS = 10000;
// Heap object indices are 16-bit in the file, so no larger index can name an object.
inline constexpr std::uint32_t MAX_HEAP_OBJECT_INDEX = 65535;

// Little-endian unsigned field of 1 to 8 bytes, zero-extended.
inline std::uint64_t load_field(const std::byte* at, std::uint32_t width) noexcept {
    std::uint64_t value = 0;
    std::memcpy(&value, at, width);
    return value;
}

// The superblock sizes the heap layout depends on, both between 1 and 8.
struct heap_format {
    std::uint32_t offset_size, length_size;

    // A stored reference: 4-byte sequence length, collection address, 4-byte object index.
    std::uint64_t reference_size() const noexcept { return offset_size + 8u; }
    // The collection header and every object header are padded to a multiple of 8 bytes, so
    // files with lengths shorter than 8 bytes still put objects 16 bytes apart from their data.
    std::uint64_t header_size() const noexcept { return (length_size + 8u + 7u) & ~7u; }
};

// Orders indices by collection address, as unsigned 64-bit values; no tie-break.
struct AddressCompare {
    const std::uint64_t* addresses_data;
    bool operator()(std::uint32_t a, std::uint32_t b) const noexcept {
        return addresses_data[a] < addresses_data[b];
    }
};

inline void argsort_addresses(const std::uint64_t* addresses_data, std::uint32_t* sorted_order_data,
                              std::uint32_t num_strings) {
    for (std::uint32_t k = 0; k < num_strings; ++k) sorted_order_data[k] = k;
    std::sort(sorted_order_data, sorted_order_data + num_strings, AddressCompare{addresses_data});
}

inline std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b) {
    // A total beyond 64 bits could never be allocated; reporting it as such keeps a wrapped
    // sum from shrinking a buffer.
    if (b > UINT64_MAX - a) throw std::bad_alloc();
    return a + b;
}

// Consecutive elements stored with the same collection address. Writers put the elements of
// one collection next to each other, so a dataset has few runs, and grouping by collection
// sorts runs instead of elements.
struct address_run {
    std::uint64_t address;
    std::uint32_t begin, end;
};

// One variable-length string dataset on its way through the pipeline.
struct vlen_dataset {
    std::uint64_t file_offset = 0;
    std::uint64_t num_strings = 0;
    // The stored references. Once an element has been given its string, the first 8 bytes of
    // its reference (never fewer than 9) hold where that string starts in the collection buffer.
    owned_array<std::byte> references;
    // In ascending address order; group j is runs group_boundaries[j] to group_boundaries[j+1].
    std::vector<address_run> runs;
    std::vector<std::uint64_t> unique_addresses;
    std::vector<std::uint32_t> group_boundaries;
    std::vector<std::uint64_t> collection_sizes, collection_offsets;
    std::uint64_t collection_buffer_total = 0;
    owned_array<std::byte> collection_buffer;
    // Collections of all datasets are numbered from 1 across the call: a lookup entry is valid
    // for the collection whose number it carries, and no other.
    std::uint64_t first_collection_number = 0;
};

// Where the last object of a given index that a share parsed lies, and in which collection.
struct heap_object_entry {
    std::uint64_t offset, length, collection_number;
};

class vlen_pipeline {
public:
    // Sizes the reference tables of every dataset with strings. Counts of 2^32 strings or more
    // are refused by the caller before this runs.
    vlen_pipeline(const std::uint64_t* file_offsets, const std::uint64_t* num_strings,
                  std::uint32_t num_datasets, heap_format format, std::uint32_t num_shares)
        : format_(format), num_shares_(num_shares), datasets_(num_datasets) {
        for (std::uint32_t i = 0; i < num_datasets; ++i) {
            vlen_dataset& dataset = datasets_[i];
            dataset.file_offset = file_offsets[i];
            const std::uint64_t n = dataset.num_strings = num_strings[i];
            if (n == 0) continue;
            dataset.references.allocate(n * format.reference_size());
            (n < LARGE_VLEN_STRINGS ? small_indices_ : large_indices_).push_back(i);
        }
    }

    std::size_t num_datasets() const noexcept { return datasets_.size(); }
    // Whether any dataset has strings; the regions below are not entered otherwise, so a call
    // that reads only contiguous data and chunks wakes no thread team for strings.
    bool has_strings() const noexcept { return !small_indices_.empty() || !large_indices_.empty(); }
    std::uint64_t num_strings(std::size_t i) const noexcept { return datasets_[i].num_strings; }
    // Where dataset i's stored references go; filled by the caller instead of read_references
    // when they came out of chunks.
    std::byte* references(std::size_t i) noexcept { return datasets_[i].references.get(); }

    // Stored collection addresses count from the superblock, which a user block pushes past
    // byte 0; set before group() so that they become file offsets.
    void set_base_address(std::uint64_t base_address) noexcept { base_address_ = base_address; }

    // The string part of the raw read region for one share: the references of large datasets
    // split by strings over all shares, small datasets whole, one dataset per share at a time.
    // Returns false when the share must stop.
    bool read_references(read_context& context, std::uint32_t share) noexcept {
        const std::uint64_t ref_size = format_.reference_size();
        for (const std::uint32_t i : large_indices_) {
            vlen_dataset& dataset = datasets_[i];
            const block strings = block_of(dataset.num_strings, share, num_shares_);
            if (strings.begin == strings.end) continue;
            if (!context.read(dataset.references.get() + strings.begin * ref_size,
                              (strings.end - strings.begin) * ref_size,
                              dataset.file_offset + strings.begin * ref_size))
                return false;
        }
        const block mine = block_of(small_indices_.size(), share, num_shares_);
        for (std::uint64_t position = mine.begin; position < mine.end; ++position) {
            vlen_dataset& dataset = datasets_[small_indices_[position]];
            if (!context.read(dataset.references.get(), dataset.num_strings * ref_size,
                              dataset.file_offset))
                return false;
        }
        return true;
    }

    // Planning: the largest object index of any element, then each dataset's elements grouped
    // by collection address. One pass over the references; only the runs are sorted.
    void group() {
        max_object_index_ = 0;
        for (vlen_dataset& dataset : datasets_)
            if (dataset.num_strings > 0) find_runs(dataset);
        if (max_object_index_ > MAX_HEAP_OBJECT_INDEX)
            throw std::invalid_argument(messages::OBJECT_INDEX_TOO_LARGE);

        std::uint64_t num_collections = 0;
        for (vlen_dataset& dataset : datasets_) {
            if (dataset.num_strings == 0) continue;
            sort_runs(dataset.runs);
            const std::vector<address_run>& runs = dataset.runs;
            for (std::size_t r = 0; r < runs.size(); ++r) {
                if (r == 0 || runs[r].address != runs[r - 1].address) {
                    dataset.unique_addresses.push_back(runs[r].address);
                    dataset.group_boundaries.push_back(static_cast<std::uint32_t>(r));
                }
            }
            dataset.group_boundaries.push_back(static_cast<std::uint32_t>(runs.size()));
            dataset.collection_sizes.assign(dataset.unique_addresses.size(), 0);
            dataset.collection_offsets.resize(dataset.unique_addresses.size());
            dataset.first_collection_number = num_collections + 1;
            num_collections += dataset.unique_addresses.size();
        }
    }

    std::uint32_t max_object_index() const noexcept { return max_object_index_; }

    // One parallel region: the size field of every distinct collection. Address 0 stands for
    // "no string" and is never read.
    void read_collection_sizes(read_context& context) {
        if (!has_strings()) return;
        run_shares(num_shares_, [&](std::uint32_t share) {
            if (context.stopped()) return;
            for (vlen_dataset& dataset : datasets_) {
                const block mine =
                    block_of(dataset.unique_addresses.size(), share, num_shares_);
                for (std::uint64_t j = mine.begin; j < mine.end; ++j) {
                    std::uint64_t size = 0;
                    const std::uint64_t address = dataset.unique_addresses[j];
                    if (address > UINT64_MAX - 8) {
                        // Its size field would lie beyond 2^64, past the end of any file.
                        context.end_of_file();
                        return;
                    }
                    if (address != 0 &&
                        !context.read(reinterpret_cast<std::byte*>(&size), format_.length_size,
                                      address + 8))
                        return;
                    dataset.collection_sizes[j] = size;
                }
            }
        });
    }

    // Planning: where each collection goes in its dataset's buffer, and the buffers and lookup
    // table the collections are parsed into. A collection smaller than its header is refused;
    // one that runs past the end of the file (when its size is known) ends the call like a read
    // past the end: the error word then holds END_OF_FILE and false is returned.
    bool lay_out(read_context& context, std::optional<std::uint64_t> file_size) {
        const std::uint64_t header_size = format_.header_size();
        for (vlen_dataset& dataset : datasets_) {
            std::uint64_t total = 0;
            for (std::size_t j = 0; j < dataset.collection_sizes.size(); ++j) {
                const std::uint64_t size = dataset.collection_sizes[j];
                const std::uint64_t address = dataset.unique_addresses[j];
                dataset.collection_offsets[j] = total;
                if (size == 0) continue;
                if (size < header_size) throw std::invalid_argument(messages::COLLECTION_TOO_SMALL);
                if (file_size && (address > *file_size || size > *file_size - address)) {
                    context.end_of_file();
                    return false;
                }
                total = checked_sum(total, size);
            }
            dataset.collection_buffer_total = total;
        }
        for (vlen_dataset& dataset : datasets_)
            if (dataset.num_strings > 0)
                dataset.collection_buffer.allocate(dataset.collection_buffer_total);
        lookup_stride_ = std::uint64_t{max_object_index_} + 1;
        if (lookup_stride_ > SIZE_MAX / sizeof(heap_object_entry) / num_shares_)
            throw std::bad_alloc();
        // Zero-filled: collection number 0 matches no collection, so an entry never written
        // reads as "not in this collection".
        lookup_.allocate(lookup_stride_ * num_shares_, true);
        return true;
    }

    std::uint64_t collection_buffer_total(std::size_t i) const noexcept {
        return datasets_[i].collection_buffer_total;
    }

    // One parallel region: every non-empty collection read whole by one share, parsed into that
    // share's lookup entries, and its elements given their string's place and length.
    // offsets_out[i] is dataset i's zero-filled offsets array of num_strings + 1 entries; entry
    // k + 1 receives element k's length. An element whose object is not in its own collection
    // keeps length 0.
    void read_collections(read_context& context, std::int64_t* const* offsets_out) {
        if (!has_strings()) return;
        const std::uint64_t ref_size = format_.reference_size();
        const std::uint64_t index_at = 4 + format_.offset_size;
        run_shares(num_shares_, [&](std::uint32_t share) {
            if (context.stopped()) return;
            heap_object_entry* lookup = lookup_.get() + share * lookup_stride_;
            for (std::size_t i = 0; i < datasets_.size(); ++i) {
                vlen_dataset& dataset = datasets_[i];
                const block mine =
                    block_of(dataset.unique_addresses.size(), share, num_shares_);
                for (std::uint64_t j = mine.begin; j < mine.end; ++j) {
                    const std::uint64_t size = dataset.collection_sizes[j];
                    if (size == 0) continue;
                    const std::uint64_t offset = dataset.collection_offsets[j];
                    if (!context.read(dataset.collection_buffer.get() + offset, size,
                                      dataset.unique_addresses[j]))
                        return;
                    const std::uint64_t number = dataset.first_collection_number + j;
                    parse_collection(dataset.collection_buffer.get(), offset, offset + size,
                                     number, lookup);
                    std::int64_t* lengths = offsets_out[i] + 1;
                    std::byte* references = dataset.references.get();
                    for (std::uint32_t r = dataset.group_boundaries[j];
                         r < dataset.group_boundaries[j + 1]; ++r) {
                        const address_run run = dataset.runs[r];
                        for (std::uint64_t k = run.begin; k < run.end; ++k) {
                            std::byte* reference = references + k * ref_size;
                            std::uint32_t object_index;
                            std::memcpy(&object_index, reference + index_at, 4);
                            const heap_object_entry& entry = lookup[object_index];
                            if (entry.collection_number != number) continue;
                            lengths[k] = static_cast<std::int64_t>(entry.length);
                            std::memcpy(reference, &entry.offset, 8);
                        }
                    }
                }
            }
        });
    }

    // For one dataset: lengths into running offsets. Returns the strings' total length, which
    // may exceed the collection total when elements share heap objects.
    static std::uint64_t running_offsets(std::int64_t* offsets, std::uint64_t num_strings) {
        std::uint64_t total = 0;
        for (std::uint64_t k = 1; k <= num_strings; ++k) {
            total = checked_sum(total, static_cast<std::uint64_t>(offsets[k]));
            offsets[k] = static_cast<std::int64_t>(total);
        }
        if (total > static_cast<std::uint64_t>(INT64_MAX)) throw std::bad_alloc();
        return total;
    }

    // One parallel region without reads: every string copied to its final place. data_out[i]
    // has room for the total of dataset i's running offsets.
    void copy_strings(const std::int64_t* const* offsets_out, std::byte* const* data_out) {
        if (!has_strings()) return;
        const std::uint64_t ref_size = format_.reference_size();
        run_shares(num_shares_, [&](std::uint32_t share) {
            for (std::size_t i = 0; i < datasets_.size(); ++i) {
                const vlen_dataset& dataset = datasets_[i];
                const std::int64_t* offsets = offsets_out[i];
                const std::byte* buffer = dataset.collection_buffer.get();
                const block mine = block_of(dataset.num_strings, share, num_shares_);
                for (std::uint64_t k = mine.begin; k < mine.end; ++k) {
                    const auto length = static_cast<std::uint64_t>(offsets[k + 1] - offsets[k]);
                    if (length == 0) continue;
                    std::uint64_t start;
                    std::memcpy(&start, dataset.references.get() + k * ref_size, 8);
                    copy_string(data_out[i] + offsets[k], buffer + start, length);
                }
            }
        });
    }

private:
    // Most strings are short: overlapping fixed-size moves that stay inside the string beat a
    // call into the library's general copy.
    static void copy_string(std::byte* to, const std::byte* from, std::uint64_t length) noexcept {
        if (length >= 8 && length <= 16) {
            std::uint64_t head, tail;
            std::memcpy(&head, from, 8);
            std::memcpy(&tail, from + length - 8, 8);
            std::memcpy(to, &head, 8);
            std::memcpy(to + length - 8, &tail, 8);
        } else if (length >= 4 && length < 8) {
            std::uint32_t head, tail;
            std::memcpy(&head, from, 4);
            std::memcpy(&tail, from + length - 4, 4);
            std::memcpy(to, &head, 4);
            std::memcpy(to + length - 4, &tail, 4);
        } else {
            std::memcpy(to, from, length);
        }
    }

    template <std::uint32_t AddressWidth>
    void find_runs_of_width(vlen_dataset& dataset, std::uint32_t offset_size) {
        const std::uint64_t ref_size = format_.reference_size();
        const std::byte* references = dataset.references.get();
        const auto n = static_cast<std::uint32_t>(dataset.num_strings);
        std::uint32_t max_index = 0, begin = 0;
        std::uint64_t previous = 0;
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::byte* reference = references + k * ref_size;
            const std::uint64_t address = rebased(
                load_field(reference + 4, AddressWidth ? AddressWidth : offset_size), base_address_);
            std::uint32_t object_index;
            std::memcpy(&object_index, reference + 4 + offset_size, 4);
            max_index = std::max(max_index, object_index);
            if (k == 0) {
                previous = address;
            } else if (address != previous) {
                dataset.runs.push_back({previous, begin, k});
                previous = address;
                begin = k;
            }
        }
        dataset.runs.push_back({previous, begin, n});
        max_object_index_ = std::max(max_object_index_, max_index);
    }

    void find_runs(vlen_dataset& dataset) {
        if (format_.offset_size == 8) find_runs_of_width<8>(dataset, 8);
        else find_runs_of_width<0>(dataset, format_.offset_size);
    }

    // Runs in ascending address order; the order of equal addresses does not matter.
    static void sort_runs(std::vector<address_run>& runs) {
        const auto by_address = [](const address_run& a, const address_run& b) {
            return a.address < b.address;
        };
        if (std::is_sorted(runs.begin(), runs.end(), by_address)) return;
        std::vector<std::uint64_t> addresses(runs.size());
        for (std::size_t r = 0; r < runs.size(); ++r) addresses[r] = runs[r].address;
        std::vector<std::uint32_t> order(runs.size());
        argsort_addresses(addresses.data(), order.data(), static_cast<std::uint32_t>(runs.size()));
        std::vector<address_run> sorted(runs.size());
        for (std::size_t r = 0; r < runs.size(); ++r) sorted[r] = runs[order[r]];
        runs = std::move(sorted);
    }

    // One pass over the collection [begin, end) of `buffer` (end - begin at least one header):
    // records every object's data start and string length under its index. Stops at the
    // free-space object (index 0), at an object running past the end, or when no whole object
    // header is left. Bounds are compared by subtraction, so no size can wrap a position.
    void parse_collection(const std::byte* buffer, std::uint64_t begin, std::uint64_t end,
                          std::uint64_t number, heap_object_entry* lookup) const noexcept {
        const std::uint64_t header_size = format_.header_size();
        std::uint64_t position = begin + header_size;
        while (end - position >= header_size) {
            std::uint16_t object_index16;
            std::memcpy(&object_index16, buffer + position, 2);
            if (object_index16 == 0) break;
            const std::uint64_t object_size = load_field(buffer + position + 8, format_.length_size);
            const std::uint64_t room = end - position - header_size;
            if (object_size > room) break;
            const std::uint64_t data = position + header_size;
            if (object_index16 <= max_object_index_) {
                // A trailing terminator is not part of the string.
                const bool terminated = object_size > 0 &&
                                        buffer[data + object_size - 1] == std::byte{0};
                lookup[object_index16] = {data, object_size - (terminated ? 1 : 0), number};
            }
            const std::uint64_t padded_size = object_size + ((0 - object_size) & 7u);
            if (padded_size > room) break;
            position = data + padded_size;
        }
    }

    heap_format format_;
    std::uint32_t num_shares_;
    std::vector<vlen_dataset> datasets_;
    std::vector<std::uint32_t> small_indices_, large_indices_;
    std::uint32_t max_object_index_ = 0;
    std::uint64_t base_address_ = 0;
    std::uint64_t lookup_stride_ = 0;
    owned_array<heap_object_entry> lookup_;
};

}  // namespace quorix::hdf5

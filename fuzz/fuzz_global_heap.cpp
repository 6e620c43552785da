// fuzz/fuzz_global_heap.cpp: drives the variable-length string pipeline over arbitrary heap
// bytes and checks every outcome against a plain one-element-at-a-time decoder.
//
// Built two ways (see the Makefile's fuzz target):
//   clang++ -fsanitize=fuzzer,address,undefined ...        libFuzzer over raw inputs
//   g++ -DQUORIX_STANDALONE_FUZZ -fsanitize=address,undefined ...
//       generates structured heaps from a seed, mutates them, runs N cases: fuzz_global_heap N SEED
//
// Input: offset_size, length_size, number of shares, number of datasets (one byte each), then
// per dataset its string count and the file offset of its references (4 bytes each,
// little-endian), then the file's bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "hdf5/kernels/plan.hpp"

namespace {

using namespace quorix;
using namespace quorix::hdf5;

// num_strings and file_offsets run in parallel, one entry per dataset. The offsets are not
// promised to lie inside file.
struct fuzz_case {
    std::uint32_t offset_size, length_size, num_shares;
    std::vector<std::uint64_t> num_strings, file_offsets;
    std::vector<std::uint8_t> file;
};

// Reads a little-endian field on a little-endian host; bytes beyond width stay zero, so 34 12 at
// width 2 gives 0x1234. It checks nothing: width must be at most 8 and the caller must have
// established that the range is in the file.
std::uint64_t load(const std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t width) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data() + at, width);
    return value;
}

// Subtracts instead of adding, so a huge count cannot wrap around. In a file of 100 bytes, 10
// bytes at 90 fit and 11 do not.
bool in_file(const fuzz_case& c, std::uint64_t at, std::uint64_t count) {
    return at <= c.file.size() && count <= c.file.size() - at;
}

// The obvious decoder: nullopt when the call must fail, else every dataset's strings.
std::optional<std::vector<std::vector<std::string>>> expected_strings(const fuzz_case& c) {
    const heap_format format{c.offset_size, c.length_size};
    const std::uint64_t ref_size = format.reference_size(), header = format.header_size();
    std::vector<std::vector<std::string>> result;
    for (std::size_t i = 0; i < c.num_strings.size(); ++i) {
        const std::uint64_t n = c.num_strings[i];
        // A dataset without strings may carry any offset. parse_input caps n at 20,000, so this
        // product cannot overflow.
        if (n > 0 && !in_file(c, c.file_offsets[i], n * ref_size)) return std::nullopt;
        // An index above the limit fails the whole call even when its address is zero, so indices
        // are checked apart from the heap walk.
        for (std::uint64_t k = 0; k < n; ++k)
            if (load(c.file, c.file_offsets[i] + k * ref_size + 4 + c.offset_size, 4) >
                MAX_HEAP_OBJECT_INDEX)
                return std::nullopt;
    }
    // The first pass has shown that each reference lies in the file, so this one loads them
    // without further checks.
    for (std::size_t i = 0; i < c.num_strings.size(); ++i) {
        std::vector<std::string> strings;
        for (std::uint64_t k = 0; k < c.num_strings[i]; ++k) {
            const std::uint64_t reference = c.file_offsets[i] + k * ref_size;
            const std::uint64_t address = load(c.file, reference + 4, c.offset_size);
            const auto index = load(c.file, reference + 4 + c.offset_size, 4);
            std::string found;
            if (address != 0) {
                // Without the first test the sum could wrap: an address of 2^64 - 4 plus 8 is 4,
                // which would look like a place in the file.
                if (address > UINT64_MAX - 8 || !in_file(c, address + 8, c.length_size))
                    return std::nullopt;
                const std::uint64_t size = load(c.file, address + 8, c.length_size);
                // A size of zero is accepted and yields an empty string, since the walk below
                // never starts. A nonzero size too small for the collection's own header fails.
                if (size != 0 && size < header) return std::nullopt;
                if (!in_file(c, address, size)) return std::nullopt;
                // The first comparison guards the subtraction, as padding can carry position past
                // size. With a header of 16 and a size of 40, a 5-byte object at 16 moves position
                // to 40 and ends the walk.
                for (std::uint64_t position = header; size >= position && size - position >= header;) {
                    const std::uint64_t object_index = load(c.file, address + position, 2);
                    const std::uint64_t object_size = load(c.file, address + position + 8, c.length_size);
                    // Index zero marks free space. That and an object reaching past the collection
                    // end the walk without failing, so strings found before it still count.
                    if (object_index == 0 || object_size > size - position - header) break;
                    const std::uint64_t data = address + position + header;
                    // The walk goes on after a match, so the last of several objects with the same
                    // index wins.
                    if (object_index == index) {
                        std::uint64_t length = object_size;
                        // Drops one trailing zero byte at most; earlier zeros stay part of the
                        // string.
                        if (length > 0 && c.file[data + length - 1] == 0) --length;
                        found.assign(reinterpret_cast<const char*>(c.file.data() + data), length);
                    }
                    // Objects are padded to a multiple of 8 bytes: a size of 5 adds 3, a size of 8
                    // adds none.
                    position += header + object_size + ((0 - object_size) & 7u);
                }
            }
            // An index that no object carries gives an empty string, not a failure.
            strings.push_back(found);
        }
        result.push_back(std::move(strings));
    }
    return result;
}

// The pipeline as read_all_datasets runs it; nullopt when it failed or refused.
std::optional<std::vector<std::vector<std::string>>> pipeline_strings(const fuzz_case& c, int fd) {
    // Its read_fd stays at -1, so polling touches no socket and no signal can interrupt the case.
    interrupt_channel watcher;
    read_context context(fd, c.num_shares, watcher);
    std::vector<std::uint64_t> boundaries(c.num_shares + 1, 0);
    const std::vector<std::uint64_t> no_chunks;
    // This call stands outside the try block, so an exception from it ends the run instead of
    // counting as a refusal.
    check_request(c.num_shares, c.length_size, c.offset_size, boundaries, 0, c.file_offsets,
                  c.num_strings);
    raw_request request{{}, {}, {}, no_chunks, no_chunks, {}, boundaries};
    const auto num_datasets = static_cast<std::uint32_t>(c.num_strings.size());
    try {
        vlen_pipeline strings(c.file_offsets.data(), c.num_strings.data(), num_datasets,
                              heap_format{c.offset_size, c.length_size}, c.num_shares);
        read_raw(context, request, strings);
        if (context.stopped()) return std::nullopt;
        strings.group();
        strings.read_collection_sizes(context);
        if (context.stopped()) return std::nullopt;
        if (!strings.lay_out(context, regular_file_size(fd))) return std::nullopt;
        // The outer vector gets its full size first, so the pointers collected below stay valid.
        // Each dataset needs one offset more than it has strings, for the end of the last.
        std::vector<std::vector<std::int64_t>> offsets(num_datasets);
        std::vector<std::int64_t*> offsets_out;
        for (std::uint32_t i = 0; i < num_datasets; ++i) {
            offsets[i].assign(c.num_strings[i] + 1, 0);
            offsets_out.push_back(offsets[i].data());
        }
        strings.read_collections(context, offsets_out.data());
        if (context.stopped()) return std::nullopt;
        std::vector<std::vector<char>> data(num_datasets);
        std::vector<std::byte*> data_out;
        for (std::uint32_t i = 0; i < num_datasets; ++i) {
            // Turns what read_collections left into start offsets, in place, and returns the
            // total. Lengths 3, 0 and 2 become 0, 3, 3, 5, with a total of 5.
            const std::uint64_t total = vlen_pipeline::running_offsets(offsets_out[i], c.num_strings[i]);
            // Exactly the strings' room, so a copy past it is caught by the sanitizer.
            data[i].resize(total);
            data_out.push_back(reinterpret_cast<std::byte*>(data[i].data()));
        }
        strings.copy_strings(offsets_out.data(), data_out.data());
        std::vector<std::vector<std::string>> result(num_datasets);
        for (std::uint32_t i = 0; i < num_datasets; ++i)
            for (std::uint64_t k = 0; k < c.num_strings[i]; ++k)
                result[i].emplace_back(data[i].data() + offsets[i][k],
                                       offsets[i][k + 1] - offsets[i][k]);
        return result;
    } catch (const std::invalid_argument&) {
        // Only invalid_argument counts as a refusal; an exception of another type escapes and
        // stops the run.
        return std::nullopt;
    }
}

// Gives both decoders the same bytes, the pipeline through an in-memory file and the plain one
// straight from the vector.
void run_case(const fuzz_case& c) {
    const int fd = memfd_create("heap", 0);
    if (fd < 0 || write(fd, c.file.data(), c.file.size()) != static_cast<ssize_t>(c.file.size()))
        std::abort();
    const auto got = pipeline_strings(c, fd);
    close(fd);
    const auto want = expected_strings(c);
    // Both must fail or both succeed with equal strings. Two failures agree whatever their
    // reasons, since neither side reports one.
    if (got.has_value() != want.has_value() || (got && *got != *want)) {
        std::fprintf(stderr, "pipeline and plain decoder disagree (%s / %s)\n",
                     got ? "read" : "failed", want ? "read" : "failed");
        // Aborting makes the fuzzer keep the input that caused the disagreement.
        std::abort();
    }
}

// Remainders fold arbitrary bytes into legal parameters, so few inputs are wasted: a first byte of
// 255 gives an offset size of 8.
std::optional<fuzz_case> parse_input(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return std::nullopt;
    fuzz_case c{1u + data[0] % 8u, 1u + data[1] % 8u, 1u + data[2] % 4u, {}, {}, {}};
    const std::size_t num_datasets = data[3] % 4;
    std::size_t at = 4;
    // Three datasets need 28 bytes before the file's contents begin; shorter inputs are skipped.
    if (size < at + 8 * num_datasets) return std::nullopt;
    for (std::size_t i = 0; i < num_datasets; ++i, at += 8) {
        std::uint32_t n, offset;
        std::memcpy(&n, data + at, 4);
        std::memcpy(&offset, data + at + 4, 4);
        c.num_strings.push_back(n % 20001);
        c.file_offsets.push_back(offset);
    }
    c.file.assign(data + at, data + size);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto c = parse_input(data, size)) run_case(*c);
    return 0;
}

#ifdef QUORIX_STANDALONE_FUZZ
namespace {

// The counterpart of load: writes the low width bytes of value. The caller must have made room for
// them.
void put(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint64_t value, std::uint32_t width) {
    std::memcpy(bytes.data() + at, &value, width);
}

// A file of a few well-formed collections and datasets referring into them, then damaged.
fuzz_case generate(std::mt19937_64& rng) {
    // Returns 0 to bound - 1; bound must not be zero, hence the checks for empty vectors before
    // some picks.
    auto pick = [&](std::uint64_t bound) { return rng() % bound; };
    fuzz_case c;
    c.offset_size = pick(3) ? 8 : 1 + pick(8);
    c.length_size = pick(2) ? 8 : (pick(2) ? 4 : 1 + pick(8));
    c.num_shares = 1 + pick(4);
    const heap_format format{c.offset_size, c.length_size};
    const std::uint64_t header = format.header_size();
    auto& file = c.file;
    // At least 64 bytes come first, so no collection starts at address zero, which stands for an
    // empty string.
    file.assign(64 + pick(64), pick(2) ? 0xAB : 0);
    struct object { std::uint64_t address; std::uint32_t index; };
    std::vector<object> objects;
    const std::uint64_t num_collections = 1 + pick(4);
    for (std::uint64_t j = 0; j < num_collections; ++j) {
        const std::uint64_t address = file.size();
        file.resize(address + header, 0);
        std::memcpy(file.data() + address, "GCOL\x01\0\0\0", 8);
        const std::uint64_t num_objects = pick(12);
        for (std::uint32_t index = 1; index <= num_objects; ++index) {
            const std::uint64_t size = pick(4) ? pick(24) : pick(300);
            const std::uint64_t at = file.size();
            file.resize(at + header + size + ((0 - size) & 7u), 0);
            // About one object in ten gets an index from 0 to 3 instead, producing duplicates and
            // early ends of the walk.
            const std::uint32_t stored_index = pick(10) ? index : static_cast<std::uint32_t>(pick(4));
            put(file, at, stored_index, 2);
            put(file, at + 8, size, c.length_size);
            for (std::uint64_t b = 0; b < size; ++b) file[at + header + b] = 'a' + pick(26);
            if (size && pick(2)) file[at + header + size - 1] = 0;
            objects.push_back({address, stored_index});
        }
        if (pick(2)) file.resize(file.size() + header + 8 * pick(4), 0);  // free space
        // Written last, when the collection's length is known. A narrow field keeps only the low
        // bytes: 300 stored in one byte reads back as 44.
        put(file, address + 8, file.size() - address, std::min<std::uint32_t>(c.length_size, 8));
    }
    const std::uint64_t num_datasets = pick(4);
    for (std::uint64_t i = 0; i < num_datasets; ++i) {
        // One dataset in eight has at least LARGE_VLEN_STRINGS strings, the others at most 39.
        const std::uint64_t n = pick(8) ? pick(40) : LARGE_VLEN_STRINGS + pick(300);
        const std::uint64_t at = file.size();
        file.resize(at + n * format.reference_size(), 0);
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t reference = at + k * format.reference_size();
            object chosen = objects.empty() || pick(10) == 0 ? object{0, 0} : objects[pick(objects.size())];
            // The new index may name another object or none at all in the chosen collection.
            if (pick(20) == 0) chosen.index = static_cast<std::uint32_t>(pick(20));
            if (pick(40) == 0) chosen.address = UINT64_MAX - pick(24);  // wraps past 2^64
            // Shifting a 64-bit value by 64 is undefined, so width 8 has its own case. A width of
            // 2 gives 0xFFFF.
            const std::uint64_t address_mask =
                c.offset_size == 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * c.offset_size)) - 1;
            // The reference's first 4 bytes stay zero; the plain decoder takes lengths from the
            // heap objects instead.
            put(file, reference + 4, chosen.address & address_mask, c.offset_size);
            put(file, reference + 4 + c.offset_size, chosen.index, 4);
        }
        c.num_strings.push_back(n);
        c.file_offsets.push_back(at);
    }
    // Half of the files stay undamaged: a third by the first pick, and a quarter of the rest by
    // drawing zero.
    const std::uint64_t num_damages = pick(3) ? pick(4) : 0;
    // Truncation can leave an empty file, for which pick would divide by zero.
    for (std::uint64_t d = 0; d < num_damages && !file.empty(); ++d) {
        const std::uint64_t at = pick(file.size());
        switch (pick(4)) {
        case 0: file[at] = static_cast<std::uint8_t>(rng()); break;
        case 1:  // a size field near 2^64
            if (at + 8 <= file.size()) put(file, at, UINT64_MAX - pick(32), 8);
            break;
        case 2: file.resize(at); break;  // truncated
        default:
            if (at + 2 <= file.size()) put(file, at, 0, 2);  // an early free-space index
        }
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t num_cases = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
    // One generator runs through all the cases, so repeating a given case takes the same seed and
    // at least as many cases as led up to it.
    for (std::uint64_t i = 0; i < num_cases; ++i) run_case(generate(rng));
    std::printf("%llu cases\n", static_cast<unsigned long long>(num_cases));
    return 0;
}
#endif

// quorix/core/owned_array.hpp: the one owning array of the kernels' working memory. Plain C++;
// kernels include it, so it must never include Python.h.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

namespace quorix {

// An array of trivial elements that start uninitialised, or zero-filled on request (calloc lets
// fresh pages stay untouched until used). Large ones are marked for transparent huge pages where
// the system allows, as NumPy marks its arrays: memory new to the process faults in several times
// faster that way. Exhausted memory, or a size that cannot be expressed in bytes, throws
// std::bad_alloc and leaves the array as it was.
template <class T>
class owned_array {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>,
                  "elements are neither constructed nor destroyed");

public:
    owned_array() noexcept = default;
    explicit owned_array(std::size_t size, bool zero_filled = false) { allocate(size, zero_filled); }

    void allocate(std::size_t size, bool zero_filled = false) {
        if (size > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        const std::size_t count = size == 0 ? 1 : size;  // a null result must mean failure
        void* memory = zero_filled ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T));
        if (memory == nullptr) throw std::bad_alloc();
        advise_huge_pages(memory, count * sizeof(T));
        storage_.reset(static_cast<T*>(memory));
        capacity_ = size;
    }
    // Allocates only when the current storage holds fewer than `size` elements; contents are then lost.
    void reserve(std::size_t size) {
        if (!storage_ || capacity_ < size) allocate(size);
    }
    // As reserve(), zero-filled when it allocates; storage it keeps must be all zero already.
    void reserve_zeroed(std::size_t size) {
        if (!storage_ || capacity_ < size) allocate(size, true);
    }
    void reset() noexcept {
        storage_.reset();
        capacity_ = 0;
    }

    T* get() const noexcept { return storage_.get(); }
    T& operator[](std::size_t i) const noexcept { return storage_.get()[i]; }
    explicit operator bool() const noexcept { return storage_ != nullptr; }

private:
    static constexpr std::size_t HUGE_PAGE_THRESHOLD = std::size_t{4} << 20;
    static constexpr std::uintptr_t PAGE = 4096;

    static void advise_huge_pages(void* memory, std::size_t bytes) noexcept {
        if (bytes < HUGE_PAGE_THRESHOLD) return;
        const auto address = reinterpret_cast<std::uintptr_t>(memory);
        const std::uintptr_t begin = (address + PAGE - 1) & ~(PAGE - 1);
        const std::uintptr_t end = (address + bytes) & ~(PAGE - 1);
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }

    struct free_deleter {
        void operator()(T* memory) const noexcept { std::free(memory); }
    };
    std::unique_ptr<T, free_deleter> storage_;
    std::size_t capacity_ = 0;
};

}  // namespace quorix

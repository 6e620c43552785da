// quorix/frame/buffer.hpp: typed views of caller arrays (1-D contiguous or 2-D C-contiguous),
// acquired without copying, with the interpreter's buffer messages, released by RAII.
#pragma once

#include "python.hpp"
#include "types.hpp"

#include <cstddef>
#include <memory>
#include <type_traits>

namespace quorix {

// What one typed array parameter asks of a buffer.
struct buffer_request {
    char kind;              // 'i', 'u', 'f' or 'c' (any one-byte item)
    std::size_t itemsize;
    const char* type_name;  // for messages: "int", "unsigned long long", ...
    int ndim;               // 1 or 2
    bool writable;
};

// Releases a Py_buffer obtained through the buffer protocol.
struct buffer_release {
    void operator()(Py_buffer* buffer) const noexcept {
        PyBuffer_Release(buffer);
        delete buffer;
    }
};
using owned_buffer = std::unique_ptr<Py_buffer, buffer_release>;

struct raw_view {
    void* data = nullptr;
    Py_ssize_t shape[2] = {0, 0};
    owned_buffer buffer;  // empty when the array was read through the array interface directly
};

// Fills `view` or returns false with the interpreter error set. `name` is the argument's name.
bool acquire_buffer(PyObject* object, const buffer_request& request, raw_view& view);
// Whether acquire_buffer would succeed; leaves no error set.
bool buffer_matches(PyObject* object, const buffer_request& request);

// A typed view of a caller array: T is const for read-only parameters.
template <class T, int N>
class buffer_view {
    static_assert(N == 1 || N == 2, "arrays are 1-D contiguous or 2-D C-contiguous");

public:
    using value_type = std::remove_const_t<T>;
    static constexpr int ndim = N;
    static constexpr buffer_request request{element<value_type>::kind, sizeof(value_type),
                                            element<value_type>::name, N, !std::is_const_v<T>};

    buffer_view() = default;
    explicit buffer_view(raw_view&& raw) noexcept : raw_(std::move(raw)) {}

    T* data() const noexcept { return static_cast<T*>(raw_.data); }
    // Extent of dimension d, in elements.
    std::size_t extent(int d) const noexcept { return static_cast<std::size_t>(raw_.shape[d]); }
    // Number of elements (1-D) or rows (2-D).
    std::size_t size() const noexcept { return extent(0); }
    bool empty() const noexcept { return raw_.shape[0] == 0 || (N == 2 && raw_.shape[1] == 0); }

    T& operator[](std::size_t i) const noexcept
        requires(N == 1)
    {
        return data()[i];
    }
    // Rows are contiguous and follow one another, so a row is shape[1] elements from the last.
    T* row(std::size_t i) const noexcept
        requires(N == 2)
    {
        return data() + i * extent(1);
    }

private:
    raw_view raw_;
};

// A buffer parameter to which None is a meaningful value; is_none() tells it apart.
template <class T, int N>
class optional_view : public buffer_view<T, N> {
public:
    optional_view() = default;
    explicit optional_view(raw_view&& raw) noexcept : buffer_view<T, N>(std::move(raw)), present_(true) {}
    bool is_none() const noexcept { return !present_; }

private:
    bool present_ = false;
};

}  // namespace quorix

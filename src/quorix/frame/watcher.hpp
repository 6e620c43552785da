// quorix/frame/watcher.hpp: the interrupt watcher around a call's parallel work. The interpreter's
// signal wake-up descriptor is pointed at a private socket pair while the workers run, so that
// Ctrl-C reaches them through interrupt_channel::poll() although the lock is released. The bytes
// of every signal are handed on to the previous descriptor when the watcher goes.
#pragma once

#include "core/interrupt.hpp"
#include "errors.hpp"
#include "python.hpp"

#include <exception>
#include <type_traits>
#include <utility>

namespace quorix {

// threading.current_thread() is threading.main_thread(), through the module global `threading`.
bool on_main_thread();

class interrupt_watcher {
public:
    // Installs: socketpair(), both ends non-blocking, and, on the main thread only,
    // set_wakeup_fd(w.fileno()). Throws error_already_set; nothing stays redirected then.
    interrupt_watcher(bool main_thread, interrupt_channel& channel);
    interrupt_watcher(const interrupt_watcher&) = delete;
    interrupt_watcher& operator=(const interrupt_watcher&) = delete;
    // Removes if remove() was not reached (an unwinding body); errors are dropped there.
    ~interrupt_watcher();

    // Restores the previous descriptor and writes to it every byte the pair received (main
    // thread), closes r, then w. Throws error_already_set at the first step that fails, skipping
    // the later ones.
    void remove();

private:
    bool main_thread_;
    interrupt_channel& channel_;
    bool removed_ = false;
    py_ref r_, w_, old_fd_;
};

// Runs body() with the watcher installed and removes it on every path. An exception of the body
// is held while the watcher is removed and raised afterwards, unless removal itself fails: then
// removal's exception leaves instead.
template <class Body>
auto watched(bool main_thread, interrupt_channel& channel, Body&& body) -> decltype(body()) {
    if constexpr (std::is_void_v<decltype(body())>) {
        watched(main_thread, channel, [&] {
            body();
            return true;
        });
    } else {
        interrupt_watcher watcher(main_thread, channel);
        std::exception_ptr held;
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        decltype(body()) result{};
        try {
            result = std::forward<Body>(body)();
        } catch (...) {
            held = std::current_exception();
            PyErr_Fetch(&type, &value, &traceback);
        }
        try {
            watcher.remove();
        } catch (...) {
            Py_XDECREF(type), Py_XDECREF(value), Py_XDECREF(traceback);
            throw;
        }
        PyErr_Restore(type, value, traceback);
        if (held) std::rethrow_exception(held);
        return result;
    }
}

}  // namespace quorix

// quorix/frame/watcher.cpp: install and remove the interrupt watcher through the module globals
// `threading`, `socketpair` and `set_wakeup_fd`, looked up at every call.
#include "watcher.hpp"

#include "messages.hpp"
#include "module.hpp"

#include <unistd.h>

#include <vector>

namespace quorix {
namespace {

// Takes what is left in the pair, then writes every byte received during the call to the
// descriptor that had the signals before: without it an event loop waiting there for a signal
// would never learn of one that arrived during the call. Like the interpreter, it drops bytes a
// full descriptor cannot take.
void hand_on(interrupt_channel& channel, PyObject* old_fd) {
    unsigned char signal_byte;
    while (::recv(channel.read_fd, &signal_byte, 1, 0) > 0)
        channel.received[signal_byte].fetch_add(1, std::memory_order_relaxed);
    const long fd = PyLong_AsLong(old_fd);
    if (fd == -1 && PyErr_Occurred()) throw error_already_set{};
    if (fd < 0) return;
    std::vector<unsigned char> bytes;
    for (std::size_t number = 0; number < channel.received.size(); ++number)
        bytes.insert(bytes.end(), channel.received[number].load(std::memory_order_relaxed),
                     static_cast<unsigned char>(number));
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t written = ::write(static_cast<int>(fd), bytes.data() + done, bytes.size() - done);
        if (written <= 0) break;
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace

bool on_main_thread() {
    PyObject* threading = module_global("threading");
    py_ref current(check(PyObject_CallMethod(threading, "current_thread", nullptr)));
    py_ref main(check(PyObject_CallMethod(threading, "main_thread", nullptr)));
    return current.get() == main.get();
}

interrupt_watcher::interrupt_watcher(bool main_thread, interrupt_channel& channel)
    : main_thread_(main_thread), channel_(channel) {
    py_ref pair(check(PyObject_CallNoArgs(module_global("socketpair"))));
    py_ref iterator(check(PyObject_GetIter(pair.get())));
    py_ref first(PyIter_Next(iterator.get()));
    py_ref second(first ? PyIter_Next(iterator.get()) : nullptr);
    if (!second) {
        if (PyErr_Occurred()) throw error_already_set{};
        PyErr_Format(PyExc_ValueError, messages::not_enough_to_unpack, first ? 1 : 0);
        throw error_already_set{};
    }
    py_ref third(PyIter_Next(iterator.get()));
    if (third || PyErr_Occurred()) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, messages::too_many_to_unpack);
        throw error_already_set{};
    }
    r_ = std::move(first);
    w_ = std::move(second);
    py_ref done(check(PyObject_CallMethod(r_.get(), "setblocking", "O", Py_False)));
    done = py_ref(check(PyObject_CallMethod(w_.get(), "setblocking", "O", Py_False)));
    py_ref read_fd(check(PyObject_CallMethod(r_.get(), "fileno", nullptr)));
    const long fd = PyLong_AsLong(read_fd.get());
    if (fd == -1 && PyErr_Occurred()) throw error_already_set{};
    if (main_thread_) {
        py_ref write_fd(check(PyObject_CallMethod(w_.get(), "fileno", nullptr)));
        old_fd_ = py_ref(check(PyObject_CallOneArg(module_global("set_wakeup_fd"), write_fd.get())));
    }
    channel.read_fd = static_cast<int>(fd);
}

void interrupt_watcher::remove() {
    removed_ = true;
    if (main_thread_) {
        py_ref(check(PyObject_CallOneArg(module_global("set_wakeup_fd"), old_fd_.get())));
        hand_on(channel_, old_fd_.get());
    }
    py_ref(check(PyObject_CallMethod(r_.get(), "close", nullptr)));
    py_ref(check(PyObject_CallMethod(w_.get(), "close", nullptr)));
}

interrupt_watcher::~interrupt_watcher() {
    if (removed_) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        remove();
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

}  // namespace quorix

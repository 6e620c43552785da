// quorix/frame/module.hpp: loading a module (multi-phase initialisation, the once-per-process
// checks, creating the function objects), the C-level export table and binding from it.
#pragma once

#include "core/array_view.hpp"
#include "errors.hpp"
#include "fused.hpp"
#include "python.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorix {

// The module attribute that holds a module's table of C-level routines.
inline constexpr char export_table_attribute[] = "__quorix_capi__";

// ---- signature tags: the C signature of an exported routine, spelled from its C++ type ----

template <class T>
struct c_type;  // name(): the C spelling of T in a signature tag

template <class T, const char* Name>
struct c_type_named {
    static std::string name() { return Name; }
};
namespace c_names {
inline constexpr char void_[] = "void";
inline constexpr char char_[] = "char";
}  // namespace c_names
template <> struct c_type<void> : c_type_named<void, c_names::void_> {};
template <> struct c_type<char> : c_type_named<char, c_names::char_> {};
template <class T>
    requires requires { element<T>::name; }
struct c_type<T> {
    static std::string name() { return element<T>::name; }
};
// A struct passed by value across modules spells itself (a static `tag_name`).
template <class T>
    requires requires { T::tag_name; }
struct c_type<T> {
    static std::string name() { return T::tag_name; }
};
template <class T>
struct c_type<array_view<T>> {
    static std::string name() {
        if constexpr (std::is_const_v<T>) return "array_view<const " + c_type<std::remove_const_t<T>>::name() + ">";
        else return "array_view<" + c_type<T>::name() + ">";
    }
};
template <class T>
struct c_type<T*> {
    static std::string name() {
        if constexpr (std::is_const_v<T>) return "const " + c_type<std::remove_const_t<T>>::name() + " *";
        else return c_type<T>::name() + " *";
    }
};

template <class R, class... A>
std::string signature_tag(R (*)(A...)) {
    std::string tag = c_type<R>::name() + " (";
    if constexpr (sizeof...(A) == 0) {
        tag += "void";
    } else {
        bool first = true;
        ((tag += (first ? "" : ", ") + c_type<A>::name(), first = false), ...);
    }
    return tag + ")";
}
template <class R, class... A>
std::string signature_tag(R (*function)(A...) noexcept) {
    return signature_tag(reinterpret_cast<R (*)(A...)>(function));
}

struct export_entry {
    std::string name;
    std::string tag;
    void* address;
};

template <class F>
export_entry exported(std::string name, F* function) {
    return {std::move(name), signature_tag(function), reinterpret_cast<void*>(function)};
}

// A routine published once per element type of a list, in the list's order, each entry keyed
// "name[type]"; `maker` is a generic lambda `[]<class T>() { return &routine<T>; }`.
template <class... T, class Maker>
void export_variants(std::vector<export_entry>& table, const char* name, types<T...>, const Maker& maker) {
    (table.push_back(exported(std::string(name) + "[" + element<T>::name + "]", maker.template operator()<T>())),
     ...);
}

// Binds a routine from another module's export table: ImportError when the table lacks it,
// TypeError when its tag differs from `expected_tag`. Throws error_already_set.
void* bind_routine(const char* module_name, const char* table_attribute, const char* routine,
                   const std::string& expected_tag);

template <class F>
void bind(const char* module_name, const char* routine, F*& out) {
    out = reinterpret_cast<F*>(bind_routine(module_name, export_table_attribute, routine, signature_tag(out)));
}

// ---- the module ----

struct module_spec {
    const char* short_name;                     // "matkit"
    std::span<const function_spec> functions;   // created in this order as module globals
    std::span<const export_entry> exports;      // published first (empty for modules that export nothing)
    // Module-specific load steps after the table is published (binding, imports); throws.
    void (*load)(PyObject* module) = nullptr;
};

// The PyInit_ result for this shared library's one module.
PyObject* module_init(const module_spec& declaration);

// This shared library's module object (borrowed), once loaded.
PyObject* this_module() noexcept;
// The qualified name of a sibling module of the same sub-package ("quorix.x86_64_v3.matkit").
std::string sibling_module_name(const char* short_name);

// Load-step helpers; each throws error_already_set.
void import_module_as(PyObject* module, const char* name, const char* as);
void import_name(PyObject* module, const char* from, const char* name);
void import_numpy();
// What the frame itself needs in every module, in load order: `threading`, the NumPy C interface
// (argument conversion reads arrays through it) and the watcher's `set_wakeup_fd` and `socketpair`.
void import_call_support(PyObject* module);
// The module global `name` (borrowed), looked up at call time.
PyObject* module_global(const char* name);

}  // namespace quorix

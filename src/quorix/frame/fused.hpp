// quorix/frame/fused.hpp: declaring Python-callable functions. A declaration names the function,
// its arguments and a one-line docstring, and gives either one entry function (a plain function)
// or a generic lambda over the element types of its varying positions (a multi-variant family);
// the variants, their signature strings, keys, argument conversion and dispatch are derived here.
#pragma once

#include "args.hpp"
#include "errors.hpp"
#include "python.hpp"
#include "types.hpp"

#include <array>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorix {

struct function_spec;

// The most element types a family may vary; finish() records a defect beyond it.
inline constexpr std::size_t MAX_VARYING_POSITIONS = 8;

struct param_info {
    std::string declared;      // "const int[::1]", "unsigned int", ...
    const char* element_name;  // nullptr when the parameter carries no element type
    int ndim;                  // 0 for scalars and objects
    bool nullable;
    bool (*matches)(PyObject*);
};

using erased_function = void (*)();
using invoke_function = PyObject* (*)(erased_function, const function_spec&, PyObject* const*, Py_ssize_t, PyObject*);

struct variant_spec {
    std::vector<const char*> key_names;  // element type of each varying position
    std::string key;                     // key_names joined by "|"
    std::string signature;               // "name[declared,declared]", filled by finish()
    erased_function function;
    invoke_function invoke;
    std::vector<param_info> params;
};

struct function_spec {
    const char* name;
    const char* doc;
    std::vector<const char*> arg_names;
    std::vector<variant_spec> variants;  // one for a plain function
    bool fused = false;
    std::vector<std::size_t> carriers;   // per varying position, the argument that decides it
    std::string defect;                  // a declaration error, reported when the module loads
};

// ---- results ----

inline PyObject* to_python(bool value) { return PyBool_FromLong(value); }
inline PyObject* to_python(py_ref value) { return value.release(); }

// ---- calling one variant ----

template <class... P, std::size_t... I>
void convert_all(std::tuple<P...>& values, PyObject* const* slots, const function_spec& declaration,
                 std::index_sequence<I...>) {
    const bool ok = (param<P>::convert(slots[I], declaration.arg_names[I], std::get<I>(values)) && ...);
    if (!ok) throw error_already_set{};
}

template <class R, class... P>
PyObject* invoke(erased_function erased, const function_spec& declaration, PyObject* const* args, Py_ssize_t nargsf,
                 PyObject* kwnames) {
    constexpr std::size_t count = sizeof...(P);
    std::array<PyObject*, count> slots;
    if (!collect_arguments(declaration.name, declaration.arg_names.data(), count, args, PyVectorcall_NARGS(nargsf), kwnames,
                           slots.data()))
        return nullptr;
    return guarded([&]() -> PyObject* {
        std::tuple<P...> values;
        convert_all(values, slots.data(), declaration, std::index_sequence_for<P...>{});
        auto function = reinterpret_cast<R (*)(P...)>(erased);
        if constexpr (std::is_void_v<R>) {
            std::apply(function, std::move(values));
            Py_RETURN_NONE;
        } else {
            return to_python(std::apply(function, std::move(values)));
        }
    });
}

template <class P>
param_info info_of() {
    return {param<P>::declared(), param<P>::element_name, param<P>::ndim, param<P>::nullable, &param<P>::matches};
}

template <class R, class... P>
variant_spec make_variant(std::vector<const char*> key_names, R (*function)(P...)) {
    return {std::move(key_names), {}, {}, reinterpret_cast<erased_function>(function), &invoke<R, P...>,
            {info_of<P>()...}};
}

// ---- declarations ----

// Derives signature strings and the deciding argument of every position; records defects.
void finish(function_spec& declaration);

template <class R, class... P>
function_spec plain(const char* name, std::initializer_list<const char*> arg_names, const char* doc,
                    R (*function)(P...)) {
    function_spec declaration{name, doc, arg_names, {}};
    declaration.variants.push_back(make_variant({}, function));
    finish(declaration);
    return declaration;
}

namespace detail {
template <class Maker, class... Chosen>
void add_variants(std::vector<variant_spec>& out, const Maker& maker, types<Chosen...>) {
    out.push_back(make_variant({element<Chosen>::name...}, maker.template operator()<Chosen...>()));
}
template <class Maker, class... Chosen, class... First, class... Rest>
void add_variants(std::vector<variant_spec>& out, const Maker& maker, types<Chosen...>, types<First...>,
                  Rest... rest) {
    (add_variants(out, maker, types<Chosen..., First>{}, rest...), ...);
}
}  // namespace detail

// One variant per combination of the type lists (the first list varies slowest); `maker` is a
// generic lambda `[]<class A, class B>() { return &entry<A, B>; }` in the lists' order, which
// is the order in which the positions first appear among the arguments.
template <class... Lists, class Maker>
function_spec fused(const char* name, std::initializer_list<const char*> arg_names, const char* doc,
                    const Maker& maker) {
    function_spec declaration{name, doc, arg_names, {}};
    declaration.fused = true;
    detail::add_variants(declaration.variants, maker, types<>{}, Lists{}...);
    finish(declaration);
    return declaration;
}

// Creates the interpreter's function object for a declaration (the declaration must outlive it).
PyObject* new_function(const function_spec& declaration, PyObject* module_name);

}  // namespace quorix

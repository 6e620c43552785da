// quorix/frame/fused.cpp: function objects (plain functions, multi-variant families and their
// selected variants), variant selection for a plain call, and introspection.
#include "fused.hpp"

#include "messages.hpp"

#include <algorithm>
#include <cstring>

namespace quorix {

// Completes a declaration in three steps: it checks that every variant has one parameter per
// argument name, builds the signature and key strings, and picks the carrier argument of each
// varying position. It must run before new_function and select_variant, which read those results.
// Problems are recorded in `defect` instead of thrown, and new_function raises them later. At
// least one variant must exist, because variants[0] is the reference for the rest, and carriers
// are appended, so it should run once per declaration.
void finish(function_spec& declaration) {
    const std::size_t num_args = declaration.arg_names.size();
    for (const variant_spec& variant : declaration.variants)
        if (variant.params.size() != num_args) declaration.defect = std::string(declaration.name) + ": argument names do not match the entry";
    // The loops below index params by argument number, which holds only when the counts agree.
    if (!declaration.defect.empty()) return;

    // An argument is listed in the signature strings when its declared type varies.
    std::vector<bool> varies(num_args, false);
    // Comparing with the first variant is enough: if no variant differs from it, they all share
    // one declared type.
    for (std::size_t a = 0; a < num_args; ++a)
        for (const variant_spec& variant : declaration.variants)
            varies[a] = varies[a] || variant.params[a].declared != declaration.variants[0].params[a].declared;
    for (variant_spec& variant : declaration.variants) {
        // For a function f whose varying arguments are declared A and B, this gives "f[A,B]"; with
        // a single variant nothing varies and it gives "f[]".
        variant.signature = std::string(declaration.name) + "[";
        variant.key.clear();
        bool first = true;
        for (std::size_t a = 0; a < num_args; ++a) {
            if (!varies[a]) continue;
            variant.signature += (first ? "" : ",") + variant.params[a].declared;
            first = false;
        }
        variant.signature += "]";
        // The key joins the element type names with "|", as in "X|Y". family_subscript builds its
        // lookup string with the same separator and order, so the two must change together.
        for (std::size_t p = 0; p < variant.key_names.size(); ++p)
            variant.key += (p ? "|" : "") + std::string(variant.key_names[p]);
    }

    // A position is decided by the first array whose element type is always the position's type
    // (a scalar sharing it only when no array does).
    const std::size_t num_positions = declaration.variants[0].key_names.size();
    // select_variant keeps its decisions in an array of this fixed size, so a larger declaration
    // is refused here.
    if (num_positions > MAX_VARYING_POSITIONS) {
        declaration.defect = std::string(declaration.name) + ": more varying element types than a call can select";
        return;
    }
    for (std::size_t p = 0; p < num_positions; ++p) {
        // num_args is one past the last argument and stands for "none found yet".
        std::size_t carrier = num_args;
        for (std::size_t a = 0; a < num_args; ++a) {
            bool always = true;
            for (const variant_spec& variant : declaration.variants)
                always = always && variant.params[a].element_name == variant.key_names[p];
            // The first match is taken, and a scalar is later replaced by the first array that
            // also matches; an array is never replaced. With a scalar, a 2-D array and a 1-D array
            // all of the position's type, the carrier goes 0, then 1, and stays 1.
            if (always && (carrier == num_args || (declaration.variants[0].params[carrier].ndim == 0 &&
                                                    declaration.variants[0].params[a].ndim > 0)))
                carrier = a;
        }
        if (carrier == num_args) {
            declaration.defect = std::string(declaration.name) + ": no argument carries a varying element type";
            return;
        }
        declaration.carriers.push_back(carrier);
    }
}

namespace {

// One layout serves three forms. A plain function has `variant` set and no `signatures`; a family
// has no `variant` and owns the dict; a variant selected from a family has `variant` set, no dict,
// and the family's type.
struct function_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Borrowed, like `variant`, which points into the declaration's own vector. The declaration
    // must outlive its function objects, and its variants must not be moved or added to once an
    // object exists.
    const function_spec* declaration;
    const variant_spec* variant;  // nullptr for a whole family
    // Owned, and filled in by new_function once every variant object has been built; null
    // otherwise.
    PyObject* signatures;         // key -> variant, for a whole family
    PyObject* module_name;
};

function_object* as_function(PyObject* self) { return reinterpret_cast<function_object*>(self); }

// The vectorcall entry when the variant is already known. nargsf is passed on with its
// PY_VECTORCALL_ARGUMENTS_OFFSET bit intact, so what `invoke` receives is not a plain argument
// count.
PyObject* call_variant(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const function_object* f = as_function(self);
    return f->variant->invoke(f->variant->function, *f->declaration, args, static_cast<Py_ssize_t>(nargsf), kwnames);
}

// The element type an array argument announces through its dtype, or nullptr.
const char* dtype_name(PyObject* object, int ndim) {
    char kind;
    Py_ssize_t itemsize, dims;
    if (PyArray_Check(object)) {
        auto* array = reinterpret_cast<PyArrayObject*>(object);
        kind = PyArray_DESCR(array)->kind;
        itemsize = PyArray_ITEMSIZE(array);
        dims = PyArray_NDIM(array);
    } else {
        // Each lookup runs only if the one before it succeeded, so testing the last object covers
        // them all and no call is made with an error pending.
        py_ref dtype(PyObject_GetAttrString(object, "dtype"));
        py_ref kind_object(dtype ? PyObject_GetAttrString(dtype.get(), "kind") : nullptr);
        py_ref size_object(kind_object ? PyObject_GetAttrString(object, "itemsize") : nullptr);
        py_ref ndim_object(size_object ? PyObject_GetAttrString(object, "ndim") : nullptr);
        const char* kind_text = ndim_object && PyUnicode_Check(kind_object.get())
                                    ? PyUnicode_AsUTF8(kind_object.get()) : nullptr;
        // A missing or odd attribute means "no element type", not a failure of the call, so the
        // lookup error is dropped.
        if (!kind_text) {
            PyErr_Clear();
            return nullptr;
        }
        kind = kind_text[0];
        itemsize = PyLong_AsSsize_t(size_object.get());
        dims = PyLong_AsSsize_t(ndim_object.get());
        // -1 is also what a failed conversion returns, so the error indicator is what tells the
        // two apart.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    // An array of the wrong rank announces no usable type, even if its items would fit.
    if (dims != ndim) return nullptr;
    // Only 4- and 8-byte items have names here: kind 'f' with 8 bytes gives float64, while a
    // 2-byte float or a bool array gives nullptr.
    switch (kind) {
        case 'i': return itemsize == 4 ? names::int32 : itemsize == 8 ? names::int64 : nullptr;
        case 'u': return itemsize == 4 ? names::uint32 : itemsize == 8 ? names::uint64 : nullptr;
        case 'f': return itemsize == 4 ? names::float32 : itemsize == 8 ? names::float64 : nullptr;
        default: return nullptr;
    }
}

// Works in two passes: the first notes the element type each carrier argument announces, the
// second keeps the variants that agree with every note. An undecided position constrains nothing,
// and exactly one variant must remain; otherwise it returns nullptr with TypeError set. With
// variants for float32 and float64 in each of two positions, a float64 array and an allowed None
// leave two candidates, so the call is ambiguous.
const variant_spec* select_variant(const function_spec& declaration, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    const char* decided[MAX_VARYING_POSITIONS] = {};
    bool any_decided = false, impossible = false;
    // finish() refuses declarations with more positions, so this bound only guards the array.
    const std::size_t num_positions = std::min(declaration.carriers.size(), MAX_VARYING_POSITIONS);
    for (std::size_t p = 0; p < num_positions; ++p) {
        const std::size_t a = declaration.carriers[p];
        // Positional arguments come first in `args`, and keyword values follow them in the order
        // of kwnames, so keyword k is at args[nargs + k].
        PyObject* object = a < static_cast<std::size_t>(nargs) ? args[a] : nullptr;
        const Py_ssize_t num_keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; !object && k < num_keywords; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            if (PyUnicode_Check(keyword) && PyUnicode_CompareWithASCIIString(keyword, declaration.arg_names[a]) == 0)
                object = args[nargs + k];
        }
        if (!object) {
            // `a` counts from zero, so a missing carrier at index 2 is reported as at least 3
            // arguments needed.
            const Py_ssize_t needed = static_cast<Py_ssize_t>(a) + 1;
            PyErr_Format(PyExc_TypeError, messages::expected_at_least, needed, needed == 1 ? "" : "s", nargs);
            return nullptr;
        }
        // Rank and nullability are read from the first variant and stand for all of them.
        const param_info& info = declaration.variants[0].params[a];
        if (object == Py_None) {
            // A permitted None leaves its position open, and the other positions must settle the
            // choice.
            if (info.nullable) continue;
            PyErr_Format(PyExc_TypeError, messages::must_not_be_none, declaration.arg_names[a]);
            return nullptr;
        }
        // Scalars are never inspected, so a position carried by a scalar stays open.
        if (info.ndim == 0) continue;
        const bool has_dtype = PyArray_Check(object) || PyObject_HasAttrString(object, "dtype");
        if (has_dtype) {
            decided[p] = dtype_name(object, info.ndim);
        } else {
            // No dtype to read: the first element type, in signature order, whose view succeeds.
            for (const variant_spec& variant : declaration.variants) {
                if (variant.params[a].matches(object)) {
                    decided[p] = variant.key_names[p];
                    break;
                }
            }
        }
        // An object without a dtype that matches no variant sets neither flag: its position stays
        // open and the others may still choose.
        if (decided[p]) any_decided = true;
        // A dtype that names none of the element types decides against every variant.
        else if (has_dtype) impossible = true;
    }
    const variant_spec* chosen = nullptr;
    int candidates = 0;
    for (const variant_spec& variant : declaration.variants) {
        // When no position was decided, no variant agrees, so a call with nothing but None for its
        // carriers reports "no matching signature" and not an ambiguity.
        bool agrees = any_decided && !impossible;
        for (std::size_t p = 0; p < num_positions && agrees; ++p)
            agrees = !decided[p] || std::strcmp(decided[p], variant.key_names[p]) == 0;
        if (agrees) {
            chosen = &variant;
            ++candidates;
        }
    }
    if (candidates == 1) return chosen;
    PyErr_SetString(PyExc_TypeError, candidates == 0 ? messages::no_matching_signature : messages::ambiguous_signature);
    return nullptr;
}

// Chooses a variant afresh on each call. Selection needs the bare positional count, so the flag
// bit is masked off for it, while `invoke` gets nargsf whole, as in call_variant.
PyObject* call_family(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const function_object* f = as_function(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const variant_spec* variant = select_variant(*f->declaration, args, nargs, kwnames);
    if (!variant) return nullptr;
    return variant->invoke(variant->function, *f->declaration, args, static_cast<Py_ssize_t>(nargsf), kwnames);
}

// `signatures` is null except in a family, hence the X forms. new_function stores no reference
// from a variant back to its family, so dropping the dict can free the variants by reference
// counting alone. The declaration is borrowed and left untouched.
void function_dealloc(PyObject* self) {
    function_object* f = as_function(self);
    Py_XDECREF(f->signatures);
    Py_XDECREF(f->module_name);
    Py_TYPE(self)->tp_free(self);
}

// Only a variant selected from a family shows its signature string; plain functions and whole
// families show module and name. %U needs module_name to be a str object.
PyObject* function_repr(PyObject* self) {
    const function_object* f = as_function(self);
    if (f->variant && f->declaration->fused) return PyUnicode_FromFormat("<function %s>", f->variant->signature.c_str());
    return PyUnicode_FromFormat("<function %U.%s>", f->module_name, f->declaration->name);
}

// Module functions are not methods: looking one up on a class gives the function itself.
PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

PyObject* get_name(PyObject* self, void*) { return PyUnicode_FromString(as_function(self)->declaration->name); }
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(as_function(self)->module_name); }
PyObject* get_doc(PyObject* self, void*) { return PyUnicode_FromString(as_function(self)->declaration->doc); }

// Builds an inspect.Signature anew on each access, with each argument positional-or-keyword and
// without defaults. Importing `inspect` here puts its cost on introspection alone. A failed step
// throws, and guarded() turns that into nullptr with the interpreter's own error kept.
PyObject* get_signature(PyObject* self, void*) {
    const function_spec& declaration = *as_function(self)->declaration;
    return guarded([&]() -> PyObject* {
        py_ref inspect(check(PyImport_ImportModule("inspect")));
        py_ref parameter(check(PyObject_GetAttrString(inspect.get(), "Parameter")));
        py_ref kind(check(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD")));
        py_ref parameters(check(PyList_New(0)));
        for (const char* name : declaration.arg_names) {
            py_ref one(check(PyObject_CallFunction(parameter.get(), "sO", name, kind.get())));
            if (PyList_Append(parameters.get(), one.get()) < 0) throw error_already_set{};
        }
        return check(PyObject_CallMethod(inspect.get(), "Signature", "O", parameters.get()));
    });
}

// Returns the dict that family_subscript reads, not a copy, so a change made through it also
// changes subscripting. Plain functions lack this attribute, and a selected variant gives None.
PyObject* get_signatures(PyObject* self, void*) {
    PyObject* signatures = as_function(self)->signatures;
    return Py_NewRef(signatures ? signatures : Py_None);
}

// Turns the subscript into a key and returns the variant object stored under it. A tuple of a type
// named float64 and the string "int64" becomes "float64|int64", in position order. A selected
// variant shares this type but has no dict, so subscripting it again raises TypeError.
PyObject* family_subscript(PyObject* self, PyObject* key) {
    const function_object* f = as_function(self);
    if (!f->signatures) {
        PyErr_SetString(PyExc_TypeError, messages::not_fused);
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        // A type names itself by its name; anything else by its str().
        auto name_of = [](PyObject* item) {
            return check(PyType_Check(item) ? PyObject_GetAttrString(item, "__name__") : PyObject_Str(item));
        };
        py_ref joined;
        if (PyTuple_Check(key)) {
            py_ref parts(check(PyList_New(0)));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
                py_ref part(name_of(PyTuple_GET_ITEM(key, i)));
                if (PyList_Append(parts.get(), part.get()) < 0) throw error_already_set{};
            }
            py_ref separator(check(PyUnicode_FromString("|")));
            joined = py_ref(check(PyUnicode_Join(separator.get(), parts.get())));
        } else {
            joined = py_ref(name_of(key));
        }
        // A key that names no variant raises the dict's own KeyError, which passes through
        // unchanged.
        return check(PyObject_GetItem(f->signatures, joined.get()));
    });
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The family type inherits the base's entries except __doc__, which its own (empty) type
// documentation would otherwise hide.
PyGetSetDef family_getset[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__signatures__", get_signatures, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only subscripting for reading is provided; len() and item assignment stay unsupported.
PyMappingMethods family_mapping = {nullptr, family_subscript, nullptr};

// Filled in when the module is loaded but not usable until new_object has run PyType_Ready on it.
// The vectorcall offset tells the interpreter where each object keeps its entry point, and
// PyVectorcall_Call sends ordinary tp_call calls through that same pointer. Without
// Py_TPFLAGS_HAVE_VECTORCALL the offset would be ignored.
PyTypeObject function_type = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "quorix.function";
    type.tp_basicsize = sizeof(function_object);
    type.tp_dealloc = function_dealloc;
    type.tp_vectorcall_offset = offsetof(function_object, vectorcall);
    type.tp_repr = function_repr;
    type.tp_call = PyVectorcall_Call;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_VECTORCALL;
    type.tp_getset = function_getset;
    type.tp_descr_get = function_descr_get;
    return type;
}();

// Used both for whole families and for the variants selected from them. It shares
// function_object's layout with its base, so the inherited getters work on it unchanged, and
// PyType_Ready readies the base first. Py_TPFLAGS_BASETYPE is left out, so Python code cannot
// subclass it.
PyTypeObject family_type = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "quorix.fused_function";
    type.tp_basicsize = sizeof(function_object);
    type.tp_dealloc = function_dealloc;
    type.tp_vectorcall_offset = offsetof(function_object, vectorcall);
    type.tp_repr = function_repr;
    type.tp_call = PyVectorcall_Call;
    type.tp_as_mapping = &family_mapping;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
    type.tp_getset = family_getset;
    type.tp_base = &function_type;
    return type;
}();

PyObject* new_object(PyTypeObject* type, const function_spec& declaration, const variant_spec* variant,
                     PyObject* module_name) {
    // Does nothing more once the type is ready, so it can run for every object.
    if (PyType_Ready(type) < 0) return nullptr;
    function_object* f = PyObject_New(function_object, type);
    if (!f) return nullptr;
    // PyObject_New leaves the fields after the header uninitialised, so all of them must be set
    // before the object can reach function_dealloc. The entry point is fixed here: a null variant
    // means that each call has to select one.
    f->vectorcall = variant ? call_variant : call_family;
    f->declaration = &declaration;
    f->variant = variant;
    f->signatures = nullptr;
    f->module_name = Py_NewRef(module_name);
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace

// Returns a new reference, or nullptr with the error set. A defect found by finish() surfaces here
// as SystemError, before any object is made. A declaration that is not fused becomes a plain
// function bound to its first variant; a fused one becomes a family with one ready object per
// variant.
PyObject* new_function(const function_spec& declaration, PyObject* module_name) {
    if (!declaration.defect.empty()) {
        PyErr_SetString(PyExc_SystemError, declaration.defect.c_str());
        return nullptr;
    }
    if (!declaration.fused) return new_object(&function_type, declaration, &declaration.variants[0], module_name);
    py_ref family(new_object(&family_type, declaration, nullptr, module_name));
    py_ref signatures(PyDict_New());
    if (!family || !signatures) return nullptr;
    for (const variant_spec& variant : declaration.variants) {
        py_ref one(new_object(&family_type, declaration, &variant, module_name));
        // The dict takes its own reference, so `one` can drop its share at the end of the
        // iteration. On failure the py_ref holders free whatever was built so far.
        if (!one || PyDict_SetItemString(signatures.get(), variant.key.c_str(), one.get()) < 0) return nullptr;
    }
    // Ownership of the dict passes to the family, and function_dealloc gives it up.
    as_function(family.get())->signatures = signatures.release();
    return family.release();
}

}  // namespace quorix

// quorix/frame/module.cpp: multi-phase initialisation of the one module in this shared library,
// the export table and binding from other modules' tables. The NumPy C interface table lives here.
#define QUORIX_FRAME_IMPORTS_NUMPY
#include "module.hpp"

#include "messages.hpp"

namespace quorix {
namespace {

// Set by module_init() and read later by both load phases, so the declaration must outlive the
// whole load, and the function objects need it for longer still.
const module_spec* the_spec = nullptr;
PyObject* the_module = nullptr;  // one module per process; kept for the life of the process
// -1 means that no interpreter has loaded the module yet; real ids start at 0. A failed load does
// not reset it.
std::int64_t the_interpreter = -1;

PyObject* create_module(PyObject* import_spec, PyModuleDef*) {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (the_interpreter == -1) the_interpreter = interpreter;
    if (interpreter != the_interpreter) {
        PyErr_SetString(PyExc_ImportError, messages::interpreter_change);
        return nullptr;
    }
    // A repeated import gets the same object, as a new reference because the caller will own it;
    // exec_module() then recognises it and does nothing.
    if (the_module) return Py_NewRef(the_module);
    py_ref name(PyObject_GetAttrString(import_spec, "name"));
    if (!name) return nullptr;
    return PyModule_NewObject(name.get());
}

// Maps each routine's name to a capsule whose own name is the signature tag, which is what
// bind_routine() compares. A capsule keeps the tag's pointer without copying the text, so the
// export entries must live as long as the capsules. A repeated name would replace the earlier
// entry.
void publish_exports(PyObject* module) {
    py_ref table(check(PyDict_New()));
    for (const export_entry& entry : the_spec->exports) {
        py_ref capsule(check(PyCapsule_New(entry.address, entry.tag.c_str(), nullptr)));
        if (PyDict_SetItemString(table.get(), entry.name.c_str(), capsule.get()) < 0) throw error_already_set{};
    }
    if (PyModule_AddObjectRef(module, export_table_attribute, table.get()) < 0) throw error_already_set{};
}

void add_functions(PyObject* module) {
    py_ref module_name(check(PyModule_GetNameObject(module)));
    for (const function_spec& declaration : the_spec->functions) {
        py_ref function(check(new_function(declaration, module_name.get())));
        if (PyModule_AddObjectRef(module, declaration.name, function.get()) < 0) throw error_already_set{};
    }
}

int exec_module(PyObject* module) {
    if (the_module) {
        if (the_module == module) return 0;
        // Reached when two module objects were created before either was executed: the first to
        // execute claims the process and the second is refused.
        PyErr_Format(PyExc_RuntimeError, messages::already_imported, the_spec->short_name);
        return -1;
    }
    // Set before the load steps because this_module(), sibling_module_name() and module_global()
    // read it, and the load hook may call them.
    the_module = module;
    try {
        publish_exports(module);
        if (the_spec->load) the_spec->load(module);
        add_functions(module);
    } catch (...) {
        translate_current_exception();
        // A failed load leaves nothing behind, so a later import starts afresh.
        the_module = nullptr;
        return -1;
    }
    // Until here the pointer was only borrowed, which is why the failure path can clear it without
    // releasing anything. This reference keeps the module alive even if it is removed from
    // sys.modules.
    Py_INCREF(module);
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT};

}  // namespace

// Nothing is loaded here: the interpreter receives the definition and runs the create and exec
// slots afterwards. The definition is static because the interpreter keeps using it, and
// multi-phase initialisation rejects a negative m_size.
PyObject* module_init(const module_spec& declaration) {
    the_spec = &declaration;
    definition.m_name = declaration.short_name;
    definition.m_size = 0;
    definition.m_slots = slots;
    return PyModuleDef_Init(&definition);
}

PyObject* this_module() noexcept { return the_module; }

std::string sibling_module_name(const char* short_name) {
    const char* own = PyModule_GetName(the_module);
    std::string name = own ? own : "";
    const auto dot = name.rfind('.');
    // The prefix keeps its dot: from "quorix.x86_64_v3.matkit", the short name "other" gives
    // "quorix.x86_64_v3.other". A top-level module has no prefix, so the short name stands alone.
    return (dot == std::string::npos ? std::string() : name.substr(0, dot + 1)) + short_name;
}

void* bind_routine(const char* module_name, const char* table_attribute, const char* routine,
                   const std::string& expected_tag) {
    py_ref exporter(check(PyImport_ImportModule(module_name)));
    py_ref table(check(PyObject_GetAttrString(exporter.get(), table_attribute)));
    py_ref capsule(PyMapping_GetItemString(table.get(), routine));
    if (!capsule) {
        // Only a missing key means "not exported"; another lookup failure keeps its own exception.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw error_already_set{};
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, messages::missing_export, module_name, "function", routine);
        throw error_already_set{};
    }
    const char* tag = PyCapsule_GetName(capsule.get());
    if (!tag && PyErr_Occurred()) throw error_already_set{};
    // Compares the text, not the pointers, since the two modules hold separate copies of the tag.
    // Calling through a mismatched function type would be undefined, so this must come before the
    // address is handed out.
    if (!tag || expected_tag != tag) {
        PyErr_Format(PyExc_TypeError, messages::wrong_export_signature, "function", module_name, routine,
                     expected_tag.c_str(), tag ? tag : "");
        throw error_already_set{};
    }
    void* address = PyCapsule_GetPointer(capsule.get(), tag);
    if (!address) throw error_already_set{};
    return address;
}

// For a dotted name the import call returns the innermost module, not the top-level package that a
// plain `import a.b` would bind.
void import_module_as(PyObject* module, const char* name, const char* as) {
    py_ref imported(check(PyImport_ImportModule(name)));
    if (PyModule_AddObjectRef(module, as, imported.get()) < 0) throw error_already_set{};
}

void import_name(PyObject* module, const char* from, const char* name) {
    py_ref source(check(PyImport_ImportModule(from)));
    py_ref value(check(PyObject_GetAttrString(source.get(), name)));
    if (PyModule_AddObjectRef(module, name, value.get()) < 0) throw error_already_set{};
}

namespace {
// Replaces the pending error by ImportError(message), keeping the original as its cause.
[[noreturn]] void import_failed(const char* message) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Makes `value` a real exception instance, which attaching the traceback and using it as a
    // cause both require.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyErr_SetString(PyExc_ImportError, message);
    if (value) {
        PyObject *new_type, *new_value, *new_traceback;
        PyErr_Fetch(&new_type, &new_value, &new_traceback);
        PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
        // Takes over the reference to `value`, so unlike the type and traceback it is not released
        // here.
        PyException_SetCause(new_value, value);
        PyErr_Restore(new_type, new_value, new_traceback);
    }
    throw error_already_set{};
}
}  // namespace

// Must succeed before NumPy C calls are made through these tables, which are empty until filled.
void import_numpy() {
    if (_import_array() < 0) import_failed(messages::numpy_multiarray_import);
    if (_import_umath() < 0) import_failed(messages::numpy_umath_import);
}

void import_call_support(PyObject* module) {
    import_module_as(module, "threading", "threading");
    import_numpy();
    import_name(module, "signal", "set_wakeup_fd");
    import_name(module, "socket", "socketpair");
}

// The result is valid only while the module still holds it; take a reference before running code
// that could rebind the name. The module must already be set.
PyObject* module_global(const char* name) {
    PyObject* value = PyDict_GetItemString(PyModule_GetDict(the_module), name);
    if (!value) {
        PyErr_SetString(PyExc_NameError, name);
        throw error_already_set{};
    }
    return value;
}

}  // namespace quorix

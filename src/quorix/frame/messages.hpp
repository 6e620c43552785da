// quorix/frame/messages.hpp: every fixed message text of the call frame, once. printf-style
// placeholders are filled by PyErr_Format (%U is an interpreter string).
#pragma once

namespace quorix::messages {

// Arguments
inline constexpr char wrong_argument_count[] = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
inline constexpr char unexpected_keyword[] = "%s() got an unexpected keyword argument '%U'";
// `%U` consumes a `PyObject*` that must be a str, so a keyword has to be known to be a string
// before it reaches this text or the one above.
inline constexpr char multiple_values[] = "%s() got multiple values for keyword argument '%U'";
inline constexpr char keywords_must_be_strings[] = "%.200s() keywords must be strings";
inline constexpr char must_not_be_none[] = "Argument '%.200s' must not be None";
// The closing `%s%U` adds optional detail: a C string, then an interpreter string. Both arguments
// must be passed even when there is nothing to add, because the format still consumes them.
inline constexpr char incorrect_type[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U";
inline constexpr char cannot_convert[] = "Cannot convert %.200s to %.200s";
inline constexpr char ndarray_type_name[] = "numpy.ndarray";

// Buffers
inline constexpr char wrong_dimensions[] = "Buffer has wrong number of dimensions (expected %d, got %d)";
// The three adjacent `%s` form one run of text, so "'", "float" and "'" give "expected 'float' but
// got ...".
inline constexpr char dtype_mismatch[] = "Buffer dtype mismatch, expected %s%s%s but got %s";
// Each size is a `Py_ssize_t` followed by its plural suffix: 1 with "" reads "1 byte", 8 with "s"
// reads "8 bytes".
inline constexpr char item_size_mismatch[] =
    "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)";
inline constexpr char not_c_contiguous[] = "Buffer not C contiguous.";
inline constexpr char not_contiguous_same_dimension[] = "Buffer and memoryview are not contiguous in the same dimension.";
inline constexpr char big_endian_buffer[] = "Big-endian buffer not supported on little-endian compiler";
inline constexpr char unexpected_format_character[] = "Unexpected format string character: '%c'";

// Scalars
inline constexpr char negative_to_unsigned_int[] = "can't convert negative value to unsigned int";
inline constexpr char too_large_for_unsigned_int[] = "value too large to convert to unsigned int";
inline constexpr char too_large_for_int[] = "value too large to convert to int";
inline constexpr char negative_to_unsigned_long_long[] = "can't convert negative value to unsigned PY_LONG_LONG";

// Variants
inline constexpr char no_matching_signature[] = "No matching signature found";
inline constexpr char ambiguous_signature[] = "Function call with ambiguous argument types";
// The suffix follows the first number only: 1, "" and 0 give "Expected at least 1 argument, got
// 0".
inline constexpr char expected_at_least[] = "Expected at least %zd argument%s, got %zd";
inline constexpr char not_fused[] = "Function is not fused";

// Loading
inline constexpr char interpreter_change[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
inline constexpr char already_imported[] = "Module '%.200s' has already been imported. Re-initialisation is not supported.";
// `%.8s` is the kind of export; "function", which bind_routine() passes, is exactly eight
// characters, and a longer word would be cut.
inline constexpr char missing_export[] = "%.200s does not export expected C %.8s %.200s";
inline constexpr char numpy_multiarray_import[] = "numpy._core.multiarray failed to import";
inline constexpr char numpy_umath_import[] = "numpy._core.umath failed to import";
// Each signature is cut at 500 bytes, so two long tags that differ only after that point print
// alike although the comparison told them apart.
inline constexpr char wrong_export_signature[] = "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)";

// Interrupt watcher (the interpreter's own unpacking texts)
inline constexpr char not_enough_to_unpack[] = "not enough values to unpack (expected 2, got %d)";
inline constexpr char too_many_to_unpack[] = "too many values to unpack (expected 2)";

// Failures
inline constexpr char unknown_exception[] = "Unknown exception";

}  // namespace quorix::messages

// quorix/leiden/messages.hpp: every fixed text of the leiden module, once. Plain C++, shared by
// the kernels (progress lines) and the binding (errors); never includes Python.h.
#pragma once

#include <cstdint>
#include <string>

namespace quorix::leiden::messages {

inline constexpr const char* PROGRESS_LEVEL = "Leiden iteration ";
inline constexpr const char* PROGRESS_MOVE = ", move phase: ";
inline constexpr const char* PROGRESS_NODES = " nodes";
inline constexpr const char* PROGRESS_REFINEMENT = ", refinement";
inline constexpr const char* PROGRESS_AGGREGATION = ", aggregation";

inline constexpr const char* EVERY_CELL_ALONE = "every cell ended up in a cluster by itself";
inline constexpr const char* EVERY_CELL_ALONE_HINT = "; consider decreasing resolution";
inline constexpr const char* CELL = "cell ";
inline constexpr const char* AND_ALL_OF_ITS = " and all of its ";
inline constexpr const char* CELL_UNLABELLED =
    " nearest neighbors are in clusters smaller than min_cluster_size (";
inline constexpr const char* CELL_UNLABELLED_HINT =
    "), so it cannot be assigned a cluster label; consider decreasing min_cluster_size";
inline constexpr const char* CELL_UNLABELLED_RESOLUTION_HINT = " and/or resolution";
inline constexpr const char* RESOLUTION_SUFFIX = " (resolution = ";
inline constexpr const char* RESOLUTION_SUFFIX_END = ")";
inline constexpr const char* NONE_NOT_ITERABLE = "'NoneType' is not iterable";

inline constexpr const char* INDPTR_EMPTY = "indptr is empty: it must hold one row start per cell plus one";
inline constexpr const char* NO_CELLS = "the graph has no cells (indptr has a single entry)";
inline constexpr const char* NONE_ARRAY = "Argument '%s' must not be None";
inline constexpr const char* FINAL_COMMUNITIES_TOO_SHORT = "final_communities is too short for the graph";
inline constexpr const char* NEIGHBORS_TOO_SHORT = "neighbors has fewer rows than the graph has cells";

// Decimal digits with a comma between groups of three, as the format specification "," writes.
inline std::string with_commas(std::uint64_t value) {
    std::string digits = std::to_string(value), grouped;
    grouped.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

}  // namespace quorix::leiden::messages

// quorix/leiden/messages.hpp: every fixed text of the leiden module, once. Plain C++, shared by
// the kernels (progress lines) and the binding (errors); never includes Python.h.
#pragma once

#include <cstdint>
#include <string>

namespace quorix::leiden::messages {

// Progress lines
inline constexpr char progress_level[] = "Leiden iteration ";
// The fragments bring their own commas and spaces, so numbers are appended bare: "Leiden iteration
// ", 2, ", move phase: ", 500, " nodes" reads "Leiden iteration 2, move phase: 500 nodes".
inline constexpr char progress_move[] = ", move phase: ";
inline constexpr char progress_nodes[] = " nodes";
inline constexpr char progress_refinement[] = ", refinement";
inline constexpr char progress_aggregation[] = ", aggregation";
inline constexpr char progress_repeat[] = "Iteration ";
inline constexpr char progress_repeat_from[] = ", from the previous partition";

// Runs without a labelling
inline constexpr char every_cell_alone[] = "every cell ended up in a cluster by itself";
// Starts with a semicolon because it continues a sentence already written; it does not stand
// alone.
inline constexpr char every_cell_alone_hint[] = "; consider decreasing resolution";
// Start of a sentence built from pieces with numbers between them: "cell 7 and all of its 15
// nearest neighbors are in clusters smaller than min_cluster_size (20), so it cannot be
// assigned...". The parenthesis opened by nearest_neighbors_small is closed by cannot_be_labelled,
// so those two must stay paired.
inline constexpr char cell[] = "cell ";
inline constexpr char and_all_of_its[] = " and all of its ";
inline constexpr char nearest_neighbors_small[] = " nearest neighbors are in clusters smaller than min_cluster_size (";
inline constexpr char cannot_be_labelled[] =
    "), so it cannot be assigned a cluster label; consider decreasing min_cluster_size";
// Extends a hint that ends in a parameter name, giving "consider decreasing min_cluster_size
// and/or resolution".
inline constexpr char and_or_resolution[] = " and/or resolution";
inline constexpr char resolution_prefix[] = " (resolution = ";
inline constexpr char resolution_end[] = ")";
inline constexpr char none_not_iterable[] = "'NoneType' is not iterable";

// Graphs that cannot be clustered
inline constexpr char too_many_cells[] = "the graph has %zu cells; at most 4,294,967,295 are supported";
// These are printf formats, so the arguments must match in order and width: %zu takes a
// std::size_t and %lld a long long, to which a narrower index has to be widened first.
inline constexpr char lengths_differ[] = "data has %zu entries and indices %zu; every stored edge needs both";
inline constexpr char indptr_start[] = "indptr[0] is %lld; row starts must begin at 0";
// The value at fault comes before its predecessor: a 3 that follows a 5 prints "(3 after 5)".
inline constexpr char indptr_decreases[] = "indptr decreases at row %zu (%lld after %lld)";
inline constexpr char indptr_end[] = "indptr[-1] is %lld, but indices and data hold %zu entries";
// Position first, then the value found there. The value is printed signed, so a negative index
// shows as such.
inline constexpr char index_out_of_range[] = "indices[%zu] is %lld, outside the graph's %zu cells";
inline constexpr char self_loop[] = "indices[%zu] links cell %lld to itself; the graph must have no self-loops";
// The weight arrives as text (%s), so the caller turns the number into characters first.
inline constexpr char weight_not_finite[] = "data[%zu] is %s; edge weights must be finite";
inline constexpr char weight_negative[] = "data[%zu] is %s; modularity needs non-negative edge weights";
inline constexpr char not_symmetric[] =
    "the graph is not symmetric: some edge is stored in one direction only, or with a different weight in "
    "each";

// Arguments
inline constexpr char indptr_empty[] = "indptr is empty; it must hold num_cells + 1 row starts";
inline constexpr char no_cells[] = "the graph has no cells (indptr holds a single row start)";
inline constexpr char final_communities_too_short[] =
    "final_communities has %zu entries, fewer than the graph's %zu cells";
inline constexpr char neighbors_too_short[] = "neighbors has %zu rows, fewer than the graph's %zu cells";
// Four sizes in two pairs: the shape received, then the smallest shape accepted.
inline constexpr char final_communities_too_small[] =
    "final_communities has shape (%zu, %zu), smaller than (%zu resolutions, %zu cells)";
inline constexpr char num_final_communities_too_short[] =
    "num_final_communities has %zu entries, fewer than the %zu resolutions";
inline constexpr char initial_communities_too_short[] =
    "initial_communities has %zu entries, fewer than the graph's %zu cells";
// The community number is an unsigned int (%u), while its position and the cell count are
// std::size_t.
inline constexpr char initial_community_too_large[] =
    "initial_communities[%zu] is %u; community numbers must be below the graph's %zu cells";

// Decimal digits with a comma between groups of three, as Python's format "," writes.
inline std::string with_commas(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    // One comma per three digits is an upper bound, so appending never reallocates: 6 digits
    // reserve 8 characters and use 7.
    grouped.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the count of digits left, itself included, is a
        // multiple of three. For 1234567 that is i = 1 (6 left) and i = 4 (3 left), giving
        // 1,234,567. The i != 0 test keeps 123456 from starting with a comma.
        if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

}  // namespace quorix::leiden::messages

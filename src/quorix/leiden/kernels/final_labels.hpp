// quorix/leiden/kernels/final_labels.hpp: the end of a run: cells get the labels of their
// communities, and cells of small communities borrow a label from their nearest neighbours.
// Never includes Python.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "leiden/kernels/state.hpp"

namespace quorix::leiden {

// A run that cannot produce labels. The binding turns it into the interpreter's exception with
// the message of its kind; the kernels hold no message text.
struct clustering_failure {
    enum class kind {
        every_cell_alone,   // the first pass of level 0 moved nothing
        cell_unlabelled,    // `cell` and all its neighbours are in small communities
        neighbors_missing,  // a cell needed its neighbours, and no matrix was passed
    };
    kind what;
    std::uint32_t cell = 0;
    std::size_t num_neighbors = 0;
};

struct labels_result {
    std::uint32_t num_final_communities = 0;
    bool too_large = false;       // a scanned neighbour was not below num_cells
    bool self_neighbors = false;  // a scanned neighbour was the cell itself
};

// Writes the final label of every cell into final_communities. Communities with at least
// min_cluster_size cells are numbered in increasing identifier order; a cell of a smaller one
// takes the label of the first neighbour in its row that is earlier (already final) or later and
// in a large community. A defective neighbour ends the operation at once with its flag set; cells
// before it are final, later ones still hold community identifiers.
// min_cluster_size 0 counts as 1: identifiers that no cell carries are not clusters.
template <class Index>
labels_result final_labels(run_state<Index>& s, neighbor_rows neighbors, std::uint32_t min_cluster_size) {
    if (s.leiden_iteration == 0) throw clustering_failure{clustering_failure::kind::every_cell_alone};
    min_cluster_size = std::max(min_cluster_size, 1u);
    const std::uint32_t num_cells = s.num_cells;
    std::uint32_t* const final_communities = s.final_communities;
    std::uint32_t* const community_sizes = s.community_sizes();
    std::uint32_t* const original_to_contiguous = s.original_to_contiguous();

    for (std::uint32_t c = 0; c < num_cells; ++c) final_communities[c] = s.communities[final_communities[c]];
    std::fill_n(community_sizes, num_cells, 0u);
    for (std::uint32_t c = 0; c < num_cells; ++c) ++community_sizes[final_communities[c]];

    labels_result result;
    for (std::uint32_t i = 0; i < num_cells; ++i)
        if (community_sizes[i] >= min_cluster_size) original_to_contiguous[i] = result.num_final_communities++;

    const std::size_t k = neighbors.num_columns;
    for (std::uint32_t c = 0; c < num_cells; ++c) {
        const std::uint32_t i = final_communities[c];
        if (community_sizes[i] >= min_cluster_size) {
            final_communities[c] = original_to_contiguous[i];
            continue;
        }
        if (!neighbors.present)
            throw clustering_failure{clustering_failure::kind::neighbors_missing, c};
        const std::uint32_t* const row = neighbors.rows + static_cast<std::size_t>(c) * k;
        bool labelled = false;
        std::uint32_t label = 0;
        for (std::size_t position = 0; position < k; ++position) {
            const std::uint32_t u = row[position];
            if (u >= num_cells) {
                result.too_large = true;
                return result;
            }
            if (u == c) {
                result.self_neighbors = true;
                return result;
            }
            if (u < c) {  // earlier cells already carry final labels, always of large communities
                label = final_communities[u];
                labelled = true;
                break;
            }
            const std::uint32_t community = final_communities[u];
            if (community_sizes[community] >= min_cluster_size) {
                label = original_to_contiguous[community];
                labelled = true;
                break;
            }
        }
        if (!labelled) throw clustering_failure{clustering_failure::kind::cell_unlabelled, c, k};
        final_communities[c] = label;
    }
    return result;
}

}  // namespace quorix::leiden

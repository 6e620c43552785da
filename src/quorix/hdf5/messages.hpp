// quorix/hdf5/messages.hpp: every fixed message text of the hdf5 module, once. Plain constants;
// kernels include it, so it must never include Python.h.
#pragma once

namespace quorix::hdf5::messages {

inline constexpr char PREAD_EOF[] = "pread() reached unexpected EOF";
// A prefix, not a whole message: raise_if_failed appends the strerror text of the error word,
// hence the closing colon and space.
inline constexpr char PREAD_FAILED[] = "pread() failed: ";

inline constexpr char NUM_THREADS_ZERO[] = "num_threads must be at least 1";
inline constexpr char LENGTH_SIZE_RANGE[] = "length_size must lie between 1 and 8";
inline constexpr char OFFSET_SIZE_RANGE[] = "offset_size must lie between 1 and 8";
// Share t takes the chunks from entry t up to entry t + 1, so 4 threads need 5 entries. Further
// entries are accepted and not looked at.
inline constexpr char BOUNDARIES_TOO_SHORT[] =
    "chunk_thread_boundaries must have at least num_threads + 1 entries";
// Equal neighbours pass and give that share no chunks.
inline constexpr char BOUNDARIES_DECREASING[] = "chunk_thread_boundaries must be non-decreasing";
// The limit is the shortest of the three chunk arrays. Only the entry at num_threads is compared
// with it, which is enough because the order of the entries was checked just before.
inline constexpr char BOUNDARIES_PAST_CHUNKS[] =
    "chunk_thread_boundaries runs past the end of the chunk arrays";
inline constexpr char LARGE_FIXED_TOO_SHORT[] =
    "large_fixed_arrays has fewer elements than large_fixed_file_offsets";
// Worded like the interpreter's own error for indexing None, and raised only when at least one
// large fixed offset was given.
inline constexpr char LARGE_FIXED_NONE[] = "'NoneType' object is not subscriptable";
inline constexpr char LARGE_FIXED_OBJECTS[] =
    "large_fixed_arrays must not hold arrays of Python objects";
inline constexpr char VLEN_NUM_STRINGS_TOO_SHORT[] =
    "vlen_num_strings has fewer entries than vlen_file_offsets";
// The check compares with UINT32_MAX, so 4294967295 strings pass and 4294967296 are refused.
inline constexpr char VLEN_TOO_MANY_STRINGS[] =
    "a variable-length string dataset must hold fewer than 2**32 strings";
inline constexpr char OBJECT_INDEX_TOO_LARGE[] =
    "a variable-length string refers to a global heap object index above 65535";
inline constexpr char REFERENCES_NONE[] = "Argument 'references' must not be None";
// Covers two cases in take_references: an array whose type is not uint8, and a byte length that is
// no multiple of the reference size.
inline constexpr char REFERENCES_NOT_WHOLE[] =
    "references must hold uint8 arrays of whole references (offset_size + 8 bytes each)";
inline constexpr char STRING_OFFSETS_EMPTY[] = "offsets must hold at least one entry";
inline constexpr char STRING_OFFSETS_DECREASING[] = "offsets must be non-decreasing";
// Thrown at either end of the range: for a negative first offset and for a last offset beyond the
// data.
inline constexpr char STRING_OFFSETS_OUTSIDE[] = "offsets must lie between 0 and the size of data";
inline constexpr char COLLECTION_TOO_SMALL[] =
    "a global heap collection is smaller than its header";

inline constexpr char CHUNK_TABLE_COLUMNS[] = "chunk_table must have 11 columns";
inline constexpr char CHUNK_TARGET_MISSING[] = "chunk_table names a destination array that is not given";
inline constexpr char CHUNK_OUTSIDE_TARGET[] = "chunk_table writes outside its destination array";
inline constexpr char CHUNK_PAST_END[] = "chunk_table holds a chunk that runs past the end of the file";
inline constexpr char DESTINATIONS_NONE[] = "Argument 'destinations' must not be None";
// Only a smaller array is refused; in a larger one the bytes after the chunk stay as they were.
inline constexpr char CHUNK_DESTINATION_TOO_SMALL[] =
    "a chunk destination array has fewer bytes than its chunk";
inline constexpr char DESTINATION_OBJECTS[] = "destination arrays must not hold Python objects";
inline constexpr char CHUNK_STEPS_UNKNOWN[] = "chunk_table holds an unknown filter step";
inline constexpr char CHUNK_SIZE_MISMATCH[] =
    "chunk_table holds an uncompressed chunk whose stored and decoded sizes differ";
inline constexpr char CHUNK_ROWS_OUTSIDE[] = "chunk_table wants bytes outside a decoded chunk";
inline constexpr char CHUNK_CORRUPT[] =
    "a compressed chunk is corrupt or does not decode to its chunk size";

}  // namespace quorix::hdf5::messages

namespace quorix::hdf5::messages {

inline constexpr char DEFLATE_RANK[] = "shape and chunk_shape must have the same 1 to 32 entries";
inline constexpr char DEFLATE_ITEM_SIZE[] = "item_size must be at least 1";
inline constexpr char DEFLATE_CHUNK_ZERO[] = "chunk_shape entries must be at least 1";
inline constexpr char DEFLATE_TOO_LARGE[] = "the array or its chunks are too large to deflate";
inline constexpr char DEFLATE_SOURCE_SIZE[] = "source must hold exactly the array's bytes";
inline constexpr char DEFLATE_LEVEL[] = "level must lie between 0 and 9";
inline constexpr char DEFLATE_CHUNKS_OUTSIDE[] = "the chunks asked for run past the array's last chunk";
inline constexpr char DEFLATE_SLOT_SMALL[] = "slot_size is below deflate_slot_size of a chunk";
inline constexpr char LZF_SLOT_SMALL[] = "slot_size is below the bytes of a chunk";
inline constexpr char DEFLATE_OUTPUT_SMALL[] = "output is smaller than len(stored_sizes) slots";
inline constexpr char DEFLATE_NO_FIT[] = "a deflated chunk does not fit its slot";

}  // namespace quorix::hdf5::messages

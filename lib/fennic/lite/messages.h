// Messages of the lite containers (slimvec, slimrow, mutabletuple).
//
// How a container plugs in: nothing to do; the other lite headers raise these,
// and a container's own slots use the same constants wherever they report the
// same fault, so that every lite type words it identically.
#pragma once

namespace fennic::lite::msg {

inline constexpr char index_out_of_range[] = "index out of range";
inline constexpr char assign_index_out_of_range[] = "assignment index out of range";
inline constexpr char bad_subscript[] =
    "subscript must be integer, slice or string, but not %.200s";
inline constexpr char bad_assign_key[] = "indices must be integers, not %.200s";
inline constexpr char assign_not_iterable[] = "can only assign an iterable";
inline constexpr char bad_concat[] = "can only concatenate tuple (not \"%.200s\") to tuple";
// Slice assignment never changes the length of a lite container.
inline constexpr char slice_size_mismatch[] =
    "attempt to assign sequence of size %zd to slice of size %zd";
inline constexpr char no_slice_deletion[] = "'%.200s' object does not support slice deletion";
inline constexpr char no_item_deletion[] = "'%.200s' object does not support item deletion";

}  // namespace fennic::lite::msg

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
// A slice with a step other than 1 selects a fixed set of positions.
inline constexpr char extended_size_mismatch[] =
    "attempt to assign sequence of size %zd to extended slice of size %zd";
// %s: the container's name (slimvec, slimrow, mutabletuple).
inline constexpr char index_not_found[] = "%s.index(x): x not in %s";
inline constexpr char pop_empty[] = "pop from empty %s";
inline constexpr char pop_index_out_of_range[] = "pop index out of range";
inline constexpr char modified_during_sort[] = "%s modified during sort";
inline constexpr char no_keywords[] = "%s() takes no keyword arguments";
inline constexpr char class_getitem_doc[] =
    "Represents the class parametrised by the given types, for type annotations.";

}  // namespace fennic::lite::msg

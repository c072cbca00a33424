#pragma once

// The lookup that every name table of the system shares: the table's own
// entry for a key, or nullptr when the table has no row for it. A value read
// from a peer can be anything, so it is looked up this way rather than with
// the table's `at()`, which ends in std::out_of_range.
namespace UR {

template <typename Table>
const typename Table::mapped_type* findInNameTable(const Table& table,
                                                   const typename Table::key_type& key)
{
    auto const it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

} // namespace UR

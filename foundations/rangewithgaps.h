#pragma once

#include "range.h"

#include <vector>

namespace fundamentals {

// A set of disjoint closed intervals with union and subtraction. The list is
// kept in the order the operations leave it (not sorted); ranges that only
// touch each other stay separate.
template <typename T>
class RangeWithGaps
{
public:
    RangeWithGaps() = default;
    RangeWithGaps(RangeWithGaps const&) = default;
    RangeWithGaps& operator=(RangeWithGaps const&) = default;
    virtual ~RangeWithGaps() = default;

    // Adds r. Every range that overlaps r (touching excluded) is merged into
    // it and the merged range goes to the end of the list; when a range
    // already holds r the set is left as it is.
    void unionWith(Range<T> const& r)
    {
        Range<T> merged = r;
        std::vector<Range<T>> result;
        result.reserve(ranges.size() + 1);
        for (Range<T> const& R : ranges) {
            if (R.max >= merged.max && R.min <= merged.min) {
                return;
            }
            if (merged.min < R.max && R.min < merged.max) {
                merged = Range<T>(R.min < merged.min ? R.min : merged.min,
                                  R.max > merged.max ? R.max : merged.max);
            } else {
                result.push_back(R);
            }
        }
        result.push_back(merged);
        result.shrink_to_fit();
        ranges.swap(result);
    }

    // Removes s. A range cut by s leaves its part above s, then its part
    // below s. True when any range overlapped s (touching counts as none).
    bool subtract(Range<T> const& s)
    {
        bool overlapped = false;
        std::vector<Range<T>> result;
        for (Range<T> const& R : ranges) {
            if (s.min >= R.max || R.min >= s.max) {
                result.push_back(R);
                continue;
            }
            overlapped = true;
            if (s.min <= R.min && s.max >= R.max) {
                continue;
            }
            if (R.max > s.max) {
                result.push_back(Range<T>(s.max, R.max));
            }
            if (s.min > R.min) {
                result.push_back(Range<T>(R.min, s.min));
            }
        }
        result.shrink_to_fit();
        ranges.swap(result);
        return overlapped;
    }

    std::vector<Range<T>> ranges;
};

} // namespace fundamentals

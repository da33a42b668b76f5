/*
 * Sorts a list of pads in place by their ids.
 */
#include "pads/pad_snapshot.h"

#include <algorithm>

void sort_by_id(PadList& pads) {
    std::stable_sort(pads.begin(), pads.end(),
                     [](const PadSnapshot& a, const PadSnapshot& b) { return a.id < b.id; });
}

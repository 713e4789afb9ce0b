/*
 * Picks the known name a mistyped word is closest to. NearestName measures the word against each
 * candidate with EditDistance and keeps the smallest distance. It returns that name only if Near
 * accepts the distance and no different name shares it.
 */
#include "NearName.h"

#include <algorithm>
#include <cstdint>

namespace
{

// At most this many edits, and fewer than half the typed name's letters.
const size_t kMostEdits = 2;

bool Near(size_t edits, const std::string& typed)
{
    // Doubling the edits avoids rounding half of an odd size: four letters allow one edit, five
    // allow two, and two letters allow none.
    return edits <= kMostEdits && 2 * edits < typed.size();
}

} // namespace

// The optimal string alignment distance: the three rows of the table it needs, row by row.
size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> before(b.size() + 1);
    std::vector<size_t> last(b.size() + 1);
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
    {
        last[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i)
    {
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j)
        {
            size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
            {
                row[j] = std::min(row[j], before[j - 2] + 1);
            }
        }
        // After both swaps `last` holds the row just filled and `before` the one above it; `row`
        // takes the oldest, which the next pass overwrites.
        before.swap(last);
        last.swap(row);
    }
    return last[b.size()];
}

std::string NearestName(const std::string& typed, const std::vector<std::string>& names)
{
    std::string nearest;
    size_t best = SIZE_MAX;
    bool tied = false;
    for (const std::string& name : names)
    {
        size_t edits = EditDistance(typed, name);
        if (edits < best)
        {
            best = edits;
            nearest = name;
            tied = false;
        }
        else if (edits == best && name != nearest)
        {
            // The same name listed twice is no tie.
            tied = true;
        }
    }
    if (nearest.empty() || tied || !Near(best, typed))
    {
        return std::string();
    }
    return nearest;
}

// Which of a few known names a mistyped one was meant to be: "--rest" for --reset, "--verison"
// for --version. Near means a letter or two left out, added, changed or swapped with its
// neighbour, and fewer of them than half the typed name's letters, so that a short name that
// is none of them is not taken for one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The edits that make `a` into `b`: a letter left out, added, changed, or two neighbours
// swapped, each counting one.
size_t EditDistance(const std::string& a, const std::string& b);

// The one name of `names` nearest to `typed`, where it is near; empty when none is, or when two
// are as near as each other.
std::string NearestName(const std::string& typed, const std::vector<std::string>& names);

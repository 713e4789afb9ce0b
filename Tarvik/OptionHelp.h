// --help-all: every option the command line takes, one line each, in groups, for the person who
// has read the short usage text and wants the rest.
#pragma once

#include <cstdio>

// Writes the list to `out`.
void PrintAllOptions(FILE* out);

// Looking for pieces in what a program printed or wrote.
#pragma once

#include <cstddef>
#include <string>

bool Contains(const std::string& text, const std::string& piece);

// How often `piece` occurs in `text`, overlapping occurrences counted too.
size_t Occurrences(const std::string& text, const std::string& piece);

// A file's whole contents; empty when it cannot be read.
std::string ReadText(const std::string& path);

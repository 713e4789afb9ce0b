/*
 * Plain substring searches and a whole-file read for checking output.
 */
#include "TextSearch.h"

#include <fstream>
#include <sstream>

bool Contains(const std::string& text, const std::string& piece)
{
    return text.find(piece) != std::string::npos;
}

size_t Occurrences(const std::string& text, const std::string& piece)
{
    size_t count = 0;
    // Moving on by one character counts overlaps: "aa" occurs 3 times in "aaaa".
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    {
        ++count;
    }
    return count;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

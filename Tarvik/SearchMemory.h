// What the rate search found on each port, kept from one run to the next so that the next
// search on the same port can try it first.
//
// One small text file in the user's state folder, $XDG_STATE_HOME/tarvik/search (by default
// ~/.local/state/tarvik/search), one line per port, oldest first:
//     /dev/serial/by-id/usb-1a86_USB2.0-Serial-if00-port0 STK500 57600
// The port is the caller's key (its /dev/serial/by-id name where it has one, else its path);
// any byte of it that is not visible ASCII, and the backslash, is written as \xHH, so that no
// name can break a line. The file is replaced whole at each change, never edited in place.
//
// For the reader thread only: nothing here is locked, and nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>

enum
{
    SEARCH_MEMORY_PORTS = 64,          // the oldest answer is dropped to make room
    SEARCH_MEMORY_PORT_NAME_MAX = 512, // bytes
    // Letters, digits and . _ + - only.
    SEARCH_MEMORY_PROTOCOL_NAME_MAX = 16,
};

// The answer the search got on a port: a protocol's short name and the rate it answered at.
struct SearchAnswer
{
    std::string protocol;
    uint32_t rate = 0;
};

// The file's path; empty when there is no folder to keep it in (no absolute XDG_STATE_HOME or
// HOME, and no home folder in the user database).
std::string SearchMemoryPath();

// True, with *answer set, when the file holds an answer for port. A file that cannot be read or
// that this program did not write as it stands (a line it cannot parse, a rate that is no
// number, binary junk, more than it ever keeps) is taken as empty, and *note gets one line
// (without its newline) that says so, for the caller to print or not; otherwise *note is
// cleared. Such a file is replaced at the next change.
bool SearchMemoryLookUp(const std::string& port, SearchAnswer* answer, std::string* note);

// Keeps answer as port's newest, in place of any older one. False, with *reason set and the
// file as it was, when the file or its folders (made 0700 where missing) cannot be written, or
// when the answer is one the file cannot hold: an empty or overlong port name, a protocol name
// of other characters, a rate of 0. Nothing is printed.
bool SearchMemoryRemember(const std::string& port, const SearchAnswer& answer, std::string* reason);

// Drops port's answer, as one that was tried and did not answer. True when the file did not
// hold it or was rewritten without it; false with *reason set as for SearchMemoryRemember.
bool SearchMemoryForget(const std::string& port, std::string* reason);

// What the rate search found on each port, and the terminal's rate found for each program on
// it, kept from one run to the next so that the next run on the same port can try them first.
//
// One small text file in the user's state folder, $XDG_STATE_HOME/tarvik/search (by default
// ~/.local/state/tarvik/search), one line per entry, least recently used first:
//     /dev/serial/by-id/usb-1a86_USB2.0-Serial-if00-port0 STK500 57600
//     /dev/ttyACM0\x00/home/me/blink/blink.hex terminal 9600
// The first field is the entry's key: for a search's answer the port (the caller's key for it,
// its /dev/serial/by-id name where it has one, else its path), for a terminal rate the port and
// the program file's name with a NUL byte between them. Any byte of a key that is not visible
// ASCII, and the backslash, is written as \xHH, so that no name can break a line. The second
// field is the protocol's short name, or "terminal" for a terminal rate; the third the rate.
//
// The terminal rates are written so that the previous version of this program, which knows only
// the answers, reads the file as sound: to it a terminal rate is the answer for a port named
// with a NUL byte, which no port's name holds, so it never uses one and keeps it when it writes
// the file. For the same reason the file holds at most SEARCH_MEMORY_PORTS lines of both kinds
// together, and no key of more than SEARCH_MEMORY_PORT_NAME_MAX bytes.
//
// The file is replaced whole at each change, never edited in place. Runs on other ports may use
// it at the same time: each change is made under an exclusive lock on the file "search.lock"
// beside it, with the file read again under the lock, so that no run's change undoes another's.
#pragma once

#include <cstdint>
#include <string>

enum
{
    // Entries kept, answers and terminal rates together. To make room the entries whose port has
    // gone (no such path any more) go first, then the least recently used; a lookup that finds
    // an entry uses it, as remembering it does.
    SEARCH_MEMORY_PORTS = 64,
    SEARCH_MEMORY_PORT_NAME_MAX = 512, // bytes; for a terminal rate, of the port and program
                                       // Letters, digits and . _ + - only.
    SEARCH_MEMORY_PROTOCOL_NAME_MAX = 16,
    // How long a change waits for another run to let go of the lock before it gives up.
    SEARCH_MEMORY_LOCK_WAIT_MS = 2000,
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

// True, with *answer set, when the file holds an answer for port; the answer then counts as used
// (a lookup that cannot have the lock leaves that out, and says nothing). A file that cannot be
// read or that this program did not write as it stands (a line it cannot parse, a rate that is
// no number, binary junk, more than it ever writes) is taken as empty, and *note gets one line
// (without its newline) that says so, for the caller to print or not; otherwise *note is
// cleared. Such a file is replaced at the next change.
bool SearchMemoryLookUp(const std::string& port, SearchAnswer* answer, std::string* note);

// Keeps answer as port's newest, in place of any older one. False, with *reason set and the
// file as it was, when the file or its folders (made 0700 where missing) cannot be written, when
// another run holds the lock for longer than SEARCH_MEMORY_LOCK_WAIT_MS, or when the answer is
// one the file cannot hold: an empty or overlong port name, one with a NUL byte, a protocol name
// of other characters, a rate of 0. Nothing is printed.
bool SearchMemoryRemember(const std::string& port, const SearchAnswer& answer, std::string* reason);

// The terminal's rate that --terminal-baud=auto found for the program on port, the program named
// as the caller keys it (its file's absolute path, say): as SearchMemoryLookUp.
bool SearchMemoryLookUpTerminalRate(const std::string& port, const std::string& program,
                                    uint32_t* rate, std::string* note);

// Keeps rate as the terminal's rate for the program on port: as SearchMemoryRemember, refused
// also for an empty program name, one with a NUL byte, or a port and program whose names are
// longer than SEARCH_MEMORY_PORT_NAME_MAX together (with the byte between them).
bool SearchMemoryRememberTerminalRate(const std::string& port, const std::string& program,
                                      uint32_t rate, std::string* reason);

// Drops port's answer, as one that was tried and did not answer. True when the file did not
// hold it or was rewritten without it; false with *reason set as for SearchMemoryRemember.
bool SearchMemoryForget(const std::string& port, std::string* reason);

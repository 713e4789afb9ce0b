// Small helpers shared by the end-to-end tests: program images, program files, and the way
// target text looks in the log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Pty.h"
#include "RecordLines.h"

// `count` bytes of a recognisable, non-repeating pattern.
Bytes ProgramBytes(size_t count, uint8_t seed = 0xA5);

// One Intel HEX record line of any type, with its line end.
std::string HexRecord(uint16_t address, uint8_t type, const uint8_t* data, size_t count);
std::string HexRecord(uint16_t address, uint8_t type, const Bytes& data);

// Bytes for consecutive addresses from `address` on (below 64 KiB).
struct DataRun
{
    uint16_t address;
    Bytes data;
};

// Data records of up to 16 bytes for each run in turn, then the end-of-file record.
std::string IntelHex(const std::vector<DataRun>& runs);
std::string IntelHex(uint16_t address, const Bytes& data);

// The same as S-records: a header, S1 data records of up to 16 bytes, the S9 termination.
std::string SRecords(const std::vector<DataRun>& runs);

// Target text as the log shows it: each character in its own bright-green colour pair.
std::string Green(const std::string& text);
// The codes that begin and end that colour.
extern const std::string kGreenOn;
extern const std::string kGreenOff;
// The runs of text between the colour codes, in order; none when the codes do not come in
// pairs around text alone.
std::vector<std::string> GreenRuns(const std::string& shown);
// True when `text` is whole UTF-8: every character's bytes together.
bool IsWholeUtf8(const std::string& text);

// True when `out` shows "Starting..." and then, after the one summary line that a scripted run
// (--reset, --exit, --watch) prints there, `after`.
bool StartedThen(const std::string& out, const std::string& after);

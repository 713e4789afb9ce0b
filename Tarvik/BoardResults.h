// What a run's boards came to, for people and for programs: one row per board in a table, and
// JSON Lines (--json), one object per board and a summary, as a CI reads them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "BoardContext.h"
#include "PortIdentity.h"
#include "RunPolicy.h"

struct BoardReport
{
    std::string port;      // the port as the run named it
    PortIdentity identity; // its USB identity, where known
    BoardFindings findings;
    DownloadResult result;
    std::string error; // why it failed, the last error line; empty when it verified
};

// The report of a board whose run is over: its port, identity, findings, result and last error.
class Board;
BoardReport ReportOf(const Board& board, const std::string& port);

// "verified" or "failed".
const char* ResultWord(const BoardReport& report);

// The table: port, chip, protocol, rate, bytes, seconds, result; one row per board.
void PrintResultsTable(FILE* out, const std::vector<BoardReport>& reports);

// One JSON object per line on `out`: each board's, then the summary's ("boards", "verified",
// "failed", "seconds").
void WriteJsonResults(FILE* out, const std::vector<BoardReport>& reports, double seconds);

// --info --json: one object of what the board is and can do ("chip", "signature",
// "bootloader", "can", "fuses" ...), or of why it could not be asked ("error").
void WriteJsonInfo(FILE* out, const BoardReport& report);

// --list-ports --json: one object per port.
void WriteJsonPorts(FILE* out, const std::vector<PortIdentity>& ports);

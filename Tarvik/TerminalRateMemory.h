// The terminal's rate that --terminal-baud=auto found for a program on a port, kept from one run
// to the next in the search memory (SearchMemory.h), so that the next run on that port with that
// program starts at it and shows the sketch's first line whole. Keyed by the port as the search
// keys it (its /dev/serial/by-id name where it has one) and the program file's absolute path.
// --no-memory, and a run without a program file, keep nothing.
#pragma once

#include <cstdint>
#include <string>

struct Options;
class BoardLog;
class SerialPort;

// One board's. Touched by its reader thread only, once its port is open.
class TerminalRateMemory
{
  public:
    TerminalRateMemory(const Options& options, const SerialPort& port, BoardLog& log)
        : m_options(options), m_port(port), m_log(log)
    {
    }

    // The rate found before for the program on the port; 0 when none was, or nothing is kept.
    uint32_t Recall();
    // Keeps `rate` as the one found.
    void Keep(uint32_t rate);

  private:
    bool Keyed();

    const Options& m_options;
    const SerialPort& m_port;
    BoardLog& m_log;
    bool m_keyed = false;
    std::string m_portKey;
    std::string m_programKey;
    uint32_t m_kept = 0; // as the file holds it, as far as this run knows
};

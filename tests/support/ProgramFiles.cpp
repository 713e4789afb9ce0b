/*
 * Makes program images and their Intel HEX or S-record text, and checks the coloured and
 * multi-byte text that a program shows. Both file builders cut each run into records of at most 16
 * bytes and add the closing record themselves, so callers pass only data. Green() produces the
 * colouring that GreenRuns() takes apart again.
 */
#include "ProgramFiles.h"

#include <algorithm>

Bytes ProgramBytes(size_t count, uint8_t seed)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
    {
        // The product varies the pattern from byte to byte, and the shifted index makes one
        // 256-byte block differ from the next: with seed 0xA5, bytes 0, 1 and 256 are 0xA5, 0xA8
        // and 0xA4.
        bytes[i] = static_cast<uint8_t>(seed ^ (i * 13) ^ (i >> 8));
    }
    return bytes;
}

std::string HexRecord(uint16_t address, uint8_t type, const uint8_t* data, size_t count)
{
    return HexRecord(address, type, Bytes(data, data + count));
}

std::string HexRecord(uint16_t address, uint8_t type, const Bytes& data)
{
    return Ihex(address, type, data) + "\n";
}

std::string IntelHex(const std::vector<DataRun>& runs)
{
    std::string text;
    for (const DataRun& run : runs)
    {
        for (size_t done = 0; done < run.data.size(); done += 16)
        {
            // A 20-byte run at 0x0100 gives 16 bytes at 0x0100 and 4 at 0x0110; an empty run gives
            // no record.
            size_t count = std::min<size_t>(16, run.data.size() - done);
            text += HexRecord(static_cast<uint16_t>(run.address + done), 0x00,
                              run.data.data() + done, count);
        }
    }
    return text + HexRecord(0, 0x01, nullptr, 0);
}

std::string IntelHex(uint16_t address, const Bytes& data)
{
    return IntelHex({{address, data}});
}

static std::string SRecord(char type, uint16_t address, const uint8_t* data, size_t count)
{
    return Srec(type, address, Bytes(data, data + count)) + "\n";
}

std::string SRecords(const std::vector<DataRun>& runs)
{
    static const uint8_t header[] = {'t', 'e', 's', 't'};
    std::string text = SRecord('0', 0, header, sizeof header);
    for (const DataRun& run : runs)
    {
        for (size_t done = 0; done < run.data.size(); done += 16)
        {
            size_t count = std::min<size_t>(16, run.data.size() - done);
            text += SRecord('1', static_cast<uint16_t>(run.address + done), run.data.data() + done,
                            count);
        }
    }
    return text + SRecord('9', 0, nullptr, 0);
}

const std::string kGreenOn = "\x1b[1;32m";
const std::string kGreenOff = "\x1b[0m";

// The runs between the colour codes, in order; empty when the codes do not come in pairs
// around text alone.
std::vector<std::string> GreenRuns(const std::string& shown)
{
    std::vector<std::string> runs;
    for (size_t at = 0; at < shown.size();)
    {
        size_t end = shown.find(kGreenOff, at);
        // Each run must begin exactly where the last one ended, so stray text between pairs or a
        // missing end code empties the whole result.
        if (shown.compare(at, kGreenOn.size(), kGreenOn) != 0 || end == std::string::npos)
        {
            return {};
        }
        runs.push_back(shown.substr(at + kGreenOn.size(), end - at - kGreenOn.size()));
        // An escape inside the run means another code came before the end code.
        if (runs.back().find('\x1b') != std::string::npos)
        {
            return {};
        }
        at = end + kGreenOff.size();
    }
    return runs;
}

// True when `text` is whole UTF-8: every character's bytes together.
bool IsWholeUtf8(const std::string& text)
{
    for (size_t at = 0; at < text.size();)
    {
        unsigned char lead = static_cast<unsigned char>(text[at]);
        // The lead byte's top bits give the length: 0xE2 >> 4 is 14, so three bytes are expected,
        // and a text that ends after two of them is not whole.
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : 4;
        if (at + length > text.size())
        {
            return false;
        }
        for (size_t k = 1; k < length; ++k)
        {
            if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80)
            {
                return false;
            }
        }
        at += length;
    }
    return true;
}

std::string Green(const std::string& text)
{
    std::string shown;
    for (char ch : text)
    {
        shown += "\x1b[1;32m";
        shown += ch;
        shown += "\x1b[0m";
    }
    return shown;
}

bool StartedThen(const std::string& out, const std::string& after)
{
    const std::string started = "Starting...\n\n";
    // A candidate that fails does not end the search: a later "Starting..." may be the one
    // followed by a "Wrote " line and, directly after that line's end, by `after`.
    for (size_t at = out.find(started); at != std::string::npos; at = out.find(started, at + 1))
    {
        size_t summary = at + started.size();
        size_t lineEnd = out.find('\n', summary);
        if (out.compare(summary, 6, "Wrote ") == 0 && lineEnd != std::string::npos &&
            out.compare(lineEnd + 1, after.size(), after) == 0)
        {
            return true;
        }
    }
    return false;
}

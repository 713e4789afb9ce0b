// Record parser for Intel HEX and S-record program files.

#include "FileParser.h"

#include <cstring>

namespace
{

enum
{
    LINE_PIECE_SIZE = 100,
    SRECORD_AREA_SIZE = 50,
    ERROR_TEXT_SIZE = 256,
    IHEX_MAX_DATA = sizeof(ParserCallback::RecordData::m_data)
};

const uint64_t ADDRESS_SPACE_END = 0x100000000ull;

} // namespace

FileParser::FileParser()
    : m_isSRecord(false), m_isIHexRecord(false), m_inSeg(false), m_segAddr(0), m_segLen(0),
      m_addrBase(0), m_callback(nullptr)
{
}

bool FileParser::ParseFile(const char* fileName, ParserCallback* callback)
{
    FILE* fs = fopen(fileName, "rt");
    if (fs == nullptr)
    {
        return false;
    }
    bool result = ParseFile(fs, callback);
    fclose(fs);
    return result;
}

// Reads one piece like fgets: up to a line feed (kept), at most size - 1 characters. A
// carriage return just before a line feed is dropped, as text mode does on systems with CR LF
// line ends, so that a file written there reads the same here: a full-length record with
// CR LF ends still fits its piece. False at the end of the stream with nothing read.
static bool ReadPiece(char* piece, size_t size, FILE* fs)
{
    size_t len = 0;
    int ch = 0;
    while (len + 1 < size && (ch = getc(fs)) != EOF)
    {
        if (ch == '\r')
        {
            int next = getc(fs);
            if (next == '\n')
            {
                ch = next;
            }
            else if (next != EOF)
            {
                ungetc(next, fs);
            }
        }
        piece[len++] = static_cast<char>(ch);
        if (ch == '\n')
        {
            break;
        }
    }
    piece[len] = '\0';
    return len > 0;
}

bool FileParser::ParseFile(FILE* fs, ParserCallback* callback)
{
    if (fs == nullptr || callback == nullptr)
    {
        return false;
    }
    m_callback = callback;
    m_addrBase = 0;

    unsigned lineNum = 0;
    char piece[LINE_PIECE_SIZE];
    while (ReadPiece(piece, sizeof(piece), fs))
    {
        lineNum++;
        if (!ParseLine(lineNum, piece))
        {
            return false;
        }
    }
    // A file that could not be read to its end must not pass for a shorter file.
    if (ferror(fs))
    {
        return false;
    }
    return Flush();
}

bool FileParser::ParseLine(unsigned lineNum, const char* line)
{
    if (!m_isSRecord && !m_isIHexRecord)
    {
        if (line[0] == 'S')
        {
            m_isSRecord = true;
        }
        else if (line[0] == ':')
        {
            m_isIHexRecord = true;
        }
    }
    if (m_isSRecord)
    {
        return ParseSRecordLine(lineNum, line);
    }
    if (m_isIHexRecord)
    {
        return ParseIHexLine(lineNum, line);
    }
    return true;
}

bool FileParser::ParseIHexLine(unsigned lineNum, const char* line)
{
    if (line[0] != ':')
    {
        return true;
    }
    const char* s = line + 1;
    ParserCallback::RecordData recData;
    memset(&recData, 0, sizeof(recData));

    uint8_t dataLen;
    if (!GetByte(s, dataLen, lineNum, "count"))
    {
        return false;
    }
    if (dataLen > IHEX_MAX_DATA)
    {
        Error(lineNum,
              "line length is longer than our internal buffer. LineLen = %d, internal buffer = "
              "%d\n",
              dataLen, static_cast<int>(IHEX_MAX_DATA));
        return false;
    }
    uint16_t addr;
    uint8_t recType;
    if (!GetWord(s, addr, lineNum, "addr") || !GetByte(s, recType, lineNum, "recType"))
    {
        return false;
    }
    uint8_t checksumCalc = dataLen + (addr >> 8) + (addr & 0xff) + recType;
    for (unsigned i = 0; i < dataLen; i++)
    {
        if (!GetByte(s, recData.m_data[i], lineNum, "data"))
        {
            return false;
        }
        checksumCalc += recData.m_data[i];
    }
    uint8_t checksumFound;
    if (!GetByte(s, checksumFound, lineNum, "checksum"))
    {
        return false;
    }
    if (static_cast<uint8_t>(checksumFound + checksumCalc) != 0)
    {
        Error(lineNum, "found checksum 0x%02x, expecting 0x%02x", checksumFound,
              static_cast<uint8_t>(0x100 - checksumCalc));
        return false;
    }

    switch (recType)
    {
    case 0:
        recData.m_lineNum = lineNum;
        recData.m_addr = m_addrBase + addr;
        recData.m_dataLen = dataLen;
        return ParsedData(&recData);
    case 1:
        return Flush();
    case 2:
        m_addrBase = ((recData.m_data[0] << 8) + recData.m_data[1]) << 4;
        return true;
    default:
        Error(lineNum, "Unrecognized record type: %d", recType);
        return false;
    }
}

bool FileParser::ParseSRecordLine(unsigned lineNum, const char* line)
{
    if (line[0] != 'S')
    {
        Error(lineNum, "doesn't start with an 'S'");
        return false;
    }
    char recType = line[1];
    if (recType < '0' || recType > '9')
    {
        Error(lineNum, "expecting digit (0-9), found: '%c'", recType);
        return false;
    }
    const char* s = line + 2;
    uint8_t lineLen;
    if (!GetByte(s, lineLen, lineNum, "count"))
    {
        return false;
    }
    // Text read from a file runs out long before the area is full; this bound is for pieces
    // handed in directly.
    unsigned areaLen = lineLen > 0 ? lineLen - 1u : 0u;
    if (areaLen > SRECORD_AREA_SIZE)
    {
        Error(lineNum,
              "line length is longer than our internal buffer. LineLen = %d, internal buffer = %d",
              lineLen, static_cast<int>(SRECORD_AREA_SIZE));
        return false;
    }
    uint8_t area[SRECORD_AREA_SIZE];
    uint8_t checksumCalc = lineLen;
    for (unsigned i = 0; i < areaLen; i++)
    {
        if (!GetByte(s, area[i], lineNum, "data"))
        {
            return false;
        }
        checksumCalc += area[i];
    }
    checksumCalc = ~checksumCalc;
    uint8_t checksumFound;
    if (!GetByte(s, checksumFound, lineNum, "checksum"))
    {
        return false;
    }
    if (checksumFound != checksumCalc)
    {
        Error(lineNum, "found checksum 0x%02x, expecting 0x%02x", checksumFound, checksumCalc);
        return false;
    }

    unsigned addrLen;
    switch (recType)
    {
    case '1':
    case '2':
    case '3':
        addrLen = recType - '0' + 1;
        break;
    case '4':
    case '6':
        Error(lineNum, "Unrecognized S-Record: S%c", recType);
        return false;
    default:
        // Header, record count and termination records close the run; their content (a
        // name, a count, a start address) is of no use for a download.
        return Flush();
    }

    if (lineLen < addrLen + 1)
    {
        Error(lineNum, "S%c record too short for its address: count %d", recType, lineLen);
        return false;
    }
    ParserCallback::RecordData recData;
    memset(&recData, 0, sizeof(recData));
    recData.m_lineNum = lineNum;
    for (unsigned i = 0; i < addrLen; i++)
    {
        recData.m_addr = (recData.m_addr << 8) | area[i];
    }
    recData.m_dataLen = lineLen - addrLen - 1;
    memcpy(recData.m_data, area + addrLen, recData.m_dataLen);
    return ParsedData(&recData);
}

void FileParser::Error(unsigned lineNum, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vError(lineNum, fmt, args);
    va_end(args);
}

void FileParser::vError(unsigned lineNum, const char* fmt, va_list args)
{
    char errStr[ERROR_TEXT_SIZE];
    vsnprintf(errStr, sizeof(errStr), fmt, args);
    m_callback->ParseError(lineNum, errStr);
}

bool FileParser::Flush()
{
    if (m_inSeg)
    {
        if (!m_callback->FinishSegment(m_segAddr, m_segLen))
        {
            return false;
        }
        m_inSeg = false;
    }
    return true;
}

bool FileParser::GetNibble(const char*& s, uint8_t& b, unsigned lineNum, const char* label)
{
    char ch = *s++;
    if (ch >= '0' && ch <= '9')
    {
        b = ch - '0';
    }
    else if (ch >= 'A' && ch <= 'F')
    {
        b = ch - 'A' + 10;
    }
    else if (ch >= 'a' && ch <= 'f')
    {
        b = ch - 'a' + 10;
    }
    else
    {
        Error(lineNum, "parsing %s, expecting hex digit, found '%c'", label, ch);
        return false;
    }
    return true;
}

bool FileParser::GetByte(const char*& s, uint8_t& b, unsigned lineNum, const char* label)
{
    uint8_t high;
    uint8_t low;
    if (!GetNibble(s, high, lineNum, label) || !GetNibble(s, low, lineNum, label))
    {
        return false;
    }
    b = (high << 4) | low;
    return true;
}

bool FileParser::GetWord(const char*& s, uint16_t& b, unsigned lineNum, const char* label)
{
    uint8_t high;
    uint8_t low;
    if (!GetByte(s, high, lineNum, label) || !GetByte(s, low, lineNum, label))
    {
        return false;
    }
    b = (high << 8) | low;
    return true;
}

bool FileParser::ParsedData(const ParserCallback::RecordData* recData)
{
    // An address past 0xFFFFFFFF would wrap to the bottom of memory: refuse it rather than
    // let the data land at an address the file never meant.
    uint64_t recEnd = static_cast<uint64_t>(recData->m_addr) + recData->m_dataLen;
    if (recEnd > ADDRESS_SPACE_END)
    {
        Error(recData->m_lineNum,
              "data at 0x%08x (%d bytes) runs past the end of the 32-bit address space",
              static_cast<unsigned>(recData->m_addr), recData->m_dataLen);
        return false;
    }
    // Counted in 64 bits so that a run ending exactly at the top of memory is not continued
    // by a record at address 0.
    uint64_t segEnd = static_cast<uint64_t>(m_segAddr) + m_segLen;
    if (m_inSeg && segEnd != recData->m_addr)
    {
        if (!Flush())
        {
            return false;
        }
    }
    if (!m_inSeg)
    {
        m_inSeg = true;
        m_segAddr = recData->m_addr;
        m_segLen = 0;
        if (!m_callback->StartSegment(m_segAddr))
        {
            return false;
        }
    }
    if (!m_callback->Data(recData))
    {
        return false;
    }
    m_segLen += recData->m_dataLen;
    return true;
}

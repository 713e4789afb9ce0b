// Record parser for Intel HEX and S-record program files.

#include "FileParser.h"

#include <cstring>

namespace
{

enum
{
    // The longest line, its line end counted as one character whatever its form. The longest
    // record is 142 characters; the rest is room for blanks, trailing text and long comment
    // lines, while a file that is not text stops at its first kilobyte without a line end.
    MAX_LINE = 1024,
    ERROR_TEXT_SIZE = 256,
    MAX_RECORD_DATA = sizeof(ParserCallback::RecordData::m_data),
    // An S-record's address and data; its count and checksum are not kept.
    SRECORD_AREA_SIZE = 4 + MAX_RECORD_DATA
};

// What a record begins with, as far as text around records is searched for one. The shortest
// records set the bound: ":00000001FF" has ten hex digits after its colon, "S9030000FC" a type
// digit and eight hex digits after its 'S'. Comment text ("built 12:30", "00:1A:2B") does not
// come near that.
enum
{
    IHEX_START = 1,
    SRECORD_START = 2,
    IHEX_START_DIGITS = 10,
    SRECORD_START_DIGITS = 8
};

const uint64_t ADDRESS_SPACE_END = 0x100000000ull;

bool IsHexDigit(char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
}

bool HasHexDigits(const char* s, unsigned count)
{
    for (unsigned i = 0; i < count; i++)
    {
        if (!IsHexDigit(s[i]))
        {
            return false;
        }
    }
    return true;
}

bool IsRecordStart(const char* s, unsigned kinds)
{
    if ((kinds & IHEX_START) != 0 && s[0] == ':')
    {
        return HasHexDigits(s + 1, IHEX_START_DIGITS);
    }
    if ((kinds & SRECORD_START) != 0 && s[0] == 'S' && s[1] >= '0' && s[1] <= '9')
    {
        return HasHexDigits(s + 2, SRECORD_START_DIGITS);
    }
    return false;
}

const char* SkipBlanks(const char* s)
{
    while (*s == ' ' || *s == '\t')
    {
        s++;
    }
    return s;
}

unsigned SRecordAddressLength(char recType)
{
    switch (recType)
    {
    case '2':
    case '8':
        return 3;
    case '3':
    case '7':
        return 4;
    default:
        return 2;
    }
}

// Reads the file line by line. LF, CR LF and a lone CR (old Mac editors) each end a line and
// are handed on as one LF, so that a file reads the same whatever its line ends, and a line
// has the same bound with each. A byte-order mark at the start of the file is dropped: it is
// an editor's mark, not text before the first record, and takes no room of the first line.
class LineReader
{
  public:
    LineReader(FILE* fs, const char* readAhead, size_t readAheadLen, uint64_t readLimit)
        : m_fs(fs), m_left(readLimit), m_backLen(0)
    {
        // Pushed back last byte first, so that the first comes out first.
        while (readAheadLen > 0)
        {
            Unget(static_cast<unsigned char>(readAhead[--readAheadLen]));
        }
        SkipByteOrderMark();
    }

    enum Result
    {
        LINE,
        LONG_LINE,
        END
    };

    // A line of at most `size` characters, its line end included, goes whole into `line`
    // (which has room for a NUL after them); of a longer line only the first `size`.
    Result Read(char* line, size_t size, size_t& len)
    {
        len = 0;
        int ch = 0;
        while (len < size && (ch = Get()) != EOF)
        {
            if (ch == '\r')
            {
                int next = Get();
                if (next != '\n')
                {
                    Unget(next);
                }
                ch = '\n';
            }
            line[len++] = static_cast<char>(ch);
            if (ch == '\n')
            {
                break;
            }
        }
        line[len] = '\0';
        if (len == 0)
        {
            return END;
        }
        if (ch == EOF || ch == '\n')
        {
            return LINE;
        }
        // Full without a line end: a last line that fills it exactly is still whole.
        int next = Get();
        if (next == EOF)
        {
            return LINE;
        }
        Unget(next);
        return LONG_LINE;
    }

  private:
    void SkipByteOrderMark()
    {
        static const int mark[] = {0xEF, 0xBB, 0xBF};
        int seen[3];
        size_t count = 0;
        while (count < 3 && (seen[count] = Get()) == mark[count])
        {
            count++;
        }
        if (count == 3)
        {
            return;
        }
        // Not a mark: what was read goes back, the byte that differed first out.
        Unget(seen[count]);
        while (count > 0)
        {
            Unget(seen[--count]);
        }
    }

    int Get()
    {
        if (m_backLen > 0)
        {
            return m_back[--m_backLen];
        }
        if (m_left == 0)
        {
            return EOF;
        }
        int ch = getc(m_fs);
        if (ch != EOF)
        {
            m_left--;
        }
        return ch;
    }
    void Unget(int ch)
    {
        if (ch != EOF)
        {
            m_back[m_backLen++] = ch;
        }
    }

    FILE* m_fs;
    uint64_t m_left; // what the stream may still give
    // What was taken from the stream but not read yet: the caller's read-ahead or a partial
    // byte-order mark put back, later the byte after a CR. Each of these takes the place of
    // bytes just taken out, so it never holds more than the read-ahead or the mark.
    static_assert(FileParser::MAX_READ_AHEAD >= 3, "a partial byte-order mark must fit");
    int m_back[FileParser::MAX_READ_AHEAD];
    size_t m_backLen;
};

} // namespace

FileParser::FileParser()
    : m_isSRecord(false), m_isIHexRecord(false), m_inSeg(false), m_endedWithEndRecord(false),
      m_segAddr(0), m_segLen(0), m_addrBase(0), m_readLimit(UINT64_MAX), m_callback(nullptr)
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

bool FileParser::ParseFile(FILE* fs, ParserCallback* callback)
{
    return ParseFile(fs, callback, nullptr, 0);
}

bool FileParser::ParseFile(FILE* fs, ParserCallback* callback, const char* readAhead,
                           size_t readAheadLen)
{
    if (fs == nullptr || callback == nullptr || readAheadLen > MAX_READ_AHEAD)
    {
        return false;
    }
    m_callback = callback;
    m_addrBase = 0;
    m_endedWithEndRecord = false;

    unsigned lineNum = 0;
    uint64_t textRead = 0;
    char line[MAX_LINE + 1];
    LineReader reader(fs, readAhead, readAheadLen, m_readLimit);
    size_t len;
    LineReader::Result read;
    while ((read = reader.Read(line, MAX_LINE, len)) != LineReader::END)
    {
        lineNum++;
        // A line cut short by a read error is no fault of the file's.
        if (ferror(fs))
        {
            return false;
        }
        // A pipe or a FIFO may never end (`<(yes)`); no program file comes near this size.
        textRead += len;
        if (textRead > MAX_FILE_TEXT)
        {
            Error(lineNum, "the file is longer than %u MiB: not a program file",
                  static_cast<unsigned>(MAX_FILE_TEXT >> 20));
            return false;
        }
        if (read == LineReader::LONG_LINE)
        {
            Error(lineNum, "line longer than %d characters: not a record", MAX_LINE);
            return false;
        }
        if (!ParseLine(lineNum, line))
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
        else if (*SkipBlanks(line) == ':')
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
    return CheckText(lineNum, line);
}

// The records that text the parser skips must not hide: before the format is known either
// kind, then the file's own kind (S-records in an Intel HEX file are skipped as any text).
unsigned FileParser::RecordKinds() const
{
    if (m_isSRecord)
    {
        return SRECORD_START;
    }
    if (m_isIHexRecord)
    {
        return IHEX_START;
    }
    return IHEX_START | SRECORD_START;
}

// Text that is skipped (a comment line, what follows a checksum) may not hold a record: a
// record behind other text would be dropped without a word.
bool FileParser::CheckText(unsigned lineNum, const char* text)
{
    unsigned kinds = RecordKinds();
    for (const char* s = text; *s != '\0'; s++)
    {
        if (IsRecordStart(s, kinds))
        {
            Error(lineNum, "record start '%c' after other text", *s);
            return false;
        }
    }
    return true;
}

bool FileParser::ParseIHexLine(unsigned lineNum, const char* line)
{
    // Blanks before the colon are layout, not text that hides the record.
    const char* s = SkipBlanks(line);
    if (*s != ':')
    {
        return CheckText(lineNum, line);
    }
    s++;
    ParserCallback::RecordData recData;
    memset(&recData, 0, sizeof(recData));

    uint8_t dataLen;
    if (!GetByte(s, dataLen, lineNum, "count"))
    {
        return false;
    }
    if (dataLen > MAX_RECORD_DATA)
    {
        Error(lineNum,
              "line length is longer than our internal buffer. LineLen = %d, internal buffer = "
              "%d\n",
              dataLen, static_cast<int>(MAX_RECORD_DATA));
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
    if (!CheckText(lineNum, s))
    {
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
        m_endedWithEndRecord = true;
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
    // The bound is the count itself, in the file's own terms: its address, as many data bytes
    // as an Intel HEX record may hold, and the checksum.
    unsigned maxLen = SRecordAddressLength(recType) + MAX_RECORD_DATA + 1;
    if (lineLen > maxLen)
    {
        Error(lineNum,
              "line length is longer than our internal buffer. LineLen = %d, internal buffer = %d",
              lineLen, static_cast<int>(maxLen));
        return false;
    }
    unsigned areaLen = lineLen > 0 ? lineLen - 1u : 0u;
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
    if (!CheckText(lineNum, s))
    {
        return false;
    }

    unsigned addrLen;
    switch (recType)
    {
    case '1':
    case '2':
    case '3':
        addrLen = SRecordAddressLength(recType);
        break;
    case '4':
    case '6':
        Error(lineNum, "Unrecognized S-Record: S%c", recType);
        return false;
    default:
        // Header, record count and termination records close the run; their content (a
        // name, a count, a start address) is of no use for a download.
        if (recType >= '7')
        {
            m_endedWithEndRecord = true;
        }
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
    // Data after an end record (two files run together) needs an end of its own.
    m_endedWithEndRecord = false;
    m_segLen += recData->m_dataLen;
    return true;
}

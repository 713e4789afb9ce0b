// Reads a program file of Intel HEX records or S-records and hands its data, as runs of
// contiguous records, to a ParserCallback.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ParserCallback.h"

// The most text a program file may hold: the largest image (128 KiB in records of one byte
// each, with room for comments) is a few megabytes of it.
const uint64_t MAX_FILE_TEXT = 64ull << 20;

class FileParser
{
  public:
    FileParser();
    ~FileParser() {}

    // Opens the file in text mode; false without any callback when it cannot be opened.
    bool ParseFile(const char* fileName, ParserCallback* callback);

    // Parses an already open stream, which stays open. A read error is a failure (the
    // stream's error indicator and errno tell the owner why); nothing is reported for it
    // here because only the owner of the stream knows its name.
    bool ParseFile(FILE* fs, ParserCallback* callback);

    // The same, for a stream whose first bytes were already taken from it (to tell the file's
    // kind by them): they are read first, as if they were still in the stream. At most
    // MAX_READ_AHEAD of them.
    enum
    {
        MAX_READ_AHEAD = 4
    };
    bool ParseFile(FILE* fs, ParserCallback* callback, const char* readAhead, size_t readAheadLen);

    // The parses that follow take no more than `bytes` from the stream, besides the read-ahead:
    // a file that grows while it is read is read as far as it reached when it was opened.
    void LimitRead(uint64_t bytes) { m_readLimit = bytes; }

    // True when the last record parsed was an end record (Intel HEX type 1, S7, S8 or S9): a
    // file cut short, say while it is still being written, lacks it.
    bool EndedWithEndRecord() const { return m_endedWithEndRecord; }

  protected:
    bool ParseLine(unsigned lineNum, const char* line);
    bool ParseIHexLine(unsigned lineNum, const char* line);
    bool ParseSRecordLine(unsigned lineNum, const char* line);

  private:
    FileParser(const FileParser&);
    FileParser& operator=(const FileParser&);

    void Error(unsigned lineNum, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void vError(unsigned lineNum, const char* fmt, va_list args)
        __attribute__((format(printf, 3, 0)));

    unsigned RecordKinds() const;
    bool CheckText(unsigned lineNum, const char* text);
    bool Flush();
    bool GetNibble(const char*& s, uint8_t& b, unsigned lineNum, const char* label);
    bool GetByte(const char*& s, uint8_t& b, unsigned lineNum, const char* label);
    bool GetWord(const char*& s, uint16_t& b, unsigned lineNum, const char* label);
    bool ParsedData(const ParserCallback::RecordData* recData);

    bool m_isSRecord;
    bool m_isIHexRecord;
    bool m_inSeg;
    bool m_endedWithEndRecord;
    uint32_t m_segAddr;
    uint32_t m_segLen;
    uint32_t m_addrBase;
    uint64_t m_readLimit;
    ParserCallback* m_callback;
};

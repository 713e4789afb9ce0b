// The program image: a list of 1024-byte segments, every byte the file does not supply 0xFF.
#pragma once

#include <cstdint>

#include "ParserCallback.h"

enum
{
    FILE_SEGMENT_SIZE = 1024,
    // The largest device has 256 KiB of flash, 256 segments: a file of sixteen times as many is
    // no program for any device. The bound keeps a hostile file (duplicate records, a kilobyte
    // each) from taking memory without end.
    FILE_SEGMENT_LIMIT = 4096
};

struct FileSegment
{
    uint32_t address;
    uint32_t lenThisSegment;
    uint8_t data[FILE_SEGMENT_SIZE];
    FileSegment* next;
};

struct FileInfo
{
    char* fileName;
    FileSegment* head;
    FileSegment* tail;
};

class FileParserCallback : public ParserCallback
{
  public:
    FileParserCallback() : m_fileInfo(nullptr), m_segmentCount(0) {}
    ~FileParserCallback() override {}

    bool StartSegment(uint32_t addr) override;
    bool Data(const ParserCallback::RecordData* recData) override;

    FileInfo* m_fileInfo;

  private:
    unsigned m_segmentCount;

    FileParserCallback(const FileParserCallback&);
    FileParserCallback& operator=(const FileParserCallback&);
};

FileInfo* ReadFile(const char* fileName);
void FreeFile(FileInfo* fileInfo);

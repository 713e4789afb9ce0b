// The program image: a list of 1024-byte segments, every byte the file does not supply 0xFF.
#pragma once

#include <cstdint>

#include "ParserCallback.h"

enum
{
    FILE_SEGMENT_SIZE = 1024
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
    FileParserCallback() : m_fileInfo(nullptr) {}
    ~FileParserCallback() override {}

    bool StartSegment(uint32_t addr) override;
    bool Data(const ParserCallback::RecordData* recData) override;

    FileInfo* m_fileInfo;

  private:
    FileParserCallback(const FileParserCallback&);
    FileParserCallback& operator=(const FileParserCallback&);
};

FileInfo* ReadFile(const char* fileName);
void FreeFile(FileInfo* fileInfo);

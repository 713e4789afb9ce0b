// The program image: a list of 1024-byte segments, every byte the file does not supply 0xFF.
#pragma once

#include <cstdint>
#include <memory>

#include "ImageSources.h"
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
    // The file ended as a whole file does: a record file with its end record last (Intel HEX
    // type 1, S7, S8 or S9), or an ELF file. A build that is still writing the file, or a copy
    // cut short, has not. An image made by hand is whole.
    bool complete = true;
    // The AVR architecture an ELF file was built for (its e_flags' EF_AVR_MACH, numbered as in
    // AvrFamily); 0 where the file does not say: Intel HEX, S-records, an image made by hand.
    uint8_t avrFamily = 0;
};

class FileParserCallback : public ParserCallback
{
  public:
    FileParserCallback() : m_fileInfo(nullptr), m_segmentCount(0) {}
    ~FileParserCallback() override {}

    bool StartSegment(uint32_t addr) override;
    // Notes each record's m_lineNum as the source of its bytes.
    bool Data(const ParserCallback::RecordData* recData) override;

    // Where each byte of the segments made so far came from.
    const ImageSources& Sources() const { return m_sources; }

    FileInfo* m_fileInfo;

  private:
    unsigned m_segmentCount;
    ImageSources m_sources;

    FileParserCallback(const FileParserCallback&);
    FileParserCallback& operator=(const FileParserCallback&);
};

// Loads a program file: Intel HEX records or S-records, or an AVR program in an ELF file (told
// by its first bytes). Only a regular file (or a link to one) is a program file, read as far as
// it reached when it was opened. Null, with the reason on standard error, when it cannot be
// loaded.
FileInfo* ReadFile(const char* fileName);
// Loads the bytes for the EEPROM: Intel HEX or S-records at the EEPROM's own addresses from 0,
// or the .eeprom section of an ELF file (at its address less 0x810000).
FileInfo* ReadEepromFile(const char* fileName);
void FreeFile(FileInfo* fileInfo);

// An image owned: freed as FreeFile frees it.
struct FileInfoFree
{
    void operator()(FileInfo* fileInfo) const { FreeFile(fileInfo); }
};
using ImagePtr = std::unique_ptr<FileInfo, FileInfoFree>;

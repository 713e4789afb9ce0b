// Builds the program image from a file: a list of 1024-byte segments prefilled with 0xFF.

#include "ReadFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>

#include "FileParser.h"

// Every segment counts, an empty one too: each takes its kilobyte.
bool FileParserCallback::StartSegment(uint32_t addr)
{
    if (m_segmentCount == FILE_SEGMENT_LIMIT)
    {
        fprintf(stderr, "File '%s' has more than %d segments: no device can hold it\n",
                m_fileInfo->fileName, static_cast<int>(FILE_SEGMENT_LIMIT));
        return false;
    }
    m_segmentCount++;
    FileSegment* segment = new (std::nothrow) FileSegment;
    if (segment == nullptr)
    {
        return false;
    }
    segment->address = addr;
    segment->lenThisSegment = 0;
    memset(segment->data, 0xFF, sizeof(segment->data));
    segment->next = nullptr;

    if (m_fileInfo->tail == nullptr)
    {
        m_fileInfo->head = segment;
    }
    else
    {
        m_fileInfo->tail->next = segment;
    }
    m_fileInfo->tail = segment;
    return true;
}

bool FileParserCallback::Data(const ParserCallback::RecordData* recData)
{
    FileSegment* segment = m_fileInfo->tail;
    // The parser always opens a segment before the first record of a run; a record larger
    // than its own buffer could not be copied without reading past it.
    if (segment == nullptr || recData->m_dataLen > sizeof(recData->m_data))
    {
        return false;
    }
    uint32_t spaceRemaining = FILE_SEGMENT_SIZE - segment->lenThisSegment;
    uint32_t copyLen = recData->m_dataLen < spaceRemaining ? recData->m_dataLen : spaceRemaining;
    if (copyLen != 0)
    {
        memcpy(&segment->data[segment->lenThisSegment], recData->m_data, copyLen);
        segment->lenThisSegment += copyLen;
    }
    if (copyLen < recData->m_dataLen)
    {
        if (!StartSegment(recData->m_addr + copyLen))
        {
            return false;
        }
        uint32_t restLen = recData->m_dataLen - copyLen;
        memcpy(m_fileInfo->tail->data, &recData->m_data[copyLen], restLen);
        m_fileInfo->tail->lenThisSegment = restLen;
    }
    return true;
}

static FileInfo* NewFileInfo(const char* fileName)
{
    FileInfo* fileInfo = new (std::nothrow) FileInfo;
    if (fileInfo == nullptr)
    {
        return nullptr;
    }
    fileInfo->head = nullptr;
    fileInfo->tail = nullptr;
    fileInfo->fileName = strdup(fileName);
    if (fileInfo->fileName == nullptr)
    {
        delete fileInfo;
        return nullptr;
    }
    return fileInfo;
}

// Parses the open stream into fileInfo; reports a read error, which the parser cannot name.
static bool ParseStream(FILE* fs, FileInfo* fileInfo)
{
    FileParserCallback callback;
    callback.m_fileInfo = fileInfo;
    FileParser parser;
    bool parsed = parser.ParseFile(fs, &callback);
    int readErrno = errno;
    if (ferror(fs))
    {
        fprintf(stderr, "Unable to read file '%s': %s\n", fileInfo->fileName, strerror(readErrno));
        return false;
    }
    return parsed;
}

// A device never ends as a file does (/dev/zero streams for ever) and opening one may act on
// it (a serial line waits for its carrier), so a device or a socket is refused before it is
// opened. A pipe ends with its writer: `tarvik <(cat app.hex)` reads like a file. A directory
// fails on its first read, which says so.
static bool IsReadableFileType(const char* fileName)
{
    struct stat st;
    if (stat(fileName, &st) != 0)
    {
        return true; // opening it says why not
    }
    return !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISSOCK(st.st_mode);
}

FileInfo* ReadFile(const char* fileName)
{
    if (fileName == nullptr)
    {
        return nullptr;
    }
    if (!IsReadableFileType(fileName))
    {
        fprintf(stderr, "File '%s' is not a regular file\n", fileName);
        return nullptr;
    }
    FILE* fs = fopen(fileName, "rt");
    if (fs == nullptr)
    {
        fprintf(stderr, "Unable to open file '%s': %s\n", fileName, strerror(errno));
        return nullptr;
    }
    FileInfo* fileInfo = NewFileInfo(fileName);
    bool loaded = fileInfo != nullptr && ParseStream(fs, fileInfo);
    fclose(fs);
    if (!loaded)
    {
        FreeFile(fileInfo);
        return nullptr;
    }
    return fileInfo;
}

void FreeFile(FileInfo* fileInfo)
{
    if (fileInfo == nullptr)
    {
        return;
    }
    FileSegment* segment = fileInfo->head;
    while (segment != nullptr)
    {
        FileSegment* next = segment->next;
        delete segment;
        segment = next;
    }
    free(fileInfo->fileName);
    delete fileInfo;
}

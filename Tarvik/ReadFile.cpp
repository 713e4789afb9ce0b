// Builds the program image from a file: a list of 1024-byte segments prefilled with 0xFF.

#include "ReadFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ElfFile.h"
#include "FileParser.h"
#include "Log.h"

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
        m_sources.Note(segment, segment->lenThisSegment, recData->m_lineNum);
        memcpy(&segment->data[segment->lenThisSegment], recData->m_data, copyLen);
        segment->lenThisSegment += copyLen;
    }
    if (copyLen < recData->m_dataLen)
    {
        if (!StartSegment(recData->m_addr + copyLen))
        {
            return false;
        }
        FileSegment* rest = m_fileInfo->tail;
        uint32_t restLen = recData->m_dataLen - copyLen;
        m_sources.Note(rest, 0, recData->m_lineNum);
        memcpy(rest->data, &recData->m_data[copyLen], restLen);
        rest->lenThisSegment = restLen;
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

static void ReportReadError(const FileInfo* fileInfo, int readErrno)
{
    fprintf(stderr, "Unable to read file '%s': %s\n", fileInfo->fileName, strerror(readErrno));
}

// Records for the same address in two places are fine as long as they agree; otherwise which
// of the two a chip ends up with would depend on the protocol's page order.
static bool RecordsAgree(const FileParserCallback& callback, const FileInfo* fileInfo)
{
    ImageSources::Disagreement found;
    if (callback.Sources().Agree(fileInfo, &found))
    {
        return true;
    }
    fprintf(stderr,
            "File '%s': line %u gives 0x%02x for address 0x%05x, which line %u gave as 0x%02x: "
            "records that overlap must agree\n",
            fileInfo->fileName, static_cast<unsigned>(found.laterSource), found.laterByte,
            static_cast<unsigned>(found.address), static_cast<unsigned>(found.firstSource),
            found.firstByte);
    return false;
}

// Parses the open stream, whose first bytes were read already, into fileInfo, taking no more
// than `rest` bytes after them; reports a read error, which the parser cannot name.
static bool ParseRecordStream(FILE* fs, const uint8_t* start, size_t startLen, uint64_t rest,
                              FileInfo* fileInfo)
{
    FileParserCallback callback;
    callback.m_fileInfo = fileInfo;
    FileParser parser;
    parser.LimitRead(rest);
    bool parsed = parser.ParseFile(fs, &callback, reinterpret_cast<const char*>(start), startLen);
    int readErrno = errno;
    if (ferror(fs))
    {
        ReportReadError(fileInfo, readErrno);
        return false;
    }
    if (!parsed || !RecordsAgree(callback, fileInfo))
    {
        return false;
    }
    fileInfo->complete = parser.EndedWithEndRecord();
    return true;
}

// An ELF file is read whole, since its headers point anywhere into it. One with debugging
// information is a few megabytes; the bound is that of a record file's text.
const size_t MAX_ELF_FILE = MAX_FILE_TEXT;

// Up to `rest` more bytes, fewer only where the file ends first.
static bool ReadRest(FILE* fs, uint64_t rest, std::vector<uint8_t>* bytes, const FileInfo* fileInfo)
{
    uint8_t block[65536];
    size_t got;
    while (rest > 0 && (got = fread(block, 1, std::min<uint64_t>(sizeof block, rest), fs)) > 0)
    {
        rest -= got;
        if (bytes->size() + got > MAX_ELF_FILE)
        {
            fprintf(stderr, "File '%s' is longer than %u MiB: not an AVR program\n",
                    fileInfo->fileName, static_cast<unsigned>(MAX_ELF_FILE >> 20));
            return false;
        }
        bytes->insert(bytes->end(), block, block + got);
    }
    if (ferror(fs))
    {
        ReportReadError(fileInfo, errno);
        return false;
    }
    return true;
}

static bool LoadElfStream(FILE* fs, const uint8_t* start, size_t startLen, uint64_t rest,
                          FileInfo* fileInfo, bool eeprom)
{
    std::vector<uint8_t> bytes(start, start + startLen);
    if (!ReadRest(fs, rest, &bytes, fileInfo))
    {
        return false;
    }
    ElfOtherMemories others;
    std::string reason;
    bool loaded = eeprom ? LoadElfEeprom(bytes.data(), bytes.size(), fileInfo, &reason)
                         : LoadElfImage(bytes.data(), bytes.size(), fileInfo, &others, &reason);
    if (!loaded)
    {
        if (!reason.empty())
        {
            fprintf(stderr, "File '%s': %s\n", fileInfo->fileName, reason.c_str());
        }
        return false;
    }
    // The compiler puts EEPROM contents and fuse settings in the same file; a bootloader
    // writes flash only, and the user may not expect that.
    std::string leftOut = DescribeOtherMemories(others);
    if (gVerbose && !leftOut.empty())
    {
        Log("'%s': %s\n", fileInfo->fileName, leftOut.c_str());
    }
    fileInfo->complete = true;
    return true;
}

// The file's first bytes, enough to tell an ELF file from text; fewer only at its end.
static size_t ReadStart(FILE* fs, uint8_t* start, size_t size)
{
    size_t got = 0;
    size_t n;
    while (got < size && (n = fread(start + got, 1, size - got, fs)) > 0)
    {
        got += n;
    }
    return got;
}

// Reads the `size` bytes the file held when it was opened: a build that goes on writing it
// meanwhile gives what it had written then, and never an endless stream.
static bool LoadStream(FILE* fs, uint64_t size, FileInfo* fileInfo, bool eeprom)
{
    static_assert(int(ELF_MAGIC_SIZE) <= int(FileParser::MAX_READ_AHEAD),
                  "the parser takes them back");
    uint8_t start[ELF_MAGIC_SIZE];
    size_t startLen = ReadStart(fs, start, std::min<uint64_t>(sizeof start, size));
    if (ferror(fs))
    {
        ReportReadError(fileInfo, errno);
        return false;
    }
    uint64_t rest = size - startLen;
    if (HasElfMagic(start, startLen))
    {
        return LoadElfStream(fs, start, startLen, rest, fileInfo, eeprom);
    }
    return ParseRecordStream(fs, start, startLen, rest, fileInfo);
}

// What the file is, for the line that refuses it.
static const char* KindOfFile(mode_t mode)
{
    if (S_ISDIR(mode))
    {
        return "a folder";
    }
    if (S_ISFIFO(mode))
    {
        return "a FIFO";
    }
    if (S_ISCHR(mode))
    {
        return "a character device";
    }
    if (S_ISBLK(mode))
    {
        return "a block device";
    }
    if (S_ISSOCK(mode))
    {
        return "a socket";
    }
    return "something else";
}

static void ReportNotRegular(const char* fileName, mode_t mode)
{
    fprintf(stderr, "File '%s' is %s, not a regular file\n", fileName, KindOfFile(mode));
}

// Only a regular file is a program file. A device never ends as a file does (/dev/zero streams
// for ever) and opening one may act on it (a serial line raises its modem lines), so what the
// name shows to be no regular file is refused before it is opened. The open itself does not
// block, so that a FIFO put in the file's place since cannot wait for a writer that never
// comes, and what it opened is looked at once more. -1 after the line that says why; else the
// descriptor, blocking again, and the file's size.
static int OpenProgramFile(const char* fileName, uint64_t* size)
{
    struct stat st;
    if (stat(fileName, &st) == 0 && !S_ISREG(st.st_mode))
    {
        ReportNotRegular(fileName, st.st_mode);
        return -1;
    }
    int fd = open(fileName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
    {
        fprintf(stderr, "Unable to open file '%s': %s\n", fileName, strerror(errno));
        return -1;
    }
    if (fstat(fd, &st) != 0)
    {
        fprintf(stderr, "Unable to read file '%s': %s\n", fileName, strerror(errno));
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode))
    {
        ReportNotRegular(fileName, st.st_mode);
        close(fd);
        return -1;
    }
    // What O_NONBLOCK does to the reads of a regular file is left open by POSIX.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

static FileInfo* ReadFileFor(const char* fileName, bool eeprom)
{
    if (fileName == nullptr)
    {
        return nullptr;
    }
    uint64_t size = 0;
    int fd = OpenProgramFile(fileName, &size);
    if (fd < 0)
    {
        return nullptr;
    }
    FILE* fs = fdopen(fd, "r");
    if (fs == nullptr)
    {
        fprintf(stderr, "Unable to read file '%s': %s\n", fileName, strerror(errno));
        close(fd);
        return nullptr;
    }
    FileInfo* fileInfo = NewFileInfo(fileName);
    bool loaded = fileInfo != nullptr && LoadStream(fs, size, fileInfo, eeprom);
    fclose(fs);
    if (!loaded)
    {
        FreeFile(fileInfo);
        return nullptr;
    }
    return fileInfo;
}

FileInfo* ReadFile(const char* fileName)
{
    return ReadFileFor(fileName, false);
}

FileInfo* ReadEepromFile(const char* fileName)
{
    return ReadFileFor(fileName, true);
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

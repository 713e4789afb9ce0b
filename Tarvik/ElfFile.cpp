/*
 * Turns an ELF program held in memory into the flash or EEPROM segments of a FileInfo. ReadHeader
 * and CheckHeaderTable accept or refuse the file, ReadLoads lists its loadable data, MemoryLoads
 * cuts that list at the memory borders and keeps the wanted part, and AddLoads feeds the result to
 * a FileParserCallback as records. LoadElfMemory runs these in that order, which matters because
 * the later steps index the buffer on the strength of the earlier checks. A final pass refuses
 * overlapping loads whose bytes differ. No state is kept here between calls.
 */
#include "ElfFile.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <vector>

#include "ImageSources.h"
#include "ReadFile.h"

namespace
{

// The AVR toolchain's address spaces above flash (the data space at 0x800000 is not one of
// them: it holds .data's addresses while it runs, not its initial values).
const uint32_t EEPROM_START = 0x810000;
// Each start is also the end of the memory before it. CounterFor tests them from the top down and
// NextMemoryStart lists them upwards, so a new memory has to be entered in both.
const uint32_t FUSES_START = 0x820000;
const uint32_t LOCK_START = 0x830000;
const uint32_t SIGNATURE_START = 0x840000;
const uint32_t OTHER_START = 0x850000;
// Every one of them ends below this; an address past it is none of the chip's.
const uint64_t ADDRESS_LIMIT = 0x1000000;

// Taken from the record's own buffer, so that a chunk cut to this size fits m_data.
const size_t RECORD_DATA = sizeof(ParserCallback::RecordData::m_data);

// The fields are read byte by byte, little-endian as the file is, whatever the host's order
// and whatever the alignment of the header in the buffer.
uint32_t Read16(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8;
}

uint32_t Read32(const uint8_t* at)
{
    // The bytes 00 01 80 00 give 0x0100 and 0x0080, and so 0x00800100. Read16 returns an unsigned
    // value, so the shift cannot run into a sign bit.
    return Read16(at) | Read16(at + 2) << 16;
}

// The attribute lets the compiler check the arguments against the format string; it stands on a
// separate declaration because GCC does not take it there on a definition.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...)
{
    // vsnprintf cuts a longer text to 255 characters and still ends it with a NUL.
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// The table's place as the file states it. Nothing here may be used to index the buffer until
// CheckHeaderTable has passed it.
struct ProgramHeaders
{
    uint32_t offset;
    uint32_t entrySize;
    uint32_t count;
};

// The data of one loadable program header, or the part of it that lies in one memory.
struct Load
{
    uint32_t index; // of its program header, counted from 0
    uint32_t offset;
    // The physical address as read from the file; in the EEPROM loads that MemoryLoads returns it
    // counts from the EEPROM's own 0 instead. The offset stays a file offset throughout.
    uint32_t address;
    uint32_t size;
};

bool CheckIdentification(const uint8_t* bytes, size_t size, std::string* reason)
{
    // Comes first because the checks below index these identification bytes. The rest of the
    // header is measured in ReadHeader, after the class is known, so that a short 64-bit file is
    // still refused for being 64-bit.
    if (size < EI_NIDENT)
    {
        *reason = Format("the ELF header is cut short: %zu of %zu bytes", size, sizeof(Elf32_Ehdr));
        return false;
    }
    if (bytes[EI_CLASS] == ELFCLASS64)
    {
        *reason = "a 64-bit ELF file: an AVR program is a 32-bit one";
        return false;
    }
    if (bytes[EI_CLASS] != ELFCLASS32)
    {
        *reason = Format("an ELF file of unknown class %u", bytes[EI_CLASS]);
        return false;
    }
    if (bytes[EI_DATA] != ELFDATA2LSB)
    {
        *reason = "a big-endian ELF file: an AVR program is little-endian";
        return false;
    }
    if (bytes[EI_VERSION] != EV_CURRENT)
    {
        *reason = Format("an ELF file of unknown version %u", bytes[EI_VERSION]);
        return false;
    }
    return true;
}

bool ReadHeader(const uint8_t* bytes, size_t size, ProgramHeaders* headers, std::string* reason)
{
    if (!CheckIdentification(bytes, size, reason))
    {
        return false;
    }
    // From here on every field of the 32-bit header lies inside the buffer, which AvrFamilyOf
    // relies on too.
    if (size < sizeof(Elf32_Ehdr))
    {
        *reason = Format("the ELF header is cut short: %zu of %zu bytes", size, sizeof(Elf32_Ehdr));
        return false;
    }
    uint32_t machine = Read16(bytes + offsetof(Elf32_Ehdr, e_machine));
    if (machine != EM_AVR)
    {
        *reason = Format("built for another processor (ELF machine %u), not for the AVR", machine);
        return false;
    }
    uint32_t type = Read16(bytes + offsetof(Elf32_Ehdr, e_type));
    if (type == ET_REL)
    {
        *reason = "an object file, not a linked program: give the .elf that the linker wrote";
        return false;
    }
    // Only ET_EXEC passes, so shared objects and core files are refused here as well.
    if (type != ET_EXEC)
    {
        *reason = Format("not an executable program (ELF type %u)", type);
        return false;
    }
    headers->offset = Read32(bytes + offsetof(Elf32_Ehdr, e_phoff));
    headers->entrySize = Read16(bytes + offsetof(Elf32_Ehdr, e_phentsize));
    headers->count = Read16(bytes + offsetof(Elf32_Ehdr, e_phnum));
    return true;
}

// The architecture avr-gcc built the program for; the bit above it only says that the linker
// may relax the calls.
enum : uint32_t
{
    EF_AVR_MACH = 0x7F,
};

uint8_t AvrFamilyOf(const uint8_t* header)
{
    // Flags of 0x85 give family 5: the mask drops bit 7 and everything above it.
    return static_cast<uint8_t>(Read32(header + offsetof(Elf32_Ehdr, e_flags)) & EF_AVR_MACH);
}

bool CheckHeaderTable(const ProgramHeaders& headers, size_t size, std::string* reason)
{
    if (headers.count == 0)
    {
        *reason = "no loadable data: the file has no program headers";
        return false;
    }
    // Larger entries are accepted, since ReadLoads steps by the file's entry size; smaller ones
    // would make its field reads run into the next entry or past the table.
    if (headers.entrySize < sizeof(Elf32_Phdr))
    {
        *reason = Format("program headers of %u bytes, where one takes %zu", headers.entrySize,
                         sizeof(Elf32_Phdr));
        return false;
    }
    // Summed in 64 bits, because a large offset could wrap in 32 and seem to fit. Three entries of
    // 32 bytes from offset 52 end at 148, so a file of 148 bytes just passes.
    uint64_t end = uint64_t(headers.offset) + uint64_t(headers.count) * headers.entrySize;
    if (end > size)
    {
        *reason = Format("the program headers (%u from offset %u) run past the end of the "
                         "file at %zu bytes",
                         headers.count, headers.offset, size);
        return false;
    }
    return true;
}

// The loadable program headers that hold data in the file (.bss holds none), checked against
// the file and the address spaces.
bool ReadLoads(const uint8_t* bytes, size_t size, const ProgramHeaders& headers,
               std::vector<Load>* loads, std::string* reason)
{
    for (uint32_t i = 0; i < headers.count; i++)
    {
        const uint8_t* header = bytes + headers.offset + size_t(i) * headers.entrySize;
        Load load;
        load.index = i;
        load.offset = Read32(header + offsetof(Elf32_Phdr, p_offset));
        load.address = Read32(header + offsetof(Elf32_Phdr, p_paddr));
        load.size = Read32(header + offsetof(Elf32_Phdr, p_filesz));
        // Skipped before the range checks, so an odd offset or address in a header that loads
        // nothing from the file does not refuse the program.
        if (Read32(header + offsetof(Elf32_Phdr, p_type)) != PT_LOAD || load.size == 0)
        {
            continue;
        }
        // In 32 bits an offset of 0xFFFFFFF0 with 0x20 bytes would wrap to 0x10 and pass. AddLoads
        // copies from the buffer without checking again.
        if (uint64_t(load.offset) + load.size > size)
        {
            *reason = Format("program header %u has its %u bytes at offset %u, past the end of "
                             "the file at %zu bytes",
                             i, load.size, load.offset, size);
            return false;
        }
        // Data may end exactly at the limit. MemoryLoads needs this bound: it keeps each address
        // below ADDRESS_LIMIT, so there is always a later border to cut at.
        if (uint64_t(load.address) + load.size > ADDRESS_LIMIT)
        {
            *reason = Format("program header %u loads %u bytes at 0x%x, past 16 MiB, where no "
                             "memory of an AVR lies",
                             i, load.size, load.address);
            return false;
        }
        loads->push_back(load);
    }
    if (loads->empty())
    {
        *reason = "no loadable data: no program header holds any";
        return false;
    }
    return true;
}

// Null stands for everything below the EEPROM, which MemoryLoads takes as flash. MemoryLoads also
// compares the pointer itself to recognise the EEPROM.
uint32_t* CounterFor(uint32_t address, ElfOtherMemories* others)
{
    if (address >= OTHER_START)
    {
        return &others->other;
    }
    if (address >= SIGNATURE_START)
    {
        return &others->signature;
    }
    if (address >= LOCK_START)
    {
        return &others->lock;
    }
    if (address >= FUSES_START)
    {
        return &others->fuses;
    }
    return address >= EEPROM_START ? &others->eeprom : nullptr;
}

// The first address above `address` where another memory begins.
uint64_t NextMemoryStart(uint32_t address)
{
    // Must stay in ascending order, as the first start above the address is returned.
    static const uint32_t starts[] = {EEPROM_START, FUSES_START, LOCK_START, SIGNATURE_START,
                                      OTHER_START};
    for (uint32_t start : starts)
    {
        if (address < start)
        {
            return start;
        }
    }
    return ADDRESS_LIMIT;
}

// Keeps what goes to the memory asked for (the flash, or the EEPROM at its own addresses from 0)
// and counts what goes to the others, cutting a load where it runs into the next memory.
std::vector<Load> MemoryLoads(const std::vector<Load>& loads, bool eeprom, ElfOtherMemories* others)
{
    std::vector<Load> kept;
    // A copy, because the loop below uses it up piece by piece.
    for (Load load : loads)
    {
        while (load.size > 0)
        {
            // Four bytes at 0x81FFFE end at 0x820002 but are cut at 0x820000: two go to the
            // EEPROM, and the next turn counts two for the fuses. The border lies above the
            // address, so each turn takes at least one byte and the loop ends.
            uint64_t end = std::min<uint64_t>(uint64_t(load.address) + load.size,
                                              NextMemoryStart(load.address));
            Load part = load;
            part.size = static_cast<uint32_t>(end - load.address);
            uint32_t* counter = CounterFor(load.address, others);
            bool inEeprom = counter == &others->eeprom;
            // Flash bytes passed over in an EEPROM load have no counter and are dropped uncounted.
            if (eeprom ? inEeprom : counter == nullptr)
            {
                // 0x810004 becomes address 4.
                part.address -= eeprom ? EEPROM_START : 0;
                kept.push_back(part);
            }
            else if (counter != nullptr)
            {
                *counter += part.size;
            }
            // Offset and address move together, so the remainder still points at its own bytes in
            // the file.
            load.offset += part.size;
            load.address += part.size;
            load.size -= part.size;
        }
    }
    // Intel HEX from the same file lists its records by address; the parser makes a run of
    // what continues, and so does this.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Load& a, const Load& b) { return a.address < b.address; });
    return kept;
}

bool AddLoads(const uint8_t* bytes, const std::vector<Load>& loads, FileParserCallback* callback)
{
    bool inRun = false;
    uint64_t runEnd = 0;
    for (const Load& load : loads)
    {
        // A load that starts exactly where the last one ended continues its segment; a gap or an
        // overlap starts a new one.
        if (!inRun || runEnd != load.address)
        {
            if (!callback->StartSegment(load.address))
            {
                return false;
            }
            inRun = true;
        }
        for (uint32_t done = 0; done < load.size;)
        {
            ParserCallback::RecordData record;
            uint32_t count = std::min<uint32_t>(RECORD_DATA, load.size - done);
            // Program header numbers take the place of line numbers, so that a disagreement
            // between overlapping loads can name the headers it comes from.
            record.m_lineNum = load.index;
            record.m_addr = load.address + done;
            record.m_dataLen = static_cast<uint8_t>(count);
            memcpy(record.m_data, bytes + load.offset + done, count);
            if (!callback->Data(&record))
            {
                return false;
            }
            done += count;
        }
        runEnd = uint64_t(load.address) + load.size;
    }
    return true;
}

// "3 bytes for the EEPROM" for the first part, "2 for the fuses" for the others.
void AddPart(std::vector<std::string>* parts, uint32_t count, const char* memory)
{
    if (count == 0)
    {
        return;
    }
    // Only the first part that is not empty spells out "byte" or "bytes", whichever memory it
    // belongs to.
    if (parts->empty())
    {
        parts->push_back(Format("%u byte%s for the %s", count, count == 1 ? "" : "s", memory));
    }
    else
    {
        parts->push_back(Format("%u for the %s", count, memory));
    }
}

} // namespace

// ElfFile.h states the number without including elf.h; this keeps the two equal.
static_assert(ELF_MAGIC_SIZE == SELFMAG, "the magic is the ELF file's own");

bool HasElfMagic(const uint8_t* bytes, size_t size)
{
    // The size is tested first, so memcmp does not read past a shorter buffer.
    return size >= SELFMAG && memcmp(bytes, ELFMAG, SELFMAG) == 0;
}

namespace
{

bool LoadElfMemory(const uint8_t* bytes, size_t size, bool eeprom, FileInfo* image,
                   ElfOtherMemories* others, std::string* reason)
{
    // Cleared first, because a failure in AddLoads returns without writing a reason and the
    // caller's string could still hold an old one.
    reason->clear();
    *others = ElfOtherMemories();
    ProgramHeaders headers;
    std::vector<Load> loads;
    // The order is needed: ReadLoads walks the table without bounds checks of its own, trusting
    // CheckHeaderTable.
    if (!ReadHeader(bytes, size, &headers, reason) || !CheckHeaderTable(headers, size, reason) ||
        !ReadLoads(bytes, size, headers, &loads, reason))
    {
        return false;
    }
    image->avrFamily = AvrFamilyOf(bytes);
    FileParserCallback callback;
    callback.m_fileInfo = image;
    // A file with nothing for the memory asked for adds no segment and still succeeds.
    if (!AddLoads(bytes, MemoryLoads(loads, eeprom, others), &callback))
    {
        return false;
    }
    ImageSources::Disagreement found;
    // Asked once all loads are in, since an overlap may involve any two of them. Overlapping loads
    // with equal bytes pass.
    if (!callback.Sources().Agree(image, &found))
    {
        *reason = Format("program headers %u and %u give 0x%02x and 0x%02x for address 0x%05x: "
                         "loadable segments that overlap must agree",
                         found.firstSource, found.laterSource, found.firstByte, found.laterByte,
                         found.address);
        return false;
    }
    return true;
}

} // namespace

bool LoadElfImage(const uint8_t* bytes, size_t size, FileInfo* image, ElfOtherMemories* others,
                  std::string* reason)
{
    return LoadElfMemory(bytes, size, false, image, others, reason);
}

bool LoadElfEeprom(const uint8_t* bytes, size_t size, FileInfo* image, std::string* reason)
{
    // The counts are needed for the call only and are discarded.
    ElfOtherMemories others;
    return LoadElfMemory(bytes, size, true, image, &others, reason);
}

std::string DescribeOtherMemories(const ElfOtherMemories& others)
{
    std::vector<std::string> parts;
    AddPart(&parts, others.eeprom, "EEPROM");
    AddPart(&parts, others.fuses, "fuses");
    AddPart(&parts, others.lock, "lock bits");
    AddPart(&parts, others.signature, "signature");
    AddPart(&parts, others.other, "other memories");
    std::string text;
    for (size_t i = 0; i < parts.size(); i++)
    {
        if (i > 0)
        {
            // Three parts read "3 bytes for the EEPROM, 2 for the fuses and 1 for the lock bits":
            // the last separator is "and", those before it commas.
            text += i + 1 == parts.size() ? " and " : ", ";
        }
        text += parts[i];
    }
    if (parts.empty())
    {
        return text;
    }
    // The verb is singular for one byte in total, as in "1 byte for the EEPROM is"; one part of
    // two bytes takes "are".
    bool oneByte =
        parts.size() == 1 &&
        others.eeprom + others.fuses + others.lock + others.signature + others.other == 1;
    return text + (oneByte ? " is" : " are") + " not written to flash";
}

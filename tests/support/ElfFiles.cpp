/*
 * Builds a small 32-bit AVR executable in memory: the ELF header, then the table of program
 * headers, then each segment's data in the same order. The Put functions write little-endian
 * whatever the host's byte order.
 */
#include "ElfFiles.h"

#include <cstring>

// Overwrites bytes that must already exist; the vector does not grow.
void Put16(Bytes& bytes, size_t at, uint32_t value)
{
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(Bytes& bytes, size_t at, uint32_t value)
{
    Put16(bytes, at, value & 0xFFFF);
    Put16(bytes, at + 2, value >> 16);
}

Bytes MakeElf(const std::vector<ProgramHeader>& headers)
{
    // All bytes start as zero, so header fields not set below, such as the entry point, stay zero.
    Bytes elf(sizeof(Elf32_Ehdr) + headers.size() * sizeof(Elf32_Phdr));
    memcpy(elf.data(), ELFMAG, SELFMAG);
    elf[EI_CLASS] = ELFCLASS32;
    elf[EI_DATA] = ELFDATA2LSB;
    elf[EI_VERSION] = EV_CURRENT;
    Put16(elf, offsetof(Elf32_Ehdr, e_type), ET_EXEC);
    Put16(elf, offsetof(Elf32_Ehdr, e_machine), EM_AVR);
    Put32(elf, offsetof(Elf32_Ehdr, e_version), EV_CURRENT);
    Put32(elf, offsetof(Elf32_Ehdr, e_phoff), sizeof(Elf32_Ehdr));
    Put16(elf, offsetof(Elf32_Ehdr, e_ehsize), sizeof(Elf32_Ehdr));
    Put16(elf, offsetof(Elf32_Ehdr, e_phentsize), sizeof(Elf32_Phdr));
    Put16(elf, offsetof(Elf32_Ehdr, e_phnum), static_cast<uint32_t>(headers.size()));
    for (size_t i = 0; i < headers.size(); i++)
    {
        const ProgramHeader& h = headers[i];
        size_t at = sizeof(Elf32_Ehdr) + i * sizeof(Elf32_Phdr);
        uint32_t size = static_cast<uint32_t>(h.data.size());
        Put32(elf, at + offsetof(Elf32_Phdr, p_type), h.type);
        // The offset is the size before this segment's data is appended. With two headers the data
        // starts at 52 + 2 * 32 = 116; if the first segment has 10 bytes, the second starts at
        // 126.
        Put32(elf, at + offsetof(Elf32_Phdr, p_offset), static_cast<uint32_t>(elf.size()));
        Put32(elf, at + offsetof(Elf32_Phdr, p_vaddr), h.address);
        Put32(elf, at + offsetof(Elf32_Phdr, p_paddr), h.address);
        Put32(elf, at + offsetof(Elf32_Phdr, p_filesz), size);
        // A memSize of 0 means the same size as the data.
        Put32(elf, at + offsetof(Elf32_Phdr, p_memsz), h.memSize != 0 ? h.memSize : size);
        elf.insert(elf.end(), h.data.begin(), h.data.end());
    }
    return elf;
}

#include "VectorPatch.h"

#include <algorithm>
#include <cstring>

#include "ReadFile.h"

namespace
{

// Chips with more than 8 KiB of flash have JMP, and a vector table of JMPs, 4 bytes a vector;
// the smaller ones have RJMPs, 2 bytes a vector.
const uint32_t kLargestFlashWithoutJmp = 8192;
// The vector table of the bootloader's vector at most, 127 JMPs and the one after.
const uint32_t kLargestTable = 128 * 4;
// RJMP k: 1100 kkkk kkkk kkkk, a signed word offset from the next instruction. The program
// counter has only as many bits as the flash needs, so a jump from address 0 back over the
// start reaches the top of the flash, where the bootloader is.
const uint16_t kRjmpMask = 0xF000;
const uint16_t kRjmp = 0xC000;
const int32_t kRjmpReach = 2048;
// JMP k: 1001 010k kkkk 110k, then the low 16 bits of k.
const uint16_t kJmpMask = 0xFE0E;
const uint16_t kJmp = 0x940C;

uint32_t VectorBytes(const VectorBootloader& bootloader)
{
    return bootloader.flashSize > kLargestFlashWithoutJmp ? 4 : 2;
}

uint16_t WordAt(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

void PutWord(uint8_t* bytes, uint16_t word)
{
    bytes[0] = static_cast<uint8_t>(word & 0xFF);
    bytes[1] = static_cast<uint8_t>(word >> 8);
}

bool IsRjmp(uint16_t word)
{
    return (word & kRjmpMask) == kRjmp;
}

bool IsJmp(uint16_t word)
{
    return (word & kJmpMask) == kJmp;
}

// A jump at a byte address, as the chip would take it.
struct Jump
{
    uint8_t bytes[4] = {};
    uint32_t count = 0;  // 0: no jump
    uint32_t target = 0; // a word address
};

// The jump at `at` in `bytes` (its bytes from there on, `available` of them); count 0 for none.
Jump JumpAt(const VectorBootloader& bootloader, uint32_t at, const uint8_t* bytes,
            uint32_t available)
{
    Jump jump;
    uint32_t words = bootloader.flashSize / 2;
    uint16_t word = available >= 2 ? WordAt(bytes) : 0xFFFF;
    if (IsRjmp(word))
    {
        int32_t k = word & 0x0FFF;
        k -= k >= kRjmpReach ? 2 * kRjmpReach : 0;
        jump.count = 2;
        jump.target = static_cast<uint32_t>((int64_t(at / 2) + 1 + k + words) % words);
    }
    else if (IsJmp(word) && available >= 4 && bootloader.flashSize > kLargestFlashWithoutJmp)
    {
        uint32_t high = ((word >> 4) & 0x1F) << 1 | (word & 1);
        jump.count = 4;
        jump.target = (high << 16 | WordAt(bytes + 2)) % words;
    }
    memcpy(jump.bytes, bytes, jump.count);
    return jump;
}

// A jump from `at` to the word address `target`: an RJMP where it reaches (over the top of the
// flash and round, as the program counter wraps), otherwise a JMP where the chip has one.
Jump JumpTo(const VectorBootloader& bootloader, uint32_t at, uint32_t target)
{
    Jump jump;
    jump.target = target;
    int64_t words = bootloader.flashSize / 2;
    int64_t k = ((int64_t(target) - int64_t(at / 2) - 1) % words + words) % words;
    if (k >= kRjmpReach && words - k <= kRjmpReach)
    {
        k -= words;
    }
    if (k >= -kRjmpReach && k < kRjmpReach)
    {
        PutWord(jump.bytes, static_cast<uint16_t>(kRjmp | (k & 0x0FFF)));
        jump.count = 2;
    }
    else if (bootloader.flashSize > kLargestFlashWithoutJmp)
    {
        PutWord(jump.bytes,
                static_cast<uint16_t>(kJmp | ((target >> 17) & 0x1F) << 4 | ((target >> 16) & 1)));
        PutWord(jump.bytes + 2, static_cast<uint16_t>(target & 0xFFFF));
        jump.count = 4;
    }
    return jump;
}

// The file's bytes from address 0 on, erased where it gives none; `given` says where it does.
void FileStart(const FileInfo* image, uint8_t* bytes, uint8_t* given, uint32_t count)
{
    memset(bytes, 0xFF, count);
    memset(given, 0, count);
    for (const FileSegment* segment = image ? image->head : nullptr; segment;
         segment = segment->next)
    {
        for (uint32_t i = 0; i < segment->lenThisSegment; ++i)
        {
            uint64_t address = uint64_t(segment->address) + i;
            if (address >= count)
            {
                break;
            }
            bytes[address] = segment->data[i];
            given[address] = 1;
        }
    }
}

// The target most of the vectors below the bootloader's jump to, and one of them; count 0 when
// no two agree.
Jump CommonVector(const VectorBootloader& bootloader, const uint8_t* table)
{
    uint32_t size = VectorBytes(bootloader);
    Jump best;
    unsigned bestVotes = 1;
    for (unsigned v = 1; v < bootloader.vector; ++v)
    {
        Jump candidate = JumpAt(bootloader, v * size, table + v * size, size);
        unsigned votes = 0;
        for (unsigned w = 1; candidate.count != 0 && w < bootloader.vector; ++w)
        {
            Jump other = JumpAt(bootloader, w * size, table + w * size, size);
            votes += other.count != 0 && other.target == candidate.target ? 1 : 0;
        }
        if (votes > bestVotes)
        {
            best = candidate;
            bestVotes = votes;
        }
    }
    return best;
}

} // namespace

VectorPatch::Plan VectorPatch::Prepare(const VectorBootloader& bootloader, const FileInfo* image,
                                       bool force)
{
    m_active = false;
    uint8_t bytes[kLargestTable + 4];
    uint8_t given[kLargestTable + 4];
    uint32_t size = VectorBytes(bootloader);
    uint32_t vectorAt = bootloader.vector * size;
    FileStart(image, bytes, given, vectorAt + size);
    m_firstWord = WordAt(bytes);
    if (!given[0] || !given[1])
    {
        return Plan::NotTouched;
    }
    uint32_t jmpBytes = given[2] && given[3] ? 4 : 2;
    Jump own = JumpAt(bootloader, 0, bytes, jmpBytes);
    if (own.count != 0 && own.target == bootloader.bootloaderStart / 2)
    {
        return Plan::AlreadyPatched;
    }
    if (own.count == 0 && !force)
    {
        return Plan::NoResetJump;
    }
    Jump reset = JumpTo(bootloader, 0, bootloader.bootloaderStart / 2);
    m_reset = Place();
    m_reset.count = reset.count;
    memcpy(m_reset.planned, bytes, reset.count);
    memcpy(m_reset.patched, reset.bytes, reset.count);
    m_vector = Place();
    m_active = true;
    if (own.count == 0)
    {
        return Plan::ResetOnly;
    }
    // A JMP keeps its absolute target wherever it is; an RJMP is made again from the vector.
    Jump moved = own.count == 4 ? own : JumpTo(bootloader, vectorAt, own.target);
    m_vector.at = vectorAt;
    m_vector.count = moved.count;
    memcpy(m_vector.planned, bytes + vectorAt, moved.count);
    memcpy(m_vector.patched, moved.bytes, moved.count);
    return Plan::Patched;
}

void VectorPatch::ApplyAt(Place& place, uint32_t address, uint8_t* block, uint32_t bytes)
{
    if (place.at < address || place.at + place.count > uint64_t(address) + bytes)
    {
        return;
    }
    uint8_t* at = block + (place.at - address);
    // What the planned page holds there now, the chip's bytes in a hole of the file among them.
    memcpy(place.planned, at, place.count);
    memcpy(at, place.patched, place.count);
}

void VectorPatch::Apply(uint32_t address, uint8_t* block, uint32_t bytes)
{
    if (m_active)
    {
        ApplyAt(m_reset, address, block, bytes);
        ApplyAt(m_vector, address, block, bytes);
    }
}

void VectorPatch::UndoAt(const Place& place, uint32_t address, uint8_t* block, uint32_t bytes)
{
    if (place.at < address || place.at + place.count > uint64_t(address) + bytes ||
        memcmp(place.planned, place.patched, place.count) == 0)
    {
        return;
    }
    uint8_t* at = block + (place.at - address);
    if (memcmp(at, place.patched, place.count) == 0)
    {
        memcpy(at, place.planned, place.count);
    }
    else if (memcmp(at, place.planned, place.count) == 0)
    {
        memcpy(at, place.patched, place.count);
    }
}

void VectorPatch::Undo(uint32_t address, uint8_t* block, uint32_t bytes) const
{
    if (m_active)
    {
        UndoAt(m_reset, address, block, bytes);
        UndoAt(m_vector, address, block, bytes);
    }
}

void VectorPatch::Restore(const VectorBootloader& bootloader, uint32_t address, uint8_t* block,
                          uint32_t bytes)
{
    uint32_t size = VectorBytes(bootloader);
    uint32_t vectorAt = bootloader.vector * size;
    if (address != 0 || bootloader.vector == 0 || vectorAt + size > bytes ||
        vectorAt + size > kLargestTable)
    {
        return;
    }
    uint32_t bootloaderWord = bootloader.bootloaderStart / 2;
    Jump reset = JumpAt(bootloader, 0, block, size);
    Jump moved = JumpAt(bootloader, vectorAt, block + vectorAt, size);
    if (reset.count == 0 || reset.target != bootloaderWord || moved.count == 0 ||
        moved.target == bootloaderWord)
    {
        return;
    }
    Jump own = moved.count == 4 ? moved : JumpTo(bootloader, 0, moved.target);
    memcpy(block, own.bytes, own.count);
    Jump common = CommonVector(bootloader, block);
    if (common.count == 0)
    {
        return;
    }
    Jump unused = common.count == 4 ? common : JumpTo(bootloader, vectorAt, common.target);
    memcpy(block + vectorAt, unused.bytes, unused.count);
}

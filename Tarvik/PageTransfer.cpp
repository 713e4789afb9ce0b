/*
 * Plans a flash or EEPROM job and drives it one protocol command at a time. Plan checks the job
 * and lays out one part per memory, flash before EEPROM. Start then issues the first command, and
 * StepDone takes in each answer and issues the next through Issue and SendBlock, until the
 * bootloader is left. The stage, the page index and the fields of the current block tie an answer
 * to its command, so one block must be finished before the next is issued. Finish or Abandoned
 * then settles what the run remembers of the flash.
 */
#include "PageTransfer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "BoardContext.h"
#include "BoardLog.h"
#include "ChipMemory.h"
#include "DeviceTable.h"
#include "DownloadImage.h"
#include "IntelHexWriter.h"
#include "Log.h"
#include "Options.h"
#include "ReadFile.h"

namespace
{

// An EEPROM row of marks has one mark for this many bytes at least: its units are a byte or
// two, and a row of 512 marks for 1 KiB would say no more.
const uint32_t kEepromMarkBytes = 32;

// The row's flag counts only for a known bootloader whose builds agree; where they vary the answer
// is Unknown, even with the flag set.
Ability AbilityOf(const BootloaderRow* row, bool can)
{
    if (row == nullptr || row->abilities.vary)
    {
        return Ability::Unknown;
    }
    return can ? Ability::Yes : Ability::No;
}

std::string VersionText(const BootloaderVersion& version)
{
    if (version.major < 0)
    {
        return "";
    }
    return std::to_string(version.major) + "." + std::to_string(version.minor);
}

BoardInfo InfoOf(const Target& target)
{
    BoardInfo info;
    const BootloaderRow* row = target.bootloaderRow;
    info.known = true;
    info.chip = target.device.name;
    memcpy(info.signature, target.signature, sizeof info.signature);
    info.flashBytes = target.device.flashSize;
    info.eepromBytes = target.eepromSize;
    info.bootloader = row != nullptr ? row->name : "";
    info.version = VersionText(target.version);
    info.bootloaderBytes = target.bootloaderBytes;
    info.withoutEeprom =
        row != nullptr && row->abilities.withoutEeprom ? row->abilities.withoutEeprom : "";
    info.writesEeprom = AbilityOf(row, row && row->abilities.writesEeprom);
    info.readsEeprom = AbilityOf(row, row && row->abilities.readsEeprom);
    info.readsFuses = AbilityOf(row, row && row->abilities.readsFuses);
    info.fusesRead = target.fuses.read;
    info.lowFuse = target.fuses.low;
    info.highFuse = target.fuses.high;
    info.extendedFuse = target.fuses.extended;
    info.lockBits = target.fuses.lock;
    return info;
}

// The lowest address at or past `end` that the file gives a byte for; `end` when none.
uint32_t FirstByteFrom(const FileInfo* image, uint32_t end, bool* found)
{
    // In 64 bits a segment's address plus its length cannot wrap, and the starting value cannot be
    // mistaken for a real address.
    uint64_t first = UINT64_MAX;
    for (const FileSegment* segment = image->head; segment; segment = segment->next)
    {
        uint64_t segmentEnd = uint64_t(segment->address) + segment->lenThisSegment;
        if (segment->lenThisSegment > 0 && segmentEnd > end)
        {
            // A segment that straddles the limit counts from the limit: with `end` at 0x7000,
            // 0x100 bytes at 0x6F80 give 0x7000, not 0x6F80.
            first = std::min<uint64_t>(first, std::max<uint64_t>(segment->address, end));
        }
    }
    *found = first != UINT64_MAX;
    return *found ? uint32_t(first) : end;
}

} // namespace

Target Target::Of(const DeviceMap& row)
{
    Target target;
    target.device = row.deviceInfo;
    target.smallestBootSize = row.smallestBootSize;
    target.avrFamily = row.avrFamily;
    memcpy(target.signature, row.signature, sizeof target.signature);
    target.eepromSize = row.eepromSize;
    return target;
}

// The row is kept even when its size on this chip comes out as 0. The name and size then stay as
// they were, and a size of 0 is what the later checks take as a bootloader whose section is not
// known.
void Target::Recognise(const BootloaderRow* row, const DeviceMap& chip)
{
    bootloaderRow = row;
    uint32_t bytes = row != nullptr ? BootloaderBytes(*row, chip) : 0;
    if (bytes != 0)
    {
        bootloader = row->name;
        bootloaderBytes = bytes;
    }
}

uint32_t Target::ApplicationEnd() const
{
    // A known bootloader's own size comes first, otherwise the smallest boot section is kept free.
    // With 32768 bytes of flash and 512 reserved the end is 32256 (0x7E00); a reserve as large as
    // the flash gives 0 instead of wrapping.
    uint32_t reserved = bootloaderBytes != 0 ? bootloaderBytes : smallestBootSize;
    return reserved < device.flashSize ? device.flashSize - reserved : 0;
}

uint32_t Target::ErasableEnd() const
{
    // For an unknown bootloader this falls back on the device's boot size, not on the smallest
    // section as ApplicationEnd does, because pages below this limit are going to be overwritten
    // as erased.
    uint32_t reserved = bootloaderBytes != 0 ? bootloaderBytes : device.bootSize;
    return reserved < device.flashSize ? device.flashSize - reserved : 0;
}

// The job borrows the board's memory and findings by address, so the board must outlive the
// transfer that carries the job.
TransferJob TransferJobOfTheRun(const BoardContext& board)
{
    const Options& options = board.options;
    TransferJob job;
    job.image = board.image;
    job.backupPath = options.readPath;
    job.backupAll = options.readAll;
    job.compareAll = options.skipSame;
    job.erase = options.erase;
    // Under --erase the holes stay 0xFF, so a partly given page is not read first to save what the
    // chip has there.
    job.keepHoles = !options.erase;
    job.wideReads = true;
    job.memory = &board.memory;
    job.findings = &board.findings;
    job.eepromImage = board.eepromImage;
    job.eepromBackupPath = options.readEepromPath;
    job.forceEeprom = options.forceEeprom;
    job.info = options.info;
    return job;
}

//---------------------------------------------------------------------------------------------
// Planning

bool PageTransfer::CheckImage(const Target& target)
{
    const FileInfo* image = m_job.image;
    // A null image does arrive here: Plan calls this check also when the job has neither a program
    // nor any EEPROM work, so that the missing data is reported.
    if (image == nullptr || !ImageHoldsData(image))
    {
        m_log.Error("File '%s' holds no data to download\n", image ? image->fileName : "");
        return false;
    }
    if (!CheckImageFamily(m_log, image, &target.device, target.avrFamily) ||
        !CheckFlashFit(m_log, image, &target.device))
    {
        return false;
    }
    // The bootloader's section is locked: a page written there is not written, and the verify
    // would blame the chip for what the file asked. Of a bootloader not known here the section
    // is not known either, and nothing is refused for it.
    if (target.bootloaderBytes == 0)
    {
        return true;
    }
    bool inside = false;
    // The size is known to be non-zero here, so the limit is the true start of this bootloader's
    // section and not the smallest-section fallback.
    uint32_t at = FirstByteFrom(image, target.ApplicationEnd(), &inside);
    if (inside)
    {
        m_log.Error(
            "File '%s' has data at 0x%05x, inside the top %u bytes of the %s's flash, which "
            "its bootloader (%s) keeps for itself: nothing was written\n",
            image->fileName, at, target.bootloaderBytes, target.device.name,
            target.bootloader ? target.bootloader : "the one that answered");
    }
    return !inside;
}

// What the bootloader can do is known from its row, never tried: optiboot 4.4 would write the
// EEPROM's bytes into the flash, and optiboot 8.3 without EEPROM waits for its watchdog. A
// bootloader not known here (or one whose builds differ) is tried only when the user says so.
bool PageTransfer::CheckEeprom(const Target& target) const
{
    const BootloaderRow* row = target.bootloaderRow;
    // A job that has an EEPROM file is checked and worded as a write; only without one is it a
    // read.
    bool writing = m_job.eepromImage != nullptr;
    const char* verb = writing ? "write" : "read";
    const char* nothing = writing ? "nothing was written" : "nothing was read";
    std::string title = row != nullptr ? BootloaderTitle(row->name, target.version) : "";
    if (row == nullptr || row->abilities.vary)
    {
        if (m_job.forceEeprom)
        {
            return true;
        }
        if (row == nullptr)
        {
            m_log.Error("The bootloader is not one tarvik knows, so whether it can %s EEPROM is "
                        "not known: %s (--force-eeprom tries it all the same)\n",
                        verb, nothing);
        }
        else
        {
            m_log.Error("Whether the bootloader (%s) can %s EEPROM is not known, since its builds "
                        "differ: %s (--force-eeprom tries it all the same)\n",
                        title.c_str(), verb, nothing);
        }
        return false;
    }
    if (!(writing ? row->abilities.writesEeprom : row->abilities.readsEeprom))
    {
        m_log.Error("The bootloader (%s) cannot %s EEPROM: %s\n", title.c_str(), verb, nothing);
        return false;
    }
    // A read has no file whose end could be too high, so its 0 passes the test below. For a write
    // the end is exclusive: on 1024 bytes of EEPROM an end of 1025 is refused, and the message
    // names the last byte, 0x0400.
    uint32_t end = writing ? ImageEnd(m_job.eepromImage) : 0;
    if (end > target.eepromSize)
    {
        m_log.Error("File '%s' has EEPROM data up to 0x%04x, past the %u bytes of the %s's "
                    "EEPROM: nothing was written\n",
                    m_job.eepromImage->fileName, end - 1, target.eepromSize, target.device.name);
        return false;
    }
    return true;
}

bool PageTransfer::PlanBackup(const Target& target, Part* part)
{
    // Reading everything includes the bootloader's section; otherwise the backup stops where the
    // application's flash ends, which for an unknown bootloader is only an estimate, hence the
    // notice below.
    uint32_t end = m_job.backupAll ? target.device.flashSize : target.ApplicationEnd();
    if (!m_job.backupAll && target.bootloaderBytes == 0)
    {
        m_log.Print(
            "The bootloader is not one tarvik knows: the flash is read up to 0x%05x, where the "
            "%s's smallest boot section begins (--read-all reads all of it)\n",
            end, target.device.name);
    }
    if (end == 0)
    {
        m_log.Error("The %s leaves no flash below its bootloader to read (--read-all reads all of "
                    "it)\n",
                    target.device.name);
        return false;
    }
    part->backupPath = m_job.backupPath;
    // The buffer gets its full size now, because BackupRead copies into it by address and does not
    // grow it.
    part->backup.assign(end, 0xFF);
    part->backupEnd = end;
    return true;
}

bool PageTransfer::PlanEepromBackup(const Target& target, Part* part)
{
    if (target.eepromSize == 0)
    {
        m_log.Error("The %s has no EEPROM to read\n", target.device.name);
        return false;
    }
    part->backupPath = m_job.eepromBackupPath;
    part->backup.assign(target.eepromSize, 0xFF);
    part->backupEnd = target.eepromSize;
    // Makes SaveBackup write every byte, erased ones included, where a flash backup drops its
    // erased end.
    part->wholeBackup = true;
    return true;
}

void PageTransfer::PlanErasedPages(Part* part, uint32_t end)
{
    PageImage& pages = part->pages;
    uint32_t pageSize = pages.PageSize();
    for (uint32_t address = 0; address < end; address += pageSize)
    {
        // Only missing addresses are added, since AddErasedPage does not look for duplicates.
        // Pages the file has at or past `end` stay in the image.
        if (pages.Find(address) == pages.Count())
        {
            pages.AddErasedPage(address);
        }
    }
    // The added pages were appended behind the file's own. Run joins pages only when neighbours in
    // the image are also neighbours in the memory, so without the sort the blocks would be short
    // and out of order.
    pages.SortByAddress();
}

void PageTransfer::PlanFlags(Part* part)
{
    const PageImage& pages = part->pages;
    const PageTraits& traits = part->traits;
    uint32_t pageSize = pages.PageSize();
    // What earlier downloads of the run left is known of the flash only.
    ChipMemory* memory = part->memory == MemoryType::Flash ? m_job.memory : nullptr;
    // Without read-back this default stands: nothing is compared, and holes go out as the 0xFF
    // they were built with.
    part->flags.assign(pages.Count(), WRITE);
    if (!traits.readsBack)
    {
        return;
    }
    for (size_t page = 0; page < pages.Count(); ++page)
    {
        // A page the file does not touch at all (one of those every page from 0 takes) has no
        // bytes of the file to keep the chip's around: it goes out erased.
        bool holes = part->keepHoles && pages.HasHoles(page) && pages.FileBytes(page) > 0;
        // A bootloader that erases by its own count must be given every page; reading one first
        // only fills its holes.
        bool mayBeThere =
            !traits.writesFromZero &&
            (part->compareAll ||
             (memory != nullptr && memory->Holds(pages.Address(page), pages.Data(page), pageSize)));
        // Either reason is enough. A 128-byte page with 64 bytes from the file is read for its 64
        // holes even when nothing suggests that it matches; a full page is read only when it may
        // already be there.
        if (holes || mayBeThere)
        {
            part->flags[page] = READ_FIRST;
        }
    }
}

void PageTransfer::PlanFlash(const Target& target)
{
    // At() is the part that m_part selects, so Plan sets m_part before it calls here.
    Part& part = At();
    part.keepHoles = m_job.keepHoles;
    part.compareAll = m_job.compareAll;
    part.pages.Build(m_job.image, target.device.pageSize);
    if (m_job.erase)
    {
        // As a chip erase would leave them: the flash then equals the file.
        PlanErasedPages(&part, target.ErasableEnd());
    }
    else if (part.traits.writesFromZero)
    {
        // Every page up to the file's last one; those it leaves out go out erased.
        const uint32_t pageSize = target.device.pageSize;
        // Rounds the file's end up to a whole page: an end of 0x1234 with 256-byte pages gives
        // 0x1300, so the page at 0x1200 is the last one looked at.
        PlanErasedPages(&part, (part.pages.End() + pageSize - 1) / pageSize * pageSize);
    }
    PlanFlags(&part);
}

// Every byte the file gives is compared first: the EEPROM is written byte by byte, so a byte
// that holds its value already costs nothing.
void PageTransfer::PlanEeprom()
{
    Part& part = At();
    part.keepHoles = true;
    part.compareAll = true;
    part.pages.Build(m_job.eepromImage, part.traits.pageBytes);
    PlanFlags(&part);
}

bool PageTransfer::Plan(const TransferJob& job, const Target& target, const PageTraits& traits,
                        const PageTraits* eeprom)
{
    m_job = job;
    m_target = target;
    // All progress from an earlier plan is dropped here, before any check can fail, so one object
    // can serve several downloads in turn.
    m_stage = Stage::Idle;
    m_confirmed = false;
    m_index = 0;
    m_loading = false;
    m_addressKnown = false;
    m_parts.clear();
    m_part = 0;
    if (m_job.findings != nullptr)
    {
        m_job.findings->chip = target.device.name;
        m_job.findings->bootloader = target.bootloader != nullptr ? target.bootloader : "";
    }
    if (m_job.memory != nullptr)
    {
        // Has to come before PlanFlags, which asks this memory whether the chip already holds a
        // page.
        m_job.memory->SameChip(target.device.name, target.device.flashSize);
    }
    if (m_job.info)
    {
        BoardInfo info = InfoOf(target);
        ShowBoardInfo(m_log, info);
        if (m_job.findings != nullptr)
        {
            m_job.findings->info = info;
        }
        // No part has been added, and Start takes the empty list as the sign to leave the
        // bootloader at once.
        return true;
    }
    Part flash;
    flash.traits = traits;
    // Building from no file makes no pages but sets the page size, which a backup needs for its
    // block sizes and its count of marks.
    flash.pages.Build(nullptr, target.device.pageSize);
    if (m_job.backupPath != nullptr)
    {
        // The part goes into the list first and is filled in place. A backup also takes
        // precedence: with a path set, the program image is neither checked nor planned.
        m_parts.push_back(flash);
        if (!PlanBackup(target, &m_parts.back()))
        {
            return false;
        }
    }
    else if (m_job.image != nullptr || !m_job.WantsEeprom())
    {
        if (!CheckImage(target))
        {
            return false;
        }
        m_parts.push_back(flash);
    }
    if (m_job.WantsEeprom())
    {
        if (eeprom == nullptr)
        {
            m_log.Error("The protocol moves no EEPROM: nothing was written\n");
            return false;
        }
        if (!CheckEeprom(target))
        {
            return false;
        }
        Part part;
        part.memory = MemoryType::Eeprom;
        part.traits = *eeprom;
        // A page size of 0 would divide by zero when the image is laid out and when the marks are
        // counted.
        part.traits.pageBytes = std::max<uint32_t>(eeprom->pageBytes, 1);
        part.pages.Build(nullptr, part.traits.pageBytes);
        m_parts.push_back(part);
        if (m_job.eepromBackupPath != nullptr && !PlanEepromBackup(target, &m_parts.back()))
        {
            return false;
        }
    }
    // Only once nothing refuses the job are the pages laid out.
    if (!m_parts.empty() && m_parts[0].memory == MemoryType::Flash &&
        m_parts[0].backupPath == nullptr)
    {
        m_part = 0;
        PlanFlash(target);
    }
    if (!m_parts.empty() && m_parts.back().memory == MemoryType::Eeprom &&
        m_parts.back().backupPath == nullptr)
    {
        // The EEPROM's part is the last one: index 1 behind a flash part, or 0 when it is alone.
        m_part = m_parts.size() - 1;
        PlanEeprom();
    }
    m_part = 0;
    return true;
}

//---------------------------------------------------------------------------------------------
// The steps

const PageTransfer::Part* PageTransfer::PartFor(MemoryType memory) const
{
    // Null means that the job does not move this memory, which callers must test for.
    for (const Part& part : m_parts)
    {
        if (part.memory == memory)
        {
            return &part;
        }
    }
    return nullptr;
}

uint32_t PageTransfer::ReadBlockBytes() const
{
    const Part& part = At();
    uint32_t pageSize = part.pages.PageSize();
    // The plain announcing run reads the flash a page at a time, as it always has.
    bool wide = m_job.wideReads || part.backupPath != nullptr || part.memory != MemoryType::Flash;
    // Never less than a page, even if the protocol's limit is smaller: a limit of 256 with
    // 128-byte pages allows two pages, a limit of 64 still gives one.
    return wide && part.traits.maxReadBytes > pageSize ? part.traits.maxReadBytes : pageSize;
}

uint32_t PageTransfer::WriteBlockBytes() const
{
    const Part& part = At();
    uint32_t pageSize = part.pages.PageSize();
    // The floor of one page also keeps the passes moving: Run could otherwise return 0, and the
    // page index would never advance.
    return part.traits.maxWriteBytes > pageSize ? part.traits.maxWriteBytes : pageSize;
}

size_t PageTransfer::Run(size_t first, uint8_t flag, uint32_t maxBytes) const
{
    const Part& part = At();
    const PageImage& pages = part.pages;
    uint32_t pageSize = pages.PageSize();
    // With 128-byte pages at 0x000, 0x080 and 0x180, all flagged, and room for 512 bytes, the run
    // from the first page is 2: the gap before 0x180 ends it, as a missing flag or a full block
    // would.
    size_t count = 0;
    for (size_t page = first; page < pages.Count(); ++page)
    {
        bool follows = count == 0 || pages.Address(page) == pages.Address(page - 1) + pageSize;
        if (!(part.flags[page] & flag) || !follows || (count + 1) * pageSize > maxBytes)
        {
            break;
        }
        ++count;
    }
    return count;
}

// A pass's row of marks begins after its label: one mark per page, or where the row would be
// wider than the terminal (a long option's run, or many boards at once), one per so many pages.
// An EEPROM row has one mark per kEepromMarkBytes at least.
void PageTransfer::BeginMarks(const char* label, size_t pages)
{
    m_log.Print("%s", label);
    m_markedPages = 0;
    m_marksShown = 0;
    m_pagesPerMark = 1;
    m_groupWritten = false;
    m_markWrites = At().memory == MemoryType::Eeprom;
    size_t width = m_log.RowWidth();
    // The label's leading line breaks take no room in the row, so they are left out of its width.
    size_t labelWidth = strlen(label) - strspn(label, "\n");
    if (width != 0 && pages > 0)
    {
        size_t allowed = width > labelWidth + 1 ? width - labelWidth : 1;
        // Rounded up so that the row fits. With a width of 80 and the 14 characters of
        // "Programming - ", 66 marks are allowed; 256 pages then give 4 pages per mark and 64
        // marks.
        m_pagesPerMark = (pages + allowed - 1) / allowed;
    }
    if (m_markWrites)
    {
        // With EEPROM pages of 4 bytes this is 8 pages per mark; pages of 32 bytes or more have no
        // such minimum above 1.
        size_t least = std::max<size_t>(kEepromMarkBytes / At().pages.PageSize(), 1);
        m_pagesPerMark = std::max(m_pagesPerMark, least);
    }
}

// One mark per page (or per so many) and pass: with traces before the command's own lines, so
// that it keeps its place among them; without, after the command, so that the bootloader never
// waits for the console.
void PageTransfer::Mark(size_t count, char mark)
{
    // A count of 0 is normal: reads for comparison and address loads have no mark of their own.
    if (!At().traits.marks || count == 0)
    {
        return;
    }
    m_markedPages += count;
    m_lastMark = mark;
    m_groupWritten = m_groupWritten || mark == '#';
    // Marks are owed by the running total, so blocks need not line up with groups. At 4 pages per
    // mark, 6 pages with one mark shown owe nothing yet; at 8 pages the second falls due.
    size_t due = m_markedPages / m_pagesPerMark - m_marksShown;
    if (due > 0)
    {
        // In an EEPROM row a group with even one written page shows as written, though its last
        // page was found equal. Elsewhere the page that completes the group decides.
        std::string marks(due, m_markWrites && m_groupWritten ? '#' : mark);
        m_log.Print("%s", marks.c_str());
        m_marksShown += due;
        m_groupWritten = false;
    }
}

// The pages of a pass's last group that filled no mark of their own get one.
void PageTransfer::EndMarks()
{
    // At 4 pages per mark, 10 pages have shown 2 marks, which cover 8, so one more is printed.
    // Counting it means that a second call would print nothing.
    if (At().traits.marks && m_marksShown * m_pagesPerMark < m_markedPages)
    {
        m_log.Print("%c", m_markWrites && m_groupWritten ? '#' : m_lastMark);
        ++m_marksShown;
    }
}

void PageTransfer::Issue(Block block, TransferPass pass, uint32_t address, uint32_t bytes,
                         size_t marks)
{
    // The whole block is stored before anything is sent, because after an address load StepDone
    // has only these fields to send it from.
    m_block = block;
    m_pass = pass;
    m_blockAddress = address;
    m_blockBytes = bytes;
    m_blockMarks = marks;
    const PageTraits& traits = At().traits;
    // After 128 bytes at 0x100 a bootloader that advances by itself stands at 0x180, so a block
    // that starts there needs no address command. After a gap, or at the start of a pass, the
    // address is loaded again.
    bool where = traits.autoIncrement && m_addressKnown && m_bootloaderAddress == address;
    if (traits.loadsAddress && !where)
    {
        // Set before the call, since a false return leaves the block unsent: the next StepDone
        // finds the flag and sends it. On true the flag is cleared and the block follows at once.
        m_loading = true;
        if (!m_protocol.LoadAddress(At().memory, address, pass))
        {
            return;
        }
        m_loading = false;
    }
    SendBlock();
}

void PageTransfer::SendBlock()
{
    if (gDebug)
    {
        Mark(m_blockMarks, '#');
    }
    if (m_block == Block::Write)
    {
        // One pointer serves a run of several pages, because pages with consecutive indices lie
        // back to back in the image's data.
        m_protocol.WriteBlock(At().memory, m_blockAddress, At().pages.Data(m_index), m_blockBytes);
    }
    else
    {
        m_protocol.ReadBlock(At().memory, m_blockAddress, m_blockBytes, m_pass);
    }
    if (!gDebug)
    {
        Mark(m_blockMarks, '#');
    }
}

void PageTransfer::Start()
{
    m_part = 0;
    if (m_parts.empty())
    {
        // --info: nothing to move.
        m_stage = Stage::Left;
        m_protocol.Leave();
        return;
    }
    StartPart();
}

// A memory's passes begin; the bootloader's address is the other memory's until one is loaded.
void PageTransfer::StartPart()
{
    Part& part = At();
    bool first = m_part == 0;
    m_index = 0;
    m_addressKnown = false;
    m_backupAddress = 0;
    bool eeprom = part.memory == MemoryType::Eeprom;
    if (part.backupPath != nullptr)
    {
        m_stage = Stage::Reading;
        // The row before a second memory has not been closed with a line break, so its label
        // brings one more to leave a blank line.
        const char* label = !eeprom ? "\nReading - "
                            : first ? "\nReading EEPROM - "
                                    : "\n\nReading EEPROM - ";
        BeginMarks(label, part.backupEnd / part.pages.PageSize());
        NextBackup();
        return;
    }
    m_stage = Stage::Programming;
    if (part.traits.marks)
    {
        const char* label = !eeprom ? "\nProgramming - "
                            : first ? "\n     EEPROM - "
                                    : "\n\n     EEPROM - ";
        BeginMarks(label, part.pages.Count());
    }
    NextProgramming();
}

void PageTransfer::NextProgramming()
{
    Part& part = At();
    PageImage& pages = part.pages;
    // The index is not reset on entry. After a comparison it still points at the pages just read,
    // whose flags have become EQUAL or WRITE, so this loop now passes over or writes those same
    // pages.
    for (; m_index < pages.Count(); ++m_index)
    {
        uint8_t flags = part.flags[m_index];
        if (flags & READ_FIRST)
        {
            m_runPages = Run(m_index, READ_FIRST, ReadBlockBytes());
            // No marks for this read: each page gets its mark later, when it is written or found
            // equal, and would otherwise count twice.
            Issue(Block::Read, TransferPass::Compare, pages.Address(m_index),
                  uint32_t(m_runPages) * pages.PageSize(), 0);
            return;
        }
        if (flags & WRITE)
        {
            m_runPages = Run(m_index, WRITE, WriteBlockBytes());
            Issue(Block::Write, TransferPass::Write, pages.Address(m_index),
                  uint32_t(m_runPages) * pages.PageSize(), m_runPages);
            return;
        }
        Mark(1, '.'); // found equal: nothing to write
    }
    // Nothing can be verified without read-back, so the part ends with its last write.
    if (!part.traits.readsBack)
    {
        PartDone();
        return;
    }
    EndMarks();
    BeginMarks("\n  Verifying - ", pages.Count());
    m_stage = Stage::Verifying;
    m_index = 0;
    NextVerify();
}

void PageTransfer::NextVerify()
{
    Part& part = At();
    for (; m_index < part.pages.Count(); ++m_index)
    {
        if (part.flags[m_index] & EQUAL)
        {
            Mark(1, '.'); // confirmed already by its comparison
            continue;
        }
        // Programming leaves no page flagged READ_FIRST, so a page that is not EQUAL is WRITE and
        // the run holds at least one. It stops before the next EQUAL page, which needs no second
        // read.
        m_runPages = Run(m_index, WRITE, ReadBlockBytes());
        Issue(Block::Read, TransferPass::Verify, part.pages.Address(m_index),
              uint32_t(m_runPages) * part.pages.PageSize(), m_runPages);
        return;
    }
    PartDone();
}

void PageTransfer::NextBackup()
{
    Part& part = At();
    if (m_backupAddress >= part.backupEnd)
    {
        PartDone();
        return;
    }
    // The last read is cut to what is left: 0x7E00 bytes in blocks of 1024 are 31 full reads and
    // one of 512. This also keeps BackupRead inside its buffer.
    uint32_t chunk = std::min(ReadBlockBytes(), part.backupEnd - m_backupAddress);
    Issue(Block::Read, TransferPass::Backup, m_backupAddress, chunk, chunk / part.pages.PageSize());
}

// A memory's passes are over: the next memory's begin, or the bootloader is left.
void PageTransfer::PartDone()
{
    // The last part's row is closed by LeaveNow, together with the blank line after it; an earlier
    // part's row is closed below, before StartPart resets the counters.
    if (m_part + 1 >= m_parts.size())
    {
        LeaveNow();
        return;
    }
    if (At().traits.marks)
    {
        EndMarks();
    }
    ++m_part;
    StartPart();
}

void PageTransfer::LeaveNow()
{
    if (At().traits.marks)
    {
        EndMarks();
        m_log.Print("\n\n");
    }
    // With this stage set, the answer to the leave command falls through StepDone without being
    // taken for page data.
    m_stage = Stage::Left;
    m_protocol.Leave();
}

bool PageTransfer::Compared(const uint8_t* read)
{
    Part& part = At();
    uint32_t pageSize = part.pages.PageSize();
    for (size_t k = 0; k < m_runPages; ++k)
    {
        size_t page = m_index + k;
        const uint8_t* chip = read + k * pageSize;
        // Holes are filled before the comparison, so they match by construction and only the
        // file's bytes decide. The same filling preserves the chip's bytes if the page has to be
        // written.
        if (part.keepHoles && part.pages.HasHoles(page))
        {
            part.pages.FillHoles(page, chip);
        }
        // A bootloader that erases by its own count must receive the page even if it is identical,
        // so it is never marked EQUAL there.
        bool equal = !part.traits.writesFromZero && part.pages.Matches(page, chip);
        part.flags[page] = equal ? EQUAL : WRITE;
    }
    return true;
}

bool PageTransfer::Verified(const uint8_t* read)
{
    Part& part = At();
    uint32_t pageSize = part.pages.PageSize();
    for (size_t k = 0; k < m_runPages; ++k)
    {
        const uint8_t* chip = read + k * pageSize;
        if (part.pages.Matches(m_index + k, chip))
        {
            continue;
        }
        uint32_t address = part.pages.Address(m_index + k);
        if (part.memory == MemoryType::Flash)
        {
            m_log.Error("Verify failed at 0x%04x\n", address);
            return false;
        }
        const uint8_t* planned = part.pages.Data(m_index + k);
        // Finds the first byte that differs. The bound stops at the last byte, which must be the
        // wrong one if all before it agree, since the page as a whole did not match.
        uint32_t at = 0;
        while (at + 1 < pageSize && planned[at] == chip[at])
        {
            ++at;
        }
        m_log.Error("EEPROM verify failed at 0x%04x: 0x%02x read back, 0x%02x written\n",
                    address + at, chip[at], planned[at]);
        return false;
    }
    // Moves on only after the whole run has matched; a failure leaves the index at the start of
    // the run.
    m_index += m_runPages;
    return true;
}

void PageTransfer::BackupRead(const uint8_t* read)
{
    memcpy(At().backup.data() + m_backupAddress, read, m_blockBytes);
    m_backupAddress += m_blockBytes;
}

bool PageTransfer::StepDone(const uint8_t* read)
{
    // This answer belongs to the address command and carries no page data, so the waiting block is
    // sent and the stage stays as it is.
    if (m_loading)
    {
        m_loading = false;
        SendBlock();
        return true;
    }
    m_addressKnown = true;
    // Where an advancing bootloader stands after the block; Issue relies on it only when the
    // protocol's traits say that the address increments.
    m_bootloaderAddress = m_blockAddress + m_blockBytes;
    switch (m_stage)
    {
    case Stage::Programming:
        if (m_block == Block::Read)
        {
            Compared(read);
        }
        else
        {
            // Written pages keep their WRITE flag, by which the verify pass and Counts find them
            // later.
            m_index += m_runPages;
        }
        NextProgramming();
        return true;
    case Stage::Verifying:
        if (!Verified(read))
        {
            return false;
        }
        NextVerify();
        return true;
    case Stage::Reading:
        BackupRead(read);
        NextBackup();
        return true;
    case Stage::Idle:
    case Stage::Left:
        break;
    }
    return true;
}

//---------------------------------------------------------------------------------------------
// The result

bool PageTransfer::Finish()
{
    for (const Part& part : m_parts)
    {
        // Files are saved before anything is confirmed: if one cannot be written, Counts still
        // reports nothing as done.
        if (part.backupPath != nullptr && !SaveBackup(part))
        {
            return false;
        }
    }
    Confirmed();
    return true;
}

void PageTransfer::Confirmed()
{
    m_confirmed = true;
    const Part* flash = PartFor(MemoryType::Flash);
    // A flash backup has no planned pages, and what it read is not added to the memory.
    if (m_job.memory == nullptr || flash == nullptr || flash->backupPath != nullptr)
    {
        return;
    }
    for (size_t page = 0; page < flash->pages.Count(); ++page)
    {
        // The data includes what filled the holes, so the next Plan can match a whole page against
        // it and read it first instead of writing it.
        m_job.memory->Remember(flash->pages.Address(page), flash->pages.Data(page),
                               flash->pages.PageSize());
    }
}

void PageTransfer::Abandoned()
{
    // Pages the transfer never reached are forgotten too, which costs at most a needless write
    // next time.
    const Part* flash = PartFor(MemoryType::Flash);
    if (m_job.memory == nullptr || flash == nullptr)
    {
        return;
    }
    // Pages written but not confirmed may hold anything now.
    for (size_t page = 0; page < flash->pages.Count(); ++page)
    {
        m_job.memory->Forget(flash->pages.Address(page), flash->pages.PageSize());
    }
}

bool PageTransfer::SaveBackup(const Part& part) const
{
    std::string error;
    // The flash's erased end is left out, as a programmer's backup leaves it; the EEPROM is saved
    // whole, every byte of it.
    uint32_t pageSize = part.wholeBackup ? 0 : part.pages.PageSize();
    if (!WriteIntelHexFile(part.backupPath, part.backup.data(), part.backupEnd, pageSize, &error,
                           part.wholeBackup))
    {
        m_log.Error("%s\n", error.c_str());
        return false;
    }
    return true;
}

TransferCounts PageTransfer::Counts() const
{
    TransferCounts counts;
    // Until Finish has succeeded the counts stay at their defaults, however many pages were sent.
    if (!m_confirmed)
    {
        return counts;
    }
    for (const Part& part : m_parts)
    {
        bool eeprom = part.memory == MemoryType::Eeprom;
        uint32_t& confirmed = eeprom ? counts.eepromConfirmed : counts.confirmed;
        uint32_t& written = eeprom ? counts.eepromWritten : counts.written;
        counts.eeprom = counts.eeprom || eeprom;
        if (part.backupPath != nullptr)
        {
            // For a backup both figures are the number of bytes read, as nothing was compared or
            // skipped.
            confirmed = written = part.backupEnd;
            continue;
        }
        // Confirmed, every page was either written and verified or found equal.
        confirmed = part.pages.DataBytes();
        for (size_t page = 0; page < part.pages.Count(); ++page)
        {
            if (!(part.flags[page] & WRITE))
            {
                continue;
            }
            uint32_t fileBytes = part.pages.FileBytes(page);
            // Only the file's bytes count, not the fill. A file of 300 bytes in pages of 128, 128
            // and 44 bytes, with the middle one found equal, gives 300 confirmed and 172 written.
            written += fileBytes;
            if (!eeprom)
            {
                // A page without a byte from the file adds nothing to the written count, so its
                // full size is counted here as erased instead.
                counts.erasedWritten += fileBytes == 0 ? part.pages.PageSize() : 0;
            }
        }
    }
    return counts;
}

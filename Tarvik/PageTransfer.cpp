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

Target Target::Of(const DeviceMap& row)
{
    Target target;
    target.device = row.deviceInfo;
    target.smallestBootSize = row.smallestBootSize;
    target.avrFamily = row.avrFamily;
    return target;
}

uint32_t Target::ApplicationEnd() const
{
    uint32_t reserved = bootloaderBytes != 0 ? bootloaderBytes : smallestBootSize;
    return reserved < device.flashSize ? device.flashSize - reserved : 0;
}

uint32_t Target::ErasableEnd() const
{
    uint32_t reserved = bootloaderBytes != 0 ? bootloaderBytes : device.bootSize;
    return reserved < device.flashSize ? device.flashSize - reserved : 0;
}

TransferJob TransferJobOfTheRun(const BoardContext& board)
{
    const Options& options = board.options;
    TransferJob job;
    job.image = board.image;
    job.backupPath = options.readPath;
    job.backupAll = options.readAll;
    job.compareAll = options.skipSame;
    job.erase = options.erase;
    job.keepHoles = !options.erase;
    job.wideReads = true;
    job.memory = &board.memory;
    job.findings = &board.findings;
    return job;
}

//---------------------------------------------------------------------------------------------
// Planning

// The lowest address at or past `end` that the file gives a byte for; `end` when none.
static uint32_t FirstByteFrom(const FileInfo* image, uint32_t end, bool* found)
{
    uint64_t first = UINT64_MAX;
    for (const FileSegment* segment = image->head; segment; segment = segment->next)
    {
        uint64_t segmentEnd = uint64_t(segment->address) + segment->lenThisSegment;
        if (segment->lenThisSegment > 0 && segmentEnd > end)
        {
            first = std::min<uint64_t>(first, std::max<uint64_t>(segment->address, end));
        }
    }
    *found = first != UINT64_MAX;
    return *found ? uint32_t(first) : end;
}

bool PageTransfer::CheckImage(const Target& target)
{
    const FileInfo* image = m_job.image;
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

bool PageTransfer::PlanBackup(const Target& target)
{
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
    m_backup.assign(end, 0xFF);
    m_backupEnd = end;
    m_backupAddress = 0;
    return true;
}

void PageTransfer::PlanErasedPages(uint32_t end)
{
    uint32_t pageSize = m_pages.PageSize();
    for (uint32_t address = 0; address < end; address += pageSize)
    {
        if (m_pages.Find(address) == m_pages.Count())
        {
            m_pages.AddErasedPage(address);
        }
    }
    m_pages.SortByAddress();
}

void PageTransfer::PlanFlags()
{
    uint32_t pageSize = m_pages.PageSize();
    m_flags.assign(m_pages.Count(), WRITE);
    if (!m_traits.readsBack)
    {
        return;
    }
    for (size_t page = 0; page < m_pages.Count(); ++page)
    {
        // A page the file does not touch at all (one of those every page from 0 takes) has no
        // bytes of the file to keep the chip's around: it goes out erased.
        bool holes = m_job.keepHoles && m_pages.HasHoles(page) && m_pages.FileBytes(page) > 0;
        // A bootloader that erases by its own count must be given every page; reading one first
        // only fills its holes.
        bool mayBeThere = !m_traits.writesFromZero &&
                          (m_job.compareAll || (m_job.memory != nullptr &&
                                                m_job.memory->Holds(m_pages.Address(page),
                                                                    m_pages.Data(page), pageSize)));
        if (holes || mayBeThere)
        {
            m_flags[page] = READ_FIRST;
        }
    }
}

bool PageTransfer::Plan(const TransferJob& job, const Target& target, const PageTraits& traits)
{
    m_job = job;
    m_target = target;
    m_traits = traits;
    m_stage = Stage::Idle;
    m_confirmed = false;
    m_index = 0;
    m_loading = false;
    m_addressKnown = false;
    m_backup.clear();
    m_backupEnd = 0;
    m_flags.clear();
    m_pages.Build(nullptr, target.device.pageSize);
    if (m_job.findings != nullptr)
    {
        m_job.findings->chip = target.device.name;
        m_job.findings->bootloader = target.bootloader != nullptr ? target.bootloader : "";
    }
    if (m_job.memory != nullptr)
    {
        m_job.memory->SameChip(target.device.name, target.device.flashSize);
    }
    if (IsBackup())
    {
        return PlanBackup(target);
    }
    if (!CheckImage(target))
    {
        return false;
    }
    m_pages.Build(job.image, target.device.pageSize);
    if (m_job.erase)
    {
        // As a chip erase would leave them: the flash then equals the file.
        PlanErasedPages(target.ErasableEnd());
    }
    else if (m_traits.writesFromZero)
    {
        // Every page up to the file's last one; those it leaves out go out erased.
        const uint32_t pageSize = target.device.pageSize;
        PlanErasedPages((m_pages.End() + pageSize - 1) / pageSize * pageSize);
    }
    PlanFlags();
    return true;
}

//---------------------------------------------------------------------------------------------
// The steps

uint32_t PageTransfer::ReadBlockBytes() const
{
    uint32_t pageSize = m_target.device.pageSize;
    bool wide = m_job.wideReads || IsBackup();
    return wide && m_traits.maxReadBytes > pageSize ? m_traits.maxReadBytes : pageSize;
}

size_t PageTransfer::Run(size_t first, uint8_t flag) const
{
    uint32_t pageSize = m_pages.PageSize();
    uint32_t maxBytes = ReadBlockBytes();
    size_t count = 0;
    for (size_t page = first; page < m_pages.Count(); ++page)
    {
        bool follows = count == 0 || m_pages.Address(page) == m_pages.Address(page - 1) + pageSize;
        if (!(m_flags[page] & flag) || !follows || (count + 1) * pageSize > maxBytes)
        {
            break;
        }
        ++count;
    }
    return count;
}

// A pass's row of marks begins after its label: one mark per page, or where the row would be
// wider than the terminal (a long option's run, or many boards at once), one per so many pages.
void PageTransfer::BeginMarks(const char* label, size_t pages)
{
    m_log.Print("%s", label);
    m_markedPages = 0;
    m_marksShown = 0;
    m_pagesPerMark = 1;
    size_t width = m_log.RowWidth();
    size_t labelWidth = strlen(label) - strspn(label, "\n");
    if (width != 0 && pages > 0)
    {
        size_t allowed = width > labelWidth + 1 ? width - labelWidth : 1;
        m_pagesPerMark = (pages + allowed - 1) / allowed;
    }
}

// One mark per page (or per so many) and pass: with traces before the command's own lines, so
// that it keeps its place among them; without, after the command, so that the bootloader never
// waits for the console.
void PageTransfer::Mark(size_t count, char mark)
{
    if (!m_traits.marks || count == 0)
    {
        return;
    }
    m_markedPages += count;
    m_lastMark = mark;
    size_t due = m_markedPages / m_pagesPerMark - m_marksShown;
    if (due > 0)
    {
        std::string marks(due, mark);
        m_log.Print("%s", marks.c_str());
        m_marksShown += due;
    }
}

// The pages of a pass's last group that filled no mark of their own get one.
void PageTransfer::EndMarks()
{
    if (m_traits.marks && m_marksShown * m_pagesPerMark < m_markedPages)
    {
        m_log.Print("%c", m_lastMark);
        ++m_marksShown;
    }
}

void PageTransfer::Issue(Block block, TransferPass pass, uint32_t address, uint32_t bytes,
                         size_t marks)
{
    m_block = block;
    m_pass = pass;
    m_blockAddress = address;
    m_blockBytes = bytes;
    m_blockMarks = marks;
    bool where = m_traits.autoIncrement && m_addressKnown && m_bootloaderAddress == address;
    if (m_traits.loadsAddress && !where)
    {
        m_loading = true;
        if (!m_protocol.LoadAddress(address, pass))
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
        m_protocol.WriteBlock(m_blockAddress, m_pages.Data(m_index), m_blockBytes);
    }
    else
    {
        m_protocol.ReadBlock(m_blockAddress, m_blockBytes, m_pass);
    }
    if (!gDebug)
    {
        Mark(m_blockMarks, '#');
    }
}

void PageTransfer::Start()
{
    if (IsBackup())
    {
        m_stage = Stage::Reading;
        BeginMarks("\nReading - ", m_backupEnd / m_pages.PageSize());
        NextBackup();
        return;
    }
    m_stage = Stage::Programming;
    if (m_traits.marks)
    {
        BeginMarks("\nProgramming - ", m_pages.Count());
    }
    NextProgramming();
}

void PageTransfer::NextProgramming()
{
    for (; m_index < m_pages.Count(); ++m_index)
    {
        uint8_t flags = m_flags[m_index];
        if (flags & READ_FIRST)
        {
            m_runPages = Run(m_index, READ_FIRST);
            Issue(Block::Read, TransferPass::Compare, m_pages.Address(m_index),
                  uint32_t(m_runPages) * m_pages.PageSize(), 0);
            return;
        }
        if (flags & WRITE)
        {
            Issue(Block::Write, TransferPass::Write, m_pages.Address(m_index), m_pages.PageSize(),
                  1);
            return;
        }
        Mark(1, '.'); // found equal: nothing to write
    }
    if (!m_traits.readsBack)
    {
        LeaveNow();
        return;
    }
    EndMarks();
    BeginMarks("\n  Verifying - ", m_pages.Count());
    m_stage = Stage::Verifying;
    m_index = 0;
    NextVerify();
}

void PageTransfer::NextVerify()
{
    for (; m_index < m_pages.Count(); ++m_index)
    {
        if (m_flags[m_index] & EQUAL)
        {
            Mark(1, '.'); // confirmed already by its comparison
            continue;
        }
        m_runPages = Run(m_index, WRITE);
        Issue(Block::Read, TransferPass::Verify, m_pages.Address(m_index),
              uint32_t(m_runPages) * m_pages.PageSize(), m_runPages);
        return;
    }
    LeaveNow();
}

void PageTransfer::NextBackup()
{
    if (m_backupAddress >= m_backupEnd)
    {
        LeaveNow();
        return;
    }
    uint32_t chunk = std::min(ReadBlockBytes(), m_backupEnd - m_backupAddress);
    Issue(Block::Read, TransferPass::Backup, m_backupAddress, chunk, chunk / m_pages.PageSize());
}

void PageTransfer::LeaveNow()
{
    if (m_traits.marks)
    {
        EndMarks();
        m_log.Print("\n\n");
    }
    m_stage = Stage::Left;
    m_protocol.Leave();
}

bool PageTransfer::Compared(const uint8_t* read)
{
    uint32_t pageSize = m_pages.PageSize();
    for (size_t k = 0; k < m_runPages; ++k)
    {
        size_t page = m_index + k;
        const uint8_t* chip = read + k * pageSize;
        if (m_job.keepHoles && m_pages.HasHoles(page))
        {
            m_pages.FillHoles(page, chip);
        }
        bool equal = !m_traits.writesFromZero && m_pages.Matches(page, chip);
        m_flags[page] = equal ? EQUAL : WRITE;
    }
    return true;
}

bool PageTransfer::Verified(const uint8_t* read)
{
    uint32_t pageSize = m_pages.PageSize();
    for (size_t k = 0; k < m_runPages; ++k)
    {
        if (!m_pages.Matches(m_index + k, read + k * pageSize))
        {
            m_log.Error("Verify failed at 0x%04x\n", m_pages.Address(m_index + k));
            return false;
        }
    }
    m_index += m_runPages;
    return true;
}

void PageTransfer::BackupRead(const uint8_t* read)
{
    memcpy(m_backup.data() + m_backupAddress, read, m_blockBytes);
    m_backupAddress += m_blockBytes;
}

bool PageTransfer::StepDone(const uint8_t* read)
{
    if (m_loading)
    {
        m_loading = false;
        SendBlock();
        return true;
    }
    m_addressKnown = true;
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
            ++m_index;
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
    if (IsBackup() && !SaveBackup())
    {
        return false;
    }
    Confirmed();
    return true;
}

void PageTransfer::Confirmed()
{
    m_confirmed = true;
    if (m_job.memory == nullptr || IsBackup())
    {
        return;
    }
    for (size_t page = 0; page < m_pages.Count(); ++page)
    {
        m_job.memory->Remember(m_pages.Address(page), m_pages.Data(page), m_pages.PageSize());
    }
}

void PageTransfer::Abandoned()
{
    if (m_job.memory == nullptr)
    {
        return;
    }
    // Pages written but not confirmed may hold anything now.
    for (size_t page = 0; page < m_pages.Count(); ++page)
    {
        m_job.memory->Forget(m_pages.Address(page), m_pages.PageSize());
    }
}

bool PageTransfer::SaveBackup() const
{
    std::string error;
    if (!WriteIntelHexFile(m_job.backupPath, m_backup.data(), m_backupEnd, m_pages.PageSize(),
                           &error))
    {
        m_log.Error("%s\n", error.c_str());
        return false;
    }
    return true;
}

TransferCounts PageTransfer::Counts() const
{
    TransferCounts counts;
    if (!m_confirmed)
    {
        return counts;
    }
    if (IsBackup())
    {
        counts.confirmed = counts.written = m_backupEnd;
        return counts;
    }
    // Confirmed, every page was either written and verified or found equal.
    counts.confirmed = m_pages.DataBytes();
    for (size_t page = 0; page < m_pages.Count(); ++page)
    {
        if (!(m_flags[page] & WRITE))
        {
            continue;
        }
        uint32_t fileBytes = m_pages.FileBytes(page);
        counts.written += fileBytes;
        counts.erasedWritten += fileBytes == 0 ? m_pages.PageSize() : 0;
    }
    return counts;
}

// The page passes of a download, for every protocol: what becomes of each page, in which order,
// grouped how, the progress marks, the comparisons, the counts and the backup. A protocol only
// moves one block at a time: it offers small asynchronous steps (load an address, write a block,
// read a block, leave) and says when each has completed, in the push model of the reader loop.
//
// A page is written and then read back; or first read, when the chip may hold it already
// (--skip-same, or what an earlier download of the run left under --watch) or when the file
// leaves holes in it that must keep the chip's bytes, and then written only when it differs. The
// bootloaders erase a whole page before they write it, so a page the file gives only in part
// would otherwise wipe the bytes around it.
#pragma once

#include <cstdint>
#include <vector>

#include "Engine.h"
#include "PageImage.h"
#include "State.h"

class ChipMemory;
struct BoardFindings;
struct FileInfo;

// What a step is part of, for a protocol that names its steps by it.
enum class TransferPass
{
    Compare, // a page read before it is written
    Write,
    Verify,
    Backup, // the flash read for --read
};

// What the protocol's bootloader can do, as the passes need to know it.
struct PageTraits
{
    uint32_t maxReadBytes = 0;   // the largest block one read may ask for (a page at least)
    bool readsBack = true;       // it reads its flash: verify, compare, holes, backup
    bool loadsAddress = true;    // a block goes to the address loaded before it
    bool autoIncrement = false;  // its address moves past each block by itself
    bool writesFromZero = false; // it erases by its own count of pages written, from 0 up
    bool marks = true;           // the progress rows; without, the protocol logs its own lines
};

// The chip and the bootloader that answered, as identification found them.
struct DeviceMap;

struct Target
{
    // The chip of this row, its bootloader not known yet.
    static Target Of(const DeviceMap& row);

    DeviceInfo device{};
    uint32_t smallestBootSize = 0;
    uint8_t avrFamily = 0;            // the chip's AVR architecture; 0 when it is not known
    const char* bootloader = nullptr; // its name when it is one known here
    uint32_t bootloaderBytes = 0;     // the top of the flash it takes; 0 when it is not known

    // Where the flash the bootloader leaves to the application ends: below its own section,
    // or below the chip's smallest boot section for a bootloader not known here (what a backup
    // reads).
    uint32_t ApplicationEnd() const;
    // How far --erase erases: below the bootloader's own section, or for a bootloader not known
    // here below the chip's largest one, which no bootloader can reach below.
    uint32_t ErasableEnd() const;
};

// What the run asks of the passes.
struct TransferJob
{
    const FileInfo* image = nullptr;   // the program; null for a backup
    const char* backupPath = nullptr;  // --read: where the flash is saved
    bool backupAll = false;            // --read-all: the bootloader's section too
    bool compareAll = false;           // --skip-same: every page is read before it is written
    bool erase = false;                // --erase: the pages the file leaves out are erased
    bool keepHoles = false;            // the holes of a page keep the chip's bytes
    bool wideReads = false;            // reads of maxReadBytes (else a page at a time)
    ChipMemory* memory = nullptr;      // what earlier downloads of the run left; may be null
    BoardFindings* findings = nullptr; // where the chip and its bootloader are noted; may be null
};

struct BoardContext;

// The job the command line asks for: the image loaded (or --read), --skip-same, --erase; holes
// kept unless --erase; wide reads; the board's memory of its chip. An engine changes what its
// protocol or mode needs.
TransferJob TransferJobOfTheRun(const BoardContext& board);

class PageProtocol
{
  public:
    virtual ~PageProtocol() = default;
    // Each step returns true when it has completed already (its command waits to go out with
    // the next one), false when its answer is awaited: the protocol then calls StepDone once it
    // is in, or ends the download itself when it is wrong.
    virtual bool LoadAddress(uint32_t byteAddress, TransferPass pass) = 0;
    virtual bool WriteBlock(uint32_t byteAddress, const uint8_t* data, uint32_t bytes) = 0;
    virtual bool ReadBlock(uint32_t byteAddress, uint32_t bytes, TransferPass pass) = 0;
    // Every pass is done: the protocol leaves programming mode and reports the result itself.
    virtual void Leave() = 0;
};

class BoardLog;

class PageTransfer
{
  public:
    PageTransfer(PageProtocol& protocol, BoardLog& log) : m_protocol(protocol), m_log(log) {}
    PageTransfer(const PageTransfer&) = delete;
    PageTransfer& operator=(const PageTransfer&) = delete;

    // Plans the passes for the target; false, after its one error line, when the image does not
    // suit it (no data, past the flash, into the bootloader's section).
    bool Plan(const TransferJob& job, const Target& target, const PageTraits& traits);
    // Sends the first step.
    void Start();
    // The step out has completed; `read` holds the bytes of a read. False when the download has
    // failed here (a page read back different; its error line is out).
    bool StepDone(const uint8_t* read = nullptr);

    // The bootloader has let the chip go: a backup is saved (a save that fails is the last word
    // of the download), and what the chip now holds is remembered for the next download of the
    // run. False after the save's error line.
    bool Finish();
    // The download failed: pages written but not confirmed are forgotten.
    void Abandoned();

    bool IsBackup() const { return m_job.backupPath != nullptr; }
    // For the summary of a download that was confirmed (all 0 before): the file's bytes
    // confirmed, those of them written, the erased pages' bytes written; for a backup the bytes
    // read.
    TransferCounts Counts() const;

  private:
    enum Flag : uint8_t
    {
        READ_FIRST = 1, // read before it is written: compared, and its holes filled
        WRITE = 2,      // to be written, then verified
        EQUAL = 4,      // the chip holds it as planned: nothing to write
    };

    enum class Stage
    {
        Idle,
        Programming,
        Verifying,
        Reading, // the backup
        Left,
    };

    void Confirmed();
    bool SaveBackup() const;

    bool CheckImage(const Target& target);
    bool PlanBackup(const Target& target);
    void PlanErasedPages(uint32_t end);
    void PlanFlags();
    uint32_t ReadBlockBytes() const;
    size_t Run(size_t first, uint8_t flag) const;

    // The step at hand: a block at an address, after a load address when the bootloader is
    // elsewhere.
    enum class Block
    {
        Write,
        Read,
    };
    void Issue(Block block, TransferPass pass, uint32_t address, uint32_t bytes, size_t marks);
    void SendBlock();
    void BeginMarks(const char* label, size_t pages);
    void Mark(size_t count, char mark);
    void EndMarks();

    void NextProgramming();
    void NextVerify();
    void NextBackup();
    void LeaveNow();
    bool Compared(const uint8_t* read);
    bool Verified(const uint8_t* read);
    void BackupRead(const uint8_t* read);

    PageProtocol& m_protocol;
    BoardLog& m_log;
    TransferJob m_job;
    Target m_target;
    PageTraits m_traits;
    PageImage m_pages;
    std::vector<uint8_t> m_flags;
    Stage m_stage = Stage::Idle;
    bool m_confirmed = false;
    size_t m_index = 0;    // the page at hand
    size_t m_runPages = 0; // pages the read out covers

    // The pass's row of marks: pages marked so far, marks shown, pages to a mark.
    size_t m_markedPages = 0;
    size_t m_marksShown = 0;
    size_t m_pagesPerMark = 1;
    char m_lastMark = '#';

    // The step out.
    Block m_block = Block::Write;
    TransferPass m_pass = TransferPass::Write;
    uint32_t m_blockAddress = 0;
    uint32_t m_blockBytes = 0;
    size_t m_blockMarks = 0;
    bool m_loading = false; // its load address is out, the block follows
    // Where the bootloader's own address stands, for those that move it on by themselves.
    bool m_addressKnown = false;
    uint32_t m_bootloaderAddress = 0;

    // --read: the flash as it comes in, up to m_backupEnd.
    std::vector<uint8_t> m_backup;
    uint32_t m_backupEnd = 0;
    uint32_t m_backupAddress = 0;
};

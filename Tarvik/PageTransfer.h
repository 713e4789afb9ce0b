// The page passes of a download, for every protocol and every memory: what becomes of each page,
// in which order, grouped how, the progress marks, the comparisons, the counts and the backups.
// A protocol only moves one block at a time: it offers small asynchronous steps (load an
// address, write a block, read a block, leave), each for the memory it names, and says when
// each has completed, in the push model of the reader loop.
//
// A page is written and then read back; or first read, when the chip may hold it already
// (--skip-same, or what an earlier download of the run left under --watch) or when the file
// leaves holes in it that must keep the chip's bytes, and then written only when it differs. The
// bootloaders erase a whole page before they write it, so a page the file gives only in part
// would otherwise wipe the bytes around it.
//
// The memories go one after the other within one session with the bootloader: the flash first,
// then the EEPROM, each with its own pages (the EEPROM's are the protocol's smallest unit of
// it), its own traits and its own rows of marks. Every EEPROM byte the file gives is read first
// and only those that differ are written, since each costs the chip 3.4 ms and some wear.
#pragma once

#include <cstdint>
#include <vector>

#include "Engine.h"
#include "PageImage.h"
#include "State.h"

#include "Bootloaders.h"

class ChipMemory;
struct BoardFindings;
struct FileInfo;

// The memory a transfer and each of its steps is for.
enum class MemoryType
{
    Flash,
    Eeprom,
};

// What a step is part of, for a protocol that names its steps by it.
enum class TransferPass
{
    Compare, // a page read before it is written
    Write,
    Verify,
    Backup, // the flash read for --read
};

// What the protocol's bootloader can do with one memory, as the passes need to know it.
struct PageTraits
{
    uint32_t maxReadBytes = 0;  // the largest block one read may ask for (a page at least)
    uint32_t maxWriteBytes = 0; // the largest block one write may carry; 0: a page
    // The unit the memory is compared, written and addressed in; 0: the chip's flash page. For
    // the EEPROM the protocol's smallest (2 where the bootloader takes a word address).
    uint32_t pageBytes = 0;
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
    // What identification found out beyond that: the signature and the EEPROM's size, the
    // bootloader's row (null for one not known here) and version, and its fuses and lock bits
    // where it reads them (--info).
    uint8_t signature[3] = {};
    uint32_t eepromSize = 0;
    const BootloaderRow* bootloaderRow = nullptr;
    BootloaderVersion version;
    struct Fuses
    {
        bool read = false;
        uint8_t low = 0;
        uint8_t high = 0;
        uint8_t extended = 0;
        uint8_t lock = 0;
    } fuses;

    // The bootloader that answered so, on this chip: its row, and the top of the flash it takes
    // where that is known.
    void Recognise(const BootloaderRow* row, const DeviceMap& chip);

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
    // The EEPROM: the bytes to write into it (--eeprom), after the flash; where it is saved
    // (--read-eeprom), after the flash's backup.
    const FileInfo* eepromImage = nullptr;
    const char* eepromBackupPath = nullptr;
    bool forceEeprom = false; // --force-eeprom: a bootloader not known here is tried all the same
    bool info = false;        // --info: what the board is and can do is shown; nothing is moved

    bool WantsEeprom() const { return eepromImage != nullptr || eepromBackupPath != nullptr; }
};

struct BoardContext;

// The job the command line asks for: the image loaded (or --read), --skip-same, --erase; holes
// kept unless --erase; wide reads; the board's memory of its chip. An engine changes what its
// protocol or mode needs.
TransferJob TransferJobOfTheRun(const BoardContext& board);

// The steps a protocol offers, each for the memory it names, at byte addresses of that memory: the
// protocol maps them to its own dialect (a memory-type byte, its own command, a word address
// where the bootloader doubles the one it is given). The layer names the EEPROM only to a
// protocol whose engine gave it the EEPROM's traits.
class PageProtocol
{
  public:
    virtual ~PageProtocol() = default;
    // Each step returns true when it has completed already (its command waits to go out with
    // the next one), false when its answer is awaited: the protocol then calls StepDone once it
    // is in, or ends the download itself when it is wrong.
    virtual bool LoadAddress(MemoryType memory, uint32_t byteAddress, TransferPass pass) = 0;
    virtual bool WriteBlock(MemoryType memory, uint32_t byteAddress, const uint8_t* data,
                            uint32_t bytes) = 0;
    virtual bool ReadBlock(MemoryType memory, uint32_t byteAddress, uint32_t bytes,
                           TransferPass pass) = 0;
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

    // Plans the passes for the target: the flash's with `traits`, the EEPROM's with `eeprom`
    // (null: the protocol moves no EEPROM). False, after its one error line, when the job does
    // not suit it (no data, past the flash or the EEPROM, into the bootloader's section, EEPROM
    // on a bootloader that cannot move it): then nothing has been written. With --info it shows
    // what the board is and can do, and plans nothing.
    bool Plan(const TransferJob& job, const Target& target, const PageTraits& traits,
              const PageTraits* eeprom = nullptr);
    // Sends the first step.
    void Start();
    // The step out has completed; `read` holds the bytes of a read. False when the download has
    // failed here (a page read back different; its error line is out).
    bool StepDone(const uint8_t* read = nullptr);

    // The bootloader has let the chip go: the backups are saved (a save that fails is the last
    // word of the download), and what the chip now holds is remembered for the next download of
    // the run. False after the save's error line.
    bool Finish();
    // The download failed: pages written but not confirmed are forgotten.
    void Abandoned();

    bool IsBackup() const
    {
        return m_job.backupPath != nullptr || m_job.eepromBackupPath != nullptr;
    }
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
        Reading, // a backup
        Left,
    };

    // One memory's share of the job: its pages and what becomes of each, or its backup.
    struct Part
    {
        MemoryType memory = MemoryType::Flash;
        PageTraits traits;
        PageImage pages;
        std::vector<uint8_t> flags;
        bool keepHoles = false;
        bool compareAll = false;
        // A backup: where it is saved, the memory as it comes in up to `backupEnd`, and whether
        // the file keeps its erased end (the EEPROM is saved whole).
        const char* backupPath = nullptr;
        std::vector<uint8_t> backup;
        uint32_t backupEnd = 0;
        bool wholeBackup = false;
    };

    Part& At() { return m_parts[m_part]; }
    const Part& At() const { return m_parts[m_part]; }
    const Part* PartFor(MemoryType memory) const;

    void Confirmed();
    bool SaveBackup(const Part& part) const;

    bool CheckImage(const Target& target);
    bool CheckEeprom(const Target& target) const;
    bool PlanBackup(const Target& target, Part* part);
    bool PlanEepromBackup(const Target& target, Part* part);
    void PlanFlash(const Target& target);
    void PlanEeprom();
    void PlanErasedPages(Part* part, uint32_t end);
    void PlanFlags(Part* part);
    uint32_t ReadBlockBytes() const;
    uint32_t WriteBlockBytes() const;
    size_t Run(size_t first, uint8_t flag, uint32_t maxBytes) const;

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

    void StartPart();
    void NextProgramming();
    void NextVerify();
    void NextBackup();
    void PartDone();
    void LeaveNow();
    bool Compared(const uint8_t* read);
    bool Verified(const uint8_t* read);
    void BackupRead(const uint8_t* read);

    PageProtocol& m_protocol;
    BoardLog& m_log;
    TransferJob m_job;
    Target m_target;
    std::vector<Part> m_parts; // in the order they go: the flash, then the EEPROM
    size_t m_part = 0;         // the one at hand
    Stage m_stage = Stage::Idle;
    bool m_confirmed = false;
    size_t m_index = 0;    // the page at hand
    size_t m_runPages = 0; // pages the read or write out covers

    // The pass's row of marks: pages marked so far, marks shown, pages to a mark; whether a page
    // of the mark's group was written (an EEPROM row shows '#' for a group with a write in it).
    size_t m_markedPages = 0;
    size_t m_marksShown = 0;
    size_t m_pagesPerMark = 1;
    char m_lastMark = '#';
    bool m_groupWritten = false;
    bool m_markWrites = false;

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
    uint32_t m_backupAddress = 0; // the next byte of the backup at hand
};

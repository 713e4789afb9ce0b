// The patch of an application's vector table for a vector bootloader. Such a bootloader sits at
// the top of the flash without a boot section the chip resets into: the chip starts at address
// 0, so the host points the reset vector at the bootloader and moves the application's own
// reset jump into a vector the application does not use, through which the bootloader starts
// it. What is read back is seen through the patch again, so that a verify compares what the file
// holds and a backup saves the application as it was built.
#pragma once

#include <cstdint>

struct FileInfo;

// Where a vector bootloader sits and which vector starts the application.
struct VectorBootloader
{
    uint32_t flashSize = 0;
    uint32_t bootloaderStart = 0; // its lowest byte address
    unsigned vector = 0;          // the vector it starts the application through, 1 to 127
};

class VectorPatch
{
  public:
    enum class Plan
    {
        Patched,        // the reset vector will point at the bootloader, the reset jump moves
        AlreadyPatched, // the file's reset vector points at the bootloader already
        NotTouched,     // the file gives no reset vector: the chip keeps its own
        NoResetJump,    // the file's first instruction is no jump: it holds no vector table
        ResetOnly,      // no jump either, but forced: only the reset vector is patched
    };

    // Plans the patch of the file's vector table; nothing is patched unless it says Patched or
    // ResetOnly. `force`: a file without a vector table gets its first word replaced by the jump
    // to the bootloader all the same, which is also what a bootloader that guards its reset
    // vector does.
    Plan Prepare(const VectorBootloader& bootloader, const FileInfo* image, bool force);
    bool Active() const { return m_active; }
    // The file's first instruction word, for the message of a file without a vector table.
    uint16_t FirstWord() const { return m_firstWord; }

    // A block about to be written at `address`: the patch goes into it.
    void Apply(uint32_t address, uint8_t* block, uint32_t bytes);
    // A block read back from `address` (to compare or verify): where the chip holds the patch,
    // it reads as the bytes the patch replaced, and where it still holds those, as the patch,
    // so that the block equals the planned page exactly when the chip holds the patched one.
    void Undo(uint32_t address, uint8_t* block, uint32_t bytes) const;

    // A block read for a backup, without a file: where the chip's reset vector points at the
    // bootloader, the application's reset jump goes back from the bootloader's vector to
    // address 0, and the bootloader's vector gets the jump most of the vectors below it hold
    // (the compiler's handler of unused interrupts). Only the block that holds the vector table
    // is changed.
    static void Restore(const VectorBootloader& bootloader, uint32_t address, uint8_t* block,
                        uint32_t bytes);

  private:
    // A run of bytes the patch replaces: at `at`, `count` bytes (a vector's first word or all
    // of it), what the planned page holds there and what the patch puts there.
    struct Place
    {
        uint32_t at = 0;
        uint32_t count = 0;
        uint8_t planned[4] = {};
        uint8_t patched[4] = {};
    };

    void ApplyAt(Place& place, uint32_t address, uint8_t* block, uint32_t bytes);
    static void UndoAt(const Place& place, uint32_t address, uint8_t* block, uint32_t bytes);

    bool m_active = false;
    uint16_t m_firstWord = 0xFFFF;
    Place m_reset;
    Place m_vector;
};

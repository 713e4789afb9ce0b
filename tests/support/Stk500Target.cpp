#include "Stk500Target.h"

#include <sys/ioctl.h>
#include <thread>

#include "stk500-command.h"

namespace
{

// Fixed lengths of the commands the target knows, closing byte included; PROG_PAGE carries
// its data length in its second and third bytes.
size_t FixedLength(uint8_t code)
{
    switch (code)
    {
    case Cmnd_STK_GET_SYNC:
    case Cmnd_STK_READ_SIGN:
    case Cmnd_STK_ENTER_PROGMODE:
    case Cmnd_STK_LEAVE_PROGMODE:
        return 2;
    case Cmnd_STK_GET_PARAMETER:
        return 3;
    case Cmnd_STK_LOAD_ADDRESS:
        return 4;
    case Cmnd_STK_READ_PAGE:
        return 5;
    default:
        // Zero means no fixed length: receive() takes such a byte for a stray unless it is
        // PROG_PAGE.
        return 0;
    }
}

// Page commands carry their length high byte first: 01 00 is 256. At least three bytes must be
// there.
size_t PageLength(const Bytes& bytes)
{
    return (static_cast<size_t>(bytes[1]) << 8) | bytes[2];
}

} // namespace

const Bytes Stk500Target::kATMega168 = {0x1E, 0x94, 0x06};

Stk500Target::Stk500Target(int masterFd, const Bytes& signature, uint32_t flashSize)
    : FlashTarget(masterFd, flashSize, 0xFF), m_signature(signature)
{
    start();
}

Stk500Target::~Stk500Target()
{
    // The base destructor aborts the process if the thread is still joinable by then.
    stop();
}

void Stk500Target::announce()
{
    write({0x00});
}

void Stk500Target::send(const Bytes& bytes)
{
    write(bytes);
}

void Stk500Target::setVersions(uint8_t hwVer, uint8_t swMajor, uint8_t swMinor)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hwVer = hwVer;
    m_swMajor = swMajor;
    m_swMinor = swMinor;
}

void Stk500Target::setRestartByte(uint8_t byte)
{
    setRestartBytes({byte});
}

void Stk500Target::setRestartBytes(const Bytes& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_restartBytes = bytes;
}

void Stk500Target::replaceInSyncAt(size_t commandNumber, uint8_t byte)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Command numbers only rise, so an entry takes effect at most once, and only if it is set
    // before that command is answered.
    m_inSyncReplacements[commandNumber] = byte;
}

void Stk500Target::replaceOkAt(size_t commandNumber, uint8_t byte)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_okReplacements[commandNumber] = byte;
}

void Stk500Target::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

void Stk500Target::setSilentFrom(size_t commandNumber)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silentFrom = commandNumber;
}

std::vector<Stk500Target::Command> Stk500Target::commands()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

size_t Stk500Target::commandCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands.size();
}

void Stk500Target::repeatAnswerAt(size_t commandNumber, Millis delay)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // There is one slot: a second call replaces the first. execute() sets the due time once the
    // command has been answered.
    m_repeatAt = commandNumber;
    m_repeatDelay = delay;
}

void Stk500Target::tick()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_repeatPending || std::chrono::steady_clock::now() < m_repeatDue)
        {
            return;
        }
        m_repeatPending = false;
    }
    // The repeat is the bare pair of status bytes, without the data or the replaced bytes of the
    // first answer.
    write({Resp_STK_INSYNC, Resp_STK_OK});
}

Millis Stk500Target::nextTickIn()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_repeatPending)
    {
        return Millis::max();
    }
    // Rounded up so that poll() does not wake too early: 0.4 ms left gives 1 ms, where cutting it
    // to 0 would make run() spin. A time already past gives zero or less, which run() takes as no
    // wait.
    return std::chrono::ceil<Millis>(m_repeatDue - std::chrono::steady_clock::now());
}

Bytes Stk500Target::strayBytesDuringDownload()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strayDuring;
}

Bytes Stk500Target::strayBytes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stray;
}

bool Stk500Target::inProgrammingMode()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_progMode;
}

bool Stk500Target::waitForCommands(size_t count, Millis timeout)
{
    // The condition runs with m_mutex held, so it reads m_commands directly; commandCount() would
    // lock the mutex a second time.
    return waitUntil(timeout, [&] { return m_commands.size() >= count; });
}

bool Stk500Target::waitForRestart(Millis timeout)
{
    return waitUntil(timeout, [&] { return m_restarted; });
}

void Stk500Target::setFlash(uint32_t address, const Bytes& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Bytes past the end of the flash are dropped: 8 bytes at 16380 in a flash of 16384 store the
    // first 4.
    for (size_t i = 0; i < bytes.size() && address + i < m_flash.size(); ++i)
    {
        m_flash[address + i] = bytes[i];
    }
}

void Stk500Target::received(const uint8_t* bytes, size_t count)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counting starts at 1, so the first command cannot match the initial m_lastCommandBlock
        // of 0 and be marked as sent with a previous one.
        ++m_block;
    }
    for (size_t i = 0; i < count; ++i)
    {
        // Only the target's thread uses this count, so it needs no lock. In a block of 5 bytes the
        // second one leaves 3.
        m_blockLeft = count - i - 1;
        receive(bytes[i]);
    }
}

void Stk500Target::setPageWriteTime(Millis duration)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pageWriteTime = duration;
}

void Stk500Target::setPageReadTime(Millis duration)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pageReadTime = duration;
}

size_t Stk500Target::bytesDuringPageWrites()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytesDuringPageWrites;
}

// The host's bytes that came behind a page command before its answer: the rest of the block it
// came in, and what reaches the line while the page is written.
void Stk500Target::writePageTakingItsTime()
{
    Millis duration;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        duration = m_pageWriteTime;
    }
    // With no write time set nothing is counted, even if bytes follow the page command in its
    // block.
    if (duration.count() == 0)
    {
        return;
    }
    // The sleep is made without the lock, so that the test can go on reading the records
    // meanwhile.
    std::this_thread::sleep_for(duration);
    int waiting = 0;
    // Asks how many bytes wait unread on the master side; `waiting` stays 0 if the call fails.
    // With 3 bytes left in the block and 5 waiting, the count grows by 8.
    ioctl(master(), FIONREAD, &waiting);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bytesDuringPageWrites += m_blockLeft + static_cast<size_t>(waiting > 0 ? waiting : 0);
}

void Stk500Target::receive(uint8_t byte)
{
    // Filled under the lock and executed after its release, because execute() takes m_mutex
    // itself.
    Command complete;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wire.push_back(byte);
        // The code is checked only where a command begins; inside a command the same byte value is
        // data.
        if (m_pending.empty() && FixedLength(byte) == 0 && byte != Cmnd_STK_PROG_PAGE)
        {
            // Not a command this bootloader knows: skipped, as a console key would be.
            m_stray.push_back(byte);
            // m_restarted stays set once the first restart is over, so later strays go into
            // m_stray alone.
            if (!m_commands.empty() && !m_restarted)
            {
                m_strayDuring.push_back(byte);
            }
            changed();
            return;
        }
        if (m_pending.empty())
        {
            // A command may span several reads; the one with its first byte is what counts for
            // withPrevious.
            m_pendingBlock = m_block;
        }
        m_pending.push_back(byte);
        if (m_pending.size() < expectedLength())
        {
            changed();
            return;
        }
        // True when this command began in the read that completed the one before: if read 7 ends
        // one command and starts the next, the next is marked even if its last byte comes in read
        // 8. The comparison must precede the update of m_lastCommandBlock.
        complete = Command{m_pending[0], m_pending, m_pendingBlock == m_lastCommandBlock};
        m_lastCommandBlock = m_block;
        m_pending.clear();
    }
    execute(complete);
}

// Needs a pending command byte. For PROG_PAGE it asks for three bytes until the length is in, then
// gives the real total: 133 for a page of 128. Even a page without data needs 5, so three bytes
// never pass for a whole command.
size_t Stk500Target::expectedLength() const
{
    uint8_t code = m_pending[0];
    if (code != Cmnd_STK_PROG_PAGE)
    {
        return FixedLength(code);
    }
    // Command byte, two length bytes, memory type, the data, closing byte.
    return m_pending.size() < 3 ? 3 : 4 + PageLength(m_pending) + 1;
}

void Stk500Target::execute(const Command& command)
{
    size_t number;
    bool silent;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.push_back(command);
        number = m_commands.size();
        silent = m_silent || (m_silentFrom != 0 && number >= m_silentFrom);
        changed();
    }
    if (silent)
    {
        return;
    }
    if (command.bytes.back() != Sync_CRC_EOP)
    {
        write({Resp_STK_NOSYNC});
        return;
    }
    Bytes data = responseData(command);
    if (command.code == Cmnd_STK_PROG_PAGE)
    {
        writePageTakingItsTime();
    }
    if (command.code == Cmnd_STK_READ_PAGE)
    {
        Millis duration;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            duration = m_pageReadTime;
        }
        std::this_thread::sleep_for(duration);
    }
    answer(number, data);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (number == m_repeatAt)
        {
            m_repeatPending = true;
            m_repeatDue = std::chrono::steady_clock::now() + m_repeatDelay;
        }
    }
    if (command.code == Cmnd_STK_LEAVE_PROGMODE)
    {
        Bytes restartBytes;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            restartBytes = m_restartBytes;
        }
        if (!restartBytes.empty())
        {
            write(restartBytes);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_restarted = true;
        changed();
    }
}

// Carries the command out as well as giving the data that goes between the two status bytes. The
// lock is held throughout, so writePage() and readPage() must not take it.
Bytes Stk500Target::responseData(const Command& command)
{
    const Bytes& bytes = command.bytes;
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (command.code)
    {
    case Cmnd_STK_GET_PARAMETER:
        switch (bytes[1])
        {
        case Parm_STK_HW_VER:
            return {m_hwVer};
        case Parm_STK_SW_MAJOR:
            return {m_swMajor};
        case Parm_STK_SW_MINOR:
            return {m_swMinor};
        default:
            return {0x03};
        }
    case Cmnd_STK_READ_SIGN:
        return m_signature;
    case Cmnd_STK_ENTER_PROGMODE:
        m_progMode = true;
        return {};
    case Cmnd_STK_LEAVE_PROGMODE:
        m_progMode = false;
        return {};
    case Cmnd_STK_LOAD_ADDRESS:
        // Low byte first, unlike the page length, and counted in words: 00 1F is word 0x1F00, byte
        // address 0x3E00.
        m_wordAddress = bytes[1] | (uint32_t(bytes[2]) << 8);
        return {};
    case Cmnd_STK_PROG_PAGE:
        writePage(bytes);
        return {};
    case Cmnd_STK_READ_PAGE:
        return readPage(bytes);
    default:
        return {};
    }
}

void Stk500Target::writePage(const Bytes& bytes)
{
    // The data begins after the command byte, two length bytes and the memory type. The address
    // does not move on, so each page needs its own LOAD_ADDRESS.
    writeFlash(uint64_t(m_wordAddress) * 2, bytes.data() + 4, PageLength(bytes));
}

Bytes Stk500Target::readPage(const Bytes& bytes)
{
    uint64_t start = uint64_t(m_wordAddress) * 2;
    Bytes page(PageLength(bytes), 0xFF);
    for (size_t i = 0; i < page.size(); ++i)
    {
        page[i] = readBack(start + i);
    }
    return page;
}

// Both replacements may apply to one command. The refusal of a bad closing byte does not pass
// through here, so it is never replaced.
void Stk500Target::answer(size_t commandNumber, const Bytes& data)
{
    uint8_t inSync = Resp_STK_INSYNC;
    uint8_t ok = Resp_STK_OK;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto replaced = m_inSyncReplacements.find(commandNumber);
        if (replaced != m_inSyncReplacements.end())
        {
            inSync = replaced->second;
        }
        replaced = m_okReplacements.find(commandNumber);
        if (replaced != m_okReplacements.end())
        {
            ok = replaced->second;
        }
    }
    Bytes response;
    response.push_back(inSync);
    response.insert(response.end(), data.begin(), data.end());
    response.push_back(ok);
    write(response);
}

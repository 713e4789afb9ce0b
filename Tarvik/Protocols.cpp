#include "Protocols.h"

#include <cstring>

#include "StateAVR109.h"
#include "StateMegaLoad.h"
#include "StateSTK500.h"
#include "StateSTK500v2.h"
#include "StateUrboot.h"

namespace
{

// optiboot (Uno, Nano) at 115200, ATmegaBOOT (older Nano, Duemilanove, Mega 1280) at 57600, the
// Diecimila's at 19200.
const SearchRate kStk500Rates[] = {{115200, 0}, {57600, 1}, {19200, 3}};
// The Mega 2560's own bootloader.
const SearchRate kStk500v2Rates[] = {{115200, 2}};
// The USB bootloader of the ATmega32u4 boards, last: its touch takes the board off the bus. Its
// rate is only a label.
const SearchRate kAvr109Rates[] = {{57600, 10}};
// urboot on the community cores' boards: 115200 at 16 MHz, the slower rates of the slower clocks.
const SearchRate kUrbootRates[] = {{115200, 0}, {57600, 1}, {38400, 3}};

template <size_t N> constexpr size_t Count(const SearchRate (&)[N])
{
    return N;
}

} // namespace

// In the order of ProtocolId.
const ProtocolRow kProtocols[] = {
    {ProtocolId::Stk500, "STK500", "-s", "stk500", 's',
     "the STK500 protocol, the default (-m wins over it)", MakeStk500Engine, false, false, true,
     true, nullptr, true, ResetKind::ModemLines, kStk500Rates, Count(kStk500Rates), true},
    {ProtocolId::MegaLoad, "MegaLoad", "-m", "megaload", 'm', "the MegaLoad 2.3 protocol",
     MakeMegaLoadEngine, false, false, false, false, nullptr, true, ResetKind::ModemLines, nullptr,
     0},
    {ProtocolId::Stk500v2, "STK500v2", "--stk500v2", "stk500v2", 0,
     "STK500v2: the Mega 2560's stock bootloader", MakeStk500v2Engine, true, true, true, false,
     "the Mega's bootloader erases its flash page after page as it writes, so every page must be "
     "written",
     true, ResetKind::ModemLines, kStk500v2Rates, Count(kStk500v2Rates), true, true},
    {ProtocolId::Avr109, "AVR109", "--avr109", "avr109", 0,
     "AVR109: the 32u4 boards' USB bootloader (Caterina)", MakeAvr109Engine, false, false, true,
     true, nullptr, false, ResetKind::BaudTouch, kAvr109Rates, Count(kAvr109Rates), true},
    {ProtocolId::Urboot, "urboot", "--urboot", "urboot", 0,
     "urboot's urprotocol: the community cores' boards", MakeUrbootEngine, true, true, true, true,
     nullptr, true, ResetKind::ModemLines, kUrbootRates, Count(kUrbootRates), true, false,
     IsUrbootSyncAnswer},
};

const size_t kProtocolCount = sizeof kProtocols / sizeof kProtocols[0];

const ProtocolRow& DefaultProtocol()
{
    return kProtocols[0];
}

const ProtocolRow& ProtocolOf(ProtocolId id)
{
    return kProtocols[static_cast<size_t>(id)];
}

const ProtocolRow* ProtocolNamed(const char* name)
{
    for (const ProtocolRow& row : kProtocols)
    {
        if (strcmp(row.name, name) == 0)
        {
            return &row;
        }
    }
    return nullptr;
}

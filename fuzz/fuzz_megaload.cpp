// Bytes from a hostile or broken MegaLoad bootloader, fed to the engine one at a time exactly
// as the reader thread does, from the prompt state on. The first input byte chooses the image
// and the log switches.

#include "FuzzSupport.h"
#include "StateMegaLoad.h"
#include "Tarvik.h"

#include "PKT_PacketTest.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    OpenDrainedSerialPort();
    InstallFramingGlue();
    SilenceProgramOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    ApplyEngineSelector(data[0]);
    PKT_ResetReceiver();
    FeedLikeReaderThread(StateDownload, data + 1, size - 1);
    return 0;
}

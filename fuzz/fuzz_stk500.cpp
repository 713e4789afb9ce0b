// Bytes from a hostile or broken STK500 bootloader, fed to the engine one at a time exactly as
// the reader thread does. The first input byte chooses the image and the log switches.

#include "DownloadImage.h"
#include "Engine.h"
#include "FuzzSupport.h"
#include "StateSTK500.h"
#include "Terminal.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    InitEngineTarget();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RunEngineInput(data, size, MakeStk500Engine);
    return 0;
}

// Bytes from a hostile or broken MegaLoad bootloader, fed to the engine one at a time exactly
// as the reader thread does, from the prompt state on. The first input byte chooses the image
// and the log switches.

#include "DownloadImage.h"
#include "Engine.h"
#include "FuzzSupport.h"
#include "StateMegaLoad.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    InitEngineTarget();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RunEngineInput(data, size, MakeMegaLoadEngine);
    return 0;
}

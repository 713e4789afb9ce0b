#include "SharedState.h"

#include "DownloadImage.h"
#include "DownloadRun.h"
#include "Engine.h"
#include "Log.h"
#include "PKT_Packet.h"
#include "PKT_PacketTest.h"
#include "ReadFile.h"
#include "SerialPort.h"
#include "Tarvik.h"

void ResetSharedState()
{
    gVerbose = 0;
    gDebug = 0;
    gMegaLoad = false;
    gDongle = false;
    gSerialDongleAddr = 0;
    gRunSettings = RunSettings{};
    DownloadRearm();

    gDeviceInfo = DeviceInfo{};
    gRetryCount = 0;

    FreeFile(gDownloadInfo);
    gDownloadInfo = nullptr;
    gDownloadFileName = nullptr;
    gDownloadSegment = nullptr;
    gDownloadOffset = 0;

    PKT_ResetReceiver();
    PKT_TextChar = nullptr;
    PKT_SendChar = nullptr;
    PKT_PacketReceived = nullptr;

    gSerialPort.Close();
    LogInit(nullptr);
}

#include "SharedState.h"

#include "DongleKeys.h"
#include "DownloadImage.h"
#include "Engine.h"
#include "LineSend.h"
#include "Log.h"
#include "Options.h"
#include "PKT_Packet.h"
#include "PKT_PacketTest.h"
#include "ReadFile.h"
#include "SerialPort.h"
#include "TargetText.h"
#include "Terminal.h"

void ResetSharedState()
{
    gVerbose = 0;
    gDebug = 0;
    gLogErrorsOnOwnLine = false;
    gOptions = Options{};
    LineSendReset();
    TargetTextFinish();
    TargetTextStart(TargetTextSettings{});
    DongleKeysReset();

    FreeFile(gDownloadInfo);
    gDownloadInfo = nullptr;
    gDownloadFileName = nullptr;

    PKT_ResetReceiver();
    PKT_TextChar = nullptr;
    PKT_SendChar = nullptr;
    PKT_PacketReceived = nullptr;

    gSerialPort.Close();
    LogInit(nullptr);
}

// What the program's main source shares with the engines, the link modules and the tests:
// the download globals, the reader thread, the send functions and the framing glue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PKT_Packet.h"
#include "State.h"

struct FileInfo;
struct FileSegment;

extern bool gMegaLoad;
extern bool gDongle;

extern DeviceInfo gDeviceInfo;
extern const char* gDownloadFileName;
extern FileInfo* gDownloadInfo;
extern FileSegment* gDownloadSegment;
extern uint32_t gDownloadOffset;
extern uint32_t gRetryCount;
extern uint8_t gSerialDongleAddr;

void* ReaderThread(void* param);
void SendByte(uint8_t ch);
void SendData(const void* buf, size_t bytesToWrite);
StatePtrProxy StateLog(char ch);

// The MegaLoad prompt state: the reader thread's first state with -m.
StatePtrProxy StateDownload(char ch);

void PacketTextChar(uint8_t ch, void* userData);
void PacketSendChar(uint8_t ch, void* userData);
void PacketReceived(PKT_Packet* packet, void* userData);

void DumpMem(const char* prefix, uint32_t address, const void* inData, uint32_t numBytes);
void LogUnrecognizedChar(char ch, const char* label);

// True when every segment ends below the device's boot section; logs the file as too big.
bool CheckFile(const FileInfo* fileInfo, const DeviceInfo* devInfo);
// True when every segment starts on a page boundary of the device; logs the first that does
// not. The engines refuse such an image before they write anything.
bool CheckPageAlignment(const FileInfo* fileInfo, const DeviceInfo* devInfo);

// The program image as the download engines see it: the checks an image must pass before a
// byte of it is written. The page layer (PageImage.h) makes whole pages of it.
#pragma once

#include <cstdint>

#include "State.h"

class BoardLog;
struct FileInfo;
struct FileSegment;

// True when some segment holds at least one byte of the file.
bool ImageHoldsData(const FileInfo* fileInfo);
// The bytes of the file that the image holds (0 for no image).
uint32_t ImageDataBytes(const FileInfo* fileInfo);
// The end of the image's highest byte (0 for no image, or one without data).
uint32_t ImageEnd(const FileInfo* fileInfo);

// True when every segment ends below the device's boot section; logs the file as too big.
bool CheckFile(BoardLog& log, const FileInfo* fileInfo, const DeviceInfo* devInfo);

// True when every byte of the image lies inside the device's flash; logs the file otherwise.
bool CheckFlashFit(BoardLog& log, const FileInfo* fileInfo, const DeviceInfo* devInfo);

// True when the image is for the chip's AVR architecture (`chipFamily`, numbered as AvrFamily
// numbers them), or when either does not say: a record file names none, nor does a chip that a
// bootloader describes by its sizes alone (0). Logs the file as built for another otherwise.
bool CheckImageFamily(BoardLog& log, const FileInfo* fileInfo, const DeviceInfo* devInfo,
                      unsigned chipFamily);

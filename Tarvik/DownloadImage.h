// The program image as the download engines see it: the file and its loaded image, the
// cursor that walks it page by page, and the checks an image must pass before a byte of it
// is written. The engines walk the image only through here, so they agree on what a page
// is, where the next one lies and which segments take no page at all.
#pragma once

#include <cstdint>

#include "State.h"

struct FileInfo;
struct FileSegment;

// Set by main before the reader thread exists (and, when the file is watched, replaced only
// by the reader thread between downloads).
extern const char* gDownloadFileName;
extern FileInfo* gDownloadInfo;

// The cursor: the segment being written or verified (null after the last one) and the
// offset of the current page within it. Touched only by the reader thread.
extern FileSegment* gDownloadSegment;
extern uint32_t gDownloadOffset;

// Puts the cursor on the first page of the image. False when the image holds no page to
// write: segments that hold no byte of the file are skipped, since writing their 0xFF fill
// would erase what another segment put into the same page.
bool CursorRewind();

// Moves the cursor on by one page of pageSize bytes, skipping segments without data. False
// when the pass is over.
bool CursorAdvance(uint32_t pageSize);

// The target byte address of the page at the cursor.
uint32_t CursorByteAddress();

// The page at the cursor. Bytes past the segment's length are the image's 0xFF fill, and
// every page size divides the segment buffer, so a whole page can always be taken.
const uint8_t* CursorPage();

// True when some segment holds at least one byte of the file.
bool ImageHoldsData(const FileInfo* fileInfo);
// The bytes of the file that the image holds (0 for no image).
uint32_t ImageDataBytes(const FileInfo* fileInfo);

// True when every segment ends below the device's boot section; logs the file as too big.
bool CheckFile(const FileInfo* fileInfo, const DeviceInfo* devInfo);

// True when every byte of the image lies inside the device's flash; logs the file otherwise.
bool CheckFlashFit(const FileInfo* fileInfo, const DeviceInfo* devInfo);

// True when every segment starts on a page boundary of the device; logs the first that does
// not. The engines refuse such an image before they write anything.
bool CheckPageAlignment(const FileInfo* fileInfo, const DeviceInfo* devInfo);

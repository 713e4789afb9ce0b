// What the fuzz targets share: silencing the program's own output without losing the
// fuzzer's, a serial line whose far end is always drained, and a few fixed program images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Engine.h"

struct FileInfo;

// Points the log, standard output and the program's writes to standard error at a stream that
// drops what it is given.
// The fuzzer and the sanitizers keep writing their reports to the real standard error.
void SilenceProgramOutput();

// Opens gSerialPort on the slave side of a pseudo-terminal whose master a background thread
// reads for ever, so that the engines' writes never block. Aborts when no pair can be made.
void OpenDrainedSerialPort();

// Fixed images for the engines, built once and never released.
enum FuzzImage
{
    TwoSegmentImage, // 100 bytes at 0x0000 and 40 bytes at 0x0400
    EmptyImage,      // a file without data records
    UnalignedImage,  // 10 bytes at 0x0011: starts inside every page
    HighImage,       // 300 bytes at 0x1F000: near the top of the largest flash
    NoDownloadFile,  // no file named: nothing to download
    FuzzImageCount
};

// Makes the chosen image the program of the engines' board.
void SelectImage(FuzzImage image);

// The selector byte at the start of an engine input: its bits 0-2 choose the image (values
// past the last image mean the first one), bit 3 sets gDebug and bit 4 gVerbose.
void ApplyEngineSelector(uint8_t selector);

class Terminal;

// Begins a download on the engine and hands it the bytes one at a time, as the reader thread
// does: once it has handed the line back, the terminal takes the following bytes.
void FeedLikeReaderThread(Terminal& terminal, DownloadEngine& engine, const uint8_t* data,
                          size_t size);

// The set-up of an engine target: a drained serial line, the framing glue, silenced output.
void InitEngineTarget();

// One engine input: the selector byte, then the remaining bytes fed to an engine `make` makes
// once the selector has taken effect. An empty input does nothing.
void RunEngineInput(const uint8_t* data, size_t size,
                    std::unique_ptr<DownloadEngine> (*make)(const EngineSetup&));

// Aborts (so the fuzzer keeps the input) when the image breaks what its readers rely on.
void CheckImageInvariants(const FileInfo* fileInfo);

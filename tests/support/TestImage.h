// Program images built by hand for the engine tests, with the layout the image reader gives:
// runs split into 1024-byte segments, 0xFF past the bytes each segment holds. The image is
// allocated as the reader allocates it, so that FreeFile frees it like a loaded one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Pty.h"

struct FileInfo;

struct ImageRun
{
    uint32_t address;
    Bytes data;
};

// Bytes that change from one to the next and from one 256-byte block to the next, so that a
// page sent from the wrong place of the image does not pass for the right one.
Bytes Pattern(size_t count, uint8_t seed);

class TestImage
{
  public:
    // An image named `fileName` (the name the engines report) holding `runs`, in order.
    explicit TestImage(const char* fileName = "test.hex", const std::vector<ImageRun>& runs = {});
    // Frees the image unless it was released.
    ~TestImage();
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    // Appends a run at `address`: one segment per 1024 bytes, the last one partly filled. An
    // empty run is one segment that holds no byte of the file.
    TestImage& run(uint32_t address, const Bytes& data);

    FileInfo* info() const { return m_info; }

    // Hands the image over: whoever takes it frees it with FreeFile.
    FileInfo* release();

  private:
    FileInfo* m_info;
};

// The reader thread: the only reader of the serial line. It waits for the line, the engine's
// timer, the run's limits and the watched file together, and hands every received byte, in
// order, to the download engine while it has the line and to the terminal otherwise.
#pragma once

// The thread's entry; `param` is the SerialPort to read. Never returns.
void* ReaderThread(void* param);

// The process-wide log: one stream, printf-style, flushed after every message.
#pragma once

#include <cstdarg>
#include <cstdio>

extern FILE* gLogFs;
extern int gVerbose;
extern int gDebug;
// When set, an error line that would follow text on the same line (a row of progress marks,
// target text) starts on a line of its own, so that it can be found at the start of a line.
extern bool gLogErrorsOnOwnLine;

void LogInit(FILE* logFs);
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vLog(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
void LogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vLogError(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
// Ends the line the last message left open, if it did, so that what follows starts a line of
// its own.
void LogEndLine();

// Holds the log stream while a line is written in several pieces, so that the other thread's
// lines cannot land in the middle of it.
class LogLineLock
{
  public:
    LogLineLock();
    ~LogLineLock();
    LogLineLock(const LogLineLock&) = delete;
    LogLineLock& operator=(const LogLineLock&) = delete;

  private:
    FILE* m_stream;
};

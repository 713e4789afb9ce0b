// The process-wide log: one stream, printf-style, flushed after every message.
#pragma once

#include <cstdarg>
#include <cstdio>

extern FILE* gLogFs;
extern int gVerbose;
extern int gDebug;

void LogInit(FILE* logFs);
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vLog(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
void LogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// What one board's run writes for the person: its messages, its error lines and its target's
// text. With one board in the run they go to the process log exactly as they always have. With
// many boards (--ports) each line gets the board's name in front ("[ttyACM0] ") and is written
// whole, so that the lines of boards that run at once never mix inside one line.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

#include "Hints.h"

class BoardRows;

class BoardLog
{
  public:
    // The process log as it is.
    BoardLog() = default;
    // Lines with "[name] " in front, written whole to `stream`.
    BoardLog(const std::string& name, FILE* stream);
    BoardLog(const BoardLog&) = delete;
    BoardLog& operator=(const BoardLog&) = delete;

    void Print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void PrintV(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
    // "ERROR: " and the message, on a line of its own where the run asks for that.
    void Error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void ErrorV(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
    // Bytes as they came (the target's text may hold a NUL), in one piece.
    void Bytes(const void* bytes, size_t count);

    // Ends a line left open (a row of marks), so that whatever follows starts a line of its own.
    void EndLine();

    // A hint for the person at the desk (Hints.h), at most once of each kind in the board's run.
    // None for a board among many: their lines and rows share the screen.
    void Hint(HintKind kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    // The name in front of each line; empty with one board.
    const std::string& Name() const { return m_name; }
    bool Named() const { return !m_name.empty(); }
    // The last error line's message, without "ERROR: " and its line end; empty when none came.
    std::string LastError() const;

    // A named board on a terminal: its lines go above the boards' rows, and the line it is
    // writing (its progress marks) is its row.
    void ShowIn(BoardRows* rows, size_t row) { m_rows = rows, m_row = row; }
    // How many columns a row of progress marks may take after its label; 0: as many as it needs
    // (no terminal, or the plain run, whose rows keep one mark per page).
    size_t RowWidth() const;
    void SetRowWidth(size_t columns) { m_rowWidth = columns; }

  private:
    void Append(const char* text, size_t length);
    void WriteLine(const char* text, size_t length);
    void KeepError(const char* message);

    std::string m_name;
    FILE* m_stream = nullptr;
    // Both of the board's threads write (the reader's messages, the console's notes).
    mutable std::mutex m_mutex;
    std::string m_partial; // the line begun and not ended yet, with a name
    std::string m_lastError;
    BoardRows* m_rows = nullptr;
    size_t m_row = 0;
    size_t m_rowWidth = 0;
    bool m_hinted[kHintKinds] = {};
};

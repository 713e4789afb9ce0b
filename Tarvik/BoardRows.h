// The boards of a run on a terminal (--ports): each board's row (the line it is writing, a row of
// progress marks, or else its last line) stays on a line of its own at the bottom of the screen
// and is redrawn in place; every line a board finishes goes above them, as it would scroll by.
// Shared by the boards' threads; every write to the terminal is made under its lock.
#pragma once

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class BoardRows
{
  public:
    // `count` rows on `stream`, which is a terminal `columns` wide.
    BoardRows(FILE* stream, size_t count, size_t columns);
    BoardRows(const BoardRows&) = delete;
    BoardRows& operator=(const BoardRows&) = delete;

    // A finished line of a board's, above the rows; then the board's row shows it too.
    void Line(size_t row, const std::string& text);
    // The line a board is writing, as its row.
    void Row(size_t row, const std::string& text);
    // Takes the rows off the screen (each shows a line above it already); later lines scroll.
    void Finish();

    size_t Columns() const { return m_columns; }

  private:
    void Redraw(const std::string* above);

    FILE* m_stream;
    size_t m_columns;
    std::mutex m_mutex;
    std::vector<std::string> m_rows;
    bool m_drawn = false;
    bool m_finished = false;
};

// The width of the terminal on `fd`; 0 when it is none, or says none.
size_t TerminalColumns(int fd);

// The text as it takes at most `columns` columns of a terminal: escape sequences and control
// bytes left out, a UTF-8 character counted as one column and never cut.
std::string FitToColumns(const std::string& text, size_t columns);

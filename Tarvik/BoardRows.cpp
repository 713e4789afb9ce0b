#include "BoardRows.h"

#include <sys/ioctl.h>
#include <unistd.h>

BoardRows::BoardRows(FILE* stream, size_t count, size_t columns)
    : m_stream(stream), m_columns(columns), m_rows(count)
{
}

void BoardRows::Line(size_t row, const std::string& text)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    if (row < m_rows.size())
    {
        m_rows[row] = text;
    }
    Redraw(&text);
}

void BoardRows::Row(size_t row, const std::string& text)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    if (row < m_rows.size() && m_rows[row] != text)
    {
        m_rows[row] = text;
        Redraw(nullptr);
    }
}

void BoardRows::Finish()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_drawn && !m_finished)
    {
        // Each row shows a line that went above it already.
        fputs("\r\x1b[J", m_stream);
        fflush(m_stream);
    }
    m_finished = true;
}

// From the top of the rows: the screen below is cleared, the finished line (if any) goes there,
// then every row, each cut to the width so that none wraps; the cursor goes back to the top of
// the rows. Caller holds m_mutex.
void BoardRows::Redraw(const std::string* above)
{
    if (m_finished)
    {
        if (above != nullptr)
        {
            fprintf(m_stream, "%s\n", above->c_str());
            fflush(m_stream);
        }
        return;
    }
    std::string out = "\r\x1b[J";
    if (above != nullptr)
    {
        out += *above + "\n";
    }
    for (const std::string& row : m_rows)
    {
        out += FitToColumns(row, m_columns > 0 ? m_columns - 1 : 0) + "\n";
    }
    out += "\x1b[" + std::to_string(m_rows.size()) + "A";
    fwrite(out.data(), 1, out.size(), m_stream);
    fflush(m_stream);
    m_drawn = true;
}

std::string FitToColumns(const std::string& text, size_t columns)
{
    std::string fitted;
    size_t used = 0;
    for (size_t at = 0; at < text.size(); ++at)
    {
        unsigned char ch = static_cast<unsigned char>(text[at]);
        if (ch == 0x1b)
        {
            // An escape sequence (the green) takes no column: it is left out of the row.
            while (at + 1 < text.size() &&
                   !(text[at + 1] >= 0x40 && text[at + 1] <= 0x7e && text[at + 1] != '['))
            {
                ++at;
            }
            ++at;
            continue;
        }
        if (ch < 0x20 || ch == 0x7f)
        {
            continue;
        }
        // A character's continuation bytes take no column of their own.
        bool continuation = (ch & 0xC0) == 0x80;
        if (!continuation && used == columns)
        {
            break;
        }
        used += continuation ? 0 : 1;
        fitted += static_cast<char>(ch);
    }
    return fitted;
}

size_t TerminalColumns(int fd)
{
    winsize size{};
    if (!isatty(fd) || ioctl(fd, TIOCGWINSZ, &size) != 0)
    {
        return 0;
    }
    return size.ws_col;
}

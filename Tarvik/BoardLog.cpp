#include "BoardLog.h"

#include <cstring>
#include <vector>

#include "BoardRows.h"
#include "Log.h"

namespace
{

// A message formatted whole, however long.
std::string Format(const char* fmt, va_list args)
{
    char text[512];
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(text, sizeof text, fmt, args);
    std::string formatted;
    if (length >= int(sizeof text))
    {
        std::vector<char> longer(size_t(length) + 1);
        vsnprintf(longer.data(), longer.size(), fmt, again);
        formatted.assign(longer.data(), size_t(length));
    }
    else if (length > 0)
    {
        formatted.assign(text, size_t(length));
    }
    va_end(again);
    return formatted;
}

// Writes `count` bytes to the process log as they are, in one message unless they hold a NUL,
// which would end a %s; the log is held throughout.
void LogBytes(const char* bytes, size_t count)
{
    LogLineLock line;
    for (size_t at = 0; at < count;)
    {
        const void* nul = memchr(bytes + at, '\0', count - at);
        size_t piece = nul == nullptr ? count - at : static_cast<const char*>(nul) - (bytes + at);
        if (piece > 0)
        {
            Log("%.*s", static_cast<int>(piece), bytes + at);
        }
        if (nul != nullptr)
        {
            Log("%c", '\0');
            piece += 1;
        }
        at += piece;
    }
}

} // namespace

BoardLog::BoardLog(const std::string& name, FILE* stream) : m_name(name), m_stream(stream) {}

void BoardLog::Print(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    PrintV(fmt, args);
    va_end(args);
}

void BoardLog::PrintV(const char* fmt, va_list args)
{
    if (!Named())
    {
        vLog(fmt, args);
        return;
    }
    std::string text = Format(fmt, args);
    std::lock_guard<std::mutex> hold(m_mutex);
    Append(text.data(), text.size());
}

void BoardLog::Error(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    ErrorV(fmt, args);
    va_end(args);
}

void BoardLog::ErrorV(const char* fmt, va_list args)
{
    va_list again;
    va_copy(again, args);
    std::string message = Format(fmt, again);
    va_end(again);
    if (!Named())
    {
        vLogError(fmt, args);
        std::lock_guard<std::mutex> hold(m_mutex);
        KeepError(message.c_str());
        return;
    }
    std::lock_guard<std::mutex> hold(m_mutex);
    KeepError(message.c_str());
    // Every error of a named board starts a line of its own, as in every run with a long option.
    if (!m_partial.empty())
    {
        WriteLine(m_partial.data(), m_partial.size());
        m_partial.clear();
    }
    std::string line = "ERROR: " + message;
    Append(line.data(), line.size());
}

void BoardLog::KeepError(const char* message)
{
    m_lastError = message;
    while (!m_lastError.empty() && (m_lastError.back() == '\n' || m_lastError.back() == '\r'))
    {
        m_lastError.pop_back();
    }
}

std::string BoardLog::LastError() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_lastError;
}

void BoardLog::Bytes(const void* bytes, size_t count)
{
    if (!Named())
    {
        LogBytes(static_cast<const char*>(bytes), count);
        return;
    }
    std::lock_guard<std::mutex> hold(m_mutex);
    Append(static_cast<const char*>(bytes), count);
}

void BoardLog::EndLine()
{
    if (!Named())
    {
        return;
    }
    std::lock_guard<std::mutex> hold(m_mutex);
    if (!m_partial.empty())
    {
        WriteLine(m_partial.data(), m_partial.size());
        m_partial.clear();
    }
}

void BoardLog::Hint(HintKind kind, const char* fmt, ...)
{
    if (Named() || !HintsWanted())
    {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        bool& hinted = m_hinted[static_cast<size_t>(kind)];
        if (hinted)
        {
            return;
        }
        hinted = true;
    }
    va_list args;
    va_start(args, fmt);
    std::string text = Format(fmt, args);
    va_end(args);
    WriteHint("%s", text.c_str());
}

size_t BoardLog::RowWidth() const
{
    if (m_rows == nullptr)
    {
        return m_rowWidth;
    }
    // "[name] " in front, and a column to spare so that the row never wraps.
    size_t taken = m_name.size() + 4;
    return m_rows->Columns() > taken ? m_rows->Columns() - taken : 1;
}

// Caller holds m_mutex. Whole lines go out at once; the rest waits for its line end (and is
// the board's row on a terminal).
void BoardLog::Append(const char* text, size_t length)
{
    for (size_t at = 0; at < length;)
    {
        const void* end = memchr(text + at, '\n', length - at);
        if (end == nullptr)
        {
            m_partial.append(text + at, length - at);
            if (m_rows != nullptr)
            {
                m_rows->Row(m_row, "[" + m_name + "] " + m_partial);
            }
            return;
        }
        size_t piece = static_cast<const char*>(end) - (text + at);
        m_partial.append(text + at, piece);
        WriteLine(m_partial.data(), m_partial.size());
        m_partial.clear();
        at += piece + 1;
    }
}

// Caller holds m_mutex. The name, the line and its end in one write, so that another board's
// line cannot land inside it.
void BoardLog::WriteLine(const char* text, size_t length)
{
    // A blank line sets one board's messages apart; among many boards' it only gets in the way.
    if (length == 0)
    {
        return;
    }
    std::string line = "[" + m_name + "] ";
    line.append(text, length);
    if (m_rows != nullptr)
    {
        m_rows->Line(m_row, line);
        return;
    }
    line += '\n';
    fwrite(line.data(), 1, line.size(), m_stream);
    fflush(m_stream);
}

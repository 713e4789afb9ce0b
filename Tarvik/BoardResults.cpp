/*
 * Turns the reports of finished boards, and the list of ports, into text on the stream the caller
 * passes: a table for people, or JSON with one object per line for programs. ReportOf first copies
 * what a Board holds into a BoardReport, and the writers for boards work from such reports alone.
 * The helpers in the unnamed namespace build the JSON values, mostly with null for what is
 * unknown, and Dump makes the text of each line. Nothing is kept between calls, and each writer
 * flushes the stream once its last line is out.
 */
#include "BoardResults.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Board.h"
#include "Protocols.h"
#include "SerialPort.h"

namespace
{

using Json = nlohmann::json;

// Four lower-case hex digits each, leading zeros kept: vendor 0x2341 and product 0x43 give
// "2341:0043".
std::string UsbIdOf(const PortIdentity& identity)
{
    char id[16];
    snprintf(id, sizeof id, "%04x:%04x", identity.vendor, identity.product);
    return id;
}

// A port without a USB identity gives null, so the "usb" key is still there for a reader; "serial"
// is left out when the device has none.
Json UsbOf(const PortIdentity& identity)
{
    if (!identity.usb)
    {
        return nullptr;
    }
    Json usb = {{"id", UsbIdOf(identity)}};
    if (!identity.serial.empty())
    {
        usb["serial"] = identity.serial;
    }
    return usb;
}

// Text from outside (a device's serial number, a file's name in an error) may hold bytes that
// are no UTF-8; the writer would refuse them, so they are replaced.
std::string Dump(const Json& value)
{
    // The indent of -1 keeps the whole value on one line, and a line end inside a string is
    // escaped, so one object stays one line of output.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Chip, bootloader, protocol and rate are null until found. Both arms of each choice are wrapped
// in Json because nullptr and a string or number share no type. "bytes" is given for a failed
// board too, where the table shows a dash.
Json BoardObject(const BoardReport& report)
{
    const BoardFindings& found = report.findings;
    Json board = {
        {"port", report.port},
        {"usb", UsbOf(report.identity)},
        {"chip", found.chip.empty() ? Json(nullptr) : Json(found.chip)},
        {"bootloader", found.bootloader.empty() ? Json(nullptr) : Json(found.bootloader)},
        {"protocol", found.protocol != nullptr ? Json(found.protocol->name) : Json(nullptr)},
        {"rate", found.rate != 0 ? Json(found.rate) : Json(nullptr)},
        {"bytes", (report.result.counts.written + report.result.counts.erasedWritten)},
        {"seconds", report.result.seconds},
        {"result", ResultWord(report)},
    };
    if (report.result.counts.eeprom)
    {
        board["eeprom_bytes"] = report.result.counts.eepromWritten;
    }
    // A failed board always carries an "error", even when its run left no error line.
    if (!report.result.succeeded)
    {
        board["error"] = report.error.empty() ? "the download did not end" : report.error;
    }
    return board;
}

Json AbilityJson(Ability ability)
{
    switch (ability)
    {
    case Ability::Yes:
        return true;
    case Ability::No:
        return false;
    case Ability::Unknown:
        break;
    }
    return nullptr;
}

// Two digits per byte with nothing between: 0x1e, 0x95, 0x0f give "1e950f".
std::string HexText(const uint8_t* bytes, size_t count)
{
    std::string text;
    char hex[4];
    for (size_t i = 0; i < count; ++i)
    {
        snprintf(hex, sizeof hex, "%02x", bytes[i]);
        text += hex;
    }
    return text;
}

// Null means the fuses were not read, which differs from a fuse that reads 0. The values are JSON
// numbers, so they come out in decimal: 0xde is written as 222.
Json FusesJson(const BoardInfo& info)
{
    if (!info.fusesRead)
    {
        return nullptr;
    }
    return {{"low", info.lowFuse},
            {"high", info.highFuse},
            {"extended", info.extendedFuse},
            {"lock", info.lockBits}};
}

Json InfoObject(const BoardReport& report)
{
    const BoardFindings& found = report.findings;
    const BoardInfo& info = found.info;
    Json object = {
        {"port", report.port},
        {"usb", UsbOf(report.identity)},
        {"protocol", found.protocol != nullptr ? Json(found.protocol->name) : Json(nullptr)},
        {"rate", found.rate != 0 ? Json(found.rate) : Json(nullptr)},
    };
    // An unidentified board's object ends here, without "chip", "can" or "fuses": a reader must
    // look at "result" before it uses those keys.
    if (!info.known)
    {
        object["result"] = "failed";
        object["error"] = report.error.empty() ? "the bootloader did not answer" : report.error;
        return object;
    }
    object["chip"] = info.chip;
    object["signature"] = HexText(info.signature, sizeof info.signature);
    object["flash_bytes"] = info.flashBytes;
    object["eeprom_bytes"] = info.eepromBytes;
    object["bootloader"] = info.bootloader.empty() ? Json(nullptr) : Json(info.bootloader);
    object["bootloader_version"] = info.version.empty() ? Json(nullptr) : Json(info.version);
    object["bootloader_bytes"] =
        info.bootloaderBytes != 0 ? Json(info.bootloaderBytes) : Json(nullptr);
    object["can"] = {{"write_flash", AbilityJson(info.flash)},
                     {"read_flash", AbilityJson(info.flash)},
                     {"write_eeprom", AbilityJson(info.writesEeprom)},
                     {"read_eeprom", AbilityJson(info.readsEeprom)},
                     {"read_fuses", AbilityJson(info.readsFuses)}};
    object["fuses"] = FusesJson(info);
    object["result"] = "identified";
    return object;
}

std::string Dash(const std::string& text)
{
    return text.empty() ? "-" : text;
}

} // namespace

BoardReport ReportOf(const Board& board, const std::string& port)
{
    BoardReport report;
    report.port = port;
    report.identity = board.Identity();
    report.findings = board.Findings();
    report.result = board.Result();
    report.error = board.LastError();
    return report;
}

const char* ResultWord(const BoardReport& report)
{
    return report.result.succeeded ? "verified" : "failed";
}

// Works in two passes: every cell is made first, so that each column's width is known before the
// first line is printed.
void PrintResultsTable(FILE* out, const std::vector<BoardReport>& reports)
{
    std::vector<std::vector<std::string>> rows = {
        {"Port", "Chip", "Protocol", "Rate", "Bytes", "Seconds", "Result"}};
    for (const BoardReport& report : reports)
    {
        const BoardFindings& found = report.findings;
        char seconds[32];
        snprintf(seconds, sizeof seconds, "%.1f", report.result.seconds);
        // Each row needs exactly as many cells as the heading, since the widths are counted from
        // the heading's cells. Bytes show only for a verified board, seconds only for a run that
        // ended.
        rows.push_back(
            {report.port, Dash(found.chip), found.protocol != nullptr ? found.protocol->name : "-",
             found.rate != 0 ? std::to_string(found.rate) : "-",
             report.result.succeeded ? std::to_string((report.result.counts.written +
                                                       report.result.counts.erasedWritten))
                                     : "-",
             report.result.ended ? seconds : "-", ResultWord(report)});
    }
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
    {
        for (size_t i = 0; i < row.size(); ++i)
        {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    for (const auto& row : rows)
    {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i)
        {
            line += row[i];
            // Pads to the column's width plus two spaces: "Port" over a widest cell of 7
            // characters gets 7 - 4 + 2 = 5. The last column gets none, so lines have no trailing
            // spaces.
            if (i + 1 < row.size())
            {
                line += std::string(widths[i] - row[i].size() + 2, ' ');
            }
        }
        fprintf(out, "%s\n", line.c_str());
    }
    fflush(out);
}

void WriteJsonResults(FILE* out, const std::vector<BoardReport>& reports, double seconds)
{
    size_t verified = 0;
    for (const BoardReport& report : reports)
    {
        fprintf(out, "%s\n", Dump(BoardObject(report)).c_str());
        verified += report.result.succeeded ? 1 : 0;
    }
    // Comes after the boards' lines, and also when there are none, with all three counts 0.
    // Whatever is not verified counts as failed, so the two always add up to "boards".
    Json summary = {{"boards", reports.size()},
                    {"verified", verified},
                    {"failed", reports.size() - verified},
                    {"seconds", seconds}};
    fprintf(out, "%s\n", Dump(summary).c_str());
    fflush(out);
}

void WriteJsonInfo(FILE* out, const BoardReport& report)
{
    fprintf(out, "%s\n", Dump(InfoObject(report)).c_str());
    fflush(out);
}

// "board" is null when the port matches no known entry. "protocol" also needs the entry's isBoard,
// and the null check must stay first because the entry is read right after it.
void WriteJsonPorts(FILE* out, const std::vector<PortIdentity>& ports)
{
    for (const PortIdentity& port : ports)
    {
        Json object = {
            {"port", port.path},
            {"usb", UsbOf(port)},
            {"board", port.board != nullptr ? Json(port.board->name) : Json(nullptr)},
            {"protocol", port.board != nullptr && port.board->isBoard
                             ? Json(ProtocolOf(port.board->protocol).name)
                             : Json(nullptr)},
            {"by_id", port.byId.empty() ? Json(nullptr) : Json(port.byId)},
        };
        if (port.usb && !port.productText.empty())
        {
            object["product"] = port.productText;
        }
        fprintf(out, "%s\n", Dump(object).c_str());
    }
    fflush(out);
}

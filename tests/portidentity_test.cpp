// What a port is, read from a tree laid out as sysfs and udev lay out the real ones: CDC-ACM
// ports (ttyACM) whose USB device is their interface's parent, USB serial converters (ttyUSB)
// one folder further down, a UART, the empty slots of a serial driver, a virtual console, and
// the by-id links.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "PortIdentity.h"
#include "Protocols.h"
#include "TarvikProcess.h"
#include "TempDir.h"
#include "TextSearch.h"

namespace
{

namespace fs = std::filesystem;

const char kUsbHost[] = "sys/devices/pci0000:00/0000:00:14.0/usb1";

// The tree, with its device nodes as plain files (a test cannot make device nodes).
class PortTree
{
  public:
    PortTree()
    {
        fs::create_directories(at("sys/class/tty"));
        fs::create_directories(at("dev/serial/by-id"));
    }

    const std::string& root() const { return m_dir.path(); }

    // A USB device at `busPath` ("1-2") with its vendor, product and the name it gives itself.
    void usbDevice(const std::string& busPath, const char* vendor, const char* product,
                   const std::string& name = "")
    {
        std::string device = std::string(kUsbHost) + "/" + busPath;
        fs::create_directories(at(device));
        write(device + "/idVendor", vendor);
        write(device + "/idProduct", product);
        if (!name.empty())
        {
            write(device + "/product", name);
        }
    }

    // A CDC-ACM port on the device's first interface: .../1-2/1-2:1.0/tty/ttyACM0.
    void acmPort(const std::string& tty, const std::string& busPath)
    {
        std::string interface = std::string(kUsbHost) + "/" + busPath + "/" + busPath + ":1.0";
        ttyUnder(tty, interface, interface);
    }

    // A USB serial converter's port: .../1-3/1-3:1.0/ttyUSB0/tty/ttyUSB0.
    void converterPort(const std::string& tty, const std::string& busPath)
    {
        std::string port = std::string(kUsbHost) + "/" + busPath + "/" + busPath + ":1.0/" + tty;
        ttyUnder(tty, port, port);
    }

    // A slot of the platform's UART driver; `type` 0 says no UART is there.
    void uartPort(const std::string& tty, const char* type)
    {
        std::string driver = "sys/devices/platform/serial8250";
        ttyUnder(tty, driver, driver);
        write(driver + "/tty/" + tty + "/type", type);
    }

    // A terminal with no device behind it (a virtual console, /dev/ptmx).
    void virtualTty(const std::string& tty)
    {
        std::string dir = "sys/devices/virtual/tty/" + tty;
        fs::create_directories(at(dir));
        fs::create_directory_symlink("../../devices/virtual/tty/" + tty,
                                     at("sys/class/tty/" + tty));
        write("dev/" + tty, "");
    }

    void byId(const std::string& name, const std::string& tty)
    {
        fs::create_symlink("../../" + tty, at("dev/serial/by-id/" + name));
    }

    std::string at(const std::string& relative) const { return m_dir.at(relative); }

  private:
    // The tty's folder under `parent`, its class link, its device link to `device`, its node.
    void ttyUnder(const std::string& tty, const std::string& parent, const std::string& device)
    {
        std::string dir = parent + "/tty/" + tty;
        fs::create_directories(at(dir));
        fs::create_directory_symlink("../../" + dir.substr(4), at("sys/class/tty/" + tty));
        fs::create_directory_symlink(fs::relative(at(device), at(dir)), at(dir + "/device"));
        write("dev/" + tty, "");
    }

    void write(const std::string& relative, const std::string& text)
    {
        m_dir.file(relative, text + "\n");
    }

    TempDir m_dir;
};

// The tree's roots in the environment for the object's lifetime (the program under test
// inherits them).
class TreeRoots
{
  public:
    explicit TreeRoots(const std::string& root)
    {
        setenv("TARVIK_SYSFS_ROOT", root.c_str(), 1);
        setenv("TARVIK_DEV_ROOT", root.c_str(), 1);
    }
    ~TreeRoots()
    {
        unsetenv("TARVIK_SYSFS_ROOT");
        unsetenv("TARVIK_DEV_ROOT");
    }
    TreeRoots(const TreeRoots&) = delete;
    TreeRoots& operator=(const TreeRoots&) = delete;
};

const char kUnoById[] = "usb-Arduino__www.arduino.cc__0043_75830333238351F0C1A1-if00";
const char kLeonardoById[] = "usb-Arduino_LLC_Arduino_Leonardo_HIDPC-if00";
const char kCh340ById[] = "usb-1a86_USB2.0-Serial-if00-port0";

// A desk with an Uno, a Mega 2560, a Leonardo, a Pro Micro in its bootloader, a CH340 adapter,
// a device the table does not know, a UART and the usual empty slots and consoles.
void LayOutTheDesk(PortTree& tree)
{
    tree.usbDevice("1-1", "2341", "0043", "Arduino Uno");
    tree.acmPort("ttyACM0", "1-1");
    tree.byId(kUnoById, "ttyACM0");
    tree.usbDevice("1-2", "2a03", "0042");
    tree.acmPort("ttyACM10", "1-2");
    tree.usbDevice("1-4", "2341", "8036", "Arduino Leonardo");
    tree.acmPort("ttyACM2", "1-4");
    tree.byId(kLeonardoById, "ttyACM2");
    tree.usbDevice("1-5", "1b4f", "9205");
    tree.acmPort("ttyACM3", "1-5");
    tree.usbDevice("1-3", "1a86", "7523", "USB2.0-Serial");
    tree.converterPort("ttyUSB0", "1-3");
    tree.byId(kCh340ById, "ttyUSB0");
    tree.usbDevice("1-6", "16c0", "0483", "Some Gadget");
    tree.acmPort("ttyACM1", "1-6");
    tree.uartPort("ttyS0", "4");
    tree.uartPort("ttyS1", "0");
    tree.virtualTty("tty0");
    tree.virtualTty("ptmx");
}

} // namespace

TEST(PortIdentity, EveryWayOfNamingAPortLeadsToItsDevice)
{
    PortTree tree;
    LayOutTheDesk(tree);
    TempDir elsewhere;
    std::string myBoard = elsewhere.at("my-board");
    fs::create_symlink(tree.at("dev/ttyUSB0"), myBoard);
    TreeRoots roots(tree.root());

    struct Case
    {
        std::string path;
        const char* tty;
        const char* usbId; // "" for none
        const char* board; // "" for none known
        std::string byId;
    };
    const std::string byIdDir = "/dev/serial/by-id/";
    const Case cases[] = {
        {"ttyACM0", "ttyACM0", "2341:0043", "Arduino Uno", byIdDir + kUnoById},
        {"/dev/ttyACM0", "ttyACM0", "2341:0043", "Arduino Uno", byIdDir + kUnoById},
        {byIdDir + kLeonardoById, "ttyACM2", "2341:8036", "Arduino Leonardo",
         byIdDir + kLeonardoById},
        {tree.at("dev/serial/by-id/") + kCh340ById, "ttyUSB0", "1a86:7523", "CH340 adapter",
         byIdDir + kCh340ById},
        {myBoard, "ttyUSB0", "1a86:7523", "CH340 adapter", byIdDir + kCh340ById},
        {"ttyACM10", "ttyACM10", "2a03:0042", "Arduino Mega 2560", ""},
        {"ttyACM1", "ttyACM1", "16c0:0483", "", ""},
        {"/dev/ttyS0", "ttyS0", "", "", ""},
    };
    for (const Case& c : cases)
    {
        PortIdentity identity;
        ASSERT_TRUE(IdentifyPort(c.path, &identity)) << c.path;
        EXPECT_EQ(identity.path, c.path);
        EXPECT_EQ(identity.ttyName, c.tty) << c.path;
        char usbId[16] = "";
        if (identity.usb)
        {
            snprintf(usbId, sizeof usbId, "%04x:%04x", identity.vendor, identity.product);
        }
        EXPECT_STREQ(usbId, c.usbId) << c.path;
        EXPECT_STREQ(identity.board != nullptr ? identity.board->name : "", c.board) << c.path;
        EXPECT_EQ(identity.byId, c.byId) << c.path;
    }

    // Names that lead to no terminal the kernel lists.
    for (const std::string& path : {std::string("ttyACM9"), std::string("/dev/tty0"),
                                    std::string("/dev/pts/0"), elsewhere.at("nothing")})
    {
        PortIdentity identity;
        EXPECT_FALSE(IdentifyPort(path, &identity)) << path;
        EXPECT_EQ(identity.path, path);
        EXPECT_EQ(identity.ttyName, "") << path;
        EXPECT_FALSE(identity.usb) << path;
    }
}

// One row per kind of board: the protocol to try first, its rate, and whether the sketch's
// port must be touched first.
TEST(PortIdentity, TheTableNamesTheBoardAndHowItsBootloaderIsReached)
{
    struct Case
    {
        uint16_t vendor;
        uint16_t product;
        const char* name; // null: not in the table
        const char* protocol;
        uint32_t baudRate;
        bool touch;
        bool bootloader;
    };
    const Case cases[] = {
        {0x2a03, 0x0043, "Arduino Uno", "STK500", 115200, false, false},
        {0x2341, 0x0001, "Arduino Uno", "STK500", 115200, false, false},
        {0x2341, 0x0010, "Arduino Mega 2560", "STK500v2", 115200, false, false},
        {0x2341, 0x0037, "Arduino Micro", "AVR109", 57600, true, true},
        {0x2a03, 0x803c, "Arduino Esplora", "AVR109", 57600, true, false},
        {0x1b4f, 0x9206, "SparkFun Pro Micro", "AVR109", 57600, true, false},
        {0x0403, 0x6001, "FTDI FT232R adapter", "", 0, false, false},
        {0x10c4, 0xea60, "CP210x adapter", "", 0, false, false},
        {0x067b, 0x2303, "PL2303 adapter", "", 0, false, false},
        {0x2341, 0x1234, nullptr, nullptr, 0, false, false},
        {0x1b4f, 0x0043, nullptr, nullptr, 0, false, false},
    };
    for (const Case& c : cases)
    {
        const KnownBoard* board = LookUpBoard(c.vendor, c.product);
        std::string id = std::to_string(c.vendor) + ":" + std::to_string(c.product);
        if (c.name == nullptr)
        {
            EXPECT_EQ(board, nullptr) << id;
            continue;
        }
        ASSERT_NE(board, nullptr) << id;
        EXPECT_STREQ(board->name, c.name) << id;
        EXPECT_EQ(board->isBoard, c.protocol[0] != '\0') << id;
        EXPECT_EQ(board->baudRate, c.baudRate) << id;
        EXPECT_EQ(board->touch, c.touch) << id;
        EXPECT_EQ(board->bootloader, c.bootloader) << id;
        if (!board->isBoard)
        {
            continue;
        }
        // What the search is to try first must be one of its attempts.
        const ProtocolRow* row = &ProtocolOf(board->protocol);
        EXPECT_STREQ(row->name, c.protocol) << id;
        EXPECT_EQ(row->reset == ResetKind::BaudTouch, board->touch) << id;
        bool searched = false;
        for (size_t r = 0; r < row->searchRateCount; ++r)
        {
            searched = searched || row->searchRates[r].baudRate == board->baudRate;
        }
        EXPECT_TRUE(searched) << id;
    }
}

TEST(PortIdentity, ListPortsShowsEachPortWithWhatItLooksLike)
{
    PortTree tree;
    LayOutTheDesk(tree);
    TreeRoots roots(tree.root());
    // The other options do not matter to a listing.
    RunResult run = RunTarvik({"--list-ports", "--exit", "-p", "nowhere"});
    ASSERT_TRUE(run.exit.finished);
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.code, 0);
    EXPECT_EQ(run.err, "");
    // As wide as the longest entry of each column; a board the table does not know shows what
    // the device calls itself.
    EXPECT_EQ(
        run.out,
        R"(Port           USB ID     Board                  Protocol                          By-id name
/dev/ttyACM0   2341:0043  Arduino Uno            STK500 at 115200                  /dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75830333238351F0C1A1-if00
/dev/ttyACM1   16c0:0483  Unknown (Some Gadget)  -                                 -
/dev/ttyACM2   2341:8036  Arduino Leonardo       AVR109 after the 1200-baud touch  /dev/serial/by-id/usb-Arduino_LLC_Arduino_Leonardo_HIDPC-if00
/dev/ttyACM3   1b4f:9205  SparkFun Pro Micro     AVR109 (its bootloader runs now)  -
/dev/ttyACM10  2a03:0042  Arduino Mega 2560      STK500v2 at 115200                -
/dev/ttyS0     -          Unknown                -                                 -
/dev/ttyUSB0   1a86:7523  CH340 adapter          -                                 /dev/serial/by-id/usb-1a86_USB2.0-Serial-if00-port0
)");
}

// The same desk for a program: one JSON object a port, the USB identity with its serial where
// the device has one, the board and its protocol where the table knows it, and what a device
// calls itself.
TEST(PortIdentity, ListPortsAsJsonLinesForPrograms)
{
    PortTree tree;
    LayOutTheDesk(tree);
    tree.usbDevice("1-7", "2341", "0043", "Arduino Uno");
    std::ofstream(tree.at(std::string(kUsbHost) + "/1-7/serial")) << "ABC123\n";
    tree.acmPort("ttyACM4", "1-7");
    TreeRoots roots(tree.root());
    RunResult run = RunTarvik({"--list-ports", "--json"});
    ASSERT_TRUE(run.exit.finished);
    EXPECT_EQ(run.exit.code, 0);
    std::vector<nlohmann::json> ports;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
    {
        ports.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(ports.size(), 8u) << run.out;
    EXPECT_EQ(ports[0]["port"], "/dev/ttyACM0");
    EXPECT_EQ(ports[0]["usb"]["id"], "2341:0043");
    EXPECT_EQ(ports[0]["board"], "Arduino Uno");
    EXPECT_EQ(ports[0]["protocol"], "STK500");
    EXPECT_EQ(ports[1]["board"], nullptr);
    EXPECT_EQ(ports[1]["product"], "Some Gadget");
    EXPECT_EQ(ports[4]["usb"]["serial"], "ABC123");
    EXPECT_EQ(ports[6]["usb"], nullptr);      // ttyS0
    EXPECT_EQ(ports[7]["protocol"], nullptr); // an adapter knows no board
}

// What a USB gadget calls itself is its own choice: anything in it that could drive the
// terminal (C0 and C1 controls, DEL, so every escape sequence) and every byte that is not
// well-formed UTF-8 is shown as '?'; well-formed text is shown as it is, and keeps its column
// as wide as its characters.
TEST(PortIdentity, ListPortsShowsWhatADeviceCallsItselfWithoutItsControls)
{
    struct Case
    {
        std::string name; // the device's product string
        std::string shown;
    };
    const Case cases[] = {
        {"\x1b]0;owned\x07Title", "?]0;owned?Title"}, // sets the window's title
        {"Clear\x1b[2J\x1b[H", "Clear?[2J?[H"},       // clears the screen
        {"C1\xc2\x9b"
         "2J\xc2\x9d",
         "C1?2J?"}, // CSI and OSC as C1 controls
        {"Raw\x9b"
         "2J",
         "Raw?2J"}, // a C1 byte that is no UTF-8
        {"Del\x7fTab\tBell\x07", "Del?Tab?Bell?"},
        {"Bad\xff\xfe"
         "Cut\xe2\x82",
         "Bad??Cut??"}, // no UTF-8; a sequence cut short
        {"Long\xc0\xaf"
         "Surrogate\xed\xa0\x80",
         "Long??Surrogate???"},
        {"Past\xf4\x90\x80\x80", "Past????"},           // beyond U+10FFFF
        {"Gerät Ünö \xc2\xa0😃", "Gerät Ünö \xc2\xa0😃"}, // well formed, shown whole
    };
    PortTree tree;
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        std::string bus = "1-" + std::to_string(i + 1);
        std::string tty = "ttyACM" + std::to_string(i);
        tree.usbDevice(bus, "16c0", "0483", cases[i].name);
        tree.acmPort(tty, bus);
    }
    tree.byId("usb-Gadget\x1b[2J-if00", "ttyACM0");
    TreeRoots roots(tree.root());
    RunResult run = RunTarvik({"--list-ports"});
    ASSERT_TRUE(run.exit.exited && run.exit.code == 0) << run.err;

    std::istringstream lines(run.out);
    std::string line;
    std::getline(lines, line);
    const size_t byIdColumn = line.find("By-id name");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.shown);
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_TRUE(Contains(line, "  Unknown (" + c.shown + ")  ")) << line;
        // The by-id column starts in the same column on every line.
        size_t columns = 0;
        for (size_t at = 0; at < line.size() && at < line.rfind("  ") + 2; ++at)
        {
            columns += (static_cast<unsigned char>(line[at]) & 0xC0) != 0x80;
        }
        EXPECT_EQ(columns, byIdColumn) << line;
    }
    EXPECT_TRUE(Contains(run.out, "/dev/serial/by-id/usb-Gadget?[2J-if00\n")) << run.out;
    for (char ch : run.out)
    {
        unsigned char byte = static_cast<unsigned char>(ch);
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F)) << int(byte);
    }
}

TEST(PortIdentity, ListPortsOnAMachineWithoutPorts)
{
    PortTree tree;
    tree.virtualTty("tty0");
    tree.uartPort("ttyS0", "0");
    TreeRoots roots(tree.root());
    RunResult run = RunTarvik({"--list-ports"});
    EXPECT_TRUE(run.exit.exited && run.exit.code == 0);
    EXPECT_EQ(run.out, "No serial ports found\n");
}

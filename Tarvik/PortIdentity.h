// What a serial port is: the kernel's name for it, the USB device behind it, the stable name
// under /dev/serial/by-id that points at it, and the board or adapter it looks like. Read from
// sysfs and /dev; tests point both at a tree of their own through TARVIK_SYSFS_ROOT and
// TARVIK_DEV_ROOT (otherwise "/"), read for nothing else.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "UsbBoards.h"

struct PortIdentity
{
    std::string path;    // the port as named, or "/dev/" and the kernel's name when listed
    std::string ttyName; // the kernel's name, "ttyACM0"; empty when the path leads to none
    std::string byId;    // "/dev/serial/by-id/usb-..."; empty when no such link points at it
    bool usb = false;    // the vendor and product below were found
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::string productText; // what the device calls itself ("USB2.0-Serial"), may be empty
    std::string serial;      // the device's serial number, may be empty
    // Where the device sits on the bus: its folder's name in sysfs, the bus and the chain of hub
    // ports ("1-4.2"); empty when not USB.
    std::string usbPath;
    const KnownBoard* board = nullptr;
};

// Looks up the port at `path`: a name ("ttyACM0", taken to be in /dev), a path in /dev, a by-id
// link, or a symbolic link anywhere that leads to one. False when it leads to no terminal the
// kernel lists (a pseudo-terminal, a file, nothing): `identity` then holds only the path.
bool IdentifyPort(const std::string& path, PortIdentity* identity);

// The folder of the stable names udev gives USB serial devices (in the test's tree, if any).
std::string ByIdFolder();

// The path to open a listed port by (in the test's tree, if any, where its /dev is).
std::string OpenablePath(const PortIdentity& identity);

// Every serial port the kernel has a device for, in the order of their names (ttyACM0 before
// ttyACM1 before ttyACM10); not the virtual consoles, not the pseudo-terminals, and not the
// slots of a serial driver that hold no UART.
std::vector<PortIdentity> ListSerialPorts();

// --list-ports: a table of the ports, one line each, on `out`. The exit status: 0.
int PrintPortList(FILE* out);

// What sysfs and udev show of a USB CDC ACM device while it is on the bus, laid out under a
// folder that stands for the root of a system (tarvik's tests point TARVIK_SYSFS_ROOT and
// TARVIK_DEV_ROOT at it): the device's folder with what it says of itself, its first interface,
// the tty below that and the tty's class link, the node in dev/ (made by the caller: a link to
// the pty that plays the device), and udev's by-id link. Several devices, each at a USB path of
// its own, may share one tree, as boards share a hub.
#pragma once

#include <cstdint>
#include <string>

// What a USB device says of itself as it enumerates.
struct UsbDescriptor
{
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::string manufacturer;
    std::string productName;
    std::string serial; // empty: the device gives none
};

class UsbDeviceTree
{
  public:
    // `root`: the tree's folder; `usbPath`: where the device sits, as the kernel names it: the
    // bus, then the ports from the root hub through any hubs ("1-4", "1-2.3").
    UsbDeviceTree(std::string root, std::string usbPath);
    ~UsbDeviceTree();
    UsbDeviceTree(const UsbDeviceTree&) = delete;
    UsbDeviceTree& operator=(const UsbDeviceTree&) = delete;

    // Whether `usbPath` is a place on a bus: "B-P" or "B-P.P..." in decimal, bus 1 to 127, each
    // port 1 to 31, at most 7 tiers.
    static bool ValidUsbPath(const std::string& usbPath);
    // Whether `serial` can be a serial number string: printable ASCII, 1 to 126 characters.
    static bool ValidSerial(const std::string& serial);

    // Makes the folders that every device of the tree shares. False, with the reason in `error`,
    // when that fails.
    bool prepare(std::string& error);
    // Whether `link` can be the node of one of the tree's ttys: directly in its dev/, under a
    // tty's name (letters, digits, '_'). False, with the reason in `error`, when not.
    bool canHoldNode(const std::string& link, std::string& error) const;
    // Whether a device of the tree (another board's) has a tty of that name now: the kernel never
    // gives one name to two devices.
    bool ttyNameTaken(const std::string& link) const;

    // The kernel's part of an enumeration, before the node appears: the device's folder, its
    // interface, the tty `link` names and the tty's class link.
    bool addDevice(const UsbDescriptor& device, const std::string& link, std::string& error);
    // udev's part, once the node is there: the by-id link, for a device that gives a serial
    // number.
    bool addUdevLinks(std::string& error);
    // The device leaves the bus, once its node is gone: the kernel removes the tty, the
    // interface and the device, then udev removes its link. Only what this object made goes.
    void remove();

  private:
    std::string deviceDir() const;
    std::string interfaceDir() const;
    std::string ttyDir() const;
    std::string classLink() const;

    std::string m_root;
    std::string m_usbPath;
    UsbDescriptor m_device;
    std::string m_ttyName; // of the device on the bus now; empty while there is none
    std::string m_byIdLink;
};

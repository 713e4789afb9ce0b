// The program's two global objects, defined together so that the port is built first and the
// dongle, which may report a failure of its own while it is built, second.
#include "I2C_SerialDongle.h"
#include "SerialPort.h"

SerialPort gSerialPort;
I2C_SerialDongle gSerialDongle;

// The datagram wire between the hidapi stand-in and a pad emulator. Fixed, so that any other pad
// implementation can serve the stand-in:
//
// - A Unix-domain SOCK_SEQPACKET socket; the emulator listens, the stand-in connects.
// - On every accepted connection the emulator first sends one datagram, the hello: a JSON object
//   with "vendor_id" and "product_id" (numbers) and "serial_number", "manufacturer_string",
//   "product_string" (strings).
// - After the hello, each datagram from the stand-in is exactly the buffer given to hid_write
//   (report id first), and each datagram from the emulator is one input report exactly as
//   hid_read_timeout returns it. The emulator never sends an empty datagram: end of stream
//   means the device is gone.
#pragma once

#include <cstddef>

namespace padsim {

// Environment variable with the emulator's socket path, read by the stand-in on every
// hid_enumerate/hid_open.
constexpr const char* kSocketEnv = "INKWISE_PADSIM_SOCKET";

// Hello members.
constexpr const char* kHelloVendorId = "vendor_id";
constexpr const char* kHelloProductId = "product_id";
constexpr const char* kHelloSerial = "serial_number";
constexpr const char* kHelloManufacturer = "manufacturer_string";
constexpr const char* kHelloProduct = "product_string";

// Largest hello the stand-in reads; a longer one is refused.
constexpr size_t kMaxHelloSize = 4096;
// How long the stand-in waits for the hello after connecting.
constexpr int kHelloTimeoutMs = 2000;

}  // namespace padsim

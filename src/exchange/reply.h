// One received reply frame.
#pragma once

#include <cstdint>

#include "diag/error_state.h"

struct Connection;

// A Reply is an ErrorPair: error_class and error_code come first.
struct Reply : ErrorPair {
  uint8_t reference[8];
  char reply_text[256];
  char file_name[256];
  uint8_t status_byte;
  uint16_t compressed;
  uint16_t enciphered;
  uint8_t cipher_variant;
  uint16_t reply_kind;
  uint8_t reply_option;
  uint32_t data_size;
  uint32_t remaining;
  Connection* connection;
  uint16_t notice_flag;
  uint16_t update_flag;
  uint16_t result_flag;
  // The failure was reported (event 1006) where it happened, by the transport.
  uint8_t reported;
};

// The reference number handed to the host: bytes 4 to 7, big-endian.
uint32_t reply_reference(const Reply* reply);

// The static Reply handed back when a failure leaves no reply of its own.
extern Reply error_reply;
// Fills error_reply with a class, a code and the connection (or none).
Reply* xch_errorreply(int16_t error_class, int16_t error_code, Connection* conn);

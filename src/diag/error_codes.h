// The result classes and catalogue numbers of the failures the library
// raises, by name, and a failure as a value. The classes are the public
// QV_ERR_* values of qvapi.h; the codes are the error lines of message.cfg,
// every one of them (a unit test holds the enum and the catalogue together).
#pragma once

#include <cstdint>

#include "qvapi.h"

// The result class of a failure: what a failing call returns to the host.
enum class ErrorClass : int16_t {
  Comm = QV_ERR_COMM,          // transport, link, modem, checksum, compression
  Sequence = QV_ERR_SEQUENCE,  // busy, time-out, no usable reply
  Config = QV_ERR_CONFIG,      // settings, files, unknown items
  Argument = QV_ERR_ARGUMENT,  // a bad argument of the host
  Resource = QV_ERR_RESOURCE,  // memory, slots, temporary files, a buffer too small
  File = QV_ERR_FILE,          // the payload file or the received file
  NoConnection = QV_ERR_NOCONN,
};

// The number a call returns for the class.
constexpr int16_t class_result(ErrorClass error_class) { return static_cast<int16_t>(error_class); }

enum ErrorCode : int16_t {
  kErrRemote = 0,               // the switch's own error: its text is the reply's payload
  kErrNoTransportItem = 1,      // the transport setting cannot be read
  kErrNoHandleMemory = 2,       // no memory for the transport handle
  kErrNoDriver = 3,             // no transport driver of the configured name
  kErrNoSlot = 4,               // all connection slots are taken
  kErrNoPackageCode = 5,        // no package code in the profile nor in the defaults
  kErrNoFrameMemory = 6,        // no memory for a request frame
  kErrSettingsFile = 7,         // the settings file cannot be opened
  kErrNoSection = 8,            // the section is not in the settings file
  kErrSendFile = 9,             // the file to be sent cannot be opened (or is empty)
  kErrDeflateStart = 10,        // a file's compression cannot start
  kErrCompress = 11,            // compression failed (in memory: class -2; a file: class -6)
  kErrInternal12 = 12,          // never raised: the catalogue keeps the number
  kErrTcpMemory = 13,           // no memory for the TCP handle
  kErrNoSocket = 14,            // a socket cannot be created
  kErrConnectFailed = 15,       // no TCP connection attempt succeeded
  kErrTransport = 16,           // a transport read or write failed, or no transport is open
  kErrReceive = 17,             // the line failed or the switch closed the connection
  kErrSocketsStart = 18,        // the sockets library cannot start
  kErrTempFile = 19,            // the temporary file for a compressed file
  kErrNoKey = 20,               // the key is not in the section
  kErrReplyMemory = 21,         // no memory for a reply, or for the piece its payload is stored through
  kErrChecksum = 22,            // a reply frame's checksum does not match
  kErrCopyMemory = 23,          // no memory for the compressed copy of a payload
  kErrNothingLeft = 24,         // a payload read asked for when nothing is left
  kErrNoExchange = 25,          // no connection has an exchange whose reply could be read
  kErrPayload = 26,             // a reply payload is not what its frame says
  kErrUnsafeName = 27,          // the name a fetched catalogue update came under is not a plain file name
  kErrNoSerialPort = 28,        // the serial port setting is missing
  kErrConnectionType = 29,      // the connection type setting is missing or not valid
  kErrNoPadPrompt = 30,         // the radio PAD gave no prompt
  kErrSerialPortMemory = 31,    // no memory for a serial port
  kErrModemReset = 32,          // the modem did not answer OK to the reset
  kErrModemConnect = 33,        // the reset after the last failed dial was answered CONNECT
  kErrModemNoDialTone = 34,     // ... NO DIAL TONE
  kErrModemNoCarrier = 35,      // ... NO CARRIER
  kErrModemError = 36,          // ... ERROR; also ERROR to the initialisation string
  kErrModemBusy = 37,           // ... BUSY
  kErrNoLinkChannel = 38,       // all ten link channels are open
  kErrLinkChannelMemory = 39,   // no memory for a link channel
  kErrLinkPort = 40,            // the link's port table is full, or no memory for a port
  kErrInternal41 = 41,          // never raised
  kErrInternal42 = 42,          // never raised
  kErrLinkNotOpen = 43,         // a link data frame for a channel that is not open
  kErrInternal44 = 44,          // never raised
  kErrBusy = 45,                // a request while an exchange is in progress
  kErrSerialPortOpen = 46,      // a serial port cannot be opened, its name is too long, or 16 are open
  kErrLinkDead = 47,            // the link channel is dead (the switch said so, or the link gave up)
  kErrNoNui = 48,               // the network user identification is missing
  kErrNoReady = 49,             // no ready signal after CONNECT, or after the NUI call
  kErrNoNuiPrompt = 50,         // the PAD gave no NUI prompt
  kErrNoPadCall = 51,           // neither PAD address led to the ready signal
  kErrDialWrite = 52,           // a byte of a dial script could not be written
  kErrNoDialScript = 53,        // no dial script has the dial mode's name
  kErrNoConnection = 54,        // operation on a missing connection
  kErrProbe = 55,               // a probed file cannot be opened
  kErrInternal56 = 56,          // never raised
  kErrTimeout = 57,             // no reply within the connection's time-out
  kErrUnknownItem = 58,         // a setting item the provider does not know
  kErrModemNoUsableAnswer = 59, // the reset after the last failed dial was answered OK, or not at all
  kErrLinkRetries = 60,         // the link gave up: nothing it sent was acknowledged in time
  kErrAnnounceTimeout = 61,     // no reply to an announcement in time
  kErrInternal62 = 62,          // never raised
  kErrInternal63 = 63,          // never raised
  kErrInternal64 = 64,          // never raised
  kErrNoFile = 65,              // a reply that carries no file where one was asked for
  kErrReentered = 66,           // a call from inside the chat callback; refused without being recorded
  kErrTooLong = 67,             // a command text over 1019 characters, a mailbox name over 8: refused whole
  kErrNotOnDisk = 68,           // a received file could not be written and flushed to the disk in full
  kErrUnreadInput = 69,         // input waited unread at the close: the last reply is refused
  kErrBufferTooSmall = 70,      // qv_get's buffer cannot hold the reply's payload
  kErrTlsUnknownAuthority = 71, // TLS: the switch's certificate does not lead to a trusted CA
  kErrTlsNameMismatch = 72,     // TLS: the certificate is not for the name verified
  kErrTlsExpired = 73,          // TLS: the certificate is out of its dates
  kErrTlsTimeout = 74,          // TLS: the handshake did not end within the attempt's time
  kErrTlsNotTls = 75,           // TLS: the peer answered with something that is not TLS, or closed
  kErrTlsPinMismatch = 76,      // TLS: the switch's public key is not the pinned one
  kErrTlsFiles = 77,            // TLS: the CA, client certificate or key file cannot be read or used
  kErrTlsFailed = 78,           // TLS: any other failure of the handshake
  kErrTlsSetting = 79,          // TLS: a TLS key of the profile has a value that is not valid
  kErrKindNoFile = 80,          // a document whose kind byte reads "no file": qv_getfile refuses it, the switch keeps it
  kErrNotStored = 81,           // the received file cannot be stored (no path, a path too long, an open or rename failed)
  kErrCancelled = 82,           // the host's progress callback stopped the transfer
  kErrMissingArgument = 83,     // the handle API: a pointer it needs is null, a path too long
};

// A failure as a value: the class a call returns and the code it records.
// Functions that know how they fail name their failures with it; the error
// state takes it where the failure is raised (err_raise, diag/failure.h).
struct Failure {
  ErrorClass error_class;
  ErrorCode code;

  constexpr int16_t result() const { return class_result(error_class); }
  friend constexpr bool operator==(Failure, Failure) = default;
};

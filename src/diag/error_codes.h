// The catalogue numbers of the failures the library raises, by name. The
// classes are the public QV_ERR_* values of qvapi.h.
#pragma once

#include <cstdint>

#include "qvapi.h"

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
  kErrTcpMemory = 13,           // no memory for the TCP handle
  kErrNoSocket = 14,            // a socket cannot be created
  kErrConnectFailed = 15,       // no TCP connection attempt succeeded
  kErrTransport = 16,           // a transport read or write failed, or no transport is open
  kErrReceive = 17,             // the line failed or the switch closed the connection
  kErrSocketsStart = 18,        // the sockets library cannot start
  kErrTempFile = 19,            // the temporary file for a compressed file
  kErrNoKey = 20,               // the key is not in the section
  kErrReplyMemory = 21,         // no memory for a reply
  kErrChecksum = 22,            // a reply frame's checksum does not match
  kErrCopyMemory = 23,          // no memory for the compressed copy of a payload
  kErrNothingLeft = 24,         // a payload read asked for when nothing is left
  kErrNoExchange = 25,          // no connection has an exchange whose reply could be read
  kErrPayload = 26,             // a reply payload is not what its frame says
  kErrNotStored = 27,           // the received file cannot be stored
  kErrNoSerialPort = 28,        // the serial port setting is missing
  kErrConnectionType = 29,      // the connection type setting is missing or not valid
  kErrNoLinkChannel = 38,       // all ten link channels are open
  kErrLinkChannelMemory = 39,   // no memory for a link channel
  kErrLinkPort = 40,            // the link's port table is full, or no memory for a port
  kErrLinkNotOpen = 43,         // a link data frame for a channel that is not open
  kErrLinkDead = 47,            // the link channel is dead (the switch said so, or the link gave up)
  kErrBusy = 45,                // a request while an exchange is in progress
  kErrNoConnection = 54,        // operation on a missing connection
  kErrProbe = 55,               // a probed file cannot be opened
  kErrTimeout = 57,             // no reply within the connection's time-out
  kErrUnknownItem = 58,         // a setting item the provider does not know
  kErrLinkRetries = 60,         // the link gave up: nothing it sent was acknowledged in time
  kErrAnnounceTimeout = 61,     // no reply to an announcement in time
  kErrNoFile = 65,              // a reply that carries no file where one was asked for
  kErrReentered = 66,           // a library call from inside the chat callback
  kErrTooLong = 67,             // a command text over 1019 characters, a mailbox name over 8: refused whole
  kErrNotOnDisk = 68,           // a received file could not be written and flushed to the disk in full
  kErrUnreadInput = 69,         // input waited unread at the close: the last reply is refused
  kErrBufferTooSmall = 70,      // qv_get's buffer cannot hold the reply's payload
};

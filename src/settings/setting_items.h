// The settings provider contract: a function that answers numbered setting
// items of a profile. Parts of the library below settings receive a provider
// from the connection set-up and include only this header.
#pragma once

#include <cstddef>
#include <cstdint>

// Every answer buffer handed to a provider has this size; a provider never
// writes more (the joined address answers are the longest).
inline constexpr std::size_t kSettingAnswerSize = 512;

// (profile name, item code, answer buffer of kSettingAnswerSize bytes) ->
// 0 when answered, negative otherwise.
using SettingsProvider = int16_t (*)(const char* profile, int item, char* answer);

enum SettingItem : int {
  kItemSourceId = 1,
  kItemPassword = 2,
  kItemConnectionType = 3,
  kItemDefaultTimeout = 4,
  kItemModemInit = 5,
  kItemCompress = 6,
  kItemEncrypt = 7,
  kItemBaud = 8,
  kItemDebugLevel = 9,
  kItemValidateSize = 10,
  kItemAutoUpdate = 12,
  kItemSecurityVersion = 13,
  kItemPackageCode = 101,
  kItemDte = 102,
  kItemDte2 = 103,
  kItemTransport = 104,
  kItemNumber = 105,
  kItemNumber2 = 106,
  kItemSerialPort = 107,
  kItemDialMode = 108,
  kItemReplyTimeout = 109,
  kItemNui = 110,
  kItemAddress = 111,
  kItemAddress2 = 112,
  kItemStatsFile = 113,
};

// Copies a provider's answer into a fixed field of `size` bytes, cut to fit.
void cfg_copyanswer(char* field, std::size_t size, const char* answer);


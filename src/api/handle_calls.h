// What the handle API needs of the library besides the exports' work
// (client_calls.h), each on the Client given.
#pragma once

#include "api/client.h"

// qv_getfile, with the way an existing file is treated (kSaveReplace as the
// export, or kSaveNumbered); with kSaveNumbered the name used is written back
// into path whatever path names. none_waits (when given) tells whether the
// call failed only because no file waits: the empty answer to a Fetch.
int api_getfile_saving(Client& c, char* path, unsigned int* reference, unsigned char* kind, unsigned char* option,
                       int save_mode, bool* none_waits = nullptr);


// The reply to the last request, awaited, its payload unread.
struct ReplyFacts {
  unsigned int size = 0;
  unsigned int reference = 0;
  int kind = 0;
  int option = 0;
  int notice = 0;
  int result = 0;
  char file_name[256] = "";
};
// Waits for the reply and describes it; a reply that failed is taken as
// api_get takes it (its error recorded).
int api_replyfacts(Client& c, ReplyFacts* facts);
// Reads the next piece of the reply's payload; *count 0 once it has ended.
int api_readpiece(Client& c, void* buffer, unsigned int capacity, unsigned int* count);
// The settings' answer for an item (the source id for the inbox list).
int api_settingitem(Client& c, int item, char* answer);

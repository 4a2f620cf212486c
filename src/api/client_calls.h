// The exports' work on a Client given by the caller: one function per export,
// with its arguments and results. The fifteen exports call them on the
// library's own Client; the handle API on the host's.
#pragma once

#include "api/client.h"

int api_connect(Client& c);
int api_disconnect(Client& c);
void api_settimeout(Client& c, int seconds);
int api_send(Client& c, const void* data, unsigned int length, int compress, int encrypt, const char* source,
             const char* password, const char* item_name, int kind, int option, const char* subject);
int api_sendfile(Client& c, const char* file_path, int compress, int encrypt, const char* source,
                 const char* password, const char* item_name, int kind, int option, const char* subject);
int api_get(Client& c, void* buffer, unsigned int capacity, unsigned int* received, unsigned int* reference);
// qv_getfile, with the way an existing file is treated (kSaveReplace as the
// export, or kSaveNumbered); with kSaveNumbered the name used is written back
// into path whatever path names.
int api_getfile(Client& c, char* path, unsigned int* reference, unsigned char* kind, unsigned char* option,
                int save_mode);

// What the handle API needs of the exchange besides the exports' work.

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
// Checks that the Client's settings file opens (as qv_init does).
int api_probesettings(Client& c);

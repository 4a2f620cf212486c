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
int api_getfile(Client& c, char* path, unsigned int* reference, unsigned char* kind, unsigned char* option);

// The fifteen exports' work, on a Client given first: the exports are these
// on the library's own Client, and other hosts of the library (the handle
// API, tests, benchmarks) call them on a Client of their own. Arguments and
// results are the exports' (qvapi.h).
#pragma once

#include "api/client.h"
#include "qvapi.h"

// The library's own Client, which the fifteen exports act on.
Client& api_default_client();
// For tests and benchmarks, which need a fresh library: the library's own
// Client dies (closing what it holds open, as any Client does) and a new one
// takes its place, at the same address. Nothing of the library may be under
// way on any thread.
void api_renewdefaultclient();

int api_init(Client& c);
qv_chat_callback api_setchat(Client& c, qv_chat_callback callback);
int api_connect(Client& c);
void api_settimeout(Client& c, int seconds);
int api_send(Client& c, const void* data, unsigned int length, int compress, int encrypt, const char* source,
             const char* password, const char* item_name, int kind, int option, const char* subject);
int api_sendfile(Client& c, const char* file_path, int compress, int encrypt, const char* source,
                 const char* password, const char* item_name, int kind, int option, const char* subject);
int api_get(Client& c, void* buffer, unsigned int capacity, unsigned int* received, unsigned int* reference);
int api_getfile(Client& c, char* path, unsigned int* reference, unsigned char* kind, unsigned char* option);
int api_sendget(Client& c, const void* data, unsigned int length, int compress, int encrypt, const char* source,
                const char* password, const char* item_name, int kind, int option, const char* subject,
                void* buffer, unsigned int capacity, unsigned int* received, unsigned int* reference);
const char* api_errormsg(Client& c);
void api_getstatus(Client& c, int* reserved, int* notice, int* result, int* error_code, int* call_status,
                   char** status_text);
int api_disconnect(Client& c);
int api_end(Client& c);
// Nothing to do, as the exports qv_cancel and qv_getheader.
void api_cancel(Client& c);
void api_getheader(Client& c);

/*
 * A Windows host in C, as a host developer writes one: it loads qvapi32a.dll
 * at run time, finds all fifteen exports by name, and exchanges a message and
 * a file with a switch.
 *
 *   host_test.exe DLL SWITCH_DIR
 *
 * SWITCH_DIR holds "port" (the switch's port on 127.0.0.1) and message.cfg;
 * the host makes its settings folder there. Exit status 0 when everything
 * came back byte for byte.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qvapi.h"

/* Each pointer type restates one export's signature for the casts in main; GetProcAddress carries
   no signature, so a type that disagrees with the DLL goes unnoticed until the call misbehaves. */
typedef int(QV_CALL *init_fn)(void);
typedef qv_chat_callback(QV_CALL *setchat_fn)(qv_chat_callback);
typedef int(QV_CALL *connect_fn)(void);
typedef void(QV_CALL *settimeout_fn)(int);
typedef int(QV_CALL *send_fn)(const void *, unsigned int, int, int, const char *, const char *,
                              const char *, int, int, const char *);
typedef int(QV_CALL *sendfile_fn)(const char *, int, int, const char *, const char *, const char *, int,
                                  int, const char *);
typedef int(QV_CALL *get_fn)(void *, unsigned int, unsigned int *, unsigned int *);
typedef int(QV_CALL *getfile_fn)(char *, unsigned int *, unsigned char *, unsigned char *);
typedef int(QV_CALL *sendget_fn)(const void *, unsigned int, int, int, const char *, const char *,
                                 const char *, int, int, const char *, void *, unsigned int,
                                 unsigned int *, unsigned int *);
typedef const char *(QV_CALL *errormsg_fn)(void);
typedef void(QV_CALL *getstatus_fn)(int *, int *, int *, int *, int *, char **);
typedef int(QV_CALL *disconnect_fn)(void);
typedef int(QV_CALL *end_fn)(void);
typedef void(QV_CALL *cancel_fn)(void);
typedef void(QV_CALL *getheader_fn)(void);

#define SOURCE "WINHOST1"

/* Counts every missed CHECK and every missing export; main's exit status and the final line both
   come from it. */
static int failures = 0;
/* Counts chat callbacks; the run fails at the end if the DLL sent none. */
static int events = 0;

/* A miss is printed and counted but the run goes on, so one run reports every failed condition
   rather than only the first. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Installed through qv_setchat before qv_init, so events from init onward reach it; it only counts
   and prints them. */
static void QV_CALL chat(int level, const char *text, int context) {
  (void)context;
  ++events;
  printf("  event %d: %s\n", level, text ? text : "(null)");
}

/* The function of that name, as the generic function pointer type that casts
 * to every other one. */
typedef void (*any_fn)(void);
/* A missing export yields a null pointer but only counts a failure, so main looks up all fifteen
   names and reports every missing one before it gives up. */
static any_fn need(HMODULE dll, const char *name) {
  FARPROC f = GetProcAddress(dll, name);
  if (!f) {
    fprintf(stderr, "export %s missing\n", name);
    ++failures;
  }
  return (any_fn)f;
}

/* Returns 1 only when every byte was written and the close succeeded, since buffered data can
   still fail to reach the file at fclose. */
static int write_file(const char *path, const unsigned char *data, size_t n) {
  FILE *f = fopen(path, "wb");
  if (!f) return 0;
  size_t w = fwrite(data, 1, n, f);
  return fclose(f) == 0 && w == n;
}

/* Reads at most 1 MiB, enough for the 30000-byte file checked here; a larger file would come back
   cut short. A failed open returns NULL and leaves *n untouched, so the caller starts n at 0. */
static unsigned char *read_file(const char *path, size_t *n) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  unsigned char *buf = malloc(1 << 20);
  *n = buf ? fread(buf, 1, 1 << 20, f) : 0;
  fclose(f);
  return buf;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: host_test DLL SWITCH_DIR\n");
    return 2;
  }
  const char *dir = argv[2];
  char path[MAX_PATH], qvdir[MAX_PATH], text[512];

  /* The settings folder: qvbroker.ini for the switch's port, and the catalogue. */
  snprintf(path, sizeof path, "%s\\port", dir);
  FILE *pf = fopen(path, "r");
  unsigned port = 0;
  /* The || stops at a null pf, so fscanf never sees a failed open. */
  if (!pf || fscanf(pf, "%u", &port) != 1) {
    fprintf(stderr, "no port in %s\n", path);
    return 1;
  }
  fclose(pf);
  snprintf(qvdir, sizeof qvdir, "%s\\host", dir);
  /* The result is ignored: a folder left by an earlier run is reused as it is. */
  CreateDirectoryA(qvdir, NULL);
  snprintf(path, sizeof path, "%s\\qvbroker.ini", qvdir);
  /* The settings use CRLF line ends; SOURCE is joined into the literal by the preprocessor, and
     only the port is filled in at run time. */
  snprintf(text, sizeof text,
           "[settings]\r\nconnectiontype=IP\r\nVersion=qvbrok01\r\n\r\n[user]\r\nsourceid=" SOURCE
           "\r\npassword=winpass\r\npackagecode=PKG01\r\n\r\n[IP]\r\naddress=127.0.0.1\r\nport=%u\r\n"
           "defaulttimeout=20\r\n",
           port);
  CHECK(write_file(path, (const unsigned char *)text, strlen(text)));
  snprintf(path, sizeof path, "%s\\message.cfg", dir);
  snprintf(text, sizeof text, "%s\\message.cfg", qvdir);
  /* FALSE lets the copy overwrite a catalogue left by an earlier run. */
  CHECK(CopyFileA(path, text, FALSE));
  /* Set before the DLL is loaded and initialised, so qv_init finds this folder's qvbroker.ini and
     message.cfg. */
  CHECK(SetEnvironmentVariableA("QVDIR", qvdir));

  HMODULE dll = LoadLibraryA(argv[1]);
  if (!dll) {
    fprintf(stderr, "LoadLibraryA(%s) failed: %lu\n", argv[1], (unsigned long)GetLastError());
    return 1;
  }
  init_fn qv_init = (init_fn)need(dll, "qv_init");
  setchat_fn qv_setchat = (setchat_fn)need(dll, "qv_setchat");
  connect_fn qv_connect = (connect_fn)need(dll, "qv_connect");
  settimeout_fn qv_settimeout = (settimeout_fn)need(dll, "qv_settimeout");
  send_fn qv_send = (send_fn)need(dll, "qv_send");
  sendfile_fn qv_sendfile = (sendfile_fn)need(dll, "qv_sendfile");
  get_fn qv_get = (get_fn)need(dll, "qv_get");
  getfile_fn qv_getfile = (getfile_fn)need(dll, "qv_getfile");
  sendget_fn qv_sendget = (sendget_fn)need(dll, "qv_sendget");
  errormsg_fn qv_errormsg = (errormsg_fn)need(dll, "qv_errormsg");
  getstatus_fn qv_getstatus = (getstatus_fn)need(dll, "qv_getstatus");
  disconnect_fn qv_disconnect = (disconnect_fn)need(dll, "qv_disconnect");
  end_fn qv_end = (end_fn)need(dll, "qv_end");
  cancel_fn qv_cancel = (cancel_fn)need(dll, "qv_cancel");
  getheader_fn qv_getheader = (getheader_fn)need(dll, "qv_getheader");
  /* Stops only after all fifteen lookups, so none of the null pointers is ever called. */
  if (failures) return 1;

  /* The check expects the call to hand back the callback it was just given. */
  CHECK(qv_setchat(chat) == chat);
  CHECK(qv_init() == 0);
  CHECK(qv_connect() == 0);
  qv_settimeout(20);

  /* A message to the host's own mailbox, compressed and enciphered... */
  static unsigned char message[70000], back[70016];
  /* A pattern that does not repeat every 256 bytes: i=10 gives 310+1=311, stored as 55. The 70000
     bytes also exceed 65535, and back has 16 spare bytes so a longer reply would show as a size
     mismatch, not an overrun. */
  for (size_t i = 0; i < sizeof message; ++i) message[i] = (unsigned char)(i * 31 + i / 7);
  /* received starts at 99 so the check for 0 proves the call wrote it; the store's reply carries
     no payload, only a reference. */
  unsigned received = 99, reference = 0, stored_reference = 0;
  int r = qv_sendget(message, sizeof message, 1, 1, NULL, NULL, SOURCE, 5, 0, "from a Windows host", back,
                     sizeof back, &received, &stored_reference);
  CHECK(r == 0);
  CHECK(received == 0);
  CHECK(stored_reference != 0);
  if (r != 0) fprintf(stderr, "qv_sendget: %d %s\n", r, qv_errormsg());

  /* ...and back from it. */
  r = qv_send("", 0, 1, 1, NULL, NULL, "FETCH", 0, 0, NULL);
  CHECK(r == 0);
  /* The fetch's reply is the stored message itself; its reference must match the one the store
     returned. */
  r = qv_get(back, sizeof back, &received, &reference);
  CHECK(r == 0);
  CHECK(received == sizeof message);
  CHECK(memcmp(back, message, sizeof message) == 0);
  CHECK(reference == stored_reference);

  /* A file, sent from a path with backslashes and fetched into a folder. */
  char outgoing[MAX_PATH], incoming[MAX_PATH], saved[MAX_PATH];
  snprintf(outgoing, sizeof outgoing, "%s\\report.bin", qvdir);
  snprintf(incoming, sizeof incoming, "%s\\in", qvdir);
  CreateDirectoryA(incoming, NULL);
  /* The file is the first 30000 bytes of the message pattern, so the later compare reuses message. */
  CHECK(write_file(outgoing, message, 30000));
  r = qv_sendfile(outgoing, 1, 0, NULL, NULL, SOURCE, 5, 0, "a file");
  CHECK(r == 0);
  /* Reads the store's reply for the file, which sets stored_reference for the check after
     qv_getfile. */
  CHECK(qv_get(back, sizeof back, &received, &stored_reference) == 0);
  CHECK(qv_send("", 0, 1, 0, NULL, NULL, "FETCH", 0, 0, NULL) == 0);
  /* A path ending in a backslash names a folder: qv_getfile writes the full name back into saved,
     checked below to be incoming\report.bin. */
  snprintf(saved, sizeof saved, "%s\\", incoming);
  /* option starts at 0xFF only so the call can be seen to overwrite it. */
  unsigned char kind = 0, option = 0xFF;
  r = qv_getfile(saved, &reference, &kind, &option);
  CHECK(r == 0);
  if (r != 0) fprintf(stderr, "qv_getfile: %d %s\n", r, qv_errormsg());
  snprintf(text, sizeof text, "%s\\report.bin", incoming);
  CHECK(strcmp(saved, text) == 0);
  CHECK(kind == 5);
  CHECK(reference == stored_reference);
  size_t n = 0;
  unsigned char *file = read_file(text, &n);
  CHECK(file != NULL && n == 30000 && memcmp(file, message, n) == 0);
  free(file);

  /* Every output starts at -1, so one left unwritten would show. */
  int reserved = -1, notice = -1, result = -1, code = -1, status = -1;
  char *status_text = NULL;
  qv_getstatus(&reserved, &notice, &result, &code, &status, &status_text);
  /* The error state keeps the last failure of any kind (an optional key
   * missing from the settings counts), so only its shape is checked here. */
  CHECK(code >= 0 && code <= 65);
  CHECK(status_text != NULL);
  CHECK(qv_errormsg() != NULL && qv_errormsg()[0] != '\0');
  printf("  status: code %d, call status %d, \"%s\"; error text \"%s\"\n", code, status,
         status_text ? status_text : "", qv_errormsg());
  /* With these two, every one of the fifteen looked-up exports has been called; both return
     nothing, so there is nothing to check. */
  qv_cancel();
  qv_getheader();
  CHECK(qv_disconnect() == 0);
  CHECK(qv_end() == 0);
  CHECK(events > 0);
  /* Freed last: after this every function pointer taken from the DLL is invalid. */
  CHECK(FreeLibrary(dll));

  printf("%s: %d failure(s), %d events\n", failures ? "FAILED" : "passed", failures, events);
  return failures ? 1 : 0;
}

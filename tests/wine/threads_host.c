/*
 * A Windows host of the handle API, linked with the import library: two
 * threads at once, each with its own client and source id and its settings
 * given in code, store messages and a file at the machine's own qvswitch
 * and fetch them back byte for byte. One thread's failure and callbacks stay
 * its own.
 * Usage: threads_host SWITCH_DIR   (the fixture's folder: "port" in it)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "qvclient.h"

/* One per thread, written only by that thread and its callbacks until main reads it after both
   threads end; its address is the user pointer given to both callbacks. */
struct job {
  const char *source;
  char conninfo[512];
  char dir[MAX_PATH];
  int progress_calls; /* this client's own */
  DWORD thread;       /* the thread that uses the client */
  int foreign;        /* callbacks with this client's pointer on another thread */
  int failures;
};

/* A callback on any other thread than the job's own counts as foreign; done beyond total counts as
   a failure. */
static int QV_CALL on_progress(int direction, unsigned long long done, unsigned long long total, void *user) {
  struct job *j = (struct job *)user;
  (void)direction;
  if (GetCurrentThreadId() != j->thread) ++j->foreign;
  if (done > total) ++j->failures;
  ++j->progress_calls;
  return 0;
}

/* A null text is counted with the foreign calls, as either means the event is not this client's. */
static void QV_CALL on_event(int level, int number, const char *text, void *user) {
  struct job *j = (struct job *)user;
  (void)level;
  (void)number;
  if (text == NULL || GetCurrentThreadId() != j->thread) ++j->foreign;
}

/* Low byte of i*131 + seed*7 + i/256: for seed 0, i=256 gives 33536+1, stored as 1, so the pattern
   does not repeat every 256 bytes. */
static void fill(unsigned char *b, unsigned n, unsigned seed) {
  unsigned i;
  for (i = 0; i < n; ++i) b[i] = (unsigned char)((i * 131u + seed * 7u + (i >> 8)) & 0xFF);
}

/* Prints this client's own error text; returning ok lets the steps chain with &&, so a failed step
   skips the rest. */
static int check(struct job *j, qvc_client *c, int ok, const char *what) {
  if (!ok) {
    printf("%s: %s failed: %s\n", j->source, what, qvc_errmsg(c));
    ++j->failures;
  }
  return ok;
}

static DWORD WINAPI run(LPVOID arg) {
  struct job *j = (struct job *)arg;
  static const unsigned sizes[] = {1000, 70000, 300000};
  qvc_client *c = NULL;
  unsigned k;
  /* Recorded before the client exists, so every callback can be compared with it. */
  j->thread = GetCurrentThreadId();
  /* The client is closed even when the open fails. */
  if (!check(j, c, qvc_openwith(j->conninfo, NULL, 0, &c) == 0, "open")) {
    qvc_close(c);
    return 0;
  }
  qvc_setprogress(c, on_progress, j);
  qvc_setevents(c, on_event, j);
  for (k = 0; k < 3; ++k) {
    unsigned n = sizes[k], got = 0;
    unsigned char *out = malloc(n), *back = malloc(n);
    qvc_request store = {0}, fetch = {0};
    qvc_reply info;
    store.kind = 5;
    store.item_name = j->source;
    /* Only the 70000-byte round (k=1) is compressed. */
    store.compress = (int)(k & 1);
    fetch.kind = QV_KIND_FETCH;
    fetch.item_name = "FETCH";
    fetch.compress = 1;
    /* The source id's last character enters the seed, so the two threads send different bytes. */
    fill(out, n, k + (unsigned)j->source[7]);
    /* Store, then fetch, then the reply size must equal n before the read; each step runs only if
       the one before passed. */
    if (check(j, c, qvc_sendget(c, &store, out, n, NULL, 0, NULL, NULL) == 0, "store") &&
        check(j, c, qvc_send(c, &fetch, NULL, 0) == 0 && qvc_replyinfo(c, &info) == 0, "fetch") &&
        check(j, c, info.size == n, "size") && check(j, c, qvc_get(c, back, n, &got, NULL) == 0, "read"))
      check(j, c, got == n && memcmp(out, back, n) == 0, "compare");
    qvc_disconnect(c);
    free(out);
    free(back);
  }
  {
    /* A file, out and back; then a failure that is this client's own. */
    char path[MAX_PATH];
    unsigned char data[50000], back[50000];
    qvc_request store = {0};
    qvc_fileinfo info;
    int fetched = 0;
    FILE *f;
    fill(data, sizeof data, 99);
    snprintf(path, sizeof path, "%s\\%s.bin", j->dir, j->source);
    f = fopen(path, "wb");
    fwrite(data, 1, sizeof data, f);
    fclose(f);
    store.kind = 5;
    store.item_name = j->source;
    /* A null buffer reads the store's reply without payload. The local file is deleted first, so
       the file compared later can only have come from qvc_fetchfile. */
    if (check(j, c, qvc_sendfile(c, &store, path) == 0 && qvc_get(c, NULL, 0, NULL, NULL) == 0, "sendfile") &&
        check(j, c, DeleteFileA(path) && qvc_fetchfile(c, j->dir, QVC_REPLACE, &info, &fetched) == 0 && fetched,
              "fetchfile")) {
      f = fopen(info.path, "rb");
      check(j, c, f && fread(back, 1, sizeof back, f) == sizeof back && memcmp(data, back, sizeof back) == 0,
            "file compare");
      if (f) fclose(f);
    }
    /* The item name is changed to a user the switch refuses; the refusal must come back as
       QVC_ERR_REMOTE with switch status 5 on this client alone. */
    store.item_name = "NOBODY";
    check(j, c, qvc_sendget(c, &store, data, 10, NULL, 0, NULL, NULL) == QVC_ERR_REMOTE, "refused store");
    check(j, c, qvc_switchstatus(c) == 5, "switch status");
  }
  qvc_close(c);
  return 0;
}

int main(int argc, char **argv) {
  struct job jobs[2];
  HANDLE threads[2];
  char portfile[MAX_PATH];
  unsigned port = 0;
  int i, failures = 0;
  FILE *f;
  if (argc != 2) return 2;
  /* Zeroes every counter and the thread id before either thread starts. */
  memset(jobs, 0, sizeof jobs);
  jobs[0].source = "WINTHR01";
  jobs[1].source = "WINTHR02";
  snprintf(portfile, sizeof portfile, "%s\\port", argv[1]);
  f = fopen(portfile, "r");
  if (!f || fscanf(f, "%u", &port) != 1) return 2;
  fclose(f);
  for (i = 0; i < 2; ++i) {
    /* Settings given as section.key=value pairs instead of a file, each job with its own source
       id. */
    snprintf(jobs[i].conninfo, sizeof jobs[i].conninfo,
             "settings.connectiontype=IP settings.Version=qvbrok01 IP.address=127.0.0.1 IP.port=%u "
             "IP.defaulttimeout=20 user.sourceid=%s user.password=thrpass user.packagecode=PKG01",
             port, jobs[i].source);
    snprintf(jobs[i].dir, sizeof jobs[i].dir, "%s\\%s", argv[1], jobs[i].source);
    CreateDirectoryA(jobs[i].dir, NULL);
    threads[i] = CreateThread(NULL, 0, run, &jobs[i], 0, NULL);
    if (threads[i] == NULL) return 1;
  }
  /* The jobs are read only after both threads have ended, so nothing is read while a thread still
     writes it. */
  WaitForMultipleObjects(2, threads, TRUE, INFINITE);
  for (i = 0; i < 2; ++i) {
    CloseHandle(threads[i]);
    /* A thread with no progress calls at all also counts as a failure. */
    if (jobs[i].progress_calls == 0 || jobs[i].foreign) ++jobs[i].failures;
    printf("%s: %d progress calls, %d callbacks on another thread, %d failures\n", jobs[i].source,
           jobs[i].progress_calls, jobs[i].foreign, jobs[i].failures);
    failures += jobs[i].failures;
  }
  printf("%s\n", failures ? "FAILED" : "passed");
  return failures ? 1 : 0;
}

/* A threaded host: one client per thread, each with its own source id and its
 * settings given in code. Each thread stores a message in its own mailbox,
 * learns the reply's size before reading it, reads it back in pieces and
 * compares it; its progress callback counts its own bytes.
 * Usage: threaded_host ADDRESS PORT SOURCE=PASSWORD...   (one thread each)
 * The catalogue (message.cfg) is looked for in QVDIR and the usual places. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <qvclient.h>

struct job {
  char conninfo[512];
  char source[16];
  unsigned long long sent; /* the progress callback's count, this thread's own */
  int ok;
};

static int QV_CALL on_progress(int direction, unsigned long long done, unsigned long long total, void *user) {
  struct job *j = (struct job *)user;
  if (direction == QVC_SENDING && done == total) j->sent = total;
  return 0; /* non-zero would stop the transfer */
}

static void *run(void *arg) {
  struct job *j = (struct job *)arg;
  qvc_client *c = NULL;
  char message[200], back[256];
  unsigned int got = 0, n = 0;
  qvc_request store = {0}, fetch = {0};
  qvc_reply reply;
  snprintf(message, sizeof message, "a message from %s", j->source);
  if (qvc_openwith(j->conninfo, NULL, 0, &c) != 0) goto fail;
  qvc_setprogress(c, on_progress, j);
  store.kind = 5; /* a document, stored in the mailbox named by item_name */
  store.item_name = j->source;
  store.compress = 1;
  if (qvc_sendget(c, &store, message, (unsigned int)strlen(message), NULL, 0, NULL, NULL) != 0) goto fail;
  fetch.kind = QV_KIND_FETCH; /* the oldest document waiting for our source id */
  fetch.item_name = "FETCH";
  fetch.compress = 1;
  if (qvc_send(c, &fetch, NULL, 0) != 0 || qvc_replyinfo(c, &reply) != 0) goto fail;
  if (reply.size >= sizeof back) {
    fprintf(stderr, "%s: a reply of %u bytes waits; not ours\n", j->source, reply.size);
    goto done;
  }
  do { /* in pieces of 16 bytes, to show qvc_read */
    if (qvc_read(c, back + got, 16, &n) != 0) goto fail;
    got += n;
  } while (n != 0);
  back[got] = '\0';
  j->ok = strcmp(back, message) == 0;
  printf("%s: %s (%llu bytes sent, %u fetched as document %u)\n", j->source, j->ok ? "ok" : "MISMATCH",
         j->sent, got, reply.reference);
  goto done;
fail:
  fprintf(stderr, "%s: %s\n", j->source, c ? qvc_errmsg(c) : "no memory");
done:
  qvc_close(c); /* the close acknowledges the fetched document */
  return NULL;
}

int main(int argc, char **argv) {
  int count = argc - 3, i, failed = 0;
  struct job *jobs;
  pthread_t *threads;
  if (count < 1) {
    fprintf(stderr, "usage: threaded_host ADDRESS PORT SOURCE=PASSWORD...\n");
    return 2;
  }
  jobs = calloc((size_t)count, sizeof *jobs);
  threads = calloc((size_t)count, sizeof *threads);
  if (!jobs || !threads) return 1;
  printf("qvapi32a %s, %d clients\n", qvc_version(), count);
  for (i = 0; i < count; ++i) {
    const char *eq = strchr(argv[3 + i], '=');
    if (!eq || eq - argv[3 + i] > 8) return 2;
    memcpy(jobs[i].source, argv[3 + i], (size_t)(eq - argv[3 + i]));
    snprintf(jobs[i].conninfo, sizeof jobs[i].conninfo,
             "settings.connectiontype=IP settings.Version=qvbrok01 IP.address=%s IP.port=%s "
             "user.sourceid=%s user.password='%s' user.packagecode=PKG01",
             argv[1], argv[2], jobs[i].source, eq + 1);
    if (pthread_create(&threads[i], NULL, run, &jobs[i]) != 0) return 1;
  }
  for (i = 0; i < count; ++i) {
    pthread_join(threads[i], NULL);
    failed += !jobs[i].ok;
  }
  free(jobs);
  free(threads);
  return failed ? 1 : 0;
}

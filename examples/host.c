/* A host in twenty lines: store a message in a mailbox, fetch it back, print it.
 * QVDIR names the directory of qvbroker.ini and message.cfg.
 * Usage: host [TEXT [MAILBOX]]   (MAILBOX: your own source id, to fetch it back) */
#include <stdio.h>
#include <string.h>
#include <qvapi.h>

int main(int argc, char **argv) {
  const char *text = argc > 1 ? argv[1] : "Hello, switch";
  const char *mailbox = argc > 2 ? argv[2] : "SRC00001";
  char reply[4096];
  unsigned int got = 0, ref = 0;
  /* Kind 5: a document, stored in the mailbox named by the item name. */
  if (qv_init() != 0 || qv_sendget(text, (unsigned int)strlen(text), 1, 0, NULL, NULL, mailbox, 5, 0,
                                   "greeting", reply, sizeof reply, &got, &ref) != 0)
    goto fail;
  printf("stored as document %u\n", ref);
  /* Kind 0: fetch the oldest document waiting for our source id. */
  if (qv_sendget(NULL, 0, 1, 0, NULL, NULL, "FETCH", QV_KIND_FETCH, 0, NULL, reply,
                 sizeof reply - 1, &got, &ref) != 0)
    goto fail;
  reply[got] = '\0';
  printf("fetched document %u: %s\n", ref, reply);
  qv_end(); /* the close acknowledges the fetched document: it leaves the inbox */
  return 0;
fail:
  fprintf(stderr, "host: %s\n", qv_errormsg());
  qv_end();
  return 1;
}

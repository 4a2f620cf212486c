/* qvapi.h as a C host sees it: it compiles as C, and the two exports without
 * behaviour take whatever arguments a host passes. */
#include <stdio.h>
#include <string.h>

#include "qvapi.h"
#include "qvclient.h"

int main(void) {
  /* Argument lists are not checked for these two. */
  qv_cancel(1, 2);
  qv_cancel();
  qv_getheader("header", 3, 4L);
  qv_getheader();

  /* The other declarations are full prototypes. */
  qv_chat_callback (*setchat)(qv_chat_callback) = qv_setchat;
  int (*getfile)(char *, unsigned int *, unsigned char *, unsigned char *) = qv_getfile;
  (void)setchat;
  (void)getfile;

  if (strcmp(qv_errormsg(), "SUCCESS") != 0) {
    fprintf(stderr, "unexpected error text before any call: %s\n", qv_errormsg());
    return 1;
  }
  /* The handle API's header compiles as C too, and answers without a client. */
  if (strcmp(qvc_version(), QV_VERSION_STRING) != 0 || qvc_errclass(NULL) != QV_ERR_ARGUMENT) return 1;
  if (QV_PATH_SIZE != 1024 || QV_KIND_FETCH != 0 || QV_ERR_NOCONN != -11) return 1;
  puts("C host: passed");
  return 0;
}

/*
 * A Windows host that links the DLL's import library and calls the exports
 * as qvapi.h declares them (dllimport, __cdecl): the header and the import
 * library work for a host that does not load the DLL by hand. Without QVDIR
 * and without a settings file in the current folder, qv_init refuses (-4).
 */
#include <stdio.h>
#include <string.h>

#include "qvapi.h"

static void QV_CALL chat(int level, const char *text, int context) {
  (void)context;
  printf("  event %d: %s\n", level, text ? text : "(null)");
}

int main(void) {
  int failures = 0;
  if (qv_setchat(chat) != chat) ++failures;
  if (qv_init() != QV_ERR_CONFIG) ++failures;
  const char *text = qv_errormsg();
  if (!text || !text[0]) ++failures;
  int code = 0;
  qv_getstatus(NULL, NULL, NULL, &code, NULL, NULL);
  if (code == 0) ++failures;
  if (qv_end() != 0) ++failures;
  qv_setchat(NULL);
  printf("%s: \"%s\" (code %d)\n", failures ? "FAILED" : "passed", text ? text : "", code);
  return failures ? 1 : 0;
}

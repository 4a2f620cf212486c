/*
 * qvapi.h - the public interface of qvapi32a, the client library that exchanges
 * messages and files with a central message switch.
 *
 * Rules for hosts:
 *  - Call qv_init once before anything else; qv_setchat may come first.
 *  - One thread at a time. Every call runs to completion on the caller's thread.
 *  - Results: 0 is success; a negative result is an error class (below).
 *    qv_errormsg and qv_getstatus tell the error code and its text.
 *  - Texts returned by the library point into static buffers that the next call
 *    may overwrite: copy what you keep.
 *  - Arguments described as a byte use only their low 8 bits, 16-bit values
 *    only their low 16 bits.
 *  - Settings come from qvbroker.ini in the directory named by QVDIR; message
 *    and event texts come from message.cfg.
 */
#ifndef QVAPI_H
#define QVAPI_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  if defined(QV_BUILDING_LIBRARY)
#    define QV_API __declspec(dllexport)
#  else
#    define QV_API __declspec(dllimport)
#  endif
#  define QV_CALL __cdecl
#else
#  define QV_API __attribute__((visibility("default")))
#  define QV_CALL
#endif

/* Result classes. */
#define QV_OK 0              /* success */
#define QV_ERR_COMM (-2)     /* communication: transport, link, modem, checksum, compression */
#define QV_ERR_SEQUENCE (-3) /* exchange sequence: busy, time-out, no usable reply */
#define QV_ERR_CONFIG (-4)   /* configuration: settings, files, unrecognised items */
#define QV_ERR_ARGUMENT (-5) /* bad argument */
#define QV_ERR_RESOURCE (-6) /* resources: memory, slots, temporary files, buffer too small */
#define QV_ERR_FILE (-7)     /* files: the payload file or the received file */
#define QV_ERR_NOCONN (-11)  /* no connection */
/* A reply carrying the switch's own error N is returned as -N. */

/* The chat callback: event level 0..9, the event text (valid during the call
 * only), and a context that is always 0. */
typedef void(QV_CALL *qv_chat_callback)(int level, const char *text, int context);

/* Builds the settings path from QVDIR and checks that qvbroker.ini opens; 0 or -4. */
QV_API int QV_CALL qv_init(void);
/* Registers the chat callback (null removes it); returns the callback given. */
QV_API qv_chat_callback QV_CALL qv_setchat(qv_chat_callback callback);
/* Opens the connection of the active profile; 0 when open or already connected. */
QV_API int QV_CALL qv_connect(void);
/* Sets the current connection's reply time-out in seconds; not kept for later connections. */
QV_API void QV_CALL qv_settimeout(int seconds);
/* Sends length bytes of data (length 0: data names a file) as a request of the given kind. */
QV_API int QV_CALL qv_send(const void *data, unsigned int length, int compress, int encrypt,
                           const char *source, const char *password, const char *item_name,
                           int kind, int option, const char *subject);
/* Sends the file file_path as a request; the rest of it goes out while the reply is awaited. */
QV_API int QV_CALL qv_sendfile(const char *file_path, int compress, int encrypt,
                               const char *source, const char *password, const char *item_name,
                               int kind, int option, const char *subject);
/* Reads the reply's payload into buffer; -6 (nothing read) when capacity is too small. */
QV_API int QV_CALL qv_get(void *buffer, unsigned int capacity, unsigned int *received,
                          unsigned int *reference);
/* Stores the reply's file at path; a path ending in a separator gets the reply's file name appended. */
QV_API int QV_CALL qv_getfile(char *path, unsigned int *reference, unsigned char *kind,
                              unsigned char *option);
/* qv_send with the first ten arguments, then qv_get with the last four. */
QV_API int QV_CALL qv_sendget(const void *data, unsigned int length, int compress, int encrypt,
                              const char *source, const char *password, const char *item_name,
                              int kind, int option, const char *subject, void *buffer,
                              unsigned int capacity, unsigned int *received,
                              unsigned int *reference);
/* Returns the current error text ("SUCCESS" before any error). */
QV_API const char *QV_CALL qv_errormsg(void);
/* Fills the six outputs (any may be null): 0, notice flag, result flag (both read and
 * cleared), error code, call status, and a pointer to the status text. */
QV_API void QV_CALL qv_getstatus(int *reserved, int *notice, int *result, int *error_code,
                                 int *call_status, char **status_text);
/* Closes the current connection; always 0. */
QV_API int QV_CALL qv_disconnect(void);
/* Disconnects when connected; always 0. */
QV_API int QV_CALL qv_end(void);
/* No behaviour; accepts any arguments. */
QV_API void QV_CALL qv_cancel(void);
/* No behaviour; accepts any arguments. */
QV_API void QV_CALL qv_getheader(void);

#ifdef __cplusplus
}
#endif

#endif /* QVAPI_H */

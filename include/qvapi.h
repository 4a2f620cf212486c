/*
 * qvapi.h - the public interface of qvapi32a, the client library that exchanges
 * messages and files with a central message switch.
 *
 * Link with -lqvapi32a (pkg-config: qvapi32a; CMake: find_package(qvapi32a),
 * target qvapi32a::qvapi32a), or load libqvapi32a.so with dlopen.
 *
 * SETTING UP
 *   The library reads its settings from qvbroker.ini in the directory named by
 *   the environment variable QVDIR (without QVDIR: the current directory). The
 *   message catalogue message.cfg, from which every event and error text comes,
 *   is read from the same directory once a connection has been set up, and from
 *   the current directory before that. When it is not there, the library looks
 *   in turn in the current directory, the QVDIR directory and the installed data
 *   directory (share/qvapi32a under the install prefix; on Windows the folder
 *   of the DLL). Without any catalogue, one level 8 event says so and where it
 *   was looked for; other events then read "message N not found in file", and
 *   error texts give their numbers with what they concern ("API ERROR (c n)
 *   ..."). docs/settings.md lists every section and key of qvbroker.ini; the address
 *   keys take a dotted IPv4 address, a host name or an IPv6 address.
 *
 * ORDER OF CALLS
 *   1. qv_setchat (optional, at any time).
 *   2. qv_init, once, before anything else.
 *   3. qv_connect (optional: qv_send and qv_sendfile connect when needed).
 *   4. Requests, one exchange at a time: every qv_send or qv_sendfile is followed
 *      by qv_get or qv_getfile for its reply before the next request, also when
 *      the reply carries nothing (a stored document's reply is empty). qv_sendget
 *      is a qv_send and its qv_get in one call. A request made while a reply is
 *      still unread fails with -3 (code 45).
 *   5. qv_disconnect, then qv_end.
 *   qv_getstatus, qv_errormsg and qv_settimeout may be called at any time.
 *
 * RESULTS
 *   0 is success; a negative result is an error class (QV_ERR_* below). The error
 *   code (the number of the catalogue text) comes from qv_getstatus, the text
 *   from qv_errormsg. A reply carrying the switch's own error N returns -N with
 *   error code 0, and its text reads "REMOTE ERROR : " and the switch's text.
 *   Where a failure concerns something named, the text ends with it: "API ERROR
 *   The key is not in the settings section: key 'port2' in section [IP] of
 *   /etc/qv/qvbroker.ini", or, for a connection that failed, every address and
 *   port tried and what came of each.
 *   The error state is never reset to success: it holds the last error recorded
 *   anywhere, until another replaces it. A settings key that is absent counts as
 *   an error (class -4, code 20) even when the key is optional, so after a
 *   set-up from a settings file that lacks optional keys qv_errormsg shows such
 *   a text, naming the key, although every call succeeded. Judge a call by its
 *   result; give qvbroker.ini every key to keep it quiet.
 *
 * DELIVERIES
 *   A document fetched from the switch leaves the switch's inbox only when the
 *   connection is closed (qv_disconnect or qv_end) and the close acknowledges
 *   the connection's last reply. The close acknowledges a reply only when every
 *   byte it carried reached the host: qv_get filled the buffer with all of it,
 *   or qv_getfile stored the whole file and flushed it to the disk (its data,
 *   then the directory entry that names it) and returned 0. Every other reply
 *   is refused, and the switch keeps it and delivers it again later: a reply
 *   that failed or was left unread, a file that could not be written or
 *   flushed in full (-7, code 68: a full disk), a reply that qv_getfile did not
 *   store (-3, code 65, when it carried bytes or named a file), and any reply
 *   after which unread input waits on the connection (event, code 69). To
 *   fetch several documents, close after each one.
 *
 *   Delivery is at least once, in both directions. A host killed (or a line
 *   lost) after qv_getfile stored a document and before the close gets the
 *   same document again on its next Fetch; a send that failed (a time-out, a
 *   lost line) may already have been stored by the switch. So: before sending
 *   a document again after a failure, look in the inbox (or ask the switch)
 *   whether it arrived; and recognise a document fetched twice by its
 *   reference number, which qv_get and qv_getfile return and which stays the
 *   same each time the switch delivers it. The library never changes a
 *   destination it was given, and never reports a failure as success.
 *
 * THREADS, BLOCKING AND TIME-OUTS
 *   One thread at a time: the library has no locks. Every call runs to completion
 *   on the caller's thread and blocks it; the library starts no threads or
 *   timers, and nothing happens between calls. A TCP connection attempt waits up
 *   to 10 s on the first address and 20 s on the second; a reply is awaited for
 *   the connection's time-out (the profile's defaulttimeout, at least 10 s, else
 *   25 s; qv_settimeout changes it), counted from the last byte that arrived.
 *   Serial dialling may wait up to 40 s per step.
 *
 * CHAT EVENTS
 *   The callback given to qv_setchat receives (level, text, 0) for each event,
 *   once qv_init has succeeded. Levels:
 *     0  link protocol detail (serial lines)
 *     1  a connection set-up starts ("Connecting with profile IP")
 *     2  connection milestones: transport opening, connection attempt, connected
 *     3  dialling a number or a PAD address
 *     5  exchange steps: request sent, reply received, reply accepted or refused
 *     8  errors (every recorded error, its text as in qv_errormsg) and transfer
 *        progress: "Sending: P% (D of T bytes)" while a payload goes out (a
 *        file once per 4096 bytes, D counting the bytes before that step; a
 *        payload in memory once per write, and once only, at 100%, when it is
 *        8 KiB or less), "Reply data: N bytes read, R bytes still to come"
 *        while a reply's payload comes in (a compressed one: its bytes on
 *        the wire), "Sending file NAME"
 *     9  dialling script detail
 *   The text is valid during the call only. The callback runs on the caller's
 *   thread inside the library call. A call of the library from inside the
 *   callback is refused and changes nothing (the error state neither): the
 *   exports that return a result return -3, qv_setchat returns null and keeps
 *   the callback, qv_settimeout and qv_getstatus do nothing; qv_errormsg alone
 *   answers as usual.
 *
 * TEXTS AND BUFFERS
 *   Texts returned by the library point into static buffers that the next call
 *   may overwrite: copy what you keep. Arguments described as a byte use only
 *   their low 8 bits, 16-bit values only their low 16 bits. Source ids and
 *   passwords are at most 8 characters, item names use their first 8.
 */
#ifndef QVAPI_H
#define QVAPI_H

/* The version of this header and of the library it comes with. The major
 * number is the shared library's SONAME (libqvapi32a.so.0) and changes only
 * when a host built against an earlier header could break. */
#define QV_VERSION_MAJOR 0
#define QV_VERSION_MINOR 2
#define QV_VERSION_PATCH 0
#define QV_VERSION_STRING "0.2.0"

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
#define QV_ERR_RESOURCE (-6) /* resources: memory, slots, temporary files, buffer too small (code 70) */
#define QV_ERR_FILE (-7)     /* files: the payload file or the received file */
#define QV_ERR_NOCONN (-11)  /* no connection */
/* A reply carrying the switch's own error N is returned as -N. */

/* Request kinds a host passes as `kind` to qv_send, qv_sendfile and qv_sendget:
 *   0         Fetch: the oldest document waiting for the caller (the mailbox named
 *             by its source id). The payload is replaced by the text "Fetch";
 *             data and length are not read.
 *   121, 122  a command: the payload becomes "121|" (or "122|") followed by data,
 *             read as a text of at most 1019 characters; length counts bytes of
 *             that staged text. A longer text is refused whole by qv_send
 *             (-5, code 67) and nothing is sent.
 *   127, 253  carried unchanged, for the switch's own services.
 *   139       carried as 262 and marked as an extended kind.
 *   any other a typed document k (negative values included): the switch stores
 *             it in the mailbox named by item_name and answers with an empty
 *             reply carrying the document's reference number. On the wire it is
 *             k + 256 (kept to 16 bits); kinds above 127 are marked as extended.
 *             Kinds -256 to -1 arrive as 0 to 255, which the switch does not
 *             store as documents. A fetched document does not come back with the kind it was
 *             stored with: qv_getfile reports one byte, the low byte of the
 *             kind on the wire, with 249 reported as 134 and 254 as 251. So
 *             139 comes back as 6, 300 as 44, 5 as 5, and a kind whose low
 *             byte is 0 (256, 512, ..., -512, -768, ...) as 0, which qv_getfile
 *             takes for "no file": it returns -3 (code 65) and the document is
 *             refused at the close and stays with the switch (qv_get reads
 *             it). Use kinds 1 to 255 for documents fetched as files. */
#define QV_KIND_FETCH 0

/* The size of the path buffer that qv_getfile reads and may write. */
#define QV_PATH_SIZE 1024

/* The chat callback: event level 0..9, the event text (valid during the call
 * only), and a context that is always 0. */
typedef void(QV_CALL *qv_chat_callback)(int level, const char *text, int context);

/* Builds the path of qvbroker.ini from QVDIR (QVDIR\qvbroker.ini; without QVDIR
 * the bare name, in the current directory) and checks that the file opens.
 * Registers the library's event forwarding, so chat events flow from here on.
 * Returns 0, or -4 (code 7) when the settings file cannot be opened. */
QV_API int QV_CALL qv_init(void);

/* Registers the chat callback (null removes it); returns the callback given.
 * May be called at any time, before qv_init too. */
QV_API qv_chat_callback QV_CALL qv_setchat(qv_chat_callback callback);

/* Opens the connection of the profile named by [settings] connectiontype.
 * Returns 0 when open or already connected; otherwise the negative result of
 * the set-up (e.g. -2 code 15: no TCP connection could be made; -4 code 5: no
 * package code; -4 code 29: no valid connection type). On failure qv_getstatus's
 * call_status holds the error code. */
QV_API int QV_CALL qv_connect(void);

/* Sets the reply time-out, in seconds, of the current connection. Not kept for
 * later connections: each new connection starts from the settings' time-out. */
QV_API void QV_CALL qv_settimeout(int seconds);

/* Sends a request; connects first when not connected.
 *   data, length  the payload: length bytes at data. With length 0, data is the
 *                 path of a file whose contents are sent (as qv_sendfile).
 *   compress      non-zero: compress the payload (zlib). Stays in force for later
 *                 requests on this connection.
 *   encrypt       non-zero: encipher the payload. Stays in force likewise.
 *   source        source id (at most 8 characters), or null for the settings'
 *                 own ([user] sourceid).
 *   password      password (at most 8 characters), or null for the settings' own.
 *   item_name     the request's item: for a typed document (and kind 139)
 *                 the mailbox that stores it, at most 8 characters: a longer
 *                 name is refused (-5, code 67) and nothing is sent, since
 *                 its first 8 characters could name another mailbox. For the
 *                 other kinds any name; its first 8 characters are carried.
 *   kind          the request kind (see QV_KIND_* above).
 *   option        a byte carried with the request; stored with a document and
 *                 returned with it by qv_getfile.
 *   subject       a text carried with the request (may be null).
 * Returns 0 once the whole payload has been handed to the transport. Must be
 * followed by qv_get or qv_getfile for the reply. */
QV_API int QV_CALL qv_send(const void *data, unsigned int length, int compress, int encrypt,
                           const char *source, const char *password, const char *item_name,
                           int kind, int option, const char *subject);

/* Sends the file file_path as a request: the arguments as for qv_send. Returns
 * once the first part is written; the rest goes out while qv_get or qv_getfile
 * waits for the reply (progress events come then). The switch keeps the file's
 * base name and hands it back with the document. Returns -7 (code 9) when the
 * file cannot be opened. */
QV_API int QV_CALL qv_sendfile(const char *file_path, int compress, int encrypt,
                               const char *source, const char *password, const char *item_name,
                               int kind, int option, const char *subject);

/* Reads the reply to the last request.
 *   buffer, capacity  where the reply's payload is written, and its size. When
 *                     capacity is below the payload's size the call returns -6
 *                     (error code 70) and reads nothing; the error text says how
 *                     many bytes the reply needs ("API ERROR The buffer is too
 *                     small for the reply: the reply needs N bytes, the buffer
 *                     holds M"). The reply stays: call qv_get again with a
 *                     buffer that large.
 *   received          receives the number of payload bytes written (may be
 *                     null); left as it was when the buffer is too small.
 *   reference         receives the reply's reference number (may be null): for a
 *                     stored document, the number the switch gave it.
 * Returns 0, the reply's error class, or the switch's error as -N. */
QV_API int QV_CALL qv_get(void *buffer, unsigned int capacity, unsigned int *received,
                          unsigned int *reference);

/* Reads the reply to the last request and stores the file it delivers.
 *   path       a writable buffer of QV_PATH_SIZE (1024) bytes holding a path.
 *              When the path ends with a separator ('\' or '/'), the reply's file
 *              name is appended to it and written back into the buffer, so that
 *              the host learns the name. An existing file is replaced; the file
 *              is written under a temporary name and renamed when complete.
 *              A file name from the switch that this system cannot use is
 *              replaced by a name made from the document (an event says so).
 *              A file that cannot be stored (no path, a path too long, a file
 *              that cannot be created or named) gives -5 or -7 with code 81,
 *              the text naming the path and the system's reason; the switch
 *              keeps the document.
 *   reference  receives the reply's reference number (may be null).
 *   kind       receives one byte: the low byte of the reply's kind, mapped as
 *              told under the request kinds above (may be null).
 *   option     receives the document's option byte (may be null).
 * Returns 0 once the file is stored and flushed to the disk; -3 with code 65
 * when the reply's kind byte is 0 (after a Fetch: no document waits; a reply
 * that carries bytes or a file name all the same is refused at the close);
 * -7 with code 68 when the file could not be written or flushed in full (no
 * partial file is left under its name); otherwise the reply's error class. */
QV_API int QV_CALL qv_getfile(char *path, unsigned int *reference, unsigned char *kind,
                              unsigned char *option);

/* qv_send with the first ten arguments, then qv_get with the last four. */
QV_API int QV_CALL qv_sendget(const void *data, unsigned int length, int compress, int encrypt,
                              const char *source, const char *password, const char *item_name,
                              int kind, int option, const char *subject, void *buffer,
                              unsigned int capacity, unsigned int *received,
                              unsigned int *reference);

/* Returns the text of the current error state ("SUCCESS" before any error);
 * valid until the next call. */
QV_API const char *QV_CALL qv_errormsg(void);

/* Fills the six outputs; any may be null and is then skipped.
 *   reserved     always 0.
 *   notice       1 when the last reply carried the switch's notice flag; read and
 *                cleared.
 *   result       1 when the last typed document's reply carried a result; read
 *                and cleared.
 *   error_code   the current error code (the number of its catalogue text).
 *   call_status  1 after a successful set-up or reply, 0 when the last reply
 *                carried an error, the error code when the last connection
 *                attempt failed.
 *   status_text  receives a pointer to a copy (at most 127 characters) of the
 *                current error text, valid until the next call. */
QV_API void QV_CALL qv_getstatus(int *reserved, int *notice, int *result, int *error_code,
                                 int *call_status, char **status_text);

/* Closes the current connection, acknowledging the last reply when it was
 * taken whole and nothing unread follows it, refusing it otherwise (see
 * DELIVERIES); always 0. */
QV_API int QV_CALL qv_disconnect(void);

/* Disconnects when connected; always 0. The library keeps its state: qv_init and
 * qv_connect may follow. */
QV_API int QV_CALL qv_end(void);

/* These two do nothing; a host may call them with any arguments. */
#if defined(__cplusplus)
QV_API void QV_CALL qv_cancel(...);
QV_API void QV_CALL qv_getheader(...);
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 202311L
/* C23: an empty list means no arguments; "..." alone is allowed. */
QV_API void QV_CALL qv_cancel(...);
QV_API void QV_CALL qv_getheader(...);
#else
/* An empty list leaves the arguments unchecked. */
QV_API void QV_CALL qv_cancel();
QV_API void QV_CALL qv_getheader();
#endif

#ifdef __cplusplus
}
#endif

#endif /* QVAPI_H */

/*
 * qvclient.h - clients as handles: the interface of qvapi32a for hosts that
 * serve several users, or work from several threads, at once.
 *
 * Each qvc_client owns its settings, its connection, its error, its callbacks
 * and its message catalogue. The fifteen qv_* exports of qvapi.h go on as
 * they are, over a client of the library's own; the two interfaces may be
 * used in one process. docs/handle-api.md maps each qv_* export to the
 * functions here; the man page qvclient(3) describes them by group.
 *
 * THREADS
 *   Different clients may be used from different threads at the same time.
 *   One client is used from one thread at a time: the library takes no lock,
 *   so a host that hands a client from thread to thread makes sure that one
 *   call has returned before the next begins. Callbacks run on the thread of
 *   the call that reports, inside it; a callback may not call the library on
 *   its own client (the call is refused with QV_ERR_SEQUENCE), but may use
 *   another client.
 *
 * RESULTS AND ERRORS
 *   0 is success; a negative result is an error class (QV_ERR_* of qvapi.h)
 *   or QVC_ERR_REMOTE when the switch answered with an error of its own.
 *   Each call's error belongs to that call and to its client: a call that
 *   succeeds clears it, and no other client sees it. qvc_error() gives it
 *   whole: the class, the code (the number of its catalogue text), the
 *   switch's status (apart from the class, never folded into it), the
 *   operating system's error number where a system call failed, what the
 *   failure concerns (a path, a key and its section, an address) and the
 *   whole text. The text of any code is qvc_codetext's, without a failure.
 *
 * DELIVERIES
 *   As with the fifteen exports (qvapi.h, DELIVERIES): a fetched document
 *   leaves the switch only when the connection closes (qvc_disconnect,
 *   qvc_close) and the close acknowledges the last reply, which it does only
 *   when every byte of it reached the host. Delivery is at least once.
 *
 * TEXTS
 *   Texts returned by the library belong to the client (qvc_version's to the
 *   library) and stay valid until the next call on that client.
 */
#ifndef QVCLIENT_H
#define QVCLIENT_H

#include "qvapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A client. Made by qvc_open or qvc_openwith, ended by qvc_close. */
typedef struct qvc_client qvc_client;

/* The switch answered a request with an error of its own: qvc_error gives its
 * status (switch_status) and its text. No qv_* export returns this value. */
#define QVC_ERR_REMOTE (-1)

/* --- Opening and closing ------------------------------------------------ */

/* Opens a client on a settings file (the format of qvbroker.ini,
 * docs/settings.md). A null or empty path takes qvbroker.ini in the directory
 * named by QVDIR, as qv_init does. The message catalogue is looked for
 * beside the settings file first, then as qv_init's is.
 * Returns 0, or the class of the failure (QV_ERR_CONFIG, code 7: the file
 * cannot be opened; its path and the system's reason in the error). *client
 * receives a client even then, so that qvc_error can tell why; it is null
 * only when no memory was left (QV_ERR_RESOURCE). Close it with qvc_close in
 * every case. Nothing is connected yet. */
QV_API int QV_CALL qvc_open(const char *settings_path, qvc_client **client);

/* One setting given in code: the section and key of docs/settings.md and its
 * value, as a line "key=value" under "[section]" of qvbroker.ini gives it. */
typedef struct qvc_setting {
  const char *section;
  const char *key;
  const char *value;
} qvc_setting;

/* Opens a client on settings given in code, with no file at all:
 *   conninfo  null, or a text of "section.key=value" pairs separated by
 *             spaces or semicolons, e.g.
 *             "settings.connectiontype=IP IP.address=10.0.0.5 IP.port=7001
 *              user.sourceid=ALICE user.password=s3cret user.packagecode=PKG01"
 *             (a value with blanks, ';' or quotes goes in single or double
 *             quotes, in which a backslash takes the next character as it is);
 *   settings, count  null and 0, or count settings; a key given in both takes
 *             the list's value.
 * Every key of docs/settings.md may be given; a key not given is absent, as
 * from a file without it. Results as for qvc_open. */
QV_API int QV_CALL qvc_openwith(const char *conninfo, const qvc_setting *settings, unsigned int count,
                                qvc_client **client);

/* Disconnects (as qvc_disconnect) and frees the client. Null does nothing. */
QV_API void QV_CALL qvc_close(qvc_client *client);

/* --- Connecting ---------------------------------------------------------- */

/* Opens the connection of the profile named by [settings] connectiontype;
 * 0 when open or already connected. Requests connect by themselves when
 * needed. */
QV_API int QV_CALL qvc_connect(qvc_client *client);

/* Closes the connection, acknowledging the last reply only when it was taken
 * whole and nothing unread follows it (see DELIVERIES); 0 when no connection
 * was open too. */
QV_API int QV_CALL qvc_disconnect(qvc_client *client);

/* Sets the reply time-out, in seconds, of the open connection (as
 * qv_settimeout). */
QV_API int QV_CALL qvc_settimeout(qvc_client *client, int seconds);

/* --- Requests ------------------------------------------------------------ */

/* What a request carries besides its payload; the meaning of each field is
 * that of the argument of qv_send with the same name. A null pointer takes
 * the settings' own (source, password) or none (item_name, subject). */
typedef struct qvc_request {
  int kind;              /* the request kind (QV_KIND_FETCH, 121, 122, a typed document k) */
  const char *item_name; /* for a typed document: the mailbox that stores it (at most 8 characters) */
  const char *subject;
  int option;            /* a byte stored with a document */
  const char *source;    /* source id, at most 8 characters; null: [user] sourceid */
  const char *password;  /* null: [user] password */
  int compress;          /* non-zero: compress the payload */
  int encrypt;           /* non-zero: encipher the payload */
} qvc_request;

/* Sends length bytes at data (length 0: an empty payload; never a file name,
 * unlike qv_send). Returns 0 once the whole payload is written; the reply is
 * then read with qvc_get, qvc_read or qvc_getfile before the next request. */
QV_API int QV_CALL qvc_send(qvc_client *client, const qvc_request *request, const void *data,
                            unsigned int length);

/* Sends the file at path. Returns once its first part is written; the rest
 * goes out while the reply is awaited. The error names the path and the
 * system's reason when the file cannot be opened (QV_ERR_FILE). */
QV_API int QV_CALL qvc_sendfile(qvc_client *client, const qvc_request *request, const char *path);

/* What a reply is, before its payload is read. */
typedef struct qvc_reply {
  unsigned int size;      /* the payload's size in bytes (uncompressed) */
  unsigned int reference; /* the reply's reference number (for a document: its number at the switch) */
  int kind;               /* the low byte of the reply's kind, as qv_getfile reports it */
  int option;             /* the document's option byte */
  int notice;             /* 1 when the switch set its notice flag */
  int result;             /* 1 when the reply carries the switch's result flag */
  char file_name[256];    /* the file name the reply carries ("" for none) */
} qvc_reply;

/* Waits for the reply to the last request and describes it, reading none of
 * its payload: a host learns the size it needs before it reads. May be called
 * again; the payload is then read with qvc_get, qvc_read or qvc_getfile.
 * Returns 0 or the reply's error (QVC_ERR_REMOTE for the switch's own). */
QV_API int QV_CALL qvc_replyinfo(qvc_client *client, qvc_reply *info);

/* Reads the reply's payload whole into buffer (capacity bytes). When capacity
 * is below the payload's size: QV_ERR_RESOURCE (code 70) and nothing is read;
 * qvc_replyinfo tells the size, or qvc_read takes it in pieces. received and
 * reference may be null. */
QV_API int QV_CALL qvc_get(qvc_client *client, void *buffer, unsigned int capacity, unsigned int *received,
                           unsigned int *reference);

/* Reads the next piece of the reply's payload: up to capacity bytes into
 * buffer, *received the number written. *received is 0 once the payload has
 * been read to its end (the reply is then taken whole). */
QV_API int QV_CALL qvc_read(qvc_client *client, void *buffer, unsigned int capacity, unsigned int *received);

/* How qvc_getfile treats a file that exists under the name it stores to. */
#define QVC_REPLACE 0   /* the new file replaces it (as qv_getfile) */
#define QVC_KEEP 1      /* never replaced, not even a file made meanwhile: the new file takes the
                           name with ".1", ".2", ... added */

/* What qvc_getfile stored. */
typedef struct qvc_fileinfo {
  char path[QV_PATH_SIZE]; /* the path the file was stored under */
  unsigned int reference;
  int kind;                /* as qv_getfile's kind */
  int option;
} qvc_fileinfo;

/* Reads the reply and stores the file it delivers at path; a path ending with
 * a separator (or empty) names a directory, and the reply's file name is put
 * after it. mode is QVC_REPLACE or QVC_KEEP. info (may be null) receives the
 * path used and the reply's numbers. Results as for qv_getfile; the error of
 * a file that cannot be written names the path and the system's reason. */
QV_API int QV_CALL qvc_getfile(qvc_client *client, const char *path, int mode, qvc_fileinfo *info);

/* qvc_send, then qvc_get. */
QV_API int QV_CALL qvc_sendget(qvc_client *client, const qvc_request *request, const void *data,
                               unsigned int length, void *buffer, unsigned int capacity,
                               unsigned int *received, unsigned int *reference);

/* --- The inbox ----------------------------------------------------------- */

/* One document waiting at the switch, as its inbox list gives it. The list
 * carries no size and no sender: the switch's list has neither. */
typedef struct qvc_inboxentry {
  unsigned int reference; /* the document's number at the switch */
  int kind;               /* the kind as stored: the kind sent + 256 (139 as 262), 16 bits */
  char file_name[256];    /* "" for a text sent without a name */
  char subject[256];      /* "" when the switch gave none */
  int has_subject;        /* 1 when the switch's list gave a subject */
} qvc_inboxentry;

/* Asks the switch for the client's inbox list (a request and its reply, on
 * the client's connection) and fills up to capacity entries. *count receives
 * the number of documents waiting (may be more than capacity: ask again with
 * room enough); *update_waiting (may be null) 1 when a message catalogue
 * update waits as well. The switch has no request that fetches a document by
 * its reference: qvc_fetchfile fetches the oldest. */
QV_API int QV_CALL qvc_inbox(qvc_client *client, qvc_inboxentry *entries, unsigned int capacity,
                             unsigned int *count, int *update_waiting);

/* Fetches the oldest document waiting for the client's source id into dir
 * (a directory path; "" for the current directory), stores it as qvc_getfile
 * does with mode, and closes the connection so that the switch lets it go.
 * *fetched receives 1 when a document was stored, 0 when none waited (the
 * result is then 0). info (may be null) as for qvc_getfile. */
QV_API int QV_CALL qvc_fetchfile(qvc_client *client, const char *dir, int mode, qvc_fileinfo *info,
                                 int *fetched);

/* --- Errors -------------------------------------------------------------- */

/* The error of the client's last call; zeros and empty texts after a call
 * that succeeded. */
typedef struct qvc_errorinfo {
  int error_class;   /* 0, a QV_ERR_* class, or QVC_ERR_REMOTE */
  int code;          /* the number of the catalogue text; 0 for the switch's own error */
  int switch_status; /* the status N the switch answered with (0 for none) */
  int os_error;      /* errno (POSIX) or GetLastError() (Windows) of the failing system call; 0 if none */
  const char *concerns; /* what it concerns: a path, key and section, address and port; "" if nothing named */
  const char *text;  /* the whole text ("SUCCESS" after a call that succeeded) */
} qvc_errorinfo;

/* Fills *info with the error of the client's last call; its texts are valid
 * until the next call on the client. */
QV_API void QV_CALL qvc_error(qvc_client *client, qvc_errorinfo *info);

/* The same, a field at a time. */
QV_API int QV_CALL qvc_errclass(qvc_client *client);
QV_API int QV_CALL qvc_errcode(qvc_client *client);
QV_API int QV_CALL qvc_switchstatus(qvc_client *client);
QV_API int QV_CALL qvc_oserror(qvc_client *client);
QV_API const char *QV_CALL qvc_errmsg(qvc_client *client);

/* The shipped catalogue text of an error code into out (size bytes, cut to
 * fit; "" for a number that is none); no call needs to have failed. Returns 1
 * when the code has a text, else 0. */
QV_API int QV_CALL qvc_codetext(int code, char *out, unsigned int size);

/* --- Callbacks ----------------------------------------------------------- */

/* Events: level (0..9, as the chat levels of qvapi.h), the event's number in
 * the catalogue (1006 for an error, 1008 and 1009 for progress texts), its
 * text (valid during the call) and the user pointer given with it. */
typedef void(QV_CALL *qvc_event_callback)(int level, int number, const char *text, void *user);

/* Registers the client's event callback (null removes it). */
QV_API int QV_CALL qvc_setevents(qvc_client *client, qvc_event_callback callback, void *user);

#define QVC_SENDING 1   /* a request's payload goes out */
#define QVC_RECEIVING 2 /* a reply's payload comes in */

/* Progress of a payload: its direction, the bytes done and the bytes in all
 * (on the wire: compressed bytes when compressed), and the user pointer. It is
 * called after each piece, the last time with done equal to total. A
 * non-zero return stops the transfer: the call fails with QV_ERR_SEQUENCE,
 * code 82, and the connection is closed. A stopped reply is refused, so the
 * switch keeps it and delivers it again; a stopped send may have been stored
 * all the same (a stop at 100% comes after the last byte went out), so look
 * in the inbox before sending again. */
typedef int(QV_CALL *qvc_progress_callback)(int direction, unsigned long long done, unsigned long long total,
                                            void *user);

/* Registers the client's progress callback (null removes it). */
QV_API int QV_CALL qvc_setprogress(qvc_client *client, qvc_progress_callback callback, void *user);

/* --- Version ------------------------------------------------------------- */

/* The library's version, "MAJOR.MINOR.PATCH" (QV_VERSION_STRING of the
 * library that runs, which may be newer than the header). */
QV_API const char *QV_CALL qvc_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QVCLIENT_H */

// The handle API (include/qvclient.h): a Client per handle, each call's own
// error, callbacks with the host's pointer. The work of each call is the
// exports' (client_calls.h) on the handle's Client.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "api/client.h"
#include "api/client_calls.h"
#include "api/handle_calls.h"
#include "api/handle_settings.h"
#include "api/state_exports.h"
#include "api/version.h"
#include "diag/catalogue.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/text.h"
#include "exchange/reply.h"
#include "exchange/request_codes.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "qvclient.h"
#include "settings/setting_items.h"

// The handle behind a qvc_client pointer: the Client that does the work, the last call's error as
// copied by end_call, and the host's callbacks with their user pointers.
struct qvc_client {
  Client client;
  // A copy of the last call's error (the Client's CallError): its texts
  // stay while the Client goes on with the next call.
  int error_class = 0;
  int error_code = 0;
  int switch_status = 0;
  int os_error = 0;
  char concerns[kErrorDetailSize] = "";
  char text[1024] = "SUCCESS";
  qvc_event_callback events = nullptr;
  void* events_user = nullptr;
  qvc_progress_callback progress = nullptr;
  void* progress_user = nullptr;
  // Set and cleared only by CallbackScope; while it is true, refused() turns calls on this handle
  // away.
  bool in_callback = false;  // a callback of this client runs
};

namespace {

constexpr const char* kSettingsFile = "qvbroker.ini";
// The inbox list request, as the library's own update pass and qvcli send it:
// kind 30 on the wire is host kind 30 - 256.
constexpr int kInboxKind = kWireKindInboxList - kTypedKindOffset;
constexpr const char* kInboxItem = "VUDU0000";
constexpr const char* kInboxSubject = "InboxList";

// Marks the handle as inside a host callback for the scope's lifetime, so that calls made from
// within the callback are refused with QV_ERR_SEQUENCE.
class CallbackScope {
 public:
  explicit CallbackScope(qvc_client* h) : h_(h) { h_->in_callback = true; }
  ~CallbackScope() { h_->in_callback = false; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  qvc_client* h_;
};

// The Client's event sink, registered by open_on with the handle as its user pointer; it does
// nothing until the host sets a callback with qvc_setevents.
void forward_event(int level, int number, const char* text, void* user) {
  auto* h = static_cast<qvc_client*>(user);
  if (h->events == nullptr) return;
  const CallbackScope scope(h);
  h->events(level, number, text, h->events_user);
}

// With no progress callback set it answers 0; otherwise the host's return value is passed back to
// the transfer.
int forward_progress(int direction, uint64_t done, uint64_t total, void* user) {
  auto* h = static_cast<qvc_client*>(user);
  if (h->progress == nullptr) return 0;
  const CallbackScope scope(h);
  return h->progress(direction, done, total, h->progress_user);
}

void clear_error(qvc_client* h) {
  h->error_class = 0;
  h->error_code = 0;
  h->switch_status = 0;
  h->os_error = 0;
  h->concerns[0] = '\0';
  txt_copycut(h->text, sizeof h->text, "SUCCESS");
}

// The start of a call: its error starts empty, on the handle and in the
// Client's diagnostics.
void begin_call(qvc_client* h) {
  clear_error(h);
  err_clearcall(h->client.diag);
}

// The end of a call: a failure is copied from the Client's CallError, a
// refusal of the switch as QVC_ERR_REMOTE with its status apart. A stopped transfer leaves a
// connection fit only to be closed, and it is closed.
int end_call(qvc_client* h, int result) {
  // Any non-negative result counts as success and is reported as 0, with the handle's error
  // cleared.
  if (result >= 0) {
    clear_error(h);
    return 0;
  }
  const CallError& e = h->client.diag.call;
  // When the Client recorded no error class, the negative result itself becomes the class, the
  // code is 0, and a generic text is used.
  h->error_class = e.error_class != 0 ? e.error_class : result;
  h->error_code = e.error_class != 0 ? e.error_code : 0;
  h->switch_status = e.switch_status;
  // A status from the switch overrides the class with QVC_ERR_REMOTE, whatever the Client
  // recorded.
  if (e.switch_status != 0) h->error_class = QVC_ERR_REMOTE;
  h->os_error = e.os_error;
  txt_copycut(h->concerns, sizeof h->concerns, e.concerns);
  txt_copycut(h->text, sizeof h->text, e.error_class != 0 ? e.text : "API ERROR the call failed");
  // The disconnect comes after the copy, so the handle keeps the cancellation error rather than
  // the disconnect's result.
  if (h->error_code == kErrCancelled) api_disconnect(h->client);
  return h->error_class;
}

// A call refused without being recorded (no client, a call from inside the
// client's own callback).
bool refused(qvc_client* h) { return h == nullptr || h->in_callback; }

// Opens the client on its settings (a file must open), with dir as the
// library directory: the catalogue is looked for there first.
int open_on(qvc_client* h, SettingsSource source, const char* dir) {
  LibrarySettings& s = h->client.settings;
  s.source = std::move(source);
  s.has_library_dir = dir != nullptr && dir[0] != '\0';
  txt_copycut(s.library_dir, sizeof s.library_dir, s.has_library_dir ? dir : "");
  // Points into s.library_dir, so it stays valid as long as the Client lives; it is null when no
  // directory was given.
  h->client.diag.catalogue.library_dir = s.has_library_dir ? s.library_dir : nullptr;
  // Both hooks carry h as the user pointer, so the Client's events and progress reach this
  // handle's host callbacks.
  err_setsink(h->client.diag.events, forward_event, nullptr, h);
  h->client.diag.progress = ProgressHook{forward_progress, h};
  begin_call(h);
  int os_error = 0;
  // The OS error is dropped here; api_probesettings has already put the system's reason into the
  // recorded detail.
  return end_call(h, api_probesettings(h->client, &os_error));
}

// The QVDIR directory, or "" without it.
void library_dir_of_environment(char* out, std::size_t size) {
  // When QVDIR is not set, out is left empty.
  if (!plat_getenv("QVDIR", out, size)) out[0] = '\0';
}

// Returns null when allocation fails, rather than throwing.
qvc_client* new_client() { return new (std::nothrow) qvc_client; }

}  // namespace

extern "C" {

QV_API int QV_CALL qvc_open(const char* settings_path, qvc_client** client) {
  if (client == nullptr) return QV_ERR_ARGUMENT;
  // *client is written even when allocation fails, so the host sees null.
  qvc_client* h = *client = new_client();
  if (h == nullptr) return QV_ERR_RESOURCE;
  char dir[1024] = "";
  char path[1024] = "";
  if (settings_path == nullptr || settings_path[0] == '\0') {
    // As qv_init: QVDIR\qvbroker.ini, or the bare name in the current directory.
    library_dir_of_environment(dir, sizeof dir);
    // The path is built with a backslash separator, as qv_init builds it.
    if (dir[0] != '\0')
      std::snprintf(path, sizeof path, "%s\\%s", dir, kSettingsFile);
    else
      txt_copycut(path, sizeof path, kSettingsFile);
  } else {
    txt_copycut(path, sizeof path, settings_path);
    // The catalogue beside the settings file comes first.
    std::size_t n = std::strlen(path);
    while (n > 0 && !plat_isseparator(path[n - 1])) --n;
    // n is the length up to and including the last separator: for "cfg/qvbroker.ini" n is 4 and
    // dir becomes "cfg"; for "/qvbroker.ini" n is 1 and dir keeps the root "/".
    if (n > 0) {
      std::memcpy(dir, path, n);
      dir[n == 1 ? 1 : n - 1] = '\0';
    } else {
      // A bare file name has no directory of its own, so QVDIR is used.
      library_dir_of_environment(dir, sizeof dir);
    }
  }
  return open_on(h, SettingsSource(path), dir);
}

QV_API int QV_CALL qvc_openwith(const char* conninfo, const qvc_setting* settings, unsigned int count,
                                qvc_client** client) {
  if (client == nullptr) return QV_ERR_ARGUMENT;
  qvc_client* h = *client = new_client();
  if (h == nullptr) return QV_ERR_RESOURCE;
  char dir[1024] = "";
  library_dir_of_environment(dir, sizeof dir);
  begin_call(h);
  // When the connection info and settings cannot be held, the handle stays open but the call fails
  // with QV_ERR_CONFIG and the problem text.
  HandleSettingsBuilt held = hold_settings(conninfo, settings, count);
  if (!held.problem.empty()) {
    // The sink is set before err_fail, so the failure is reported through this handle's
    // forward_event.
    err_setsink(h->client.diag.events, forward_event, nullptr, h);
    return end_call(h, err_fail(h->client.diag, QV_ERR_CONFIG, kErrSettingsFile, held.problem.c_str()));
  }
  return open_on(h, std::move(held.source), dir);
}

QV_API void QV_CALL qvc_close(qvc_client* client) {
  // Closing from inside one of the client's own callbacks is ignored; otherwise the connection is
  // let go before the handle and its Client are deleted.
  if (client == nullptr || client->in_callback) return;
  api_disconnect(client->client);
  delete client;
}

QV_API int QV_CALL qvc_connect(qvc_client* h) {
  // A refusal returns QV_ERR_SEQUENCE without touching the handle's recorded error.
  if (refused(h)) return QV_ERR_SEQUENCE;
  begin_call(h);
  return end_call(h, api_connect(h->client));
}

QV_API int QV_CALL qvc_disconnect(qvc_client* h) {
  if (refused(h)) return QV_ERR_SEQUENCE;
  begin_call(h);
  return end_call(h, api_disconnect(h->client));
}

QV_API int QV_CALL qvc_settimeout(qvc_client* h, int seconds) {
  if (refused(h)) return QV_ERR_SEQUENCE;
  begin_call(h);
  api_settimeout(h->client, seconds);
  // Setting the timeout always succeeds, so the handle's error is cleared.
  return end_call(h, 0);
}

QV_API int QV_CALL qvc_send(qvc_client* h, const qvc_request* r, const void* data, unsigned int length) {
  if (refused(h)) return QV_ERR_SEQUENCE;
  begin_call(h);
  if (r == nullptr) return end_call(h, err_fail(h->client.diag, QV_ERR_ARGUMENT, kErrMissingArgument, "no request"));
  // An empty payload is never a file name here.
  const void* payload = length != 0 ? data : "";
  return end_call(h, api_send(h->client, payload, length, r->compress, r->encrypt, r->source, r->password,
                              r->item_name, r->kind, r->option, r->subject));
}

QV_API int QV_CALL qvc_sendfile(qvc_client* h, const qvc_request* r, const char* path) {
  if (refused(h)) return QV_ERR_SEQUENCE;
  begin_call(h);
  // Both a missing request and an empty path fail the same way, before anything is sent.
  if (r == nullptr || path == nullptr || path[0] == '\0')
    return end_call(h, err_fail(h->client.diag, QV_ERR_ARGUMENT, kErrMissingArgument, "no request or no path"));
  return end_call(h, api_sendfile(h->client, path, r->compress, r->encrypt, r->source, r->password, r->item_name,
                                  r->kind, r->option, r->subject));
}

QV_API int QV_CALL qvc_replyinfo(qvc_client* h, qvc_reply* info) {
  if (refused(h)) return QV_ERR_SEQUENCE;
  begin_call(h);
  ReplyFacts facts;
  const int result = api_replyfacts(h->client, &facts);
  // The facts are copied only on success and only when info is given; the reply stays in hand
  // either way, so qvc_read can go on to read it.
  if (result == 0 && info != nullptr) {
    info->size = facts.size;
    info->reference = facts.reference;
    info->kind = facts.kind;
    info->option = facts.option;
    info->notice = facts.notice;
    info->result = facts.result;
    txt_copycut(info->file_name, sizeof info->file_name, facts.file_name);
  }
  return end_call(h, result);
}

QV_API int QV_CALL qvc_get(qvc_client* h, void* buffer, unsigned int capacity, unsigned int* received,
                           unsigned int* reference) {
  if (refused(h)) return QV_ERR_SEQUENCE;
  begin_call(h);
  return end_call(h, api_get(h->client, buffer, capacity, received, reference));
}

QV_API int QV_CALL qvc_read(qvc_client* h, void* buffer, unsigned int capacity, unsigned int* received) {
  if (refused(h)) return QV_ERR_SEQUENCE;
  begin_call(h);
  unsigned int count = 0;
  const int result = api_readpiece(h->client, buffer, capacity, &count);
  // Written even on failure, when it is 0.
  if (received != nullptr) *received = count;
  return end_call(h, result);
}

QV_API int QV_CALL qvc_getfile(qvc_client* h, const char* path, int mode, qvc_fileinfo* info) {
  if (refused(h)) return QV_ERR_SEQUENCE;
  begin_call(h);
  char target[QV_PATH_SIZE];
  if (path == nullptr) path = "";
  // The path is checked against QV_PATH_SIZE first, so the copy below never cuts it short.
  if (std::strlen(path) >= sizeof target)
    return end_call(h, err_fail(h->client.diag, QV_ERR_ARGUMENT, kErrMissingArgument, "the path is too long"));
  txt_copycut(target, sizeof target, path);
  unsigned int reference = 0;
  unsigned char kind = 0, option = 0;
  // QVC_KEEP numbers the saved file when the name is taken; any other mode replaces it.
  const int save = mode == QVC_KEEP ? kSaveNumbered : kSaveReplace;
  const int result = api_getfile_saving(h->client, target, &reference, &kind, &option, save);
  // Filled even when the call fails; with numbered saving, target holds the name actually used.
  if (info != nullptr) {
    txt_copycut(info->path, sizeof info->path, target);
    info->reference = reference;
    info->kind = kind;
    info->option = option;
  }
  return end_call(h, result);
}

QV_API int QV_CALL qvc_sendget(qvc_client* h, const qvc_request* r, const void* data, unsigned int length,
                               void* buffer, unsigned int capacity, unsigned int* received,
                               unsigned int* reference) {
  // Two full calls, each beginning and ending its own error; when the send fails, no get is made
  // and the send's error stands on the handle.
  const int result = qvc_send(h, r, data, length);
  if (result != 0) return result;
  return qvc_get(h, buffer, capacity, received, reference);
}

QV_API int QV_CALL qvc_inbox(qvc_client* h, qvc_inboxentry* entries, unsigned int capacity, unsigned int* count,
                             int* update_waiting) {
  if (refused(h)) return QV_ERR_SEQUENCE;
  begin_call(h);
  if (count != nullptr) *count = 0;
  if (update_waiting != nullptr) *update_waiting = 0;
  char source[kSettingAnswerSize] = "";
  api_settingitem(h->client, kItemSourceId, source);
  char request[kSettingAnswerSize + 32];
  // At most 8 characters of the source id are used, and n, the length without the terminator,
  // becomes the request's length.
  const int n = std::snprintf(request, sizeof request, "%.8s||qvapi32a|", source);
  int result = api_send(h->client, request, static_cast<unsigned>(n), 1, 0, nullptr, nullptr, kInboxItem,
                        kInboxKind, 0, kInboxSubject);
  ReplyFacts facts;
  // The reply's facts give the size to allocate before its payload is taken.
  if (result == 0) result = api_replyfacts(h->client, &facts);
  if (result != 0) return end_call(h, result);
  // One byte more than the payload, for the terminator set below.
  const std::unique_ptr<char[]> list(new (std::nothrow) char[facts.size + 1u]);
  if (!list) return end_call(h, err_fail(h->client.diag, QV_ERR_RESOURCE, kErrCopyMemory, "the inbox list"));
  unsigned int received = 0;
  result = api_get(h->client, list.get(), facts.size, &received, nullptr);
  if (result != 0) return end_call(h, result);
  // received is at most facts.size, so the terminator always falls inside the buffer.
  list[received] = '\0';
  const InboxParse parsed = parse_inbox(list.get(), received, entries, capacity);
  if (count != nullptr) *count = parsed.documents;
  if (update_waiting != nullptr) *update_waiting = parsed.update_waiting ? 1 : 0;
  return end_call(h, 0);
}

QV_API int QV_CALL qvc_fetchfile(qvc_client* h, const char* dir, int mode, qvc_fileinfo* info, int* fetched) {
  // Cleared before the refusal check, so even a refused call reports nothing fetched.
  if (fetched != nullptr) *fetched = 0;
  if (refused(h)) return QV_ERR_SEQUENCE;
  begin_call(h);
  char target[QV_PATH_SIZE];
  if (dir == nullptr) dir = "";
  const std::size_t n = std::strlen(dir);
  // There must be room for the directory, one separator and the terminator: a directory of
  // QV_PATH_SIZE - 2 characters still fits.
  if (n + 2 > sizeof target)
    return end_call(h, err_fail(h->client.diag, QV_ERR_ARGUMENT, kErrMissingArgument,
                                "the directory path is too long"));
  // A directory: the document's own name goes after it.
  std::snprintf(target, sizeof target, "%s%s", dir, n == 0 || plat_isseparator(dir[n - 1]) ? "" : "/");
  // The fetch request carries an empty payload and no subject.
  int result = api_send(h->client, "", 0, 1, 0, nullptr, nullptr, "FETCH", QV_KIND_FETCH, 0, nullptr);
  if (result != 0) return end_call(h, result);
  unsigned int reference = 0;
  unsigned char kind = 0, option = 0;
  const int save = mode == QVC_KEEP ? kSaveNumbered : kSaveReplace;
  bool none_waits = false;
  // none_waits tells apart the empty answer, where no file waits, from a real failure.
  result = api_getfile_saving(h->client, target, &reference, &kind, &option, save, &none_waits);
  if (result == 0 && info != nullptr) {
    txt_copycut(info->path, sizeof info->path, target);
    info->reference = reference;
    info->kind = kind;
    info->option = option;
  }
  if (result != 0 && !none_waits) {
    // The close refuses what was not stored: the switch keeps it.
    const int failed = end_call(h, result);
    api_disconnect(h->client);
    return failed;
  }
  // The close lets the stored document go.
  if (fetched != nullptr) *fetched = result == 0 ? 1 : 0;
  // The call's error is cleared so that the outcome rests on the disconnect alone; when no file
  // waited, fetched stays 0 and the call can still succeed.
  err_clearcall(h->client.diag);
  return end_call(h, api_disconnect(h->client));
}

QV_API void QV_CALL qvc_error(qvc_client* h, qvc_errorinfo* info) {
  if (info == nullptr) return;
  if (h == nullptr) {
    *info = qvc_errorinfo{QV_ERR_ARGUMENT, 0, 0, 0, "", "no client"};
    return;
  }
  *info = qvc_errorinfo{h->error_class, h->error_code, h->switch_status, h->os_error, h->concerns, h->text};
}

// For a null handle the class is QV_ERR_ARGUMENT and the other values are 0.
QV_API int QV_CALL qvc_errclass(qvc_client* h) { return h != nullptr ? h->error_class : QV_ERR_ARGUMENT; }
QV_API int QV_CALL qvc_errcode(qvc_client* h) { return h != nullptr ? h->error_code : 0; }
QV_API int QV_CALL qvc_switchstatus(qvc_client* h) { return h != nullptr ? h->switch_status : 0; }
QV_API int QV_CALL qvc_oserror(qvc_client* h) { return h != nullptr ? h->os_error : 0; }
QV_API const char* QV_CALL qvc_errmsg(qvc_client* h) { return h != nullptr ? h->text : "no client"; }

QV_API int QV_CALL qvc_codetext(int code, char* out, unsigned int size) {
  // Into the host's buffer: the text stands unterminated in the built-in
  // table, and the library keeps no buffer shared by clients and threads.
  const std::string_view found = code > 0 && code < 1000 ? err_builtintext(code) : std::string_view();
  // Codes outside 1 to 999, and codes with no text, leave an empty string in out and return 0; a
  // code with a text returns 1.
  if (out != nullptr && size > 0) txt_copycut(out, size, std::string(found).c_str());
  return found.empty() ? 0 : 1;
}

// No call is begun here, so the handle's last recorded error stays as it was.
QV_API int QV_CALL qvc_setevents(qvc_client* h, qvc_event_callback callback, void* user) {
  if (refused(h)) return QV_ERR_SEQUENCE;
  h->events = callback;
  h->events_user = user;
  return 0;
}

QV_API int QV_CALL qvc_setprogress(qvc_client* h, qvc_progress_callback callback, void* user) {
  if (refused(h)) return QV_ERR_SEQUENCE;
  h->progress = callback;
  h->progress_user = user;
  return 0;
}

QV_API const char* QV_CALL qvc_version(void) { return lib_versiontext(); }

}  // extern "C"

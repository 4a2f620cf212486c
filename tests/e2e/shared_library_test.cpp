// The shared library itself, loaded as a host loads it, against the switch.
// It has its own library state, apart from the core linked into this program.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "diag/error_codes.h"
#include "e2e_support.h"

namespace e2e {
namespace {

// Keeps the dlopen handle and one function pointer per export; each pointer is typed with decltype
// of the linked core's own declaration, so calls through the loaded copy are checked against the
// same signatures as direct calls.
struct Exports {
  void* handle = nullptr;
  decltype(&qv_init) init = nullptr;
  decltype(&qv_setchat) setchat = nullptr;
  decltype(&qv_connect) connect = nullptr;
  decltype(&qv_settimeout) settimeout = nullptr;
  decltype(&qv_send) send = nullptr;
  decltype(&qv_sendfile) sendfile = nullptr;
  decltype(&qv_get) get = nullptr;
  decltype(&qv_getfile) getfile = nullptr;
  decltype(&qv_sendget) sendget = nullptr;
  decltype(&qv_errormsg) errormsg = nullptr;
  decltype(&qv_getstatus) getstatus = nullptr;
  decltype(&qv_disconnect) disconnect = nullptr;
  decltype(&qv_end) end = nullptr;
  decltype(&qv_cancel) cancel = nullptr;
  decltype(&qv_getheader) getheader = nullptr;

  template <typename F>
  bool bind(F& slot, const char* name) {
    // dlsym returns a data pointer, so it is cast to the slot's function-pointer type; a null
    // result means the name is not exported.
    slot = reinterpret_cast<F>(dlsym(handle, name));
    return slot != nullptr;
  }
  bool load() {
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here rather than
    // at the first call; RTLD_LOCAL keeps the loaded copy's symbols (and so its state) apart from
    // the core linked into this program.
    handle = dlopen(QV_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    // The && chain stops at the first missing export, so load returns false and every slot after
    // it stays null.
    return bind(init, "qv_init") && bind(setchat, "qv_setchat") && bind(connect, "qv_connect") &&
           bind(settimeout, "qv_settimeout") && bind(send, "qv_send") && bind(sendfile, "qv_sendfile") &&
           bind(get, "qv_get") && bind(getfile, "qv_getfile") && bind(sendget, "qv_sendget") &&
           bind(errormsg, "qv_errormsg") && bind(getstatus, "qv_getstatus") &&
           bind(disconnect, "qv_disconnect") && bind(end, "qv_end") && bind(cancel, "qv_cancel") &&
           bind(getheader, "qv_getheader");
  }
  // The library is closed only here, at the end of the test, so no pointer in this struct may be
  // used after the object is gone.
  ~Exports() {
    if (handle != nullptr) dlclose(handle);
  }
};

TEST_F(SwitchFixture, SharedLibraryExchangesMessagesAndFiles) {
  start();
  Exports lib;
  ASSERT_TRUE(lib.load()) << dlerror();
  EXPECT_EQ(dlsym(lib.handle, "xch_receive"), nullptr);  // nothing but the exports

  lib.setchat(chat);
  ASSERT_EQ(lib.init(), 0);
  ASSERT_EQ(lib.connect(), 0) << lib.errormsg();
  lib.settimeout(10);

  // A message of 4097 bytes, compressed and enciphered, and its reply.
  Bytes doc = pattern(4097);
  uint8_t none[1];
  unsigned received = 9, reference = 0;
  // The reply lands in a one-byte buffer; only the return code and the switch's mailbox are
  // checked, not the reply's bytes.
  ASSERT_EQ(lib.sendget(doc.data(), 4097, 1, 1, nullptr, nullptr, kSource, 5, 0, "so", none, 1,
                        &received, &reference),
            0)
      << lib.errormsg();
  ASSERT_EQ(mailbox().size(), 1u);
  EXPECT_TRUE(mailbox()[0].bytes == pattern(4097));

  // A file, then both back: one through get, one through getfile.
  const fs::path source = scratch_->path() / "so_file.bin";
  write_file(source, pattern(70000, 5));
  ASSERT_EQ(lib.sendfile(source.c_str(), 1, 0, nullptr, nullptr, kSource, 5, 0, nullptr), 0);
  ASSERT_EQ(lib.get(none, 1, &received, &reference), 0) << lib.errormsg();

  // A 5000-byte buffer for a 4097-byte document: received reports how much was filled, and the
  // resize below cuts the buffer to that.
  Bytes back(5000);
  ASSERT_EQ(lib.sendget("", 0, 1, 0, nullptr, nullptr, "F", 0, 0, nullptr, back.data(), 5000,
                        &received, &reference),
            0)
      << lib.errormsg();
  back.resize(received);
  EXPECT_TRUE(back == pattern(4097));

  ASSERT_EQ(lib.send("", 0, 1, 0, nullptr, nullptr, "F", 0, 0, nullptr), 0);
  // getfile is given a directory ending in a backslash, copied with its terminator, and the file
  // is then found under the name it was sent with; the copy needs dir.size() + 1 <= kSavePathSize.
  char path[kSavePathSize] = {};
  const std::string dir = save_.string() + "\\";
  std::memcpy(path, dir.c_str(), dir.size() + 1);
  uint8_t kind = 0;
  ASSERT_EQ(lib.getfile(path, &reference, &kind, nullptr), 0) << lib.errormsg();
  EXPECT_EQ(kind, 5);
  EXPECT_TRUE(read_file(save_ / "so_file.bin") == pattern(70000, 5));

  // A failure reaches the host through the shared library's own state.
  sw_->set_fault(qvs::Fault{.error_status = 3, .error_text = "no"});
  ASSERT_EQ(lib.send(doc.data(), 10, 0, 0, nullptr, nullptr, kSource, 5, 0, nullptr), 0);
  EXPECT_EQ(lib.get(none, 1, nullptr, nullptr), QV_ERR_SEQUENCE);
  EXPECT_STREQ(lib.errormsg(), "REMOTE ERROR : no");
  // The core's qv_errormsg still reports success because the failure was recorded only in the
  // loaded copy's state.
  EXPECT_STREQ(qv_errormsg(), "SUCCESS");  // the core's state is apart
  EXPECT_TRUE(saw_error_event());

  // Both results go unchecked; these calls only reach the two exports through the loaded copy.
  lib.cancel();
  lib.getheader();
  EXPECT_EQ(lib.disconnect(), 0);
  EXPECT_EQ(lib.end(), 0);
  // Clears the loaded copy's callback before ~Exports closes it.
  lib.setchat(nullptr);
  // Waits up to 3000 ms for the switch to count the closed connection.
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& sw) { return sw.connections_closed() >= 1; }, 3000));
}

}  // namespace
}  // namespace e2e

// Every heap allocation of the library made to fail in turn, over a whole
// session against the switch: a compressed and enciphered document sent and
// its reply read, then fetched back into a file. Whatever fails must end in a
// negative result, never a crash, a leak or a file reported as received that
// does not hold the document.
#include "api/client.h"
#include "e2e/e2e_support.h"
#include "platform/memory.h"

namespace e2e {
namespace {

struct Outcome {
  int send = 1, get = 1, fetch = 1, getfile = 1;
  bool all_ok() const { return send == 0 && get == 0 && fetch == 0 && getfile == 0; }
};

}  // namespace

TEST_F(SwitchFixture, EveryAllocationFailingInTurnEndsCleanly) {
  start();
  const Bytes document = pattern(6000, 21);
  bool completed_without_failure = false;
  unsigned swept = 0;
  for (unsigned n = 1; n <= 300 && !completed_without_failure; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    swept = n;
    reset_library();
    ASSERT_EQ(qv_init(), 0);
    plat_failalloc_after(library_.client().seams, n);

    Outcome o;
    o.send = send_document(document, 1, 1);
    if (o.send == 0) {
      unsigned received = 0, reference = 0;
      uint8_t none[1];
      o.get = qv_get(none, sizeof none, &received, &reference);
    }
    char path[kSavePathSize] = {};
    std::snprintf(path, sizeof path, "%s/", save_.c_str());
    if (o.get == 0) o.fetch = send_fetch(1, 1);
    if (o.fetch == 0) {
      unsigned reference = 0;
      unsigned char kind = 0, option = 0;
      o.getfile = qv_getfile(path, &reference, &kind, &option);
    }
    completed_without_failure = plat_failalloc_pending(library_.client().seams) != 0;
    plat_failalloc_after(library_.client().seams, 0);
    qv_disconnect();

    for (int r : {o.send, o.get, o.fetch, o.getfile}) EXPECT_LE(r, 1) << "0, negative, or not reached";
    if (o.getfile == 0) {
      EXPECT_TRUE(read_file(path) == document) << path;
    } else {
      // Nothing that looks received is left behind.
      for (const auto& f : files_in(save_)) EXPECT_TRUE(read_file(f) == document) << f;
    }
    if (!o.all_ok()) {
      EXPECT_NE(library_.client().diag.errors.error_class, 0) << "a failure leaves its class";
    }
    for (const auto& f : files_in(save_)) fs::remove(f);
  }
  EXPECT_TRUE(completed_without_failure) << "the session needs more allocations than the sweep tried";
  RecordProperty("allocations_swept", static_cast<int>(swept));
}

}  // namespace e2e

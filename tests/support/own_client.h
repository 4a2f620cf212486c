// A fresh library for one test or benchmark: the library's own Client made
// anew when the helper starts and when it ends, so that seams, the sink, the
// callback and the defaults a test sets go with it. client() is that Client,
// whose parts a test hands to the layers below the exports.
#pragma once

#include "api/client.h"
#include "api/client_calls.h"

namespace support {

class OwnClient {
 public:
  OwnClient() { renew(); }
  ~OwnClient() { renew(); }
  OwnClient(const OwnClient&) = delete;
  OwnClient& operator=(const OwnClient&) = delete;

  // Starts afresh: the Client so far dies (closing what it holds open) and a
  // new one takes its place, at the same address.
  void renew() { api_renewdefaultclient(); }
  Client& client() { return api_default_client(); }
};

}  // namespace support

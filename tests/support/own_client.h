// A fresh library for one test or benchmark: a Client of its own, on the heap
// (it is some 13 KB), in force from the helper's construction to its end.
// Seams, the sink, the callback and the defaults a test sets go with it.
#pragma once

#include <memory>
#include <optional>

#include "api/client.h"

namespace support {

class OwnClient {
 public:
  OwnClient() { renew(); }
  OwnClient(const OwnClient&) = delete;
  OwnClient& operator=(const OwnClient&) = delete;

  // Starts afresh: the Client so far dies (closing what it holds open) and a
  // new one takes its place.
  // The new one takes the old one's place, so that what a test holds of it
  // (its diagnostics, its seams) stays good.
  void renew() {
    in_place_.reset();
    client_->reset();
    client_->emplace();
    in_place_.emplace(**client_);
  }
  Client& client() { return **client_; }

 private:
  std::unique_ptr<std::optional<Client>> client_ = std::make_unique<std::optional<Client>>();
  std::optional<ClientInPlace> in_place_;  // ends first: the Client dies out of force
};

}  // namespace support

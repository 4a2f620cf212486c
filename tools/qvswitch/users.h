// The switch's users: source id and password, from a text file of lines
// "SOURCEID = password" ('#' starts a comment line).
//
// A source id needs at least 8 characters: the transfer key is derived from
// its first 8, and a client cannot derive one from fewer (it sends 0, which
// would let any password pass). Such users are refused when they are added.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qvs {

struct User {
  std::string source_id;  // as written in the users file
  std::string password;
};

class Users {
 public:
  static constexpr std::size_t kMinIdLength = 8;

  // Adds the users of a file; false (with a reason) when it cannot be read, a
  // line has no '=' or its id is too short.
  bool load(const std::string& path, std::string& error);
  // False (with a reason) for an id shorter than kMinIdLength.
  bool add(const std::string& source_id, const std::string& password, std::string& error);
  // Requests carry at most 8 characters of the id, in any case: compare the
  // first 8 characters without regard to case.
  std::optional<User> find(const std::string& frame_source_id) const;
  bool empty() const { return users_.empty(); }
  std::size_t size() const { return users_.size(); }
  // The user's own mailbox (its inbox): the first 8 characters of its id as
  // configured, whatever case a request writes it in.
  static std::string mailbox_of(const User& user) { return user.source_id.substr(0, 8); }

 private:
  std::vector<User> users_;
};

}  // namespace qvs

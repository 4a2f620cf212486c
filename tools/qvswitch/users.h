// The switch's users: source id and password, from a text file of lines
// "SOURCEID = password" ('#' starts a comment line).
#pragma once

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
  // Adds the users of a file; false (with a reason) when it cannot be read or
  // a line has no '='.
  bool load(const std::string& path, std::string& error);
  void add(const std::string& source_id, const std::string& password);
  // Requests carry at most 8 characters of the id, in any case: compare the
  // first 8 characters without regard to case.
  std::optional<User> find(const std::string& frame_source_id) const;
  bool empty() const { return users_.empty(); }

 private:
  std::vector<User> users_;
};

}  // namespace qvs

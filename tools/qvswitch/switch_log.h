// The operator's log: one line per event (a connection, a request and its
// answer, a stored, delivered or confirmed document, a wrong key, a lock-out,
// a resource error), as "key=value" text or as JSON lines, to standard error
// or a file. Values come from the wire, so every one is escaped: a source id
// or mailbox name cannot forge a line. Nothing secret is ever passed in: no
// password, no transfer key, no payload.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace qvs {

enum class LogFormat { Text, Json };

class SwitchLog {
 public:
  struct Field {
    std::string_view name;
    std::variant<std::string_view, long long> value;
    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
    template <typename N>
      requires std::is_integral_v<N>
    Field(std::string_view n, N v) : name(n), value(static_cast<long long>(v)) {}
  };

  SwitchLog() = default;
  ~SwitchLog();
  SwitchLog(const SwitchLog&) = delete;
  SwitchLog& operator=(const SwitchLog&) = delete;

  // "" logs nothing, "-" to standard error, anything else appends to that file.
  bool open(const std::string& where, LogFormat format, std::string& error);
  bool enabled() const { return out_ != nullptr; }
  void event(std::string_view what, std::initializer_list<Field> fields);

 private:
  std::mutex mutex_;
  std::FILE* out_ = nullptr;
  bool own_file_ = false;
  LogFormat format_ = LogFormat::Text;
};

}  // namespace qvs

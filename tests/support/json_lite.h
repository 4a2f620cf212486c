// A small JSON reader for the known-answer vector files: objects, arrays,
// strings (with \" \\ \/ \n \t \uXXXX below 0x100), numbers, true, false, null.
// Test code only; throws std::runtime_error on malformed input.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace json_lite {

// A parsed JSON value: `type` says which member holds it, and the others keep their defaults.
// Object keys sit in a std::map, so they iterate sorted.
struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> fields;

  bool is_null() const { return type == Type::Null; }
  // False both when the key is absent and when it is present with a null value.
  bool has(const std::string& key) const { return fields.count(key) != 0 && !fields.at(key).is_null(); }
  // Unlike has(), this throws only for an absent key; a null field is returned as is.
  const Value& operator[](const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end()) throw std::runtime_error("no field " + key);
    return it->second;
  }
  const std::string& str() const { return text; }
  // Both casts truncate the stored double, so 2.9 gives 2.
  uint64_t u64() const { return static_cast<uint64_t>(number); }
  int64_t i64() const { return static_cast<int64_t>(number); }
};

class Parser {
 public:
  explicit Parser(std::string s) : s_(std::move(s)) {}
  // Accepts exactly one value followed only by whitespace; anything after it throws with its
  // offset.
  Value parse() {
    Value v = value();
    ws();
    if (p_ != s_.size()) fail("trailing bytes");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string("json: ") + what + " at " + std::to_string(p_));
  }
  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
  }
  // Skips whitespace first and throws at end of input, so callers that peek never index past the
  // string.
  char peek() {
    ws();
    if (p_ >= s_.size()) fail("unexpected end");
    return s_[p_];
  }
  void expect(char c) {
    if (peek() != c) fail("unexpected character");
    ++p_;
  }
  // Does no whitespace skipping of its own; value() has already peeked, so p_ sits on the first
  // non-space byte.
  bool literal(const char* word) {
    std::string w(word);
    if (s_.compare(p_, w.size(), w) == 0) {
      p_ += w.size();
      return true;
    }
    return false;
  }
  std::string string() {
    expect('"');
    std::string out;
    while (true) {
      if (p_ >= s_.size()) fail("unterminated string");
      char c = s_[p_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= s_.size()) fail("bad escape");
      char e = s_[p_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (p_ + 4 > s_.size()) fail("bad \\u");
          unsigned v = static_cast<unsigned>(std::stoul(s_.substr(p_, 4), nullptr, 16));
          p_ += 4;
          if (v > 0xFF) fail("\\u above 0xFF");
          out += static_cast<char>(v);
          break;
        }
        default: fail("bad escape");
      }
    }
  }
  Value value() {
    Value v;
    char c = peek();
    if (c == '{') {
      ++p_;
      v.type = Value::Type::Object;
      // The empty case is taken before the loop so that "{}" does not try to read a key.
      if (peek() == '}') { ++p_; return v; }
      while (true) {
        std::string k = string();
        expect(':');
        // A repeated key overwrites the earlier value.
        v.fields[k] = value();
        if (peek() == ',') { ++p_; continue; }
        expect('}');
        return v;
      }
    }
    if (c == '[') {
      ++p_;
      v.type = Value::Type::Array;
      if (peek() == ']') { ++p_; return v; }
      while (true) {
        v.items.push_back(value());
        if (peek() == ',') { ++p_; continue; }
        expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.type = Value::Type::String;
      v.text = string();
      return v;
    }
    if (literal("true")) { v.type = Value::Type::Bool; v.boolean = true; return v; }
    if (literal("false")) { v.type = Value::Type::Bool; return v; }
    if (literal("null")) return v;
    // The number is whatever stod takes from the next 40 characters; for "-1.5e3," used is 6, the
    // value is -1500, and p_ stops at the comma.
    std::size_t used = 0;
    v.type = Value::Type::Number;
    v.number = std::stod(s_.substr(p_, 40), &used);
    if (used == 0) fail("bad number");
    p_ += used;
    return v;
  }
  std::string s_;
  std::size_t p_ = 0;
};

// The file is read whole in binary mode, so line endings reach the parser unchanged and count as
// whitespace.
inline Value load_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return Parser(ss.str()).parse();
}

// Two hex digits per byte, either case: "0aFF" gives {0x0A, 0xFF}. An empty string gives an empty
// vector.
inline std::vector<uint8_t> from_hex(const std::string& hex) {
  if (hex.size() % 2) throw std::runtime_error("odd hex length");
  std::vector<uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

}  // namespace json_lite

// A parsed JSON document and read-only views into it.
//
// Parsing (and full validation: syntax, UTF-8, nesting depth, number ranges)
// is done by simdjson; the result is copied into a compact tree so that
// simdjson's large header stays inside one translation unit. Integers keep
// their exact 64-bit value; doubles are correctly rounded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vlm::json {

enum class Type : uint8_t { kNull, kBool, kInt64, kUint64, kDouble, kString, kArray, kObject };

std::string_view TypeName(Type t);

class Document;

class Value {
 public:
  Type type() const;
  bool IsNull() const { return type() == Type::kNull; }
  bool IsNumber() const;

  bool GetBool() const;
  int64_t GetInt64() const;    // kInt64 only
  uint64_t GetUint64() const;  // kUint64 only
  double GetDouble() const;    // any number kind
  std::string_view GetString() const;

  // Children of an array or object, in document order.
  size_t size() const;
  template <class F>
  void ForEachElement(F&& f) const {
    for (uint32_t i = FirstChild(); i < End(); i = NextSibling(i)) f(Value(doc_, i));
  }
  // Calls f(key, value) for each member, duplicates included, in order.
  template <class F>
  void ForEachMember(F&& f) const {
    for (uint32_t i = FirstChild(); i < End(); i = NextSibling(i)) f(KeyOf(i), Value(doc_, i));
  }
  // The last member with this key (later duplicates win), if any.
  std::optional<Value> Find(std::string_view key) const;

 private:
  friend class Document;
  Value(const Document* doc, uint32_t index) : doc_(doc), index_(index) {}
  uint32_t FirstChild() const { return index_ + 1; }
  uint32_t End() const;
  uint32_t NextSibling(uint32_t i) const;
  std::string_view KeyOf(uint32_t i) const;

  const Document* doc_;
  uint32_t index_;
};

class Document {
 public:
  // Parses one complete JSON text; trailing content other than white space fails.
  static Result<Document> Parse(std::string_view text);
  Value root() const { return Value(this, 0); }

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;

 private:
  friend class Value;
  friend struct DocumentBuilder;
  Document() = default;

  struct Node {
    Type type;
    bool bool_value;
    uint32_t end;        // index one past this node's subtree
    uint32_t key_off;    // member key in `strings_` (object members only)
    uint32_t key_len;
    uint32_t count;      // direct children of arrays and objects
    union {
      int64_t i;
      uint64_t u;
      double d;
      struct {
        uint32_t off, len;
      } s;
    } v;
  };
  std::vector<Node> nodes_;
  std::string strings_;
};

// The exact source bytes of the top-level member `key` of the object in
// `text` (later duplicates win), or nullopt when absent. `text` must be a
// valid JSON object (check with Document::Parse first).
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

}  // namespace vlm::json

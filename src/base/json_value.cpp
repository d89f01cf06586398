/*
 * Turns a JSON text into a flat preorder array of Node records plus one shared string pool, and
 * hands out Value handles that are just a Document pointer and a node index. Each node's end field
 * points one past its subtree. A container's children are therefore walked by starting at its
 * index plus one and jumping through end until the container's own end. Parse validates with
 * simdjson's DOM parser, and DocumentBuilder copies the result recursively. RawMember re-scans the
 * source with the on-demand parser to return a member's original bytes. A Value holds a raw
 * Document pointer, so it is usable only while that Document lives at that address.
 */
#include "base/json_value.h"

#include <simdjson.h>

namespace vlm::json {

// The three numeric kinds all report "number"; the trailing "?" is reached only for a value
// outside the listed enumerators.
std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kInt64:
    case Type::kUint64:
    case Type::kDouble: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "?";
}

// Every accessor indexes nodes_ directly with index_; the handle carries no type of its own.
Type Value::type() const { return doc_->nodes_[index_].type; }
bool Value::IsNumber() const {
  const Type t = type();
  return t == Type::kInt64 || t == Type::kUint64 || t == Type::kDouble;
}
// GetBool, GetInt64 and GetUint64 return the stored field without checking the node's type, so
// callers check type() first.
bool Value::GetBool() const { return doc_->nodes_[index_].bool_value; }
int64_t Value::GetInt64() const { return doc_->nodes_[index_].v.i; }
uint64_t Value::GetUint64() const { return doc_->nodes_[index_].v.u; }

// Either integer kind is widened to double, so a uint64 above 2^53 may round; any non-number
// yields 0.
double Value::GetDouble() const {
  const auto& n = doc_->nodes_[index_];
  switch (n.type) {
    case Type::kInt64: return static_cast<double>(n.v.i);
    case Type::kUint64: return static_cast<double>(n.v.u);
    case Type::kDouble: return n.v.d;
    default: return 0;
  }
}

std::string_view Value::GetString() const {
  const auto& n = doc_->nodes_[index_];
  // A non-string node yields an empty view rather than reading the union's s member.
  if (n.type != Type::kString) return {};
  return std::string_view(doc_->strings_).substr(n.v.s.off, n.v.s.len);
}

size_t Value::size() const { return doc_->nodes_[index_].count; }
// Example for [1,[2,3]]: nodes 0 to 4 are the outer array (end 5), 1 (end 2), the inner array (end
// 5), 2 (end 4) and 3 (end 5). From the outer array, children are visited at 1, then
// NextSibling(1)=2, then NextSibling(2)=5, which equals End and stops.
uint32_t Value::End() const { return doc_->nodes_[index_].end; }
uint32_t Value::NextSibling(uint32_t i) const { return doc_->nodes_[i].end; }
std::string_view Value::KeyOf(uint32_t i) const {
  const auto& n = doc_->nodes_[i];
  return std::string_view(doc_->strings_).substr(n.key_off, n.key_len);
}

std::optional<Value> Value::Find(std::string_view key) const {
  std::optional<Value> found;
  if (type() != Type::kObject) return found;
  // There is no early exit: every member is compared, so the last matching key is the one kept.
  for (uint32_t i = FirstChild(); i < End(); i = NextSibling(i)) {
    if (KeyOf(i) == key) found = Value(doc_, i);
  }
  return found;
}

// Appends nodes in preorder: each call writes one node and then, for containers, recurses so the
// children land directly after it.
struct DocumentBuilder {
  Document& doc;

  // Returns the pool offset of the appended bytes; strings_ only grows, so earlier offsets stay
  // valid.
  uint32_t AddString(std::string_view s) {
    const auto off = static_cast<uint32_t>(doc.strings_.size());
    doc.strings_.append(s);
    return off;
  }

  void Add(simdjson::dom::element e, std::string_view key) {
    // The slot is pushed before any child, which fixes this node's index so its whole subtree
    // follows it contiguously.
    const auto index = static_cast<uint32_t>(doc.nodes_.size());
    doc.nodes_.push_back(Document::Node{});
    {
      // This reference is confined to the block because the recursive Add calls below push_back
      // into nodes_ and may reallocate it.
      auto& n = doc.nodes_[index];
      // Array elements and the root pass an empty key, giving key_len 0.
      n.key_off = AddString(key);
      n.key_len = static_cast<uint32_t>(key.size());
    }
    uint32_t count = 0;
    Type type = Type::kNull;
    switch (e.type()) {
      case simdjson::dom::element_type::ARRAY: {
        type = Type::kArray;
        // value_unsafe skips the error check; the switch on e.type() has already fixed which
        // getter matches.
        const simdjson::dom::array array = e.get_array().value_unsafe();
        for (simdjson::dom::element child : array) {
          Add(child, {});
          ++count;
        }
        break;
      }
      case simdjson::dom::element_type::OBJECT: {
        type = Type::kObject;
        const simdjson::dom::object object = e.get_object().value_unsafe();
        for (auto field : object) {
          Add(field.value, field.key);
          ++count;
        }
        break;
      }
      case simdjson::dom::element_type::INT64:
        type = Type::kInt64;
        doc.nodes_[index].v.i = e.get_int64().value_unsafe();
        break;
      case simdjson::dom::element_type::UINT64:
        type = Type::kUint64;
        doc.nodes_[index].v.u = e.get_uint64().value_unsafe();
        break;
      case simdjson::dom::element_type::DOUBLE:
        type = Type::kDouble;
        doc.nodes_[index].v.d = e.get_double().value_unsafe();
        break;
      case simdjson::dom::element_type::STRING: {
        type = Type::kString;
        const std::string_view s = e.get_string().value_unsafe();
        const uint32_t off = AddString(s);
        doc.nodes_[index].v.s = {off, static_cast<uint32_t>(s.size())};
        break;
      }
      case simdjson::dom::element_type::BOOL:
        type = Type::kBool;
        doc.nodes_[index].bool_value = e.get_bool().value_unsafe();
        break;
      case simdjson::dom::element_type::NULL_VALUE:
        type = Type::kNull;
        break;
    }
    // The node is fetched again by index after the recursion; end is the vector size now, one past
    // the last descendant.
    auto& n = doc.nodes_[index];
    n.type = type;
    n.count = count;
    n.end = static_cast<uint32_t>(doc.nodes_.size());
  }
};

Result<Document> Document::Parse(std::string_view text) {
  // One parser per thread, kept and reused across calls.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The final true lets simdjson copy the text into a padded buffer when the input lacks padding.
  if (auto err = parser.parse(text.data(), text.size(), true).get(root); err) {
    return Fail(std::string("invalid JSON: ") + simdjson::error_message(err));
  }
  Document doc;
  doc.nodes_.reserve(16);
  // The root is the first node pushed, which is why root() uses index 0.
  DocumentBuilder{doc}.Add(root, {});
  return doc;
}

std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  // Every simdjson error along the way becomes nullopt, so an invalid text looks the same as a
  // missing key.
  thread_local simdjson::ondemand::parser parser;
  // The on-demand parser needs padded input, so the text is copied; offsets into this copy equal
  // offsets into text.
  const simdjson::padded_string padded(text);
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc)) return std::nullopt;
  simdjson::ondemand::object object;
  if (doc.get_object().get(object)) return std::nullopt;
  std::optional<std::string_view> found;
  for (auto field : object) {
    std::string_view field_key;
    if (field.unescaped_key().get(field_key)) return std::nullopt;
    simdjson::ondemand::value value = field.value();
    if (field_key != key) continue;
    simdjson::ondemand::json_type type;
    if (value.type().get(type)) return std::nullopt;
    std::string_view raw;
    simdjson::error_code err = simdjson::SUCCESS;
    // Containers give their full source span through raw_json; scalars give theirs through
    // raw_json_token.
    if (type == simdjson::ondemand::json_type::object) {
      simdjson::ondemand::object inner;
      err = value.get_object().get(inner);
      if (!err) err = inner.raw_json().get(raw);
    } else if (type == simdjson::ondemand::json_type::array) {
      simdjson::ondemand::array inner;
      err = value.get_array().get(inner);
      if (!err) err = inner.raw_json().get(raw);
    } else {
      raw = value.raw_json_token();
    }
    if (err) return std::nullopt;
    // The views may run on over the white space that follows the value.
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
      raw.remove_suffix(1);
    }
    // Views into `padded` die with it: translate to the caller's text.
    const size_t offset = static_cast<size_t>(raw.data() - padded.data());
    // Example: in {"a": [1, 2] ,"b":3} with key "a", raw starts at offset 6 and any trailing space
    // is trimmed, giving text.substr(6, 6) = "[1, 2]". The loop keeps going, so a later "a" would
    // replace it.
    found = text.substr(offset, raw.size());
  }
  return found;
}

}  // namespace vlm::json

/*
 * Holds the non-template helpers of the JSON record codec: error texts for type mismatches and
 * failing fields, and re-serialising a parsed value tree as compact text.
 */
#include "base/json_record.h"

namespace vlm::json {

Error TypeError(std::string_view expected, const Value& got) {
  return Error::New("cannot read JSON " + std::string(TypeName(got.type())) + " as " + std::string(expected));
}

namespace {
// Recursively replays a parsed value into the Writer, keeping members in the order ForEachMember
// yields them and keeping each number's stored kind.
void WriteTree(Writer& w, const Value& v) {
  switch (v.type()) {
    case Type::kNull: w.Null(); break;
    case Type::kBool: w.Bool(v.GetBool()); break;
    case Type::kInt64: w.Int(v.GetInt64()); break;
    case Type::kUint64: w.Uint(v.GetUint64()); break;
    case Type::kDouble: w.Double(v.GetDouble()); break;
    case Type::kString: w.String(v.GetString()); break;
    case Type::kArray:
      w.BeginArray();
      v.ForEachElement([&](const Value& e) { WriteTree(w, e); });
      w.EndArray();
      break;
    case Type::kObject:
      w.BeginObject();
      v.ForEachMember([&](std::string_view key, const Value& e) {
        w.Key(key);
        WriteTree(w, e);
      });
      w.EndObject();
      break;
  }
}
}  // namespace

std::string CompactText(const Value& v) {
  Writer w;
  WriteTree(w, v);
  return w.Take();
}

// Nested records yield messages such as field "outer": field "inner": cause, and the cause stays
// reachable through Is().
Error FieldError(std::string_view field, const Error& cause) {
  return Error::Wrap("field \"" + std::string(field) + "\"", cause);
}

}  // namespace vlm::json

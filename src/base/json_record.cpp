#include "base/json_record.h"

namespace vlm::json {

Error TypeError(std::string_view expected, const Value& got) {
  return Error::New("cannot read JSON " + std::string(TypeName(got.type())) + " as " + std::string(expected));
}

Error FieldError(std::string_view field, const Error& cause) {
  return Error::Wrap("field \"" + std::string(field) + "\"", cause);
}

}  // namespace vlm::json

// Command-line flags in the familiar single-dash syntax: "-name value",
// "-name=value", "--name", and booleans as "-i" or "-i=false". Parsing stops
// at the first argument that is not a flag, or after "--".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vlm::app {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  void Int(const std::string& name, int64_t* target, int64_t def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // On kError, `error` holds the message to show before the usage text.
  Outcome Parse(const std::vector<std::string>& args, std::string* error);
  // "Usage of <program>:" followed by every flag in name order with its help.
  std::string Usage() const;
  const std::vector<std::string>& Positional() const { return positional_; }

 private:
  struct Flag {
    std::variant<std::string*, bool*, int64_t*> target;
    std::string def;  // default as text, for the usage
    std::string usage;
  };
  bool Set(const std::string& name, Flag& flag, const std::string& value, std::string* error);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> positional_;
};

}  // namespace vlm::app

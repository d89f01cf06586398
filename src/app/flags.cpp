/*
 * Keeps a registry of named flags, each bound to a caller's variable and stored in a sorted map
 * with its help text. Registering a flag writes its default into the variable at once. Parse walks
 * the arguments left to right, finds each flag by name and writes its value through the stored
 * pointer via Set. The first non-flag argument and everything after it become positional. Usage
 * reads the same map, so flags print in name order. Register every flag before Parse, and keep the
 * bound variables alive while the set is in use.
 */
#include "app/flags.h"

#include <charconv>
#include <optional>

namespace vlm::app {

namespace {

// Wraps the text in double quotes and puts a backslash before each quote or backslash, so a
// default of a"b prints as "a\"b".
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // An empty default is stored as empty text, so Usage prints no default for it; false booleans
  // and zero integers below are treated the same way.
  flags_[name] = Flag{target, def.empty() ? "" : Quote(def), std::move(usage)};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{target, def ? "true" : "", std::move(usage)};
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_[name] = Flag{target, def == 0 ? "" : std::to_string(def), std::move(usage)};
}

// Strings take the value as given; booleans accept only the listed spellings; any other target is
// treated as an integer. On bad input it returns false with a message and leaves the target
// unchanged.
bool FlagSet::Set(const std::string& name, Flag& flag, const std::string& value, std::string* error) {
  if (auto* s = std::get_if<std::string*>(&flag.target)) {
    **s = value;
    return true;
  }
  if (auto* b = std::get_if<bool*>(&flag.target)) {
    if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
      **b = true;
      return true;
    }
    if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" || value == "False") {
      **b = false;
      return true;
    }
    *error = "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
    return false;
  }
  int64_t parsed = 0;
  // from_chars takes no leading plus sign or spaces, and the end-pointer check rejects trailing
  // text, so "12x" and "+5" fail, "-7" gives -7, and values outside int64 fail.
  const auto res = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (value.empty() || res.ec != std::errc() || res.ptr != value.data() + value.size()) {
    *error = "invalid value " + Quote(value) + " for flag -" + name + ": parse error";
    return false;
  }
  **std::get_if<int64_t*>(&flag.target) = parsed;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument not starting with a dash ends flag parsing; it and everything
    // after it become positional.
    if (arg.size() < 2 || arg[0] != '-') {
      positional_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
      return Outcome::kOk;
    }
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      positional_.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      return Outcome::kOk;
    }
    std::string name = arg.substr(dashes);
    // Rejects forms like "---x" and "-=v", which would otherwise produce a name that starts with a
    // dash or is empty.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *error = "bad flag syntax: " + arg;
      return Outcome::kError;
    }
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help give kHelp only when no flag of that name was registered.
      if (name == "h" || name == "help") return Outcome::kHelp;
      *error = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Flag& flag = it->second;
    // Booleans never take the next argument: "-i false" sets true and ends parsing with "false" as
    // positional, so a false value needs "-i=false".
    if (std::holds_alternative<bool*>(flag.target)) {
      if (!Set(name, flag, value.value_or("true"), error)) return Outcome::kError;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        *error = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // The next argument is taken as the value even when it starts with a dash, so "-name -x"
      // sets name to "-x".
      value = args[++i];
    }
    if (!Set(name, flag, *value, error)) return Outcome::kError;
  }
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    std::string type;
    if (std::holds_alternative<std::string*>(flag.target)) type = "string";
    if (std::holds_alternative<int64_t*>(flag.target)) type = "int";
    if (!type.empty()) line += " " + type;
    // One-letter booleans keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += flag.usage;
    if (!flag.def.empty()) line += " (default " + flag.def + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace vlm::app

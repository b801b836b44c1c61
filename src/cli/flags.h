// A small command-line flag parser with the forms users of Go programs know:
// -v, --v, -v=true, -show drives, -show=drives, --show=drives; "--" ends the
// flags and the first argument that is not a flag stops parsing.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace nimbrel::cli {

// The error of -h, -help or --help when the set defines no such flag.
inline constexpr ErrorKind kHelpRequested{"flag: help requested"};

class FlagSet {
 public:
  // `name` appears in the list of flags ("Usage of tray:").
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Flags write their value into the given variable, which keeps its current
  // value as the default.
  void String(std::string name, std::string* value, std::string usage);
  void Bool(std::string name, bool* value, std::string usage);

  // Parses the arguments. A bad flag (or a request for help) writes its
  // message and the list of flags to standard error and is returned.
  [[nodiscard]] Status Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;
    std::string* text = nullptr;
    bool* switch_ = nullptr;
  };
  const Flag* find(const std::string& name) const;
  [[nodiscard]] Status parse(const std::vector<std::string>& args);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace nimbrel::cli

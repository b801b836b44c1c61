/*
 * Parses command-line flags: each flag is registered with a pointer to the variable it fills,
 * parse writes values straight into those variables as it meets them, and whatever follows the
 * flags is kept in rest_. Parse wraps parse and, on failure, prints the error and the usage text
 * to standard error. Flags must be registered before parsing, since find only knows names added by
 * then, and a failure partway leaves the flags parsed before it already set.
 */
#include "cli/flags.h"

#include <algorithm>

#include "base/log.h"
#include "base/quote.h"

namespace nimbrel::cli {
namespace {

// Any other spelling, such as "yes" or an empty string, gives nullopt, which parse reports as an
// invalid boolean.
std::optional<bool> parseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

// default_text records the variable's value at registration, so Usage still shows the default
// after parsing changed it; a set text pointer marks a string flag.
void FlagSet::String(std::string name, std::string* value, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), *value, value, nullptr});
}

// Only switch_ is set, which tells parse this flag takes no following argument.
void FlagSet::Bool(std::string name, bool* value, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), *value ? "true" : "false", nullptr, value});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->text != nullptr) line += " string";
    // A short entry keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // A string default is shown quoted only when non-empty; a switch's default is shown only when
    // it is true.
    if (f->text != nullptr && !f->default_text.empty()) line += " (default " + GoQuote(f->default_text) + ")";
    if (f->switch_ != nullptr && f->default_text == "true") line += " (default true)";
    out += line + "\n";
  }
  return out;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  Status st = parse(args);
  if (!st) {
    std::string text;
    // For -h or -help that are not registered flags only the usage is printed; the failed status
    // is still returned, carrying kHelpRequested.
    if (!Is(st.error(), kHelpRequested)) text = st.error().Message() + "\n";
    StderrSink()->Write(text + Usage());
  }
  return st;
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // Flags end at the first argument that is a lone "-" or does not start with '-'; it and
    // everything after go to rest_.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    // Rejects forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
    ++i;
    std::optional<std::string> value;
    // Only the first '=' splits: "-path=a=b" gives name "path" and value "a=b".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") return Fail(kHelpRequested);
      return Fail("flag provided but not defined: -" + name);
    }
    if (flag->switch_ != nullptr) {
      // A switch takes a value only in "-ro=false" form; "-ro false" sets it true and "false" ends
      // the flags.
      if (!value) {
        *flag->switch_ = true;
        continue;
      }
      const std::optional<bool> b = parseBool(*value);
      if (!b) return Fail("invalid boolean value " + GoQuote(*value) + " for -" + name + ": invalid syntax");
      *flag->switch_ = *b;
      continue;
    }
    // A string flag without '=' consumes the next argument whatever it is, even "-v".
    if (!value) {
      if (i >= args.size()) return Fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    *flag->text = *value;
  }
  // Example: {"-v", "x", "-ro"} leaves rest_ = {"x", "-ro"}; after "--" everything that follows
  // lands here.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

}  // namespace nimbrel::cli

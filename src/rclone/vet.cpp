// What the service may mount for a user: nothing whose remote runs a program
// of this computer or reaches this computer's own files, since the service
// does it with its own rights (LocalSystem on Windows).
#include <set>

#include "base/quote.h"
#include "rclone/internal.h"
#include "rclone/json_util.h"
#include "rclone/rclone.h"

namespace nimbrel::rclone {
namespace {

// Wrappers inside wrappers: deeper than this is a loop or an attack.
constexpr int kMaxDepth = 16;

// Options whose text rclone itself runs or opens here; the service pins them
// empty for every remote it mounts, so that the configuration file cannot
// gain one between the check and the mount. All are empty by default.
constexpr std::string_view kPinnedEmpty[] = {
    "bearer_token_command",
    "ssh",
    "service_account_file",
    "box_config_file",
    "key_file",
    "pubkey_file",
    "known_hosts_file",
    "shared_credentials_file",
    "service_principal_file",
};

// The characters parseLocation accepts in a parameter name; any other one before "=", "," or ":"
// fails the whole location.
bool isParamChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Used only to recognise a one-letter name such as "C" in "C:", which is taken as a drive letter
// when drive_letters is set.
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// An option's name as compared here: lower case, "-" as "_".
std::string optionKey(std::string_view name) {
  // Only ASCII capitals are lowered. For example, "Bearer-Token_Command" becomes
  // "bearer_token_command", so danger and the "remote"/"upstreams" checks match however the
  // configuration spells the option.
  std::string key;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
    key += c;
  }
  return key;
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// What an option set to a value would do here that the service must not do;
// empty when nothing.
std::string danger(std::string_view type, const std::string& key) {
  // sftp's hash and server commands run on the server, not here.
  static const std::set<std::string, std::less<>> remote_side = {"md5sum_command", "sha1sum_command", "server_command"};
  // Takes keys already passed through optionKey. "ssh" and any "..._command" are refused; for
  // example, "md5sum_command" passes on an sftp remote but is refused on any other type.
  if (key == "ssh" || (endsWith(key, "_command") && !(type == "sftp" && remote_side.contains(key)))) {
    return "runs a program on this computer";
  }
  // Matched by suffix alone, so "service_account_file", "key_file" and any other "..._path" option
  // with a value are refused.
  if (endsWith(key, "_file") || endsWith(key, "_path")) return "names a file or folder of this computer";
  return "";
}

// rclone's environment name of a remote's option: it reads
// RCLONE_CONFIG_<REMOTE>_<OPTION> before the configuration file.
std::string configEnv(std::string_view remote, std::string_view option) {
  // Only lower-case ASCII letters are raised and "-" becomes "_". For example, remote "my-drive"
  // and option "type" give "RCLONE_CONFIG_MY_DRIVE_TYPE". Names that differ only in these ways
  // therefore collide, which pin reports.
  std::string name = "RCLONE_CONFIG_";
  std::string tail = std::string(remote) + "_" + std::string(option);
  for (char c : tail) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') c = '_';
    name += c;
  }
  return name;
}

// The items of a space-separated list as rclone splits it: blanks separate,
// double quotes group (a doubled one inside stands for itself).
Result<std::vector<std::string>> spaceSeparated(std::string_view text) {
  // Quotes may start mid-word and then join it. For example, `a ab"c d" ""` gives {"a", "abc d",
  // ""}: a quoted empty pair still makes an item, because `have` is set by the opening quote.
  std::vector<std::string> items;
  std::string item;
  bool quoted = false, have = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        item += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        item += c;
      }
    } else if (c == '"') {
      quoted = have = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (have) items.push_back(std::move(item));
      item.clear();
      have = false;
    } else {
      item += c;
      have = true;
    }
  }
  // A quote left open fails rather than taking the rest of the text as one item.
  if (quoted) return Fail("an unterminated quote");
  if (have) items.push_back(std::move(item));
  return items;
}

// Walks one location and, depth first, every remote it wraps. It fails on the first forbidden
// thing and gathers in env_ the environment entries that pin what it checked. Use one Vetter per
// location; take it after visit.
class Vetter {
 public:
  Vetter(const Sections& sections, bool drive_letters) : sections_(sections), drive_letters_(drive_letters) {}

  Status visit(std::string_view location, int depth) {
    // The subject of every message: "it" for the location asked about, "its remote \"x:\"" for a
    // wrapped one.
    const std::string subject = depth == 0 ? "it" : "its remote " + GoQuote(location);
    // Checked before parsing, so a chain of wrappers (even a loop through the configuration) stops
    // at 17 levels.
    if (depth > kMaxDepth) return Fail(subject + " nests remotes more than " + std::to_string(kMaxDepth) + " deep");
    auto parsed = parseLocation(location, drive_letters_);
    if (!parsed) return Fail(subject + " cannot be read: " + parsed.error().Message());
    if (parsed->local) {
      return Fail(subject + " is a path of this computer, whose files the service would reach with its own rights");
    }

    // A name such as ":sftp" is an on-the-fly remote: its type is the rest of the name and it
    // needs no configuration section.
    const bool on_the_fly = parsed->name.starts_with(":");
    std::map<std::string, std::string> options;
    // Options start from the configuration section. Parameters in the location then override them,
    // so a "type" or a dangerous option given in the connection string is judged too.
    if (auto section = sections_.find(parsed->name); section != sections_.end()) {
      options = section->second;
    } else if (!on_the_fly) {
      return Fail(subject + " names the remote " + GoQuote(parsed->name) + ", which is not in rclone's configuration");
    }
    for (const auto& [key, value] : parsed->params) options[key] = value;
    std::string type;
    if (on_the_fly) {
      type = parsed->name.substr(1);
    } else if (auto t = options.find("type"); t != options.end()) {
      type = t->second;
    }
    if (type == "local") {
      return Fail(subject + " uses the local backend, whose files the service would reach with its own rights");
    }
    if (type == "cache") return Fail(subject + " uses the cache backend, which keeps files at places of this computer");
    const std::string who = subject + " is " + (type.empty() ? "a remote" : "a " + type + " remote") + " that";

    // The remotes it wraps, as pinned below.
    std::vector<std::string> inner;
    // Every merged option is judged. An empty value turns nothing on, so it is skipped; the
    // message quotes the option as written, not its normalised key.
    for (const auto& [name, value] : options) {
      const std::string key = optionKey(name);
      if (value.empty()) continue;
      if (std::string why = danger(type, key); !why.empty()) {
        return Fail(Sprintf("%s sets %s, which %s", who.c_str(), name.c_str(), why.c_str()));
      }
      // "remote" names one wrapped remote; "upstreams" lists several in the space-separated form.
      if (key == "remote") {
        inner.push_back(value);
      } else if (key == "upstreams") {
        auto items = spaceSeparated(value);
        if (!items) return Fail(who + " has upstreams that cannot be read: " + items.error().Message());
        for (std::string item : *items) {
          // For combine, "docs=gdrive:work" yields "gdrive:work". For union, "gdrive:work:ro"
          // yields "gdrive:work", with only one trailing tag removed. For other types, items are
          // kept whole.
          if (type == "combine") {
            // dir=remote:path
            if (size_t eq = item.find('='); eq != std::string::npos) item.erase(0, eq + 1);
          } else if (type == "union") {
            for (std::string_view tag : {":ro", ":nc", ":writeback"}) {
              if (endsWith(item, tag)) {
                item.resize(item.size() - tag.size());
                break;
              }
            }
          }
          inner.push_back(std::move(item));
        }
      }
    }

    // What was checked stays what rclone uses: the type, the wrapped remotes
    // and every option that would run or open something here.
    if (!on_the_fly) NIMBREL_RETURN_IF_ERROR(pin(parsed->name, "type", type));
    // Pinned for every remote visited, named or on the fly, so that each reaches rclone with these
    // options set to empty through its environment.
    for (std::string_view key : kPinnedEmpty) NIMBREL_RETURN_IF_ERROR(pin(parsed->name, key, ""));
    for (const auto& [name, value] : options) {
      const std::string key = optionKey(name);
      if (key == "remote" || key == "upstreams") NIMBREL_RETURN_IF_ERROR(pin(parsed->name, key, value));
    }
    // Wrapped remotes are visited only after this remote is pinned; the first failure among them
    // ends the walk.
    for (const auto& inner_location : inner) NIMBREL_RETURN_IF_ERROR(visit(inner_location, depth + 1));
    return Ok();
  }

  // Moves the gathered entries out; call once, after a successful visit.
  std::map<std::string, std::string> take() { return std::move(env_); }

 private:
  // The same name with the same value is accepted (a remote reached twice). A different value
  // fails. For example, "my-drive" and "my_drive" both give "RCLONE_CONFIG_MY_DRIVE_REMOTE", so
  // one pin would silently override the other.
  Status pin(const std::string& remote, std::string_view option, const std::string& value) {
    const std::string name = configEnv(remote, option);
    auto [it, added] = env_.emplace(name, value);
    if (!added && it->second != value) {
      return Fail("two of its remotes have names that rclone cannot tell apart in its environment (" + name + ")");
    }
    return Ok();
  }

  // Borrowed: the sections must outlive the Vetter, as they do within vetRemote.
  const Sections& sections_;
  const bool drive_letters_;
  std::map<std::string, std::string> env_;
};

}  // namespace

// Splits "name[,param[=value]]...:path". For example, "s3,region=eu:bucket" gives name "s3",
// params {region: "eu"}, path "bucket". Text with no ":" is a local path.
Result<ParsedLocation> parseLocation(std::string_view location, bool drive_letters) {
  ParsedLocation parsed;
  if (location.empty()) return Fail("an empty location");
  if (location.find(':') == std::string_view::npos) {
    parsed.local = true;
    return parsed;
  }
  enum class State { kName, kParam, kValue, kQuoted, kAfterQuote, kDone };
  State state = State::kName;
  size_t prev = 0;
  std::string param;
  char quote = 0;
  bool doubled = false;
  size_t i = 0;
  for (; i < location.size() && state != State::kDone; ++i) {
    const char c = location[i];
    switch (state) {
      case State::kName:
        // Skips the leading ":" of an on-the-fly name, which stays part of parsed.name.
        if (i == 0 && c == ':') break;
        if (c == '/' || c == '\\') {
          // A ":" or "," only after a folder separator: a local path.
          if (location[0] == ':') return Fail("an on-the-fly remote with a folder separator in its name");
          parsed.local = true;
          return parsed;
        }
        if (c == ':' || c == ',') {
          parsed.name = std::string(location.substr(0, i));
          // Catches ",x:" (empty name) and "::" (name ":").
          if (parsed.name.empty() || parsed.name == ":") return Fail("a remote without a name");
          prev = i + 1;
          if (c == ':') {
            // Only a one-letter name ended by ":" counts as a drive, so "C:\Users" is local but
            // "C,x=1:" is a remote.
            if (drive_letters && parsed.name.size() == 1 && isAsciiLetter(parsed.name[0])) {
              parsed.name.clear();
              parsed.local = true;
              return parsed;
            }
            state = State::kDone;
          } else {
            state = State::kParam;
          }
        }
        break;
      case State::kParam:
        // A parameter without "=" is a flag. For example, "s3,env_auth:b" sets env_auth to "true".
        if (c == ':' || c == ',' || c == '=') {
          param = std::string(location.substr(prev, i - prev));
          if (param.empty()) return Fail("an empty parameter name");
          prev = i + 1;
          if (c == '=') {
            state = State::kValue;
          } else {
            parsed.params[param] = "true";
            state = c == ':' ? State::kDone : State::kParam;
          }
        } else if (!isParamChar(c)) {
          return Fail("a parameter name with a character rclone does not take");
        }
        break;
      case State::kValue:
        // A quote opens a quoted value only as its first character. An unquoted value ends at the
        // first "," or ":", which is why ConnectionString quotes values containing them.
        if ((c == '\'' || c == '"') && i == prev) {
          quote = c;
          state = State::kQuoted;
          prev = i + 1;
          doubled = false;
        } else if (c == ':' || c == ',') {
          parsed.params[param] = std::string(location.substr(prev, i - prev));
          prev = i + 1;
          state = c == ':' ? State::kDone : State::kParam;
        }
        break;
      case State::kQuoted:
        if (c == quote) state = State::kAfterQuote;
        break;
      case State::kAfterQuote:
        if (c == ':' || c == ',') {
          // Takes the text between the quotes. For example, `k="a""b":` gives raw `a""b`, and the
          // doubled quotes then collapse to `a"b`.
          std::string value(location.substr(prev, i - 1 - prev));
          if (doubled) {
            const std::string two(2, quote);
            // Searching again from at+1 steps past the quote just produced, so `""""` becomes `""`
            // and not `"`.
            for (size_t at = value.find(two); at != std::string::npos; at = value.find(two, at + 1)) {
              value.replace(at, 2, 1, quote);
            }
          }
          parsed.params[param] = std::move(value);
          prev = i + 1;
          state = c == ':' ? State::kDone : State::kParam;
        } else if (c == quote) {
          state = State::kQuoted;
          doubled = true;
        } else {
          return Fail("a quoted value followed by something other than \",\" or \":\"");
        }
        break;
      case State::kDone:
        break;
    }
  }
  // For example, `s3,k="x:` ends still inside its quote and fails here.
  if (state != State::kDone) return Fail("a remote or parameter without its closing \":\"");
  // i is one past the ":" that finished the name or parameters; the path is everything after it,
  // further colons included.
  parsed.path = std::string(location.substr(i));
  return parsed;
}

// Reads `rclone config dump` output: an object of remotes, each an object of options. Non-string
// option values keep their JSON text; for example, a number 5 becomes "5" and true becomes "true".
Result<Sections> parseDump(std::string_view json) {
  NIMBREL_ASSIGN_OR_RETURN(auto doc, parseJson(json));
  if (!doc.is_object()) return Fail("json: the configuration is not an object");
  Sections sections;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it->is_object()) return Fail("json: a remote is not an object");
    auto& options = sections[it.key()];
    for (auto opt = it->begin(); opt != it->end(); ++opt) {
      options[opt.key()] = opt->is_string() ? opt->get<std::string>() : opt->dump();
    }
  }
  return sections;
}

// On success, returns the environment entries that pin what was checked. On failure, the reason is
// prefixed with the quoted location.
Result<std::map<std::string, std::string>> vetRemote(const Sections& sections, std::string_view location,
                                                     bool drive_letters) {
  Vetter vetter(sections, drive_letters);
  if (Status st = vetter.visit(location, 0); !st) {
    return Fail(Sprintf("the service does not mount %s: %s", GoQuote(location).c_str(), st.error().Message().c_str()));
  }
  return vetter.take();
}

// Reads the live configuration through rclone under ctx. Failing to start, a failed exit and
// unreadable output each give their own error, naming the command.
Result<std::map<std::string, std::string>> VetServiceRemote(const Context& ctx, const std::string& location) {
  auto run = runRclone(ctx, {"config", "dump"});
  if (!run) return Fail(startError(std::move(run).error(), "rclone config dump"));
  if (!run->status.Success()) return Fail(Wrap(runError(ctx, *run), "rclone config dump"));
  auto sections = parseDump(run->out);
  if (!sections) return Fail(Wrap(std::move(sections).error(), "rclone config dump"));
  return vetRemote(*sections, location, kDriveLetterPaths);
}

}  // namespace nimbrel::rclone

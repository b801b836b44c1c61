// The JSON form of the settings records. The writer produces exactly the text
// the settings file has always had (keys in a fixed order, fields left out by
// their rules, the escapes below), so a file written by an older release reads
// and writes back byte for byte. The reader keeps every member of an object in
// document order, so that with duplicate keys the last one wins.
#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/internal.h"

namespace nimbrel::config {
namespace {

// ---- writing ---------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  auto cont = [](int b, int lo = 0x80, int hi = 0xBF) { return b >= lo && b <= hi; };
  int b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(byte(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int lo = b0 == 0xE0 ? 0xA0 : 0x80;
    int hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return cont(byte(1), lo, hi) && cont(byte(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int lo = b0 == 0xF0 ? 0x90 : 0x80;
    int hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return cont(byte(1), lo, hi) && cont(byte(2)) && cont(byte(3)) ? 4 : 0;
  }
  return 0;
}

// Every byte that does not belong to a well-formed UTF-8 sequence becomes
// U+FFFD, one per byte.
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // Safe to paste into HTML.
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // U+2028 and U+2029 end lines in JavaScript.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out += '"';
  return out;
}

// Members of one JSON object being written; each value is already text.
class ObjectWriter {
 public:
  explicit ObjectWriter(int depth) : depth_(depth) {}

  void Text(const char* key, const std::string& value) { add(key, quote(value)); }
  void TextIfSet(const char* key, const std::string& value) {
    if (!value.empty()) Text(key, value);
  }
  void Flag(const char* key, bool value) { add(key, value ? "true" : "false"); }
  void FlagIfSet(const char* key, bool value) {
    if (value) Flag(key, value);
  }
  void Raw(const char* key, std::string value) { add(key, std::move(value)); }

  std::string Finish() const {
    if (members_.empty()) return "{}";
    std::string out = "{";
    for (size_t i = 0; i < members_.size(); ++i) {
      out += i == 0 ? "\n" : ",\n";
      out += indent(depth_ + 1);
      out += members_[i];
    }
    out += "\n" + indent(depth_) + "}";
    return out;
  }

  static std::string indent(int depth) { return std::string(static_cast<size_t>(depth) * 2, ' '); }

 private:
  void add(const char* key, std::string value) { members_.push_back(quote(key) + ": " + value); }

  int depth_;
  std::vector<std::string> members_;
};

template <class T>
std::string listText(const std::vector<T>& items, int depth, std::string (*item)(const T&, int)) {
  if (items.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += ObjectWriter::indent(depth + 1);
    out += item(items[i], depth + 1);
  }
  out += "\n" + ObjectWriter::indent(depth) + "]";
  return out;
}

std::string accountText(const Account& a, int depth) {
  ObjectWriter w(depth);
  w.Text("id", a.ID);
  w.Text("name", a.Name);
  w.TextIfSet("email", a.Email);
  w.Text("remote", a.Remote);
  w.TextIfSet("kind", a.Kind);
  w.TextIfSet("detail", a.Detail);
  w.TextIfSet("root", a.Root);
  return w.Finish();
}

std::string profileText(const Profile& p, int depth) {
  ObjectWriter w(depth);
  w.Text("label", p.Label);
  w.Text("backend", p.Backend);
  w.TextIfSet("account", p.Account);
  w.TextIfSet("remote", p.Remote);
  w.TextIfSet("drive_id", p.DriveID);
  w.TextIfSet("source", p.Source);
  w.TextIfSet("path", p.Path);
  w.Text("icon", p.Icon);
  w.Text("colour", p.Colour);
  w.TextIfSet("icon_file", p.IconFile);
  w.TextIfSet("mount_dir", p.MountDir);
  w.Flag("read_only", p.ReadOnly);
  w.Flag("auto_mount", p.AutoMount);
  w.FlagIfSet("manual_remount", p.ManualRemount);
  return w.Finish();
}

// ---- reading ---------------------------------------------------------------

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of "\uXXXX" at s[i], or -1 when there is none.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(s[k])) return -1;
    unit = unit * 16 + (s[k] <= '9' ? s[k] - '0' : (s[k] | 0x20) - 'a' + 10);
  }
  return unit;
}

// Readies the text for the parser, keeping every byte's position: an escaped
// surrogate without its partner becomes "\ufffd", as an invalid byte reads
// as U+FFFD; a number too large for a double becomes "0" padded with blanks,
// so that a value no field reads (a key of no field) cannot fail the file.
std::string mendLexemes(std::string text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        ++i;
      } else if (c == '\\') {
        const int unit = escapedUnit(text, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const int next = escapedUnit(text, i + 6);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            i += 12;
            continue;
          }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          text.replace(i, 6, "\\ufffd");
          i += 6;
          continue;
        }
        i += 2;
      } else {
        ++i;
      }
    } else if (c == '"') {
      in_string = true;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i + 1;
      while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.' ||
                                   text[end] == 'e' || text[end] == 'E' || text[end] == '+' || text[end] == '-')) {
        ++end;
      }
      const std::string number = text.substr(i, end - i);
      if (std::isinf(std::strtod(number.c_str(), nullptr))) {
        text.replace(i, end - i, "0" + std::string(end - i - 1, ' '));
      }
      i = end;
    } else {
      ++i;
    }
  }
  return text;
}

// A parsed JSON value that keeps object members in document order,
// duplicates included.
struct Member;
struct Value {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool flag = false;
  std::string text;
  std::vector<Value> items;
  // A vector of a type not yet complete, which std::pair<std::string, Value>
  // would not allow here with every standard library.
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Value value;
};

// Builds a Value from the parser's events.
class Builder {
 public:
  using json = nlohmann::json;
  // Deeper nesting than any settings file has; it keeps a hostile file from
  // exhausting the stack when the tree is freed.
  static constexpr size_t kMaxDepth = 1000;

  bool null() { return put(Value{}) != nullptr; }
  bool boolean(bool v) {
    Value value{.type = Value::Type::kBool};
    value.flag = v;
    return put(std::move(value)) != nullptr;
  }
  bool number_integer(json::number_integer_t) { return number(); }
  bool number_unsigned(json::number_unsigned_t) { return number(); }
  bool number_float(json::number_float_t, const json::string_t&) { return number(); }
  bool string(json::string_t& s) {
    Value value{.type = Value::Type::kString};
    value.text = std::move(s);
    return put(std::move(value)) != nullptr;
  }
  bool binary(json::binary_t&) { return number(); }
  bool start_object(std::size_t) { return open(Value::Type::kObject); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value::Type::kArray); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Only syntax errors carry a position and a fault named by the parser;
    // anything else is named by its kind alone.
    error_ = ex.id == 101 ? parserMessage(ex.what()) : Sprintf("parse error %d", ex.id);
    return false;
  }

  Value& Root() { return root_; }
  const std::string& Problem() const { return error_; }

 private:
  // The parser's position and the kind of fault, never the input. Its text
  // reads "[json.exception.parse_error.101] parse error at line L, column C:
  // syntax error while parsing value - <fault>" and then, for faults of the
  // lexer, "; last read: '<input>'...". Everything up to the first "; last
  // read:" is the parser's own wording; the input only ever follows it.
  static std::string parserMessage(std::string what) {
    if (!what.empty() && what[0] == '[') {
      if (size_t end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    }
    if (size_t last = what.find("; last read:"); last != std::string::npos) what.erase(last);
    return what;
  }

  bool number() { return put(Value{.type = Value::Type::kNumber}) != nullptr; }

  bool open(Value::Type type) {
    if (open_.size() >= kMaxDepth) {
      error_ = "nested too deeply";
      return false;
    }
    Value* v = put(Value{.type = type});
    open_.push_back(v);
    return true;
  }

  Value* put(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = open_.back();
    if (parent->type == Value::Type::kArray) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    parent->members.push_back(Member{std::move(key_), std::move(v)});
    return &parent->members.back().value;
  }

  Value root_;
  std::vector<Value*> open_;  // containers still open; only the innermost grows
  std::string key_;
  std::string error_;
};

// The key folded for matching without regard to case: ASCII letters in lower
// case, and the two non-ASCII letters whose simple case folding is an ASCII
// letter (U+017F long s, U+212A Kelvin sign).
std::string foldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// One field of a record: its key and how a value is stored into it.
template <class R>
struct Field {
  const char* key;
  std::function<Status(R&, const Value&)> set;
};

template <class R>
Field<R> textField(const char* key, std::string R::*member) {
  return {key, [key, member](R& r, const Value& v) -> Status {
            if (v.type == Value::Type::kNull) return Ok();
            if (v.type != Value::Type::kString) return Fail(Sprintf("\"%s\" must be text", key));
            r.*member = v.text;
            return Ok();
          }};
}

template <class R>
Field<R> flagField(const char* key, bool R::*member) {
  return {key, [key, member](R& r, const Value& v) -> Status {
            if (v.type == Value::Type::kNull) return Ok();
            if (v.type != Value::Type::kBool) return Fail(Sprintf("\"%s\" must be true or false", key));
            r.*member = v.flag;
            return Ok();
          }};
}

template <class R>
Status decodeObject(const Value& v, const std::vector<Field<R>>& fields, R& out) {
  for (const auto& [key, value] : v.members) {
    std::string folded = foldKey(key);
    for (const Field<R>& f : fields) {
      if (folded == f.key) {
        NIMBREL_RETURN_IF_ERROR(f.set(out, value));
        break;
      }
    }
  }
  return Ok();
}

const std::vector<Field<Account>>& accountFields() {
  static const std::vector<Field<Account>> fields = {
      textField("id", &Account::ID),         textField("name", &Account::Name), textField("email", &Account::Email),
      textField("remote", &Account::Remote), textField("kind", &Account::Kind), textField("detail", &Account::Detail),
      textField("root", &Account::Root),
  };
  return fields;
}

const std::vector<Field<Profile>>& profileFields() {
  static const std::vector<Field<Profile>> fields = {
      textField("label", &Profile::Label),
      textField("backend", &Profile::Backend),
      textField("account", &Profile::Account),
      textField("remote", &Profile::Remote),
      textField("drive_id", &Profile::DriveID),
      textField("source", &Profile::Source),
      textField("path", &Profile::Path),
      textField("icon", &Profile::Icon),
      textField("colour", &Profile::Colour),
      textField("icon_file", &Profile::IconFile),
      textField("mount_dir", &Profile::MountDir),
      flagField("read_only", &Profile::ReadOnly),
      flagField("auto_mount", &Profile::AutoMount),
      flagField("manual_remount", &Profile::ManualRemount),
  };
  return fields;
}

// A list of records. A null item is an empty record.
template <class R>
Result<std::vector<R>> decodeList(const char* key, const Value& v, const std::vector<Field<R>>& fields) {
  if (v.type != Value::Type::kArray) return Fail(Sprintf("\"%s\" must be a list", key));
  std::vector<R> out;
  for (size_t i = 0; i < v.items.size(); ++i) {
    const Value& item = v.items[i];
    R r;
    if (item.type == Value::Type::kObject) {
      if (auto st = decodeObject(item, fields, r); !st) {
        return Fail(Wrap(st.error(), Sprintf("\"%s\" item %zu", key, i + 1)));
      }
    } else if (item.type != Value::Type::kNull) {
      return Fail(Sprintf("\"%s\" item %zu must be an object", key, i + 1));
    }
    out.push_back(std::move(r));
  }
  return out;
}

const std::vector<Field<Config>>& configFields() {
  static const std::vector<Field<Config>> fields = {
      {"accounts",
       [](Config& c, const Value& v) -> Status {
         if (v.type == Value::Type::kNull) {
           c.Accounts.clear();
           return Ok();
         }
         NIMBREL_ASSIGN_OR_RETURN(c.Accounts, decodeList("accounts", v, accountFields()));
         return Ok();
       }},
      {"profiles",
       [](Config& c, const Value& v) -> Status {
         if (v.type == Value::Type::kNull) {
           c.Profiles.reset();
           return Ok();
         }
         NIMBREL_ASSIGN_OR_RETURN(c.Profiles, decodeList("profiles", v, profileFields()));
         return Ok();
       }},
      textField("integration", &Config::Integration),
      textField("login_item_app", &Config::LoginItemApp),
      flagField("hide_finder_icons", &Config::HideFinderIcons),
      flagField("hide_explorer_entries", &Config::HideExplorerEntries),
      flagField("no_auto_update", &Config::NoAutoUpdate),
      textField("google_client_id", &Config::GoogleClientID),
      textField("google_client_secret", &Config::GoogleClientSecret),
  };
  return fields;
}

}  // namespace

std::string quoteJson(std::string_view s) { return quote(s); }

std::string encodeConfig(const Config& cfg) {
  ObjectWriter w(0);
  if (!cfg.Accounts.empty()) w.Raw("accounts", listText(cfg.Accounts, 1, accountText));
  w.Raw("profiles", cfg.Profiles ? listText(*cfg.Profiles, 1, profileText) : "null");
  w.TextIfSet("integration", cfg.Integration);
  w.TextIfSet("login_item_app", cfg.LoginItemApp);
  w.FlagIfSet("hide_finder_icons", cfg.HideFinderIcons);
  w.FlagIfSet("hide_explorer_entries", cfg.HideExplorerEntries);
  w.FlagIfSet("no_auto_update", cfg.NoAutoUpdate);
  w.TextIfSet("google_client_id", cfg.GoogleClientID);
  w.TextIfSet("google_client_secret", cfg.GoogleClientSecret);
  return w.Finish();
}

Result<Config> decodeConfig(std::string_view text) {
  // Bytes that are not UTF-8 read as U+FFFD inside texts (and stay a syntax
  // error anywhere else).
  std::string input = mendLexemes(replaceInvalidUtf8(text));
  Builder builder;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(input, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    // The exception's text may quote the input.
    return Fail("not valid JSON");
  }
  if (!parsed) return Fail(Sprintf("not valid JSON: %s", builder.Problem().c_str()));

  Config cfg;
  const Value& root = builder.Root();
  if (root.type == Value::Type::kNull) return cfg;
  if (root.type != Value::Type::kObject) return Fail("the settings must be a JSON object");
  NIMBREL_RETURN_IF_ERROR(decodeObject(root, configFields(), cfg));
  return cfg;
}

}  // namespace nimbrel::config

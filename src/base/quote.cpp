/*
 * Quotes a byte string the way Go's strconv.Quote does. GoQuote reads the text one UTF-8 sequence
 * at a time with utf8proc_iterate and passes each code point, with its original bytes, to
 * appendEscaped. appendEscaped copies printable code points as those same bytes and builds every
 * other escape with appendHex. A byte that does not decode is escaped on its own as \xNN.
 */
#include "base/quote.h"

#include <utf8proc.h>

#include <cstdint>

namespace nimbrel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation, symbols and the ASCII blank; other
// spaces, controls, format characters, private use and unassigned code points
// are escaped.
bool isPrint(int32_t r) {
  // The ASCII blank is the only space separator kept; other Zs characters, such as U+00A0, reach
  // the default case and are escaped.
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendHex(std::string& out, uint32_t v, int digits) {
  // Writes the low `digits` hex digits of `v` in lower case, most significant first; for example
  // 0x1F with two digits gives "1f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void appendEscaped(std::string& out, int32_t r, std::string_view raw) {
  // Both characters are punctuation, so they are tested before isPrint, which would otherwise copy
  // them unescaped.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) {
    out.append(raw);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, static_cast<uint32_t>(r), 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, static_cast<uint32_t>(r), 4);
  } else {
    out += "\\U";
    appendHex(out, static_cast<uint32_t>(r), 8);
  }
}

}  // namespace

std::string GoQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    // utf8proc rejects overlong forms, surrogates and values above U+10FFFF,
    // as Go's decoder does; such a byte is escaped on its own.
    utf8proc_int32_t r = -1;
    const utf8proc_ssize_t width = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                                    static_cast<utf8proc_ssize_t>(text.size()), &r);
    // A byte that fails to decode advances the text by only one, so the next byte is tried as the
    // start of a new sequence.
    if (width <= 0 || r < 0) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    appendEscaped(out, r, text.substr(0, static_cast<size_t>(width)));
    text.remove_prefix(static_cast<size_t>(width));
  }
  out += '"';
  return out;
}

}  // namespace nimbrel

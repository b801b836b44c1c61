/*
 * Encodes bytes as base64 in either alphabet and decodes it back, turning each group of three
 * bytes into four six-bit characters. Encode packs each full group into a 24-bit value and emits
 * its four sextets, then handles a one- or two-byte tail. Decode folds characters six bits at a
 * time into an accumulator and flushes three bytes per four characters. It counts padding
 * separately and checks the ending before it flushes a partial group.
 */
#include "base/base64.h"

#include <array>

namespace nimbrel::base64 {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const char* Table(Alphabet a) { return a == Alphabet::kStandard ? kStd : kUrl; }

std::array<int, 256> ReverseTable(Alphabet a) {
  std::array<int, 256> rev;
  rev.fill(-1);
  const char* t = Table(a);
  // Only the 64 table characters get an index; every other byte stays -1, which Decode rejects.
  for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(t[i])] = i;
  return rev;
}

Error Illegal(size_t at) { return Error(Sprintf("illegal base64 data at input byte %zu", at)); }

}  // namespace

std::string Encode(std::string_view data, Alphabet alphabet, Padding padding) {
  const char* t = Table(alphabet);
  std::string out;
  // Four characters for each started group of three bytes, e.g. 5 bytes give (5+2)/3*4 = 8; the
  // raw form needs no more than this.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    if (rest == 2) out += t[(v >> 6) & 63];
    // One leftover byte gives two characters and "=="; two give three characters and "=". E.g.
    // "ab": v = 0x616200 gives sextets 24, 22 and 8, so the output is "YWI=".
    if (padding == Padding::kPadded) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

Result<std::string> Decode(std::string_view text, Alphabet alphabet, Padding padding) {
  // Function-local statics, built once on the first call and shared by every later call.
  static const std::array<int, 256> kRevStd = ReverseTable(Alphabet::kStandard);
  static const std::array<int, 256> kRevUrl = ReverseTable(Alphabet::kUrl);
  const std::array<int, 256>& rev = alphabet == Alphabet::kStandard ? kRevStd : kRevUrl;

  std::string out;
  uint32_t acc = 0;
  int have = 0;      // characters in the current quantum
  int pads = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Line breaks are skipped anywhere, even between padding characters.
    if (c == '\n' || c == '\r') continue;
    if (pads > 0) {
      // After padding only more padding may follow, to complete the quantum.
      if (c != '=' || have + pads >= 4) return Fail(Illegal(i));
      ++pads;
      continue;
    }
    if (c == '=') {
      // Padding may only start once the current group holds at least two characters, because one
      // character has too few bits for a byte.
      if (padding == Padding::kRaw || have < 2) return Fail(Illegal(i));
      pads = 1;
      continue;
    }
    int v = rev[c];
    if (v < 0) return Fail(Illegal(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  // A padded ending must fill the group to four characters, e.g. "YQ==" gives have = 2 and pads =
  // 2. Without padding, a lone character cannot form a byte, and the padded form needs its "="
  // after a partial group.
  if (pads > 0) {
    if (have + pads != 4) return Fail(Illegal(text.size()));
  } else if (have == 1) {
    return Fail(Illegal(text.size() - 1));
  } else if (have > 1 && padding == Padding::kPadded) {
    return Fail(Illegal(text.size()));
  }
  // The leftover bits are shifted so that their high bits form bytes. Two characters (12 bits)
  // give one byte from acc >> 4. Three characters (18 bits) give two bytes from acc >> 10 and acc
  // >> 2.
  if (have == 2) {
    out += static_cast<char>((acc >> 4) & 0xff);
  } else if (have == 3) {
    out += static_cast<char>((acc >> 10) & 0xff);
    out += static_cast<char>((acc >> 2) & 0xff);
  }
  return out;
}

}  // namespace nimbrel::base64

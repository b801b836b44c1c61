/*
 * Checks the base64 helpers: every combination of alphabet and padding must round-trip, and Decode
 * must refuse text in any form other than the one it is asked for.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace nimbrel::base64 {
namespace {

TEST(Base64Test, EncodeDecodeRoundTripInEveryForm) {
  // Lengths zero to six cover every remainder modulo three, so each padding state is produced; the
  // last sample holds bytes that are not text, a zero byte among them.
  const std::string samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xfb\xff\x00\x01", 4)};
  for (auto alphabet : {Alphabet::kStandard, Alphabet::kUrl}) {
    for (auto padding : {Padding::kPadded, Padding::kRaw}) {
      for (const auto& s : samples) {
        SCOPED_TRACE(s);
        std::string enc = Encode(s, alphabet, padding);
        auto dec = Decode(enc, alphabet, padding);
        ASSERT_TRUE(dec.has_value()) << dec.error().Message();
        EXPECT_EQ(*dec, s);
      }
    }
  }
  // With no form arguments, Encode uses the standard alphabet with padding.
  EXPECT_EQ(Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(Encode("foob", Alphabet::kStandard, Padding::kRaw), "Zm9vYg");
  // The same two bytes encoded in each alphabet show the two characters where the alphabets
  // differ.
  EXPECT_EQ(Encode("\xfb\xff", Alphabet::kStandard), "+/8=");
  EXPECT_EQ(Encode("\xfb\xff", Alphabet::kUrl), "-_8=");
}

TEST(Base64Test, DecodeRejectsTheWrongForm) {
  struct Case {
    const char* text;
    Alphabet alphabet;
    Padding padding;
    // Whether Decode is expected to succeed for this text in this form.
    bool ok;
  } cases[] = {
      {"Zm9vYg==", Alphabet::kStandard, Padding::kPadded, true},
      {"Zm9vYg", Alphabet::kStandard, Padding::kPadded, false},  // padding missing
      {"Zm9vYg==", Alphabet::kStandard, Padding::kRaw, false},   // padding not allowed
      {"Zm9vYg", Alphabet::kStandard, Padding::kRaw, true},
      {"Zm9vYg=", Alphabet::kStandard, Padding::kPadded, false},  // short padding
      {"Zm9v\r\nYg==", Alphabet::kStandard, Padding::kPadded, true},
      {"+/8=", Alphabet::kUrl, Padding::kPadded, false},
      {"-_8=", Alphabet::kUrl, Padding::kPadded, true},
      {"-_8=", Alphabet::kStandard, Padding::kPadded, false},
      {"Z", Alphabet::kStandard, Padding::kRaw, false},
      {"Zm9=vYg=", Alphabet::kStandard, Padding::kPadded, false},
      {"{\"a\":1}", Alphabet::kStandard, Padding::kPadded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only success or failure is compared here; the exact error text is pinned once, below.
    EXPECT_EQ(Decode(c.text, c.alphabet, c.padding).has_value(), c.ok);
  }
  // The error position counts from zero, so byte 4 is the "!" that follows "Zm9v".
  EXPECT_EQ(Decode("Zm9v!g==").error().Message(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace nimbrel::base64

/*
 * Checks the SHA-1 and SHA-256 helpers against fixed digests. It also shows that the streaming
 * SHA-256 hasher matches the one-shot digest however its input is cut, and that Final leaves the
 * hasher ready for a new message. Last, it pins the output format of Hex.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel {
namespace {

// The published test vectors (FIPS 180 examples and the one-million-"a" message).
struct Vector {
  std::string in;
  // An empty digest marks an input with no expected value; such an entry is only checked for
  // agreement between the hasher and the one-shot digest.
  std::string sha1;
  std::string sha256;
};

const Vector kVectors[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "a49b2446a02c645bf419f995b67091253a04a259", "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // Bytes that are not text, a zero byte among them.
    {std::string("\x00\xff\x80", 3), "", ""},
};

TEST(CryptoTest, DigestsMatchTheStandardVectors) {
  for (const Vector& v : kVectors) {
    if (v.sha1.empty()) continue;
    SCOPED_TRACE(v.in.substr(0, 20) + " (" + std::to_string(v.in.size()) + " bytes)");
    EXPECT_EQ(Hex(Sha1(v.in)), v.sha1);
    EXPECT_EQ(Hex(Sha256(v.in)), v.sha256);
  }
}

TEST(CryptoTest, HasherGivesTheSameDigestWhateverThePieces) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(std::to_string(v.in.size()) + " bytes");
    const std::string want = Hex(Sha256(v.in));
    if (!v.sha256.empty()) {
      EXPECT_EQ(want, v.sha256);
    }
    // The piece sizes straddle the 64-byte block of SHA-256, so partial, exact and overflowing
    // block fills are all exercised, along with single bytes.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}, size_t{4096}}) {
      // For the million-byte input only the 4096-byte pieces run, which keeps the update count
      // near 245 instead of a million.
      if (v.in.size() > 100000 && piece < 4096) continue;  // byte-at-a-time over 1 MB adds nothing
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      Sha256Hasher h;
      // substr clamps at the end, so the last piece may be short: a 3-byte input in pieces of 7 is
      // one Update of three bytes, and an empty input makes no Update at all.
      for (size_t at = 0; at < v.in.size(); at += piece) h.Update(std::string_view(v.in).substr(at, piece));
      EXPECT_EQ(Hex(h.Final()), want);
    }
  }
}

TEST(CryptoTest, HasherStartsAfreshAfterFinal) {
  Sha256Hasher h;
  h.Update("not part of the second digest");
  (void)h.Final();
  h.Update("ab");
  // An Update of zero bytes must leave the digest unchanged.
  h.Update("", 0);
  h.Update("c", 1);
  // The earlier Final discarded the first message, so only "ab" and "c" count here.
  EXPECT_EQ(Hex(h.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Nothing hashed at all is the digest of the empty message.
  EXPECT_EQ(Hex(h.Final()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // A moved hasher must still work: its Update and Final give the digest of "abc" alone.
  Sha256Hasher moved = std::move(h);
  moved.Update("abc");
  EXPECT_EQ(Hex(moved.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoTest, HexIsLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(Hex(std::string_view("")), "");
  // The explicit length keeps the leading zero byte, which must print as "00".
  EXPECT_EQ(Hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(Hex(std::array<uint8_t, 3>{0x01, 0xAB, 0x10}), "01ab10");
}

}  // namespace
}  // namespace nimbrel

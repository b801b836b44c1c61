#include <gtest/gtest.h>

#include "update/update.h"

namespace nimbrel::update {
namespace {

TEST(VersionTest, Parse) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  };
  const Case cases[] = {
      {"1.4.2", Version{1, 4, 2}},
      {"v1.4", Version{1, 4, 0}},
      {"7", Version{7, 0, 0}},
      {"  v0.3.3\n", Version{0, 3, 3}},
      {"1.4.2-beta+7", Version{1, 4, 2}},
      {"1.4.2+build.9", Version{1, 4, 2}},
      {"1.4.2 (Windows)", Version{1, 4, 2}},
      {"0010.02.3", Version{10, 2, 3}},
      {"1.4.2.1", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"vv1.2", std::nullopt},
      {"V1.2", std::nullopt},
      {"1.x", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {".1", std::nullopt},
      {"-1.2", std::nullopt},
      {"1.2.3a", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), c.want);
  }
}

TEST(VersionTest, Newer) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.9", true},                                                               // numbers, not text
      {"1.9.9", "1.10.0", false},    {"v0.4", "0.3.9", true},  {"0.4.0-rc1", "0.4.0", false},  // equal once cut
      {"0.4.0", "0.4.0-rc1", false}, {"0.3.4", "0.3.3", true}, {"0.3.3", "0.3.3", false},
      {"0.3.2", "0.3.3", false},     {"2", "1.99.99", true},   {"1.0.1", "1", true},
      {"1.4.2.1", "0.1", false},  // not versions
      {"1.x", "0.1", false},         {"9.9.9", "", false},     {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " over " + c.b);
    EXPECT_EQ(Newer(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace nimbrel::update

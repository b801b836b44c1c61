/*
 * Tests Download and downloadFileName against the fixture's local file server. Covered areas: how
 * the file name is taken from the address, streaming with progress reports in pieces of at most
 * 262144 bytes, size and checksum rules and which failures keep the file, a broken transfer
 * leaving a partial file that the next try replaces, refusals before or after a request reaches
 * the server, and cancellation from the progress callback. Case tables run in loops, and most
 * cases remove the download folder first so nothing carries over between them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "net/http.h"
#include "update/internal.h"
#include "update_fixture.h"

namespace nimbrel::update {
namespace {

using DownloadTest = UpdateTest;

// Expected word for word whenever the checksum is missing, wrong or has extra digits.
constexpr char kChecksumMismatch[] = "the download's checksum does not match latest.json; not installing it";

// Produces an upper-case checksum, to show that the hex comparison ignores case.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

TEST(DownloadFileNameTest, LastElementOfTheAddress) {
  struct Case {
    const char* url;
    const char* want;  // nullptr: "the download has no file name"
  };
  // A query and fragment are dropped and %XX is decoded ("%20" gives a space), while a lone "%"
  // stays literal. Names that decode to ".", "..", a path separator, a drive colon or a control
  // character are refused.
  const Case cases[] = {
      {"https://example.org/download/NimbrelSetup-0.3.4.exe", "NimbrelSetup-0.3.4.exe"},
      {"https://example.org/NimbrelSetup.exe?token=abc#x", "NimbrelSetup.exe"},
      {"https://example.org/a/Nimbrel%20Setup.exe", "Nimbrel Setup.exe"},
      {"https://example.org/a/100%.exe", "100%.exe"},
      {"https://example.org/download/", nullptr},
      {"https://example.org", nullptr},
      {"https://example.org/?file=NimbrelSetup.exe", nullptr},
      {"https://example.org/download/.", nullptr},
      {"https://example.org/download/..", nullptr},
      {"https://example.org/download/%2E%2E", nullptr},
      {"https://example.org/download/..%2F..%2Fevil.exe", nullptr},
      {"https://example.org/download/..%5Cevil.exe", nullptr},
      {"https://example.org/download/C%3Aevil.exe", nullptr},
      {"https://example.org/download/a%0Ab.exe", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = downloadFileName(c.url);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "the download has no file name");
    }
  }
}

TEST_F(DownloadTest, StreamsVerifiesAndReportsProgress) {
  // A piece of a chunk; several chunks and a piece; many more chunks than
  // the hashing has buffers, so that the checksum is computed by both the
  // hashing thread and the receiving one, whichever is free, in order.
  for (size_t size : {1234, 3 * 262144 + 1234, 40 * 262144 + 7}) {
    const std::string data = support::PatternBytes(size);
    serveFile("NimbrelSetup-0.3.4.exe", data);
    for (const std::string& sum : {sha256Hex(data), upper(sha256Hex(data))}) {
      SCOPED_TRACE(std::to_string(size) + " " + sum);
      // The sizes here are 1234, 787666 and 10485767 bytes, each tried with a lower-case and an
      // upper-case checksum.
      Release release{"0.3.4", "15 Dec 2026", {fileUrl("NimbrelSetup-0.3.4.exe"), sum, int64_t(data.size()), ""}};
      std::vector<std::pair<int64_t, int64_t>> calls;
      auto file = Download(Context::Background(), release, Downloads(),
                           [&](int64_t done, int64_t total) { calls.emplace_back(done, total); });
      ASSERT_TRUE(file) << file.error().Message();
      EXPECT_EQ(*file, Downloads() / "NimbrelSetup-0.3.4.exe");
      EXPECT_EQ(support::ReadFile(*file), data);
      // The server recorded this User-Agent for the file request.
      EXPECT_EQ(fileUserAgent(), "Nimbrel-update");

      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back().first, int64_t(data.size()));
      // Every report carries the full size as total and grows by more than zero and at most one
      // 262144-byte chunk; the last report equals the size.
      int64_t last = 0;
      for (auto [done, total] : calls) {
        EXPECT_EQ(total, int64_t(data.size()));
        EXPECT_GT(done, last);
        EXPECT_LE(done - last, 262144);
        last = done;
      }
    }
  }
}

TEST_F(DownloadTest, SizeAndChecksumRules) {
  const std::string data = support::PatternBytes(70000);
  const std::string sum = sha256Hex(data);
  serveFile("NimbrelSetup.exe", data);
  struct Case {
    const char* name;
    int64_t size;
    std::string sha256;
    std::string want_error;  // empty: verified
    bool file_stays;
  };
  // A size of 0 or less skips the size check. An empty or wrong checksum always fails and deletes
  // the file. A size mismatch fails but keeps it: 70000 bytes served against 70001 expected gives
  // the message shown.
  const Case cases[] = {
      {"size not given", 0, sum, "", true},
      {"negative size is not given", -1, sum, "", true},
      {"size not given, no checksum", 0, "", kChecksumMismatch, false},
      {"no checksum", int64_t(data.size()), "", kChecksumMismatch, false},
      {"wrong checksum", int64_t(data.size()), sha256Hex("something else"), kChecksumMismatch, false},
      {"checksum with one digit more", int64_t(data.size()), sum + "0", kChecksumMismatch, false},
      {"wrong size", int64_t(data.size()) + 1, sum, "download is 70000 bytes, expected 70001", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Downloads());
    Release release{"0.3.4", "", {fileUrl("NimbrelSetup.exe"), c.sha256, c.size, ""}};
    auto file = Download(Context::Background(), release, Downloads(), nullptr);
    const auto path = Downloads() / "NimbrelSetup.exe";
    if (c.want_error.empty()) {
      ASSERT_TRUE(file) << file.error().Message();
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().Message(), c.want_error);
    }
    EXPECT_EQ(std::filesystem::exists(path), c.file_stays);
    if (c.file_stays) {
      EXPECT_EQ(support::ReadFile(path), data);
    }
  }
}

TEST_F(DownloadTest, BrokenTransferLeavesThePartialFileForTheNextTry) {
  const std::string data = support::PatternBytes(600000);
  serveFile("NimbrelSetup.exe", data);
  // The server cuts the body after 300000 of its 600000 bytes, so the transfer ends in
  // kUnexpectedEof.
  breakTransferAfter(300000);
  Release release{"0.3.4", "", {fileUrl("NimbrelSetup.exe"), sha256Hex(data), int64_t(data.size()), ""}};
  int64_t reported = 0;
  auto file = Download(Context::Background(), release, Downloads(), [&](int64_t done, int64_t) { reported = done; });
  ASSERT_FALSE(file);
  EXPECT_TRUE(Is(file.error(), http::kUnexpectedEof)) << file.error().Message();
  const auto path = Downloads() / "NimbrelSetup.exe";
  ASSERT_TRUE(std::filesystem::exists(path));
  // The partial file holds exactly the bytes last reported as progress, as a prefix of the data.
  EXPECT_EQ(std::filesystem::file_size(path), uint64_t(reported));
  EXPECT_EQ(support::ReadFile(path), data.substr(0, size_t(reported)));

  // The next try starts afresh and replaces it.
  breakTransferAfter(data.size());
  file = Download(Context::Background(), release, Downloads(), nullptr);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(support::ReadFile(*file), data);
}

TEST_F(DownloadTest, RequestFailures) {
  serveFile("NimbrelSetup.exe", "installer");
  struct Case {
    const char* name;
    std::string url;
    std::string want;
    bool requested;  // whether the server saw a request for a file
  };
  // A 404 reaches the server. An empty file name and plain http to another host are refused before
  // any request is sent.
  const Case cases[] = {
      {"missing file", fileUrl("Other.exe"), "download: 404 Not Found", true},
      {"no file name", fileUrl(""), "the download has no file name", false},
      {"plain http from another host", "http://example.org/NimbrelSetup.exe",
       "download: refusing http://example.org: only https, or http on this computer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = fileRequests();
    Release release{"0.3.4", "", {c.url, sha256Hex("installer"), 9, ""}};
    auto file = Download(Context::Background(), release, Downloads(), nullptr);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Message(), c.want);
    EXPECT_EQ(fileRequests() > before, c.requested);
  }
}

TEST_F(DownloadTest, CancelledContextStopsTheDownload) {
  serveFile("NimbrelSetup.exe", support::PatternBytes(1 << 20));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // "00" could never match the checksum, so the error can only be kCanceled if the cancel comes
  // first.
  Release release{"0.3.4", "", {fileUrl("NimbrelSetup.exe"), "00", 1 << 20, ""}};
  // Cancelled from the first progress report: the rest is never read.
  int64_t seen = 0;
  // The init-capture copies cancel, because a structured binding cannot be captured directly
  // before C++20.
  auto file = Download(ctx, release, Downloads(), [&, cancel = cancel](int64_t done, int64_t) {
    seen = done;
    cancel();
  });
  ASSERT_FALSE(file);
  EXPECT_TRUE(Is(file.error(), kCanceled)) << file.error().Message();
  // Fewer than the 1 MiB served were seen, so the download stopped early.
  EXPECT_LT(seen, 1 << 20);
}

}  // namespace
}  // namespace nimbrel::update

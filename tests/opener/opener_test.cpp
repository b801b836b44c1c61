/*
 * Tests the opener's platform-neutral parts: the Office app and URL scheme for a file's extension,
 * the sentence shown to the user for an error (Explain) and whether that error counts as a network
 * failure (isNetwork), and Resolve. Resolve takes a path under a profile's mount folder, gets a
 * token for the remote of the profile's account through a TokenFunc, asks the Graph server from
 * support::FakeGraph about the drive and the item, and returns the item's library address and app.
 * ResolveTest builds one drive with three files and three profiles, and records every remote that
 * a token is asked for.
 */
#include "opener/opener.h"

#include <gtest/gtest.h>

#include "graph/graph.h"
#include "net/http.h"
#include "support/fake_graph.h"
#include "support/files.h"

namespace nimbrel::opener {
namespace {

const Context bg = Context::Background();

// Only the last extension of the last path component counts, with either separator and in any
// case: "dir.docx/readme" has none, and "archive.tar.xlsb" is Excel.
TEST(OpenerApps, AppForTheExtension) {
  struct Case {
    std::string path, app;
  } cases[] = {
      {"a/b/Report.DOCX", "Microsoft Word"},  {"x.rtf", "Microsoft Word"},
      {"C:\\R\\Q1.XLSX", "Microsoft Excel"},  {"data.csv", "Microsoft Excel"},
      {"deck.potx", "Microsoft PowerPoint"},  {"notes.pdf", ""},
      {"Makefile", ""},                       {"dir.docx/readme", ""},
      {"dir.docx\\readme", ""},               {"archive.tar.xlsb", "Microsoft Excel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(AppFor(c.path), c.app);
  }
  // Each Office app maps to its URL scheme prefix ending in "ofe|u|"; no app gives an empty
  // prefix.
  EXPECT_EQ(SchemeFor("Microsoft Word"), "ms-word:ofe|u|");
  EXPECT_EQ(SchemeFor("Microsoft Excel"), "ms-excel:ofe|u|");
  EXPECT_EQ(SchemeFor("Microsoft PowerPoint"), "ms-powerpoint:ofe|u|");
  EXPECT_EQ(SchemeFor(""), "");
}

TEST(OpenerExplain, SentencesForTheUser) {
  const std::string refused = "Microsoft 365 refused the request. Open Nimbrel and sign in again.";
  const std::string offline =
      "Nimbrel can't reach Microsoft 365 right now, so the document can't be opened. Check your connection and "
      "try again.";
  struct Case {
    std::string name;
    Error err;
    std::string want;
    bool network;
  } cases[] = {
      {"signed out", Wrap(Error(ErrSignedOut), "x"),
       "This drive's Microsoft account is signed out. Open Nimbrel and sign in again.", false},
      {"401", Wrap(graph::MakeError(401, "a", "b"), "Docs\\x.docx"), refused, false},
      {"403", graph::MakeError(403, "a", "b"), refused, false},
      {"refused connection", Error(http::kNetwork, "GET http://x: dial tcp: connection refused"), offline, true},
      {"name", Error(http::kNameResolution, "lookup: no such host"), offline, true},
      {"deadline", Error(kDeadlineExceeded), offline, true},
      {"text only", Error("read tcp: i/o timeout"), offline, true},
      {"tls", Error("remote error: TLS handshake failure"), offline, true},
      {"rclone", Error("rclone config dump: exit status 1"),
       "Nimbrel can't read your sign-in. Open Nimbrel and sign in again. (rclone config dump: exit status 1)", false},
      {"other", graph::MakeError(500, "boom", "down"), "graph: 500 boom: down", false},
  };
  // 401 and 403 read as refused even when wrapped with a path; the network error kinds, a deadline
  // and plain messages about an i/o timeout or a TLS handshake get the offline sentence; a failed
  // rclone config dump gets the sign-in sentence with its text in parentheses; any other error
  // keeps its own message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Explain(c.err), c.want);
    EXPECT_EQ(isNetwork(c.err), c.network);
  }
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.AddDrive("d1", "https://contoso.sharepoint.com/sites/team/Shared Documents/");
    fake_.AddFile("d1", "Shared/Team/Sub/A B.docx", "doc");
    fake_.AddFile("d1", "Shared/Team/r.pdf", "pdf");
    fake_.AddFile("d1", "top.xlsx", "xls");
    mnt_ = PathText(folder_.path() / "Team drive");
    // Profiles name accounts by ID; each account's Remote is what the token function is asked for.
    cfg_.Accounts = {config::Account{.ID = "a1", .Remote = "ms-one"}, config::Account{.ID = "a2", .Remote = "ms-two"}};
    // The rclone profile mounts the temp folder itself, yet FilesElsewhereAreNotOnADrive shows
    // that a file directly in it is not on a drive. "Team" shows the drive folder Shared/Team;
    // "Root" has no account and a mount folder whose name starts with Team's own.
    cfg_.Profiles = std::vector<config::Profile>{
        {.Label = "Files", .Backend = "rclone", .Remote = "gd", .MountDir = PathText(folder_.path())},
        {.Label = "Team", .Backend = "graph", .Account = "a2", .DriveID = "d1", .Path = "Shared/Team",
         .MountDir = mnt_},
        {.Label = "Root", .Backend = "graph", .Account = "", .DriveID = "d1", .MountDir = mnt_ + "-root"},
    };
  }
  Result<Target> Resolve(const std::string& path) {
    // fake_.root() is the address of the Graph server that Resolve talks to.
    return opener::Resolve(bg, cfg_, token_, path, fake_.root());
  }

  support::FakeGraph fake_;
  support::TempFolder folder_;
  std::string mnt_;
  config::Config cfg_;
  std::vector<std::string> remotes_;
  // Records each remote it is asked for and returns the server's token.
  TokenFunc token_ = [this](const Context&, const std::string& remote) -> Result<std::string> {
    remotes_.push_back(remote);
    return fake_.token;
  };
};

TEST_F(ResolveTest, AFileOnAMicrosoftDriveResolvesToItsLibraryAddress) {
  // "/./" is normalized away, and the relative path Sub/A B.docx is joined under the profile's
  // Path, Shared/Team.
  auto t = Resolve(mnt_ + "/Sub/./A B.docx");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->URL, "https://contoso.sharepoint.com/sites/team/Shared Documents/Shared/Team/Sub/A%20B.docx");
  EXPECT_EQ(t->App, "Microsoft Word");
  EXPECT_EQ(remotes_, std::vector<std::string>{"ms-two"});
  // Exactly one lookup of the item by its path.
  EXPECT_EQ(fake_.Count("/v1.0/drives/d1/root:/Shared/Team/Sub/A%20B.docx?"), 1);

  auto pdf = Resolve(mnt_ + "/r.pdf");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->App, "");
  // A drive without an account uses the first account's remote.
  auto top = Resolve(mnt_ + "-root/top.xlsx");
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(top->URL, "https://contoso.sharepoint.com/sites/team/Shared Documents/top.xlsx");
  EXPECT_EQ(top->App, "Microsoft Excel");
  EXPECT_EQ(remotes_.back(), "ms-one");
}

TEST_F(ResolveTest, FilesElsewhereAreNotOnADrive) {
  for (std::string p : {PathText(folder_.path() / "other.docx"), std::string("/etc/hosts"),
                        mnt_ + "x/y.docx", mnt_ + "/../outside.docx"}) {
    SCOPED_TRACE(p);
    auto t = Resolve(p);
    ASSERT_FALSE(t);
    EXPECT_TRUE(Is(t.error(), ErrNotOnDrive)) << t.error().Message();
  }
  // No token is asked for when the path is on no drive.
  EXPECT_TRUE(remotes_.empty());
}

TEST_F(ResolveTest, SignInAndServiceFailures) {
  (*cfg_.Profiles)[1].Account = "gone";
  auto signed_out = Resolve(mnt_ + "/r.pdf");
  ASSERT_FALSE(signed_out);
  EXPECT_TRUE(Is(signed_out.error(), ErrSignedOut));
  EXPECT_EQ(signed_out.error().Message(), "the drive's Microsoft account is signed out");

  // No accounts at all: the single-account remote.
  cfg_.Accounts.clear();
  (*cfg_.Profiles)[1].Account = "";
  // With no accounts at all and no account on the profile, the remote asked for is "tsr-auth".
  ASSERT_TRUE(Resolve(mnt_ + "/r.pdf"));
  EXPECT_EQ(remotes_.back(), "tsr-auth");

  auto missing = Resolve(mnt_ + "/Sub/deleted.docx");
  ASSERT_FALSE(missing);
  // The relative path in the platform's own form.
  const std::string sep = std::filesystem::path::preferred_separator == '\\' ? "\\" : "/";
  // The message puts the relative path, in the platform's form, before the Graph error's text.
  EXPECT_EQ(missing.error().Message(),
            "Sub" + sep + "deleted.docx: graph: 404 itemNotFound: The resource could not be found.");
  // The Graph error can still be found under the wrapping, with its status intact.
  ASSERT_NE(As<graph::Error>(missing.error()), nullptr);
  EXPECT_EQ(As<graph::Error>(missing.error())->Status, 404);

  // A 401 on the drive lookup fails the resolve, and Explain turns it into the refused sentence.
  fake_.Fail("/v1.0/drives/d1?", 401, R"({"error":{"code":"InvalidAuthenticationToken","message":"expired"}})");
  auto refused = Resolve(mnt_ + "/r.pdf");
  ASSERT_FALSE(refused);
  EXPECT_EQ(Explain(refused.error()), "Microsoft 365 refused the request. Open Nimbrel and sign in again.");

  TokenFunc broken = [](const Context&, const std::string&) -> Result<std::string> {
    return Fail("rclone config dump: exit status 1");
  };
  auto no_token = opener::Resolve(bg, cfg_, broken, mnt_ + "/r.pdf", fake_.root());
  ASSERT_FALSE(no_token);
  // A failing token function's error comes back unchanged.
  EXPECT_EQ(no_token.error().Message(), "rclone config dump: exit status 1");
}

}  // namespace
}  // namespace nimbrel::opener

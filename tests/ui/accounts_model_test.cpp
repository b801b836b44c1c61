// The accounts page and the S3 form without a window: row texts, the
// sign-out question, the Google client rule, the records of a sign-in, the
// sign-in card's states, the S3 services, the form check and the detail text.
#include <gtest/gtest.h>

#include "ui/model/accounts.h"
#include "ui/model/s3.h"

namespace nimbrel::ui::model {
namespace {

// Four accounts of different kinds plus three profiles. Two of the profiles point at the same S3
// account, so the rows test expects drives to be counted per profile: Backups gets 2, Ada 1, Bo
// and Cy 0. The "old" account has no Kind and uses the remote name "tsr-auth".
config::Config settings() {
  config::Config cfg;
  cfg.Accounts = {
      {.ID = "u1", .Name = "Ada", .Email = "ada@example.com", .Remote = "tsr-acct-1", .Kind = "microsoft"},
      {.ID = "google-7", .Name = "Bo", .Email = "bo@example.com", .Remote = "tsr-acct-2", .Kind = "google"},
      {.ID = "s3-tsr-acct-3", .Name = "Backups", .Remote = "tsr-acct-3", .Kind = "s3", .Detail = "MinIO · host:9000"},
      {.ID = "old", .Name = "Cy", .Email = "cy@example.com", .Remote = "tsr-auth"},
  };
  cfg.Profiles = std::vector<config::Profile>{
      {.Label = "A", .Account = "u1"},
      {.Label = "B", .Account = "s3-tsr-acct-3"},
      {.Label = "C", .Account = "s3-tsr-acct-3"},
  };
  return cfg;
}

// Rows come out in the order of cfg.Accounts, and each row carries its own account record back,
// which is checked against cfg.Accounts[i].
TEST(AccountRowsTest, KindDrivesAndStateInSettingsOrder) {
  config::Config cfg = settings();
  // The status map is keyed by account ID. Only "old" has an entry, and its text replaces "signed
  // in" in that row; the other accounts read as signed in, or as connected for S3.
  const std::map<std::string, std::string> status = {{"old", "sign-in expired, add the account again"}};
  auto rows = AccountRows(cfg, status);
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    const char* name;
    const char* subtitle;
    const char* status;
    const char* button;
  };
  // S3 rows show the account's Detail as subtitle and the button "Remove". The other rows show the
  // e-mail and "Sign out". Cy has an empty Kind yet is labelled Microsoft 365.
  const Want want[] = {
      {"Ada", "ada@example.com", "Microsoft 365 · 1 drive · signed in", "Sign out"},
      {"Bo", "bo@example.com",
       "Google Drive · 0 drives · signed in · shared Google API key (sign in again to use your own)", "Sign out"},
      {"Backups", "MinIO · host:9000", "S3 storage · 2 drives · connected", "Remove"},
      {"Cy", "cy@example.com", "Microsoft 365 · 0 drives · sign-in expired, add the account again", "Sign out"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].name, want[i].name);
    EXPECT_EQ(rows[i].subtitle, want[i].subtitle);
    EXPECT_EQ(rows[i].status, want[i].status);
    EXPECT_EQ(rows[i].button, want[i].button);
    EXPECT_EQ(rows[i].account, cfg.Accounts[i]);
  }
  // With the user's own Google client the shared-key note goes.
  cfg.GoogleClientID = "123-x.apps.googleusercontent.com";
  // Any non-empty GoogleClientID drops the shared-key note from the Google row.
  EXPECT_EQ(AccountRows(cfg, status)[1].status, "Google Drive · 0 drives · signed in");
  // Unknown kinds read as Microsoft.
  EXPECT_EQ(KindLabel("dropbox"), "Microsoft 365");
}

TEST(SignOutQuestionTest, WordingAndDriveWarning) {
  const config::Config cfg = settings();
  struct Case {
    size_t account;
    int drives;
    const char* title;
    const char* text;
  };
  // The paragraph about drives appears only when the drive count is above zero. The S3 account
  // gets the "Remove … and forget its keys?" wording with its Name, while the others are named by
  // e-mail.
  const Case cases[] = {
      {0, 0, "Sign out", "Sign out ada@example.com?"},
      {2, 2, "Remove",
       "Remove Backups and forget its keys?\n\n2 drive(s) use this account. They will be unmounted and stay listed "
       "until you add the account again or forget them."},
      {0, 1, "Sign out",
       "Sign out ada@example.com?\n\n1 drive(s) use this account. They will be unmounted and stay listed until you "
       "add the account again or forget them."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = SignOutQuestionFor(cfg.Accounts[c.account], c.drives);
    EXPECT_EQ(q.title, c.title);
    // The confirm button reads the same as the title in every case.
    EXPECT_EQ(q.confirm, c.title);
    EXPECT_EQ(q.text, c.text);
  }
  // Without an e-mail the detail names the account.
  config::Account no_mail{.ID = "x", .Name = "N", .Kind = "google", .Detail = "detail text"};
  EXPECT_EQ(SignOutQuestionFor(no_mail, 0).text, "Sign out detail text?");
}

// Both fields are trimmed before the rule applies, so "  " and "\t" count as empty and give the
// empty pair. One filled field with the other blank, or whitespace only, is an error.
TEST(GoogleClientTest, BothOrNeitherAfterTrimming) {
  struct Case {
    const char* id;
    const char* secret;
    bool ok;
    GoogleClient want;
  };
  const Case cases[] = {
      {"", "", true, {"", ""}},
      {"  ", "\t", true, {"", ""}},
      {" 1-a.apps.googleusercontent.com ", " GOCSPX-s\n", true, {"1-a.apps.googleusercontent.com", "GOCSPX-s"}},
      {"1-a.apps.googleusercontent.com", "", false, {}},
      {"1-a.apps.googleusercontent.com", "   ", false, {}},
      {"", "GOCSPX-s", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "|" + c.secret);
    auto got = GoogleClientFrom(c.id, c.secret);
    // has_value picks the branch; each failing case must carry this exact message.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), "enter both the client ID and the client secret, or neither");
    }
  }
}

// The user triple here reads as ID, display name and e-mail. A Microsoft record keeps the ID as is
// and falls back to the e-mail when the name is empty. A Google record gets the "google-" prefix
// on its ID.
TEST(SignedInAccountTest, RecordsOfEachKind) {
  const SignedInUser user{"abc", "", "ada@example.com"};
  const config::Account ms = SignedInAccount("microsoft", user);
  EXPECT_EQ(ms,
            (config::Account{.ID = "abc", .Name = "ada@example.com", .Email = "ada@example.com", .Kind = "microsoft"}));
  const config::Account g = SignedInAccount("google", {"0123", "Ada", "ada@gmail.com"});
  EXPECT_EQ(g, (config::Account{.ID = "google-0123", .Name = "Ada", .Email = "ada@gmail.com", .Kind = "google"}));
  // A legacy record has an empty Kind and the remote "tsr-auth", yet KindOf still reports
  // "microsoft".
  const config::Account legacy = LegacyAccount({"abc", "Ada", "ada@example.com"});
  EXPECT_EQ(legacy, (config::Account{.ID = "abc", .Name = "Ada", .Email = "ada@example.com", .Remote = "tsr-auth"}));
  EXPECT_EQ(legacy.KindOf(), "microsoft");
}

TEST(SignInCardTest, StatesOfABrowserSignInAndAnS3Connection) {
  SignInCard card;
  EXPECT_FALSE(card.visible);
  // Starting a browser sign-in shows the card and disables all three add buttons. The reopen link
  // appears only after AddressKnown.
  card.StartBrowser();
  EXPECT_TRUE(card.visible);
  EXPECT_EQ(card.text, "Waiting for the browser sign-in… finish it in the browser, then come back here.");
  EXPECT_FALSE(card.microsoft_enabled || card.google_enabled || card.s3_enabled);
  EXPECT_FALSE(card.reopen_visible);
  card.AddressKnown();
  EXPECT_TRUE(card.reopen_visible);

  struct Case {
    SignInEnd end;
    bool visible;
    const char* text;
  };
  // A cancelled or timed-out sign-in leaves the card visible with a message, while a failure or a
  // success hides it. In every case the buttons come back and the reopen link goes away.
  const Case ends[] = {
      {SignInEnd::kCancelled, true, "Sign-in cancelled."},
      {SignInEnd::kTimedOut, true, "Sign-in timed out after 10 minutes. Try again."},
      {SignInEnd::kFailed, false, nullptr},
      {SignInEnd::kSuccess, false, nullptr},
  };
  for (const Case& c : ends) {
    SCOPED_TRACE(static_cast<int>(c.end));
    SignInCard k;
    k.StartBrowser();
    k.AddressKnown();
    // EndBrowser runs before ShowEnd here, so the buttons are expected to be enabled again once
    // both have run.
    k.EndBrowser();
    k.ShowEnd(c.end);
    EXPECT_EQ(k.visible, c.visible);
    if (c.text) {
      EXPECT_EQ(k.text, c.text);
    }
    EXPECT_TRUE(k.microsoft_enabled && k.google_enabled && k.s3_enabled);
    EXPECT_FALSE(k.reopen_visible);
  }

  SignInCard s3;
  // An S3 connection disables only the S3 button; the Microsoft and Google buttons stay enabled.
  s3.StartS3("MinIO");
  EXPECT_TRUE(s3.visible);
  EXPECT_EQ(s3.text, "Connecting to MinIO…");
  EXPECT_FALSE(s3.s3_enabled);
  EXPECT_TRUE(s3.microsoft_enabled && s3.google_enabled);
  s3.EndS3();
  EXPECT_FALSE(s3.visible);
  EXPECT_TRUE(s3.s3_enabled);
  // A cancelled connection says so, unless a browser sign-in holds the card.
  s3.StartS3("MinIO");
  s3.EndS3();
  // ShowS3Cancelled after EndS3 shows its message with every button enabled.
  s3.ShowS3Cancelled();
  EXPECT_TRUE(s3.visible);
  EXPECT_EQ(s3.text, "Connection cancelled.");
  EXPECT_TRUE(s3.microsoft_enabled && s3.google_enabled && s3.s3_enabled);
  // While a browser sign-in runs, an S3 cancellation leaves the waiting text in place. The S3
  // button stays disabled because the browser sign-in disabled it too.
  SignInCard both;
  both.StartBrowser();
  both.StartS3("MinIO");
  both.EndS3();
  both.ShowS3Cancelled();
  EXPECT_EQ(both.text, kWaitingText);
  EXPECT_FALSE(both.s3_enabled);

  SignInCard missing;
  // When rclone is missing, the card shows the given text and disables every add button.
  missing.RcloneMissing(MissingRcloneText());
  EXPECT_TRUE(missing.visible);
  EXPECT_FALSE(missing.microsoft_enabled || missing.google_enabled || missing.s3_enabled);
  // Nothing that ends later brings the buttons back.
  missing.EndBrowser();
  missing.EndS3();
  missing.ShowEnd(SignInEnd::kCancelled);
  EXPECT_TRUE(missing.visible);
  EXPECT_FALSE(missing.microsoft_enabled || missing.google_enabled || missing.s3_enabled);
#ifdef _WIN32
  // The expected text depends on the platform, matching what MissingRcloneText gives on each.
  EXPECT_EQ(missing.text, "rclone.exe is missing from the Nimbrel folder; reinstall Nimbrel");
#else
  EXPECT_EQ(missing.text, "rclone is not installed (apt install rclone)");
#endif
}

TEST(SignInCardTest, ABrowserSignInAndAnS3ConnectionAtOnce) {
  // Each order of starts and ends: the browser sign-in's card (with its
  // Cancel and Reopen) stays while it runs, whatever the S3 connection does,
  // and no add button of a running kind comes back early.
  struct Step {
    const char* what;
    bool visible;
    const char* text;
    bool reopen;
    bool microsoft;
    bool s3;
  };
  // The waiting text is copied into a string so that its c_str stays valid for the const char*
  // fields of the Step table below.
  const std::string waiting(kWaitingText);
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Both cases start S3 and then a browser sign-in, and the browser's waiting text takes over the
  // card. If the browser ends first, the card returns to the S3 text, with Microsoft and Google
  // enabled again but S3 still disabled until EndS3.
  const Case cases[] = {
      {"S3 first, ends first",
       {{"s3", true, "Connecting to MinIO\xE2\x80\xA6", false, true, false},
        {"browser", true, waiting.c_str(), true, false, false},
        {"end s3", true, waiting.c_str(), true, false, false},
        {"end browser", false, nullptr, false, true, true}}},
      {"S3 first, browser ends first",
       {{"s3", true, "Connecting to MinIO\xE2\x80\xA6", false, true, false},
        {"browser", true, waiting.c_str(), true, false, false},
        {"end browser", true, "Connecting to MinIO\xE2\x80\xA6", false, true, false},
        {"end s3", false, nullptr, false, true, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInCard card;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.what);
      // The step name is copied into a std::string so that the comparisons below compare text, not
      // pointers.
      const std::string what = s.what;
      if (what == "s3") card.StartS3("MinIO");
      if (what == "browser") {
        card.StartBrowser();
        card.AddressKnown();
      }
      if (what == "end s3") card.EndS3();
      if (what == "end browser") card.EndBrowser();
      EXPECT_EQ(card.visible, s.visible);
      if (s.text) {
        EXPECT_EQ(card.text, s.text);
      }
      EXPECT_EQ(card.reopen_visible, s.reopen);
      EXPECT_EQ(card.microsoft_enabled, s.microsoft);
      // The Google button is expected to match the Microsoft one at every step, so one flag covers
      // both.
      EXPECT_EQ(card.google_enabled, s.microsoft);
      EXPECT_EQ(card.s3_enabled, s.s3);
    }
  }
}

TEST(SignInCardTest, HowASignInEnded) {
  // ClassifySignIn takes an optional error and the mark that the 10-minute limit fired. No error
  // means success, whatever the mark says.
  EXPECT_EQ(ClassifySignIn(std::nullopt, false), SignInEnd::kSuccess);
  // A success that raced the limit is still a success.
  EXPECT_EQ(ClassifySignIn(std::nullopt, true), SignInEnd::kSuccess);
  // A cancellation counts as cancelled even when it is wrapped with more context.
  EXPECT_EQ(ClassifySignIn(Error(kCanceled), false), SignInEnd::kCancelled);
  EXPECT_EQ(ClassifySignIn(Wrap(Error(kCanceled), "rclone authorize"), false), SignInEnd::kCancelled);
  // The limit ends the sign-in by cancelling it; the mark says why.
  EXPECT_EQ(ClassifySignIn(Error(kCanceled), true), SignInEnd::kTimedOut);
  // A step's own limit (Google's identification waits 20 s) is not the
  // sign-in's 10 minutes: its message is shown as a failure.
  EXPECT_EQ(ClassifySignIn(Error(kDeadlineExceeded), false), SignInEnd::kFailed);
  EXPECT_EQ(ClassifySignIn(Wrap(Error(kDeadlineExceeded), "who am I: google drive: no answer within 20 s"), false),
            SignInEnd::kFailed);
  // A plain error with only text, and no kind, is classed as a failure.
  EXPECT_EQ(ClassifySignIn(Error("who am I: graph: 500 : "), false), SignInEnd::kFailed);
}

TEST(S3ServicesTest, TableAndEndpointHints) {
  // S3Services is a fixed table of seven entries in this order. Only Amazon S3 needs no endpoint,
  // and Backblaze B2 and "Other S3-compatible" share the provider "Other".
  const auto& s = S3Services();
  const std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"Amazon S3", "AWS", false},
      {"Wasabi", "Wasabi", true},
      {"Backblaze B2", "Other", true},
      {"Cloudflare R2", "Cloudflare", true},
      {"DigitalOcean Spaces", "DigitalOcean", true},
      {"MinIO", "Minio", true},
      {"Other S3-compatible", "Other", true},
  };
  ASSERT_EQ(s.size(), want.size());
  for (size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(s[i].label), std::get<0>(want[i]));
    EXPECT_EQ(std::string(s[i].provider), std::get<1>(want[i]));
    EXPECT_EQ(s[i].needs_endpoint, std::get<2>(want[i]));
  }
  // EndpointHint takes an index into that table. Index 0 reads "Leave blank for …", and any
  // service that needs an endpoint reads "Required for" followed by its label.
  EXPECT_EQ(EndpointHint(0), "Leave blank for Amazon S3");
  EXPECT_EQ(EndpointHint(1), "Required for Wasabi");
  EXPECT_EQ(EndpointHint(5), "Required for MinIO");
}

TEST(S3FormTest, ConnectChecksTheEndpointAndTrims) {
  S3Form wasabi{.service = 1, .access_key = "AK", .secret_key = "SK"};
  auto bad = S3RequestFrom(wasabi);
  // Wasabi (index 1) without an endpoint fails with a message that names the service.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Wasabi needs an endpoint URL");
  wasabi.endpoint = "   ";
  // An endpoint of spaces only is trimmed to empty and fails the same way.
  EXPECT_FALSE(S3RequestFrom(wasabi));

  // Amazon S3 needs none; blank keys (a public bucket) pass; the name
  // defaults to the label.
  auto aws = S3RequestFrom(S3Form{.name = "  ", .service = 0, .bucket = " media "});
  ASSERT_TRUE(aws) << aws.error().Message();
  // The name, blank after trimming, falls back to the service label.
  EXPECT_EQ(aws->name, "Amazon S3");
  EXPECT_EQ(aws->label, "Amazon S3");
  EXPECT_EQ(aws->bucket, "media");
  EXPECT_EQ(aws->options.Provider, "AWS");
  EXPECT_EQ(aws->options.AccessKey, "");
  EXPECT_EQ(aws->options.SecretKey, "");

  // Every field of the form is trimmed, the access and secret keys included.
  auto minio = S3RequestFrom(S3Form{.name = " Backups ",
                                    .service = 5,
                                    .access_key = " AK ",
                                    .secret_key = " SK ",
                                    .region = " eu-central-1 ",
                                    .endpoint = " http://127.0.0.1:9000 "});
  ASSERT_TRUE(minio);
  EXPECT_EQ(minio->name, "Backups");
  EXPECT_EQ(minio->options.Provider, "Minio");
  EXPECT_EQ(minio->options.AccessKey, "AK");
  EXPECT_EQ(minio->options.SecretKey, "SK");
  EXPECT_EQ(minio->options.Region, "eu-central-1");
  EXPECT_EQ(minio->options.Endpoint, "http://127.0.0.1:9000");
}

TEST(S3FormTest, DetailAndAccount) {
  struct Case {
    const char* endpoint;
    const char* region;
    const char* bucket;
    const char* detail;
  };
  const Case cases[] = {
      {"https://s3.eu-central-1.wasabisys.com", "eu-central-1", "media",
       "Wasabi · s3.eu-central-1.wasabisys.com · eu-central-1 · bucket media"},
      {"http://127.0.0.1:9000", "", "", "Wasabi · 127.0.0.1:9000"},
      {"", "us-east-1", "", "Wasabi · us-east-1"},
      {"", "", "b", "Wasabi · bucket b"},
      {"", "", "", "Wasabi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(S3Detail("Wasabi", c.endpoint, c.region, c.bucket), c.detail);
  }
  S3Request req{.name = "Media", .label = "Wasabi", .bucket = "media"};
  req.options = {.Provider = "Wasabi",
                 .AccessKey = "AK",
                 .SecretKey = "SECRET",
                 .Region = "eu-central-1",
                 .Endpoint = "https://s3.eu-central-1.wasabisys.com"};
  // S3Account builds the ID by putting "s3-" before the remote name. It uses the bucket as Root
  // and builds Detail from the request's label, endpoint, region and bucket, and the expected
  // record holds neither key.
  const config::Account a = S3Account(req, "tsr-acct-4");
  EXPECT_EQ(a, (config::Account{.ID = "s3-tsr-acct-4",
                                .Name = "Media",
                                .Remote = "tsr-acct-4",
                                .Kind = "s3",
                                .Detail = "Wasabi · s3.eu-central-1.wasabisys.com · eu-central-1 · bucket media",
                                .Root = "media"}));

  const Error cause("rclone: directory not found");
  // With a bucket the message names it. With an empty bucket it speaks of buckets and adds a hint
  // about single-bucket keys.
  EXPECT_EQ(S3ListError("media", cause).Message(), "could not list media: rclone: directory not found");
  EXPECT_EQ(S3ListError("", cause).Message(),
            "could not list buckets: rclone: directory not found. If the keys only allow one bucket, enter its name");
  // The original error is kept as the cause, so callers can still reach its message.
  EXPECT_EQ(S3ListError("media", cause).Cause()->Message(), cause.Message());
}

}  // namespace
}  // namespace nimbrel::ui::model

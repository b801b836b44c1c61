// Which service a drive's health follows, and what the network indicator
// says when the services do not answer alike.
#include "ui/model/service.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace nimbrel::ui::model {
namespace {

using Kind = DriveService::Kind;

// ServiceOf is given each drive record together with five accounts and an endpoint map keyed by
// remote name. The check covers which kind of service the drive's health follows, the name shown
// for that service and the host:port to probe.
TEST(ServiceOfTest, EachDriveFollowsItsOwnService) {
  support::ScopedEnv env;
  // The Google probe variable is unset for this test's scope, so the Google case below expects the
  // address ServiceOf picks when that variable is absent.
  env.Set("NIMBREL_GOOGLE_PROBE_ADDR", std::nullopt);
  config::Config cfg;
  // Account "ms" has no Kind, and the cases expect such an account to count as Microsoft. It is
  // also first in the list, which the case naming no account relies on.
  cfg.Accounts = {{.ID = "ms", .Remote = "r-ms"},
                  {.ID = "g", .Remote = "r-g", .Kind = "google"},
                  {.ID = "s3", .Remote = "r-s3", .Kind = "s3"},
                  {.ID = "aws", .Remote = "r-aws", .Kind = "s3"},
                  {.ID = "other", .Remote = "r-other", .Kind = "s3"}};
  // The endpoints are keyed by remote. The name becomes the URL's host. The address keeps an
  // explicit port (4568) and otherwise gets 443 for https. The empty endpoint of r-other makes
  // that drive follow nothing.
  const std::map<std::string, std::string> endpoints = {
      {"r-s3", "http://127.0.0.1:4568"}, {"r-aws", "https://s3.eu-west-1.amazonaws.com"}, {"r-other", ""}};
  const struct {
    config::Profile drive;
    Kind kind;
    const char* name;
    const char* address;
  } cases[] = {
      {{.Label = "demo", .Backend = "demo"}, Kind::kNone, "", ""},
      {{.Label = "graph", .Backend = "graph", .Account = "ms"}, Kind::kMicrosoft, "", ""},
      {{.Label = "od", .Backend = "rclone", .Account = "ms", .Remote = "r-ms"}, Kind::kMicrosoft, "", ""},
      // No account named: the first one, Microsoft's here.
      {{.Label = "first", .Backend = "rclone", .Remote = "r-ms"}, Kind::kMicrosoft, "", ""},
      {{.Label = "gd", .Backend = "rclone", .Account = "g", .Remote = "r-g"},
       Kind::kOther,
       "Google",
       "www.googleapis.com:443"},
      {{.Label = "bucket", .Backend = "rclone", .Account = "s3", .Remote = "r-s3"},
       Kind::kOther,
       "127.0.0.1",
       "127.0.0.1:4568"},
      {{.Label = "aws", .Backend = "rclone", .Account = "aws", .Remote = "r-aws"},
       Kind::kOther,
       "s3.eu-west-1.amazonaws.com",
       "s3.eu-west-1.amazonaws.com:443"},
      // An S3 remote with no endpoint to probe follows nothing.
      {{.Label = "other", .Backend = "rclone", .Account = "other", .Remote = "r-other"}, Kind::kNone, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive.Label);
    // SCOPED_TRACE above tags any failure with the drive's label, so a mismatch points to its row.
    const DriveService got = ServiceOf(cfg, c.drive, endpoints);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.address, c.address);
  }
  // An endpoint not looked up yet: the remote to look up, no address.
  const DriveService pending =
      ServiceOf(cfg, {.Label = "b", .Backend = "rclone", .Account = "s3", .Remote = "r-s3"}, {});
  // With an empty endpoint map, an S3 drive still counts as kOther. It carries its remote so the
  // endpoint can be looked up later, and it has no address yet.
  EXPECT_EQ(pending.kind, Kind::kOther);
  EXPECT_EQ(pending.remote, "r-s3");
  EXPECT_EQ(pending.address, "");
}

TEST(NetworkForTest, NamesTheServicesOutOfReach) {
  using health::State;
  // These four states cover an S3 service that is up or down, plus Google down or still starting.
  // They are combined below with Microsoft's own state.
  const health::ServiceState s3_up{"127.0.0.1", "127.0.0.1:4568", State::kOnline};
  const health::ServiceState s3_down{"127.0.0.1", "127.0.0.1:4568", State::kOffline};
  const health::ServiceState google_down{"Google", "www.googleapis.com:443", State::kOffline};
  const health::ServiceState google_starting{"Google", "www.googleapis.com:443", State::kStarting};
  // Status codes as the rows use them: 1 when all are online, 2 (amber) when some answer and some
  // do not, 3 when none answer, 4 when Microsoft is starting and nothing else is used.
  const struct {
    State microsoft;
    std::vector<health::ServiceState> used;
    int status;
    const char* text;
  } cases[] = {
      {State::kOnline, {}, 1, "Network: online"},
      {State::kOffline, {}, 3, "Network: offline"},
      {State::kStarting, {}, 4, "Network: starting"},
      {State::kOnline, {s3_up}, 1, "Network: online"},
      {State::kOffline, {s3_down, google_down}, 3, "Network: offline"},
      // Not all alike: who is out of reach, amber while some answer.
      {State::kOffline, {s3_up}, 2, "Network: Microsoft out of reach"},
      {State::kOnline, {s3_down}, 2, "Network: 127.0.0.1 out of reach"},
      {State::kOffline, {s3_down, google_starting}, 3, "Network: Microsoft, 127.0.0.1 out of reach"},
      {State::kOnline, {s3_up, google_down}, 2, "Network: Google out of reach"},
      // Only some still starting: Microsoft's state stands.
      {State::kOnline, {google_starting}, 1, "Network: online"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const NetworkIndicator got = NetworkFor(c.microsoft, c.used);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.status, c.status);
  }
}

}  // namespace
}  // namespace nimbrel::ui::model

// libFuzzer target: Microsoft Graph's answers, whole HTTP messages from a
// loopback server, one per request in this order: the user (/me), a folder
// listing with its further pages ("@odata.nextLink"), a site search, a
// site's drives, and a ranged read of a file's content. Throttling answers
// (429 with Retry-After) are retried on a clock whose waits pass at once.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "graph/graph.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  static fuzz::RawHttp server;
  static fuzz::InstantClock clock;
  server.Answer(fuzz::Pieces(data, size, 12));
  graph::Client client("token", server.Root());
  client.Sleeper = &clock;
  const Context& ctx = Context::Background();
  (void)client.Me(ctx);
  if (auto items = client.ListChildren(ctx, "b!drive", "/Documents")) {
    for (const auto& item : *items) {
      if (item.Folder && item.File) (void)item.Name.size();
    }
  }
  (void)client.SearchSites(ctx, "");
  (void)client.SiteDrives(ctx, "contoso.sharepoint.com,1,2");
  if (auto bytes = graph::ReadRange(ctx, server.Root() + "/content", 5, 10)) {
    if (bytes->size() > 10) __builtin_trap();
  }
  return 0;
}

#include <gtest/gtest.h>

#include "fake_fs.h"
#include "health/health.h"
#include "vfs/vfs.h"

namespace nimbrel::vfs {
namespace {

using namespace std::chrono_literals;
using test::RecordingFS;

// Runs one operation of the FS interface by name.
Status call(FS& fs, const std::string& op, const Context& ctx = Context::Background()) {
  if (op == "Mkdir") return fs.Mkdir(ctx, "d");
  if (op == "OpenFile") {
    auto f = fs.OpenFile(ctx, "f", kReadOnly);
    if (!f) return Fail(f.error());
    return Ok();
  }
  if (op == "Remove") return fs.Remove(ctx, "f");
  if (op == "Rename") return fs.Rename(ctx, "f", "g");
  if (op == "Stat") {
    auto r = fs.Stat(ctx, "f");
    return r ? Ok() : Fail(r.error());
  }
  if (op == "ReadDir") {
    auto r = fs.ReadDir(ctx, "");
    return r ? Ok() : Fail(r.error());
  }
  auto r = fs.Usage(ctx);
  return r ? Ok() : Fail(r.error());
}

const char* const kContentOps[] = {"Mkdir", "OpenFile", "Remove", "Rename"};
const char* const kMetadataOps[] = {"Stat", "ReadDir", "Usage"};

Status offline() {
  Error base(health::ErrOffline);
  return Fail(Error::Wrapped("drive is offline (offline)", base));
}

TEST(Gate, ReadyOrWithoutReadinessEverythingPassesWithTheCallersContext) {
  const std::pair<const char*, std::function<Status()>> cases[] = {
      {"no readiness", nullptr},
      {"ready", [] { return Ok(); }},
  };
  for (const auto& [name, ready] : cases) {
    SCOPED_TRACE(name);
    auto inner = std::make_shared<RecordingFS>();
    Gate gate(inner, ready, /*allow_metadata=*/false);
    for (const char* op : kContentOps) EXPECT_TRUE(call(gate, op)) << op;
    for (const char* op : kMetadataOps) EXPECT_TRUE(call(gate, op)) << op;
    auto calls = inner->Calls();
    ASSERT_EQ(calls.size(), 7u);
    for (const auto& c : calls) EXPECT_FALSE(c.deadline) << c.op << " got a deadline";
  }
}

TEST(Gate, NotReadyRefusesWithTheReadinessError) {
  for (bool allow_metadata : {false, true}) {
    SCOPED_TRACE(allow_metadata ? "metadata allowed" : "metadata refused");
    auto inner = std::make_shared<RecordingFS>();
    Gate gate(inner, offline, allow_metadata);
    for (const char* op : kContentOps) {
      Status st = call(gate, op);
      ASSERT_FALSE(st) << op;
      EXPECT_TRUE(Is(st.error(), ErrOffline));
      EXPECT_EQ(st.error().Message(), "drive is offline (offline)");
    }
    for (const char* op : kMetadataOps) EXPECT_EQ(bool(call(gate, op)), allow_metadata) << op;
    // Refused calls never reach the file system.
    EXPECT_EQ(inner->Calls().size(), allow_metadata ? 3u : 0u);
  }
}

TEST(Gate, MetadataWhileNotReadyRunsWithADeadline) {
  struct Case {
    std::chrono::nanoseconds configured;
    std::chrono::nanoseconds expected;
  };
  const Case cases[] = {{0ns, 3s}, {-1s, 3s}, {250ms, 250ms}, {10s, 10s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.configured.count()) + "ns");
    auto inner = std::make_shared<RecordingFS>();
    Gate gate(inner, offline, /*allow_metadata=*/true, c.configured);
    const auto before = Context::Clock::now();
    for (const char* op : kMetadataOps) ASSERT_TRUE(call(gate, op)) << op;
    const auto after = Context::Clock::now();
    for (const auto& rec : inner->Calls()) {
      SCOPED_TRACE(rec.op);
      ASSERT_TRUE(rec.deadline);
      EXPECT_GE(*rec.deadline, before + c.expected);
      EXPECT_LE(*rec.deadline, after + c.expected);
    }
  }
}

TEST(Gate, AnEarlierDeadlineOfTheCallerStays) {
  auto inner = std::make_shared<RecordingFS>();
  Gate gate(inner, offline, /*allow_metadata=*/true);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  ASSERT_TRUE(call(gate, "Stat", ctx));
  cancel();
  ASSERT_TRUE(inner->Calls()[0].deadline);
  EXPECT_EQ(*inner->Calls()[0].deadline, *ctx.Deadline());
}

}  // namespace
}  // namespace nimbrel::vfs

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/files.h"
#include "base/paths.h"
#include "base/rfc3339.h"
#include "config/config.h"
#include "update/internal.h"

namespace nimbrel::update {
namespace {

using json = nlohmann::json;

// A hand-over younger than this may still be running its installer.
constexpr auto kHandOverGrace = std::chrono::minutes(2);

std::optional<std::string> readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// "14 Dec 2026": the local date of `t`.
std::string dateText(std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The log's time stamp is local time and begins with the date: YYYY-MM-DD.
  const std::string stamp = TimeText(t);
  const int year = std::stoi(stamp.substr(0, 4));
  const int month = std::stoi(stamp.substr(5, 2));
  const int day = std::stoi(stamp.substr(8, 2));
  return Sprintf("%d %s %d", day, kMonths[(month - 1) % 12], year);
}

}  // namespace

Result<std::filesystem::path> MarkerPath() {
  NIMBREL_ASSIGN_OR_RETURN(auto settings, config::Path());
  return settings.parent_path() / "update.json";
}

Status WriteMarker(std::string_view from, std::string_view target, Clock& clock) {
  NIMBREL_ASSIGN_OR_RETURN(auto path, MarkerPath());
  NIMBREL_RETURN_IF_ERROR(MakeDirs(path.parent_path()));
  json doc = {{"target", target}, {"from", from}, {"started", TimeText(clock.Now())}};
  return writeFile(path, doc.dump(), 0600);
}

std::optional<Marker> ReadMarker() {
  auto path = MarkerPath();
  if (!path) return std::nullopt;
  auto text = readWhole(*path);
  if (!text) return std::nullopt;
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  Marker m;
  auto target = doc.find("target");
  if (target == doc.end() || !target->is_string() || target->get<std::string>().empty()) return std::nullopt;
  m.target = target->get<std::string>();
  if (auto from = doc.find("from"); from != doc.end() && from->is_string()) m.from = from->get<std::string>();
  // A marker whose time cannot be read counts as an old one, so that it is
  // reported and cleared rather than kept for ever.
  if (auto started = doc.find("started"); started != doc.end() && started->is_string()) {
    if (auto t = ParseRfc3339(started->get<std::string>())) m.started = *t;
  }
  return m;
}

void ClearMarker() {
  auto path = MarkerPath();
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

std::optional<Report> Outcome(std::string_view current, Clock& clock) {
  auto marker = ReadMarker();
  if (!marker) return std::nullopt;
  auto now_v = parse(current);
  auto target_v = parse(marker->target);
  const auto now = clock.Now();
  if (now_v && target_v && *now_v == *target_v) {
    ClearMarker();
    return Report{Sprintf("Updated to %s on %s.", marker->target.c_str(), dateText(now).c_str()), true};
  }
  if (now - marker->started >= kHandOverGrace) {
    ClearMarker();
    return Report{Sprintf("The update to %s did not complete; this is still %s. Try again from Settings.",
                          marker->target.c_str(), std::string(current).c_str()),
                  false};
  }
  return std::nullopt;
}

std::filesystem::path LogPath() {
  auto dir = config::LogDir();
  if (!dir) return {};
  return *dir / "update.log";
}

}  // namespace nimbrel::update

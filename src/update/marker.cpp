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

Result<std::filesystem::path> resultPath() {
  NIMBREL_ASSIGN_OR_RETURN(auto marker, MarkerPath());
  return marker.parent_path() / "update.result";
}

namespace {

// The installer's exit code as the hand-over wrote it, once it has ended.
std::optional<int> readResult() {
  auto path = resultPath();
  if (!path) return std::nullopt;
  auto text = readWhole(*path);
  if (!text) return std::nullopt;
  size_t end = text->find_first_of(" \r\n");
  std::string digits = text->substr(0, end);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;  // ended, with a code that cannot be read
  }
  return std::stoi(digits);
}

void clearResult() {
  auto path = resultPath();
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

// Replaces the marker by the note that `target` is not installed
// automatically again.
void holdBack(const std::string& target) {
  auto path = MarkerPath();
  if (!path) return;
  (void)writeFile(*path, json{{"held_back", target}}.dump(), 0600);
}

std::string failureText(const std::string& target, std::string_view current, std::optional<int> code) {
  const std::string still = std::string(current);
  if (!code) {
    return Sprintf("The update to %s did not complete; this is still %s. Try again from Settings.", target.c_str(),
                   still.c_str());
  }
  // pkexec: 126 the prompt was dismissed, 127 not authorised; Windows:
  // 1223, the elevation was cancelled.
  if (*code == 126 || *code == 127 || *code == 1223) {
    return Sprintf("The update to %s was not installed: administrator approval was not given. This is still %s.",
                   target.c_str(), still.c_str());
  }
  if (*code == kExitCopyFailed) {
    return Sprintf("The update to %s was not installed: the downloaded file could not be checked. This is still %s.",
                   target.c_str(), still.c_str());
  }
  if (*code == kExitStartFailed) {
    return Sprintf("The update to %s was not installed: the installer could not be started. This is still %s.",
                   target.c_str(), still.c_str());
  }
  if (*code == kExitSizeMismatch || *code == kExitChecksumMismatch) {
    return Sprintf(
        "The update to %s was not installed: the downloaded file changed after it was checked. This is "
        "still %s.",
        target.c_str(), still.c_str());
  }
  if (*code == 0) {
    return Sprintf("The update to %s did not complete; this is still %s.", target.c_str(), still.c_str());
  }
  return Sprintf("The update to %s did not complete: the installer ended with exit code %d. This is still %s.",
                 target.c_str(), *code, still.c_str());
}

}  // namespace

std::optional<Report> Outcome(std::string_view current, Clock& clock) {
  auto marker = ReadMarker();
  if (!marker) {
    clearResult();
    return std::nullopt;
  }
  auto now_v = parse(current);
  auto target_v = parse(marker->target);
  const auto now = clock.Now();
  if (now_v && target_v && *now_v == *target_v) {
    ClearMarker();
    clearResult();
    return Report{Sprintf("Updated to %s on %s.", marker->target.c_str(), dateText(now).c_str()), true};
  }
  // The hand-over wrote the installer's exit code before it started this
  // copy: the installer has ended and the update did not take.
  const std::optional<int> code = readResult();
  if (code || now - marker->started >= kHandOverGrace) {
    holdBack(marker->target);
    clearResult();
    return Report{failureText(marker->target, current, code), false};
  }
  return std::nullopt;
}

std::optional<std::string> HeldBack(std::string_view current) {
  // A hand-over still under way holds its release back as well.
  if (auto marker = ReadMarker()) return marker->target;
  auto path = MarkerPath();
  if (!path) return std::nullopt;
  auto text = readWhole(*path);
  if (!text) return std::nullopt;
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto held = doc.find("held_back");
  if (held == doc.end() || !held->is_string() || held->get<std::string>().empty()) return std::nullopt;
  const std::string version = held->get<std::string>();
  // Once this copy is that release or a later one, the note has done its work.
  if (!Newer(version, current)) {
    ClearMarker();
    return std::nullopt;
  }
  return version;
}

std::filesystem::path LogPath() {
  auto dir = config::LogDir();
  if (!dir) return {};
  return *dir / "update.log";
}

}  // namespace nimbrel::update

/*
 * Decides which service each drive's health follows, and turns the states of Microsoft and those
 * services into the sidebar's network line. ServiceOf picks a service by the drive's backend, then
 * by its account's kind. For S3 storage it reads the endpoint from a map that the caller fills in
 * as lookups finish. NetworkFor compares the states and gets its colour through TrayStatusFor.
 */
#include "ui/model/service.h"

#include "ui/model/tray_menu.h"

namespace nimbrel::ui::model {

DriveService ServiceOf(const config::Config& cfg, const config::Profile& drive,
                       const std::map<std::string, std::string>& s3_endpoints) {
  DriveService out;
  if (drive.Backend == "demo") {
    out.kind = DriveService::Kind::kNone;
    return out;
  }
  if (drive.Backend != "rclone") return out;  // Graph drives are Microsoft's
  // A drive that names no account falls back to the first configured account. With no accounts at
  // all, the kind below counts as Microsoft, so the default kMicrosoft result comes back.
  std::optional<config::Account> account =
      drive.Account.empty() ? (cfg.Accounts.empty() ? std::nullopt : std::optional(cfg.Accounts.front()))
                            : cfg.Account(drive.Account);
  const std::string kind = account ? account->KindOf() : "microsoft";
  if (kind == "google") {
    out.kind = DriveService::Kind::kOther;
    out.name = "Google";
    out.address = health::GoogleProbeAddress();
    return out;
  }
  if (kind != "s3") return out;
  out.kind = DriveService::Kind::kOther;
  out.remote = !drive.Remote.empty() ? drive.Remote : (account ? account->Remote : "");
  auto it = s3_endpoints.find(out.remote);
  if (it == s3_endpoints.end()) return out;  // still to be looked up
  out.address = health::EndpointAddress(it->second);
  if (out.address.empty()) {
    // No endpoint to probe: the drive follows no service.
    out.kind = DriveService::Kind::kNone;
    return out;
  }
  // The host, without the port (and without an IPv6 address's brackets).
  std::string host = out.address.substr(0, out.address.rfind(':'));
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  out.name = host;
  return out;
}

NetworkIndicator NetworkFor(health::State microsoft, const std::vector<health::ServiceState>& used) {
  bool alike = true;
  for (const health::ServiceState& s : used) alike = alike && s.state == microsoft;
  if (alike) return {TrayStatusFor(static_cast<int>(microsoft)), "Network: " + health::String(microsoft)};
  std::vector<std::string> out_of_reach;
  // Worked case: if Microsoft is online and one S3 host is offline, that host is listed with the
  // degraded status. If every service is offline, the status is offline.
  bool some_answer = microsoft == health::State::kOnline;
  if (microsoft == health::State::kOffline) out_of_reach.push_back("Microsoft");
  for (const health::ServiceState& s : used) {
    if (s.state == health::State::kOffline) {
      out_of_reach.push_back(s.name);
    } else if (s.state == health::State::kOnline) {
      some_answer = true;
    }
  }
  if (out_of_reach.empty()) {
    // Some still starting: Microsoft's state stands for the network.
    return {TrayStatusFor(static_cast<int>(microsoft)), "Network: " + health::String(microsoft)};
  }
  std::string text = "Network: ";
  for (size_t i = 0; i < out_of_reach.size(); ++i) text += (i > 0 ? ", " : "") + out_of_reach[i];
  text += " out of reach";
  return {TrayStatusFor(static_cast<int>(some_answer ? health::State::kDegraded : health::State::kOffline)), text};
}

}  // namespace nimbrel::ui::model

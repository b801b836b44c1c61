#include "ui/accounts_service.h"

#include <algorithm>
#include <thread>

#include "rclone/rclone.h"

namespace nimbrel::ui {

RemoteNames::RemoteNames(ListFunc list) : list_(std::move(list)) {
  if (!list_) list_ = [](const Context& ctx) { return rclone::ListRemotes(ctx); };
}

RemoteNames::Reservation::Reservation(Reservation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), name_(std::move(other.name_)) {}

RemoteNames::Reservation& RemoteNames::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

void RemoteNames::Reservation::Release() {
  if (owner_) owner_->release(name_);
  owner_ = nullptr;
}

Result<RemoteNames::Reservation> RemoteNames::Reserve(const Context& ctx, const std::string& prefix) {
  // Held across the listing: a name released after its remote was created
  // is then in the list that the next reservation reads.
  std::lock_guard<std::mutex> lock(mu_);
  NIMBREL_ASSIGN_OR_RETURN(std::vector<std::string> names, list_(ctx));
  for (size_t n = 1;; ++n) {
    std::string candidate = prefix + std::to_string(n);
    if (std::find(names.begin(), names.end(), candidate) != names.end()) continue;
    if (reserved_.count(candidate)) continue;
    reserved_.insert(candidate);
    return Reservation(this, std::move(candidate));
  }
}

bool RemoteNames::Reserved(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  return reserved_.count(name) > 0;
}

void RemoteNames::release(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  reserved_.erase(name);
}

void CheckAccountsSideBySide(const Context& ctx, const std::vector<config::Account>& accounts,
                             std::chrono::milliseconds limit,
                             const std::function<Status(const Context&, const config::Account&)>& check,
                             const std::function<void(const config::Account&, const Status&)>& publish) {
  std::vector<std::thread> checks;
  checks.reserve(accounts.size());
  for (const config::Account& a : accounts) {
    checks.emplace_back([&ctx, &a, limit, &check, &publish] {
      auto [check_ctx, cancel] = WithTimeout(ctx, limit);
      Status st = check(check_ctx, a);
      const bool over = !ctx.Done() && check_ctx.Done();
      cancel();
      if (ctx.Done()) return;
      if (!st && over) {
        st = Fail(Error::Wrapped(
            Sprintf("no answer within %d s", static_cast<int>(std::chrono::ceil<std::chrono::seconds>(limit).count())),
            st.error()));
      }
      publish(a, st);
    });
  }
  for (std::thread& t : checks) t.join();
}

}  // namespace nimbrel::ui

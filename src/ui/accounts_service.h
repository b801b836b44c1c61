// What the accounts own apart from the page: the rclone remote names that
// flows under way have claimed, and the start-up check of every account.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace nimbrel::ui {

// The names of remotes that sign-ins and S3 connections are about to create.
// A name is taken from rclone's list and the names already reserved, under
// one lock held across the listing, so two adds at once never take the same
// name; it stays reserved until the flow has created its remote (or given up).
class RemoteNames {
 public:
  using ListFunc = std::function<Result<std::vector<std::string>>(const Context&)>;
  // `list` gives the remotes rclone knows (rclone::ListRemotes by default).
  explicit RemoteNames(ListFunc list = {});

  // A reservation; releases its name when it ends.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(RemoteNames* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { Release(); }
    const std::string& Name() const { return name_; }
    void Release();

   private:
    RemoteNames* owner_ = nullptr;
    std::string name_;
  };

  // prefix + the smallest number from 1 that neither rclone nor a
  // reservation holds.
  [[nodiscard]] Result<Reservation> Reserve(const Context& ctx, const std::string& prefix);
  bool Reserved(const std::string& name);

 private:
  void release(const std::string& name);

  ListFunc list_;
  std::mutex mu_;
  std::set<std::string> reserved_;
};

// The start-up check of the accounts: each account is checked on a thread of
// its own within `limit`, and `publish` gets each result as soon as that
// check ends (an error, or none when the account works). Returns when every
// check has ended.
void CheckAccountsSideBySide(const Context& ctx, const std::vector<config::Account>& accounts,
                             std::chrono::milliseconds limit,
                             const std::function<Status(const Context&, const config::Account&)>& check,
                             const std::function<void(const config::Account&, const Status&)>& publish);

}  // namespace nimbrel::ui

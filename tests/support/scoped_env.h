// Environment changes for one test, undone at the end of the scope.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"

namespace nimbrel::support {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets (or, with nothing, removes) one variable until the end of the scope.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { Set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Setenv(it->first, it->second);
  }

  // Sets (or, with nothing, removes) a variable until the end of the scope.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, Getenv(name));
    Setenv(name, value);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace nimbrel::support

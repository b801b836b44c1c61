// Sets environment variables for one test and puts the old values back.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"

namespace nimbrel {

class ScopedEnv {
 public:
  ScopedEnv() = default;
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

}  // namespace nimbrel

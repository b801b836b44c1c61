// Linux: a package installed or removed through apt-get with administrator
// rights.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace nimbrel::ui::os {

// Runs `apt-get <verb> -y <package>`: directly when this process is root,
// otherwise through pkexec, which asks for administrator approval. Waits
// within the context. `no_apt` is the error when apt-get is not installed; a
// dismissed or refused approval reads "administrator approval was not given";
// another failure names the command, its exit and apt's last line.
[[nodiscard]] Status RunAptGet(const Context& ctx, const std::string& verb, const std::string& package,
                               const std::string& no_apt);
// RunAptGet as root (`root`) or through pkexec, whoever this process is.
[[nodiscard]] Status RunAptGetAs(const Context& ctx, const std::string& verb, const std::string& package,
                                 const std::string& no_apt, bool root);

}  // namespace nimbrel::ui::os

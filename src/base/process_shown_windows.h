// Windows: a program whose own window the user should see (an installer's
// progress), started shown and waited for. Every other child starts hidden
// (Process::Start).
#pragma once

#include "base/error.h"
#include "base/process.h"

namespace nimbrel {

// Starts `cmd.program` with `cmd.args` (quoted as Process::Start quotes
// them), its window shown normally and without a console of its own, and
// waits until it ends. The streams, folder and environment fields are not
// used: the child inherits this process's environment and folder.
[[nodiscard]] Result<ExitStatus> RunShown(const Command& cmd);

}  // namespace nimbrel

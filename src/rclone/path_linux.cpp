/*
 * Linux settings for the lookup: the plain executable name, the service lookup left like the
 * user's, no drive letters, and two bin folders as fallbacks.
 */
#include "rclone/internal.h"
#include "rclone/rclone.h"

namespace nimbrel::rclone {

const char* const kExecutableName = "rclone";

const bool kServiceLooksBesideProgramOnly = false;
const bool kDriveLetterPaths = false;

const ErrorKind kNotInstalled{"rclone is not installed (apt install rclone)"};

std::vector<std::filesystem::path> candidatePaths() { return {"/usr/local/bin/rclone", "/usr/bin/rclone"}; }

}  // namespace nimbrel::rclone

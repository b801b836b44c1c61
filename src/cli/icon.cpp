// The `icon` command: writes the application icon, or a picture of the
// user's, as ICO or ICNS.
#include "base/paths.h"
#include "base/quote.h"
#include "cli/cli.h"
#include "cli/flags.h"
#include "icons/icons.h"

namespace nimbrel::cli {

Status runIcon(const std::vector<std::string>& args) {
  std::string output = "Nimbrel.icns";
  std::string from;
  FlagSet flags("icon");
  flags.String("o", &output, "output file");
  flags.String("from", &from, "source image (.png/.icns); default: the built-in logo");
  NIMBREL_RETURN_IF_ERROR(flags.Parse(args));
  // A word without its flag ("icon x.ico") would otherwise write the default
  // file without a word of warning.
  if (!flags.Args().empty()) return Fail("unexpected argument " + GoQuote(flags.Args().front()));

  std::string data;
  if (icons::HasExtension(output, ".ico")) {
    if (from.empty()) {
      data = icons::ICO(icons::Logo());
    } else {
      NIMBREL_ASSIGN_OR_RETURN(icons::IconFile loaded, icons::LoadIconFile(PathFromText(from)));
      data = icons::ICO(loaded.picture);
    }
  } else if (!from.empty()) {
    NIMBREL_ASSIGN_OR_RETURN(icons::IconFile loaded, icons::LoadIconFile(PathFromText(from)));
    data = std::move(loaded.icns);
  } else {
    data = icons::ICNS(icons::Logo());
  }
  return icons::WriteIconFile(PathFromText(output), data);
}

}  // namespace nimbrel::cli

// The icon command, run as the built program in a temporary working folder.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/paths.h"
#include "base/process.h"
#include "icons/icons.h"
#include "program.h"
#include "support/files.h"

namespace nimbrel::cli {
namespace {

using namespace std::chrono_literals;
using support::ReadFile;
using support::TempFolder;
using support::WriteFile;

// This is the exact usage text of the icon command. On a flag error it is printed after the flag
// parser's message and before the command's own error line.
const char kIconFlags[] =
    "Usage of icon:\n"
    "  -from string\n"
    "    \tsource image (.png/.icns); default: the built-in logo\n"
    "  -o string\n"
    "    \toutput file (default \"Nimbrel.icns\")\n";

// This reads a little-endian 16-bit value at `at`; the tests use it for the image count at offset
// 4 of an ICO header.
std::uint32_t le16(std::string_view d, std::size_t at) {
  return static_cast<std::uint8_t>(d[at]) | (static_cast<std::uint8_t>(d[at + 1]) << 8);
}
// This reads a big-endian 32-bit value at `at`, the byte order of ICNS lengths.
std::uint32_t be32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(d[at + i]);
  return v;
}

// The element types of ICNS data, checking the lengths add up.
std::vector<std::string> icnsTypes(std::string_view d) {
  std::vector<std::string> types;
  // The header is the magic "icns" followed by the total length, which must equal the data size,
  // so a truncated or padded file reads as "bad header".
  if (d.size() < 8 || d.substr(0, 4) != "icns" || be32(d, 4) != d.size()) return {"bad header"};
  // Each element has a 4-byte type and a 4-byte length that counts its own 8-byte head, and the
  // loop advances by that length. For example, one 100-byte element after the header moves n from
  // 8 to 108.
  for (std::size_t n = 8; n + 8 <= d.size(); n += be32(d, n + 4)) {
    types.emplace_back(d.substr(n, 4));
    // A length under 8 would not move n past the element's head (0 would loop forever), so it ends
    // the walk as "bad element".
    if (be32(d, n + 4) < 8) return {"bad element"};
  }
  return types;
}

class IconCommandTest : public ::testing::Test {
 protected:
  RunOutput run(const std::vector<std::string>& args) {
    Command cmd;
    cmd.program = PathText(test::ProgramPath());
    cmd.args = args;
    // "icon" goes first; the command runs in the temporary folder, so relative -o and -from names
    // resolve there, and the configuration folder is moved into it too.
    cmd.args.insert(cmd.args.begin(), "icon");
    cmd.dir = PathText(dir_.path());
    cmd.set_env[test::ConfigDirVariable()] = PathText(dir_.path() / "config");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    auto out = nimbrel::Run(ctx, std::move(cmd));
    cancel();
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    return out ? *out : RunOutput{};
  }
  std::string file(const std::string& name) { return ReadFile(dir_.path() / name); }

  TempFolder dir_;
};

TEST_F(IconCommandTest, WithoutOptionsWritesNimbrelIcnsInTheWorkingFolder) {
  RunOutput r = run({});
  EXPECT_EQ(r.status.code, 0) << r.err;
  // On success the command prints nothing on either stream.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string icns = file("Nimbrel.icns");
  EXPECT_EQ(icnsTypes(icns), (std::vector<std::string>{"ic07", "ic08", "ic09"}));
  // The default output is byte for byte what the icons library makes of the built-in logo.
  EXPECT_EQ(icns, icons::ICNS(icons::Logo()));
}

TEST_F(IconCommandTest, IcoExtensionInAnyCaseWritesAnIco) {
  // The .ico extension is matched in any letter case.
  for (const char* name : {"icon.ICO", "small.ico", "x.Ico"}) {
    SCOPED_TRACE(name);
    RunOutput r = run({"-o", name});
    EXPECT_EQ(r.status.code, 0) << r.err;
    const std::string ico = file(name);
    // 86 bytes is the 6-byte header plus five 16-byte directory entries; the header is reserved 0,
    // type 1 and an image count of 5, all little-endian.
    ASSERT_GE(ico.size(), 86u);
    EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\5\0", 6));
    EXPECT_EQ(ico, icons::ICO(icons::Logo()));
  }
  // Once -o is given, the default Nimbrel.icns is not written as well.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Nimbrel.icns"));
}

TEST_F(IconCommandTest, FromAPictureOrAnIcnsFile) {
  const icons::Picture picture = icons::Image("cloud", icons::ColourNamed("Green"), 1, 40);
  WriteFile(dir_.path() / "cloud.png", icons::EncodePNG(picture));
  const std::string icns = icons::ICNS(picture);
  WriteFile(dir_.path() / "given.icns", icns);

  RunOutput r = run({"-from", "cloud.png", "-o", "out.icns"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(icnsTypes(file("out.icns")), (std::vector<std::string>{"ic07", "ic08", "ic09"}));

  // Any other extension than .ico writes ICNS.
  r = run({"-from=cloud.png", "-o=out.data"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(icnsTypes(file("out.data")), (std::vector<std::string>{"ic07", "ic08", "ic09"}));

  // An ICNS source is copied byte for byte.
  r = run({"-from", "given.icns", "-o", "copy.icns"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(file("copy.icns"), icns);

  // Into an ICO, the picture (of an ICNS: its widest PNG) is converted.
  r = run({"-from", "given.icns", "-o", "from-icns.ico"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  const std::string ico = file("from-icns.ico");
  ASSERT_GE(ico.size(), 6u);
  // Even from an ICNS source, the ICO carries five images.
  EXPECT_EQ(le16(ico, 4), 5u);
  r = run({"-from", "cloud.png", "-o", "cloud.ico"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  // A PNG source is compared against the picture's Straight() form, the form the encoded PNG
  // carries.
  EXPECT_EQ(file("cloud.ico"), icons::ICO(picture.Straight()));
}

TEST_F(IconCommandTest, FailuresPrintAnErrorLineAndExitWithOne) {
  // The first 50 bytes of a valid PNG make a truncated source.
  WriteFile(dir_.path() / "truncated.png", icons::EncodePNG(icons::Image("drive", {1, 2, 3, 255}, 0, 32)).substr(0, 50));
  WriteFile(dir_.path() / "text.jpg", "not a picture");
  WriteFile(dir_.path() / "empty.icns", "icns\0\0\0\x08");
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole standard error, or its start when `prefix`
    bool prefix;
    std::string output;  // a file that must not have been written
  };
  const Case cases[] = {
      {{"-from", "truncated.png", "-o", "a.ico"}, "error: ", true, "a.ico"},
      {{"-from", "text.jpg", "-o", "b.icns"}, "error: image: unknown format\n", false, "b.icns"},
      {{"-from", "empty.icns"}, "error: invalid argument\n", false, "Nimbrel.icns"},
      {{"-from", "absent.png", "-o", "c.ico"}, "error: open absent.png: ", true, "c.ico"},
      {{"-o", "no-such-folder/x.ico"}, "error: open no-such-folder", true, ""},
      {{"-size", "3"}, "flag provided but not defined: -size\n" + std::string(kIconFlags) +
                           "error: flag provided but not defined: -size\n", false, "Nimbrel.icns"},
      {{"-o"}, "flag needs an argument: -o\n" + std::string(kIconFlags) + "error: flag needs an argument: -o\n",
       false, "Nimbrel.icns"},
      {{"out.ico"}, "error: unexpected argument \"out.ico\"\n", false, "out.ico"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    RunOutput r = run(c.args);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "");
    // For these cases the reason comes from the system, such as a decoder or open error, so only
    // the start is compared, and the whole output must still be a single line.
    if (c.prefix) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    // An empty name means there is no file to look for.
    if (!c.output.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir_.path() / c.output));
    }
  }
}

TEST_F(IconCommandTest, HelpListsTheFlags) {
  RunOutput r = run({"-h"});
  // Help exits with 1, like the other flag errors, and is followed by the same error line.
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, std::string(kIconFlags) + "error: flag: help requested\n");
}

}  // namespace
}  // namespace nimbrel::cli

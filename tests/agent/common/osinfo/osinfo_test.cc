/*
 * Tests OsIdentifier, which reads NAME and VERSION from an os-release file, falling back to a
 * centos-release file, and logs the result as "osName:..., osVersion:...". The name is the leading
 * part of the NAME value, cut at characters such as a hyphen, a dot, an equals sign or a non-ASCII
 * byte, and is "linux" when that part is empty. The version is the first number with at most one
 * dotted part, or "Unknown". The first answer is kept, and readLines rejects lines over 65536
 * bytes.
 */
#include "agent/common/osinfo/osinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvex::osinfo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

struct Case {
  std::string label;
  std::optional<std::string> os_release;      // content; nullopt: no such file
  std::optional<std::string> centos_release;  // content; nullopt: no such file
  std::string name;
  std::string version;
};

// Fills PRETTY_NAME, VERSION_ID and ID with other values, so the cases show that only NAME and
// VERSION decide the result.
std::string OsRelease(const std::string& name, const std::string& version) {
  return "PRETTY_NAME=\"Something Else 99\"\nNAME=\"" + name + "\"\nVERSION_ID=\"77\"\nVERSION=\"" +
         version + "\"\nID=other\n";
}

TEST(OsIdentifierTest, ResultsForReleaseFiles) {
  // An empty optional means the file is not created. A missing os-release lets the fallback file
  // decide, and the name is then CentOS whatever that file says.
  const Case cases[] = {
      {"zorvex", OsRelease("Zorvex Linux Server", "8.9"), {}, "Zorvex Linux Server", "8.9"},
      {"ubuntu", OsRelease("Ubuntu", "22.04.4 LTS (Jammy Jellyfish)"), {}, "Ubuntu", "22.04"},
      {"centos7", OsRelease("CentOS Linux", "7 (Core)"), {}, "CentOS Linux", "7"},
      {"debian", OsRelease("Debian GNU/Linux", "12 (bookworm)"), {}, "Debian GNU/Linux", "12"},
      {"rhel",
       OsRelease("Red Hat Enterprise Linux", "9.3 (Plow)"),
       {},
       "Red Hat Enterprise Linux",
       "9.3"},
      {"no version line", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", {}, "Ubuntu", "Unknown"},
      {"hyphen ends the name", "NAME=Foo-Bar\n", {}, "Foo", "Unknown"},
      {"dot ends the name", "NAME=Foo.Bar\n", {}, "Foo", "Unknown"},
      {"second equals sign", "NAME=Foo Bar=Baz\nVERSION=1=2\n", {}, "Foo Bar", "1"},
      {"empty name", "NAME=\nVERSION=3\n", {}, "linux", "3"},
      {"later name without a match", "NAME=Good\nNAME=\"-.-\"\n", {}, "linux", "Unknown"},
      {"later version replaces", "VERSION=5\nVERSION=6.1\n", {}, "linux", "6.1"},
      {"version without digits", "NAME=X\nVERSION=\"rolling\"\n", {}, "X", "Unknown"},
      {"letter before the number", "NAME=X\nVERSION=R12\n", {}, "X", "12"},
      {"only one dot", "NAME=X\nVERSION=2023.1.20240110\n", {}, "X", "2023.1"},
      {"crlf line ends", "NAME=\"Ubuntu\"\r\nVERSION=\"20.04.6 LTS\"\r\n", {}, "Ubuntu", "20.04"},
      {"no final line feed", "NAME=Arch\nVERSION=3", {}, "Arch", "3"},
      {"leading blank and other keys",
       " NAME=Indented\nPRETTY_NAME=Pretty\nID=x\n",
       {},
       "linux",
       "Unknown"},
      {"non-ascii letters end the name", "NAME=Caf\xc3\xa9 OS\n", {}, "Caf", "Unknown"},
      {"fallback file", {}, "CentOS release 6.10 (Final)\n", "CentOS", "6.10"},
      {"fallback name is fixed", {}, "Other Linux 4 release 5.2\n", "CentOS", "4"},
      {"fallback without a number", {}, "no numbers\n", "CentOS", "Unknown"},
      {"neither file", {}, {}, "CentOS", "Unknown"},
  };
  // Each case gets its own directory and identifier, since an identifier keeps its first answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    ReleaseFiles files{dir.Join("os-release"), dir.Join("centos-release")};
    if (c.os_release) dir.WriteFile("os-release", *c.os_release);
    if (c.centos_release) dir.WriteFile("centos-release", *c.centos_release);
    // Capture starts before construction, so the summary logged by GetOsNameVersion is the last
    // message.
    testing::LogCapture log;
    OsIdentifier id(files);
    EXPECT_THAT(id.GetOsNameVersion(), Pair(c.name, c.version));
    EXPECT_THAT(log.Messages().back(), "osName:" + c.name + ", osVersion:" + c.version);
  }
}

TEST(OsIdentifierTest, KeepsTheFirstAnswer) {
  testing::TempDir dir;
  ReleaseFiles files{dir.Join("os-release"), dir.Join("centos-release")};
  dir.WriteFile("os-release", "NAME=First\nVERSION=1\n");
  OsIdentifier id(files);
  testing::LogCapture log;
  EXPECT_THAT(id.GetOsNameVersion(), Pair("First", "1"));
  dir.WriteFile("os-release", "NAME=Second\nVERSION=2\n");
  // The file changed, but the kept pair comes back and nothing more is logged.
  EXPECT_THAT(id.GetOsNameVersion(), Pair("First", "1"));
  EXPECT_THAT(log.Messages(), ElementsAre("osName:First, osVersion:1"));
}

TEST(OsIdentifierTest, CentOsFallbackLogsTheVersionWithTwoBlanks) {
  testing::TempDir dir;
  dir.WriteFile("centos-release", "CentOS release 6.10 (Final)\n");
  testing::LogCapture log;
  // Called directly, the parser logs only its own line, with two blanks before the version, and no
  // summary.
  EXPECT_THAT(parseCentOsReleaseFile(dir.Join("centos-release")), Pair("CentOS", "6.10"));
  EXPECT_THAT(log.Messages(), ElementsAre("osVersion is  6.10"));
}

TEST(OsIdentifierTest, DirectoryAtOsReleaseFallsBack) {
  testing::TempDir dir;
  ::mkdir(dir.Join("os-release").c_str(), 0755);
  dir.WriteFile("centos-release", "CentOS Linux release 7.9.2009 (Core)\n");
  OsIdentifier id({dir.Join("os-release"), dir.Join("centos-release")});
  testing::LogCapture log;
  EXPECT_THAT(id.GetOsNameVersion(), Pair("CentOS", "7.9"));
}

TEST(OsIdentifierTest, UnreadableFallbackLogsItsError) {
  testing::TempDir dir;
  ::mkdir(dir.Join("centos-release").c_str(), 0755);
  testing::LogCapture log;
  OsIdentifier id({dir.Join("os-release"), dir.Join("centos-release")});
  EXPECT_THAT(id.GetOsNameVersion(), Pair("CentOS", "Unknown"));
  EXPECT_THAT(log.Messages(), ElementsAre("read " + dir.Join("centos-release") + ": is a directory",
                                          "osName:CentOS, osVersion:Unknown"));
}

TEST(OsIdentifierTest, UnopenableOsReleaseGivesDefaults) {
  testing::TempDir dir;
  // A link loop exists as a name but cannot be opened.
  ::symlink("loop", dir.Join("loop").c_str());
  ::symlink("loop", dir.Join("os-release").c_str());
  ::unlink(dir.Join("loop").c_str());
  ::symlink(dir.Join("os-release").c_str(), dir.Join("loop").c_str());
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  // The link chain os-release → loop → os-release makes the open fail. That error gives the
  // defaults without trying the fallback, and it is both printed to standard output with the path
  // appended and logged.
  OsIdentifier id({dir.Join("os-release"), dir.Join("centos-release")});
  EXPECT_THAT(id.GetOsNameVersion(), Pair("linux", "Unknown"));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = "open " + dir.Join("os-release") + ": too many levels of symbolic links";
  EXPECT_EQ(out, err + ": " + dir.Join("os-release") + "\n");
  EXPECT_THAT(log.Messages(), ElementsAre(err, "osName:linux, osVersion:Unknown"));
}

TEST(ReadLinesTest, LineLengthLimit) {
  testing::TempDir dir;
  std::string longest(65535, 'a');  // with its line feed: 65536 bytes
  dir.WriteFile("ok", "NAME=x\n" + longest + "\nlast\r\n");
  // The 65535-byte line plus its line feed is exactly at the limit and is accepted; the carriage
  // return before the last line feed is removed.
  auto ok = readLines(dir.Join("ok"));
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[1].size(), 65535u);
  EXPECT_EQ((*ok)[2], "last");

  // One more byte, 65536 before the line feed, fails the whole read.
  dir.WriteFile("long", "NAME=x\n" + longest + "a\nVERSION=1\n");
  auto too_long = readLines(dir.Join("long"));
  ASSERT_FALSE(too_long.ok());
  EXPECT_THAT(too_long.error().message(), HasSubstr("line longer than 65536 bytes"));

  testing::LogCapture log;
  dir.WriteFile("os-release", "NAME=x\n" + longest + "a\nVERSION=1\n");
  OsIdentifier id({dir.Join("os-release"), dir.Join("centos-release")});
  // The failed read discards even the NAME line before the long one, so the defaults come back and
  // the error is the first message logged.
  EXPECT_THAT(id.GetOsNameVersion(), Pair("linux", "Unknown"));
  EXPECT_THAT(log.Messages().front(), HasSubstr("line longer than 65536 bytes"));
}

}  // namespace
}  // namespace zorvex::osinfo

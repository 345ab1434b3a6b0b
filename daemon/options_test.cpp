/*
 * Checks ParseOptions through tables of argument lists, one for lists that yield Options and one
 * for lists that end the process, and then the usage text on its own.
 */
#include "daemon/options.h"

#include <gtest/gtest.h>

namespace kh::daemon {
namespace {

// Taking a vector lets the tables use brace lists. The result owns its strings, so it may outlive
// the argument.
std::variant<Options, OptionsExit> Parse(std::vector<std::string_view> args) {
  return ParseOptions("keelhaven_daemon", args);
}

TEST(Options, FormsOfAnOption) {
  struct Case {
    std::vector<std::string_view> args;
    std::string socket, datDir;
  };
  // Each row gives the arguments and both expected values, so an option that was not passed is
  // checked against its default. Among the rules covered: "-socket=" sets an empty value, and the
  // last of a repeated option wins.
  const Case cases[] = {
      {{}, "/run/keelhaven/daemon.sock", "/opt/keelhaven/share"},
      {{"-socket", "/s"}, "/s", "/opt/keelhaven/share"},
      {{"--socket", "/s"}, "/s", "/opt/keelhaven/share"},
      {{"-socket=/s", "--datDir=/d"}, "/s", "/d"},
      {{"-datDir", "/d", "-socket="}, "", "/d"},
      {{"-socket", "/a", "-socket", "/b"}, "/b", "/opt/keelhaven/share"},
      {{"-socket", "-datDir"}, "-datDir", "/opt/keelhaven/share"},  // the next argument is the value
      {{"-socket=/s", "extra", "-datDir", "/d"}, "/s", "/opt/keelhaven/share"},  // options end
      {{"--", "-socket", "/s"}, "/run/keelhaven/daemon.sock", "/opt/keelhaven/share"},
      {{"-", "-socket", "/s"}, "/run/keelhaven/daemon.sock", "/opt/keelhaven/share"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.args);
    // Stops the test here, since std::get on the other alternative would throw.
    ASSERT_TRUE(std::holds_alternative<Options>(got)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(std::get<Options>(got).socket, c.socket);
    EXPECT_EQ(std::get<Options>(got).datDir, c.datDir);
  }
}

TEST(Options, HelpAndFaultsEndTheProcess) {
  // In "-socket /s -h" help wins although a valid option came first.
  const std::pair<std::vector<std::string_view>, int> cases[] = {
      {{"-h"}, 0}, {{"--help"}, 0}, {{"-help=1"}, 0}, {{"-socket", "/s", "-h"}, 0},
      {{"-x"}, 2}, {{"--sock=/s"}, 2}, {{"-socket"}, 2}, {{"---socket=/s"}, 2}, {{"-=x"}, 2},
      {{"-datdir=/d"}, 2},  // names are matched exactly
  };
  for (const auto& [args, status] : cases) {
    auto got = Parse(args);
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(got)) << ::testing::PrintToString(args);
    const auto& exit = std::get<OptionsExit>(got);
    EXPECT_EQ(exit.status, status) << ::testing::PrintToString(args);
    // Searched for as a substring because faults put a complaint ahead of the usage text.
    EXPECT_NE(exit.text.find(UsageText("keelhaven_daemon")), std::string::npos);
  }
}

// Looks for fragments, leaving layout and order free to change.
TEST(Options, UsageListsBothOptions) {
  std::string usage = UsageText("keelhaven_daemon");
  for (const char* part : {"-socket string", "unix socket to listen on", "\"/run/keelhaven/daemon.sock\"",
                           "-datDir string", "dir containing geoip.dat/geosite.dat", "\"/opt/keelhaven/share\""}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace kh::daemon

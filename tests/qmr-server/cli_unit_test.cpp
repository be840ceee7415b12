/*
 * Tests parse_web_address and parse_command_line. parse_web_address turns an optional --web value
 * and token into listen options or a refusal text, and a bare port is bound to 127.0.0.1.
 * parse_command_line collects option values and a printable command line. Both return a
 * std::variant holding either the options or the message.
 */
#include "qmr-server/cli.hpp"

#include <gtest/gtest.h>

namespace qmr::server {
namespace {

TEST(ParseWebAddress, AcceptedForms) {
  struct Case {
    std::optional<std::string> web;
    std::optional<std::string> token;
    std::string endpoint;
  } cases[] = {
      {std::nullopt, std::nullopt, "127.0.0.1:8090"},
      {"9000", std::nullopt, "127.0.0.1:9000"},
      {"+9000", std::nullopt, "127.0.0.1:9000"},
      {"09000", std::nullopt, "127.0.0.1:9000"},
      {"035525", std::nullopt, "127.0.0.1:35525"},
      {"0000008090", std::nullopt, "127.0.0.1:8090"},
      {"+8090", std::nullopt, "127.0.0.1:8090"},
      {"65535", std::nullopt, "127.0.0.1:65535"},
      {"0", std::nullopt, "127.0.0.1:0"},
      {"127.5.6.7:8090", std::nullopt, "127.5.6.7:8090"},
      {"[::1]:8090", std::nullopt, "[::1]:8090"},
      {"[::1]:0000008090", std::nullopt, "[::1]:8090"},
      {"127.0.0.1:+8090", std::nullopt, "127.0.0.1:8090"},
      {"0.0.0.0:8090", "t", "0.0.0.0:8090"},
      {"[::]:8090", "t", "[::]:8090"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.web.value_or("(none)"));
    auto result = parse_web_address(c.web, c.token);
    // std::get of the string is evaluated only when the assertion fails, so it is never applied to
    // a WebOptions result.
    ASSERT_TRUE(std::holds_alternative<WebOptions>(result)) << std::get<std::string>(result);
    EXPECT_EQ(endpoint_text(std::get<WebOptions>(result).listen_address), c.endpoint);
    EXPECT_EQ(std::get<WebOptions>(result).token, c.token);
  }
}

TEST(ParseWebAddress, RefusedForms) {
  // Refused: a bare address with no port, a host name, [::1] with no port, and ports out of range
  // or malformed.
  for (const char* web : {"",
                          "+",
                          "-",
                          "-1",
                          "65536",
                          "0000065536",
                          "++80",
                          "+-80",
                          " 80",
                          "80 ",
                          "8o",
                          "1.2.3.4",
                          "01.2.3.4:80",
                          "1.2.3:80",
                          "1.2.3.4.:80",
                          "1.2.3.4:",
                          "1.2.3.4:+",
                          "1.2.3.4:65536",
                          "[::1]",
                          "::1:80",
                          "127.0.0.1 :80",
                          "localhost:80"}) {
    SCOPED_TRACE(web);
    // With a token present, each refusal here comes from the form of the value, and every one
    // gives the same text around the value.
    auto result = parse_web_address(std::string(web), "t");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result),
              "indirizzo web " + std::string(web) + " non valido: invalid socket address syntax");
  }
  // An empty token is no token.
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_web_address(std::string("0.0.0.0:1"), std::string(""))));
}

// The token's value is left out of command_line while --token itself stays, so the text holds no
// secret.
TEST(ParseCommandLine, CommandLineTextLeavesOutTheTokenValue) {
  auto parsed = parse_command_line({"--name", "north", "--token", "s3cret", "--web", "8091"}, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<CliOptions>(parsed));
  const auto& o = std::get<CliOptions>(parsed);
  EXPECT_EQ(o.command_line, "--name north --token --web 8091");
  EXPECT_EQ(o.token, "s3cret");
  EXPECT_EQ(o.web, "8091");
}

TEST(ParseCommandLine, ValuesAreTakenWhateverTheyLookLike) {
  // Each option takes the next argument as its value even when it starts with --, and the last
  // repeat wins. An empty value is kept, and the second argument fills token only when no --token
  // is given.
  auto parsed = parse_command_line({"--name", "--web", "--name", "a", "--name", "b", "--root", ""}, "env");
  ASSERT_TRUE(std::holds_alternative<CliOptions>(parsed));
  const auto& o = std::get<CliOptions>(parsed);
  EXPECT_EQ(o.name, "b");
  EXPECT_FALSE(o.web.has_value());
  EXPECT_EQ(o.root, "");
  EXPECT_EQ(o.token, "env");

  // An explicit empty --token still replaces the fallback value.
  auto emptied = parse_command_line({"--token", ""}, "env");
  EXPECT_EQ(std::get<CliOptions>(emptied).token, "");
}

}  // namespace
}  // namespace qmr::server

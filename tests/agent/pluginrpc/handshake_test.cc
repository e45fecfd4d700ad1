#include "agent/pluginrpc/handshake.h"

#include "gtest/gtest.h"

namespace zorvex::pluginrpc {
namespace {

TEST(PluginHandshakeTest, FormatsTheLineThePluginPrints) {
  Handshake h;
  h.AppVersion = 3;
  h.Address = "/tmp/zorvex-plugin-Ab12Cd/plugin.sock";
  EXPECT_EQ(FormatHandshake(h), "1|3|unix|/tmp/zorvex-plugin-Ab12Cd/plugin.sock|grpc");
}

TEST(PluginHandshakeTest, AcceptsWhatThisHostSpeaks) {
  base::Result<Handshake> h = ParseHandshake("1|2|unix|/run/p/plugin.sock|grpc\n", 2);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->CoreVersion, 1);
  EXPECT_EQ(h->AppVersion, 2);
  EXPECT_EQ(h->Network, "unix");
  EXPECT_EQ(h->Address, "/run/p/plugin.sock");
  EXPECT_EQ(h->Protocol, "grpc");
}

TEST(PluginHandshakeTest, RefusesEverythingElse) {
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"", "unrecognized plugin handshake line: \"\""},
      {"hello", "unrecognized plugin handshake line: \"hello\""},
      {"1|1|unix|/s|grpc|extra", "unrecognized plugin handshake line: \"1|1|unix|/s|grpc|extra\""},
      {"2|1|unix|/s|grpc", "incompatible plugin core protocol version \"2\", want 1"},
      {"x|1|unix|/s|grpc", "incompatible plugin core protocol version \"x\", want 1"},
      {"1|2|unix|/s|grpc", "incompatible plugin protocol version \"2\", want 1"},
      {"1|1 |unix|/s|grpc", "incompatible plugin protocol version \"1 \", want 1"},
      {"1|1|tcp|127.0.0.1:1234|grpc", "unsupported plugin network \"tcp\", want \"unix\""},
      {"1|1|unix|plugin.sock|grpc", "plugin socket path \"plugin.sock\" is not absolute"},
      {"1|1|unix||grpc", "plugin socket path \"\" is not absolute"},
      {"1|1|unix|/s|netrpc", "unsupported plugin protocol \"netrpc\", want \"grpc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    base::Result<Handshake> h = ParseHandshake(c.line, 1);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zorvex::pluginrpc

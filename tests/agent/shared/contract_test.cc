/*
 * Runs the test plugin as a child process through pluginrpc::Client and dispenses the agent plugin
 * contract from it as a host would. The tests then check what reaches the host: results, error
 * texts and kinds, failures once the process is killed, and a call with no deadline left waiting.
 * The first argument after the binary picks the plugin's behaviour, so each test starts its own
 * process. Other tests read the generated descriptors and call raw method paths to pin the wire
 * names, and inspect the host's plugin map.
 */
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "agent/pluginrpc/client.h"
#include "agent/proto/zorvex_cloud_agent_plugin.grpc.pb.h"
#include "agent/shared/grpc.h"
#include "agent/shared/interface.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace zorvex::shared {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Members are destroyed in reverse order, so the dispensed plugin is released before the client
// that runs the process; both are null when StartPlugin failed.
struct Running {
  std::unique_ptr<pluginrpc::Client> client;
  std::shared_ptr<ZorvexCloudAgentPlugin> plugin;
};

// Starts the test plugin with `args` and dispenses the contract as a host would.
Running StartPlugin(std::vector<std::string> args,
                    base::Duration kill_grace = std::chrono::seconds(2)) {
  pluginrpc::ClientConfig config;
  config.Handshake = Handshake();
  config.Plugins = PluginMap();
  config.Cmd = {ZORVEX_TEST_PLUGIN};
  config.Cmd.insert(config.Cmd.end(), args.begin(), args.end());
  config.KillGrace = kill_grace;
  auto client = pluginrpc::Client::Start(std::move(config));
  // ASSERT_* needs a function returning void, so a failure is recorded with ADD_FAILURE and an
  // empty Running is returned; each test's ASSERT_TRUE on a member then stops it.
  if (!client.ok()) {
    ADD_FAILURE() << "starting the plugin: " << client.error().message();
    return {};
  }
  // Typed dispense by the contract's name; it fails on an unknown name or a mismatched interface,
  // as DispenseChecksNameAndInterface checks.
  auto plugin = (*client)->Dispense<ZorvexCloudAgentPlugin>(kAgentPluginName);
  if (!plugin.ok()) {
    ADD_FAILURE() << "dispensing: " << plugin.error().message();
    return {};
  }
  return {std::move(client).value(), std::move(plugin).value()};
}

TEST(PluginContractTest, WorkingPluginAnswersEveryCall) {
  // The messages include an empty one and one with a newline, to show they arrive unchanged, in
  // order, none dropped or split.
  Running p = StartPlugin({"ok", "disk almost full", "", "second line\nwith break"});
  ASSERT_TRUE(p.plugin);

  base::Result<bool> started = p.plugin->Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_TRUE(started.value());

  base::Result<PluginStatus> status = p.plugin->Status();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->Name, "test-plugin");
  EXPECT_EQ(status->Version, "1.2.3");
  EXPECT_EQ(status->Status, "RUNNING");
  EXPECT_THAT(status->Messages, ElementsAre("disk almost full", "", "second line\nwith break"));

  base::Result<bool> stopped = p.plugin->Stop();
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_TRUE(stopped.value());
}

// With no messages given, Status still succeeds and Messages is an empty list, not an error.
TEST(PluginContractTest, StatusWithoutMessagesGivesAnEmptyList) {
  Running p = StartPlugin({"ok"});
  ASSERT_TRUE(p.plugin);
  base::Result<PluginStatus> status = p.plugin->Status();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->Name, "test-plugin");
  EXPECT_THAT(status->Messages, IsEmpty());
}

TEST(PluginContractTest, FalseWithoutErrorReachesTheHostAsFalse) {
  Running p = StartPlugin({"refuse"});
  ASSERT_TRUE(p.plugin);
  // In refuse mode a false answer is a successful result holding false, kept apart from an error.
  base::Result<bool> started = p.plugin->Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_FALSE(started.value());
  base::Result<bool> stopped = p.plugin->Stop();
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_FALSE(stopped.value());
}

TEST(PluginContractTest, PluginErrorsReachTheHostWithTheirText) {
  Running p = StartPlugin({"fail"});
  ASSERT_TRUE(p.plugin);

  // In fail mode the plugin's own text arrives word for word, with kind kService, which sets it
  // apart from the transport failures tested next.
  base::Result<bool> started = p.plugin->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "start refused: no configuration");
  EXPECT_EQ(started.error().kind(), base::ErrorKind::kService);
  EXPECT_FALSE(started.value_or(false));

  base::Result<bool> stopped = p.plugin->Stop();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "cannot stop: busy");
  EXPECT_EQ(stopped.error().kind(), base::ErrorKind::kService);

  base::Result<PluginStatus> status = p.plugin->Status();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "status unknown");
}

TEST(PluginContractTest, CallsFailAsTransportErrorsOnceThePluginIsGone) {
  Running p = StartPlugin({"ok"});
  ASSERT_TRUE(p.plugin);
  // Kill ends the plugin process while the dispensed plugin is still held, so later calls have no
  // one to answer.
  p.client->Kill();
  base::Result<bool> started = p.plugin->Start();
  ASSERT_FALSE(started.ok());
  // A dead process shows up as kTransport rather than kService, so a host can tell it from a
  // plugin's refusal.
  EXPECT_EQ(started.error().kind(), base::ErrorKind::kTransport) << started.error().message();
  base::Result<PluginStatus> status = p.plugin->Status();
  ASSERT_FALSE(status.ok());
}

// A file not yet created cannot be opened and counts 0 lines, so the wait below simply keeps
// polling.
size_t CountLines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The one test of this binary that takes real time: a deadline has to pass.
TEST(PluginContractTest, PluginThatNeverAnswersKeepsTheCallWaiting) {
  testing::TempDir dir;
  // In hang mode the plugin appends one line to this file for each call it receives, then never
  // answers.
  const std::string marker = dir.Join("calls");
  Running p = StartPlugin({"hang", marker}, std::chrono::milliseconds(100));
  ASSERT_TRUE(p.plugin);

  // Start blocks for good, so it runs on its own thread; the future shows later whether it has
  // ended.
  auto pending = std::async(std::launch::async, [&] { return p.plugin->Start(); });
  // Polls for up to 20 seconds until the marker has a line, proof that the call reached the
  // plugin.
  testing::WaitUntil([&] { return CountLines(marker) >= 1; }, std::chrono::seconds(20));
  ASSERT_EQ(CountLines(marker), 1u) << "the plugin never got the call";

  // A call of our own with a deadline ends when the deadline passes...
  auto stub = ::proto::plugin::NewStub(p.client->channel());
  grpc::ClientContext context;
  // The plugin's Status also hangs, so only this 300ms deadline can end the call.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  ::proto::StatusResponse response;
  grpc::Status bounded = stub->Status(&context, ::proto::Empty(), &response);
  EXPECT_EQ(bounded.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  // ...while the contract's call, which has none, is still waiting.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // It ends, as a failure, only when the plugin goes away.
  p.client->Kill();
  base::Result<bool> started = pending.get();
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().Is(base::ErrorKind::kTransport) ||
              started.error().Is(base::ErrorKind::kCanceled))
      << started.error().message();
}

// Any gRPC implementation can speak the contract: the names on the wire are the ones below.
TEST(PluginContractTest, WireNamesAndFields) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("zorvex_cloud_agent_plugin.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "proto");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // An empty serialized options message means the file sets no options.
  EXPECT_EQ(file->options().ByteSizeLong(), 0u) << "the file sets no options";
  EXPECT_EQ(file->message_type_count(), 4);

  using FD = google::protobuf::FieldDescriptor;
  struct Field {
    const char* message;
    const char* name;
    int number;
    FD::Type type;
    bool repeated;
  };
  const Field fields[] = {
      {"proto.StartResponse", "success", 1, FD::TYPE_BOOL, false},
      {"proto.StopResponse", "success", 1, FD::TYPE_BOOL, false},
      {"proto.StatusResponse", "name", 1, FD::TYPE_STRING, false},
      {"proto.StatusResponse", "version", 2, FD::TYPE_STRING, false},
      {"proto.StatusResponse", "status", 3, FD::TYPE_STRING, false},
      {"proto.StatusResponse", "messages", 4, FD::TYPE_STRING, true},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(std::string(f.message) + "." + f.name);
    const auto* message = pool->FindMessageTypeByName(f.message);
    ASSERT_NE(message, nullptr);
    const auto* field = message->FindFieldByName(f.name);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), f.number);
    EXPECT_EQ(field->type(), f.type);
    EXPECT_EQ(field->is_repeated(), f.repeated);
  }
  // The field counts make sure no field exists beyond those in the table.
  EXPECT_EQ(pool->FindMessageTypeByName("proto.StartResponse")->field_count(), 1);
  EXPECT_EQ(pool->FindMessageTypeByName("proto.StopResponse")->field_count(), 1);
  EXPECT_EQ(pool->FindMessageTypeByName("proto.StatusResponse")->field_count(), 4);
  ASSERT_NE(pool->FindMessageTypeByName("proto.Empty"), nullptr);
  EXPECT_EQ(pool->FindMessageTypeByName("proto.Empty")->field_count(), 0);

  EXPECT_STREQ(::proto::plugin::service_full_name(), "proto.plugin");
  const auto* service = pool->FindServiceByName("proto.plugin");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), 3);
  // Rows follow declaration order, since the loop compares method(i) with row i.
  const char* const methods[][3] = {
      {"Start", "proto.Empty", "proto.StartResponse"},
      {"Stop", "proto.Empty", "proto.StopResponse"},
      {"Status", "proto.Empty", "proto.StatusResponse"},
  };
  for (int i = 0; i < 3; ++i) {
    const auto* m = service->method(i);
    EXPECT_EQ(m->name(), methods[i][0]);
    EXPECT_EQ(m->input_type()->full_name(), methods[i][1]);
    EXPECT_EQ(m->output_type()->full_name(), methods[i][2]);
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
  }
}

// A client that knows nothing of the generated code: raw bytes to a method path.
grpc::Status CallByPath(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                        std::string* response_bytes) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  // Empty has no fields, so its proto3 encoding is zero bytes and one empty slice is the whole
  // request.
  grpc::Slice no_bytes(std::string{});  // the encoding of Empty
  grpc::ByteBuffer request(&no_bytes, 1);
  grpc::ByteBuffer response;
  // UnaryCall answers through a callback; the promise turns that into a blocking wait, and the
  // captured references stay valid because this function waits before returning.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  grpc::Status status = done.get_future().get();
  std::vector<grpc::Slice> slices;
  // Bytes are gathered only on success and are appended to response_bytes, so callers clear it
  // between calls.
  if (status.ok() && response.Dump(&slices).ok()) {
    for (const auto& s : slices) {
      response_bytes->append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  return status;
}

TEST(PluginContractTest, MethodPathsOnTheWire) {
  Running p = StartPlugin({"ok", "m"});
  ASSERT_TRUE(p.plugin);

  std::string bytes;
  grpc::Status status = CallByPath(p.client->channel(), "/proto.plugin/Start", &bytes);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // The tag byte is field 1 shifted left by 3 with wire type 0 (varint), 1<<3|0 = 0x08, followed
  // by 0x01 for true.
  EXPECT_EQ(bytes, std::string("\x08\x01", 2)) << "field 1, varint true";

  bytes.clear();
  status = CallByPath(p.client->channel(), "/proto.plugin/Status", &bytes);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ::proto::StatusResponse decoded;
  ASSERT_TRUE(decoded.ParseFromString(bytes));
  EXPECT_EQ(decoded.name(), "test-plugin");
  EXPECT_THAT(decoded.messages(), ElementsAre("m"));

  bytes.clear();
  status = CallByPath(p.client->channel(), "/proto.plugin/Stop", &bytes);
  EXPECT_TRUE(status.ok()) << status.error_message();

  // Method paths are case sensitive: proto.Plugin is not proto.plugin, so the server knows no such
  // method.
  status = CallByPath(p.client->channel(), "/proto.Plugin/Start", &bytes);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// The host's map holds the contract's one name with no implementation behind it, which is why
// GRPCServer must refuse below.
TEST(PluginMapTest, OneEntryWithoutImplementation) {
  const pluginrpc::PluginSet& map = PluginMap();
  ASSERT_EQ(map.size(), 1u);
  ASSERT_EQ(map.begin()->first, "AgentPlugin");
  const auto* entry = dynamic_cast<const ZorvexCloudAgentGRPCPlugin*>(map.begin()->second.get());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Impl, nullptr);

  // With nothing to serve, the entry refuses to register rather than serve calls that crash.
  pluginrpc::GRPCBroker broker;
  pluginrpc::RPCServer server;
  EXPECT_FALSE(entry->GRPCServer(broker, server).ok());
  EXPECT_TRUE(server.services().empty());
}

TEST(PluginMapTest, DispenseChecksNameAndInterface) {
  Running p = StartPlugin({"ok"});
  ASSERT_TRUE(p.client);
  EXPECT_EQ(p.client->Dispense("OtherPlugin").error().kind(), base::ErrorKind::kNotFound);
  // A local type unrelated to the contract, so the typed dispense under the right name must fail.
  struct Unrelated {};
  EXPECT_FALSE(p.client->Dispense<Unrelated>(kAgentPluginName).ok());
}

}  // namespace
}  // namespace zorvex::shared

// Two tools of one turn called by the framework on two threads at once, the
// captures taking the operation's lock in either order.
#include <gtest/gtest.h>

#include "capture/capture_tool.hpp"
#include "capture/operation.hpp"
#include "platform/fake/scripted_framework.hpp"

namespace applefm {
namespace {

using nlohmann::json;

// One interleaving handed to the scripted framework: whether the calls start in reverse, and the
// order of their captures by index into the turn, so {1, 0} lets u capture before t.
struct Order {
  bool startReversed;
  std::vector<std::size_t> captureOrder;
};

class ConcurrentCalls : public ::testing::TestWithParam<Order> {};

TEST_P(ConcurrentCalls, BothCaptureOneBatchInTranscriptOrder) {
  json step = json::parse(R"({"toolCalls":[{"id":"c1","name":"t","arguments":{"a":1}},{"id":"c2","name":"u"}]})");
  step["reverse"] = GetParam().startReversed;
  step["captureOrder"] = GetParam().captureOrder;
  fm::fake::Script script;
  // The text step comes after the tool-call turn. The cancelled turn makes respond throw, so this
  // step is not meant to be reached.
  script.steps = json::array({step, {{"text", "never"}}});
  fm::fake::ScriptedFramework framework(script);

  auto operation = std::make_shared<Operation>();
  auto task = std::make_shared<fm::Task>();
  operation->install(task);
  const std::set<std::string> names{"t", "u"};
  const fm::GenerationSchema parameters =
      framework.makeGenerationSchema(fm::DynamicGenerationSchema::typed(fm::DynamicGenerationSchema::Kind::text), {});
  const std::vector<std::shared_ptr<fm::Tool>> tools{
      std::make_shared<CaptureTool>("t", "", parameters, operation, names),
      std::make_shared<CaptureTool>("u", "", parameters, operation, names)};
  const auto session = framework.makeSession(tools, {});
  // The session needs the tools and the tools need the operation, so the session can be stored
  // only now. It must be in place before respond, because a capture without a session is a
  // protocol failure.
  operation->withLock([&](Operation::State& state) { state.session = session; });

  try {
    session->respond({"p"}, {}, *task);
    FAIL() << "the turn's calls must fail";
  } catch (const fm::ToolCallError& error) {
    // Each call ends with the cancellation its own or the other's capture caused.
    EXPECT_THROW(std::rethrow_exception(error.underlying), fm::CancellationError);
  }
  EXPECT_TRUE(task->isCancelled());
  operation->withLock([](Operation::State& state) {
    // Both ids show that the second capture was accepted as well, its batch being equal to the
    // first.
    EXPECT_EQ(state.seen, (std::set<std::string>{"c1", "c2"}));
    EXPECT_FALSE(state.failure);
    ASSERT_TRUE(state.batch);
    EXPECT_EQ(*state.batch, (std::vector<WireCall>{{"c1", "t", R"({"a":1})"}, {"c2", "u", R"("text")"}}));
    // The tools share ownership of the operation, so a session that holds its tools would keep
    // itself alive through this pointer.
    state.session.reset();
  });
}

INSTANTIATE_TEST_SUITE_P(Orders, ConcurrentCalls,
                         ::testing::Values(Order{false, {0, 1}}, Order{false, {1, 0}}, Order{true, {0, 1}},
                                           Order{true, {1, 0}}),
                         [](const auto& info) {
                           // Builds names such as started_reversed_second_captures_first for
                           // Order{true, {1, 0}}.
                           return std::string(info.param.startReversed ? "started_reversed" : "started_in_order") +
                                  (info.param.captureOrder[0] == 0 ? "_first_captures_first" : "_second_captures_first");
                         });

}  // namespace
}  // namespace applefm

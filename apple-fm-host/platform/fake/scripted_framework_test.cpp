/*
 * Tests the scripted framework by itself, apart from the host. A table checks the least value for
 * each kind of schema, and the session tests play short scripts to check snapshots, transcripts,
 * cancellation, tool calls and scripted errors. The tool test needs a tool that holds the very
 * session that calls it, so that it can look up its own call while running. The last test covers
 * the nesting limit for JSON text in GeneratedContent.
 */
#include "platform/fake/scripted_framework.hpp"

#include <gtest/gtest.h>

#include "platform/json_depth.hpp"

namespace fm::fake {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Kind = DynamicGenerationSchema::Kind;
using Property = DynamicGenerationSchema::Property;

// No choices means free text without a guide, for which conformingValue gives the fixed word
// "text".
DynamicGenerationSchema text(std::vector<std::string> choices = {}) {
  if (choices.empty()) return DynamicGenerationSchema::typed(Kind::text);
  return DynamicGenerationSchema::typed(Kind::text, {GenerationGuide::anyOf(std::move(choices))});
}

struct ConformCase {
  const char* name;
  DynamicGenerationSchema schema;
  const char* expected;
};

class Conforming : public ::testing::TestWithParam<ConformCase> {};

TEST_P(Conforming, IsTheLeastValueTheSchemaAllows) {
  // Comparing the dumped text also checks the order of members and the form of numbers, which a
  // comparison of JSON values might let pass.
  EXPECT_EQ(conformingValue(GetParam().schema).dump(), GetParam().expected);
}

// The choices "b", "a" expect "b", since the first listed wins and not the smallest. In the object
// case the optional member "o" is left out and "b" stays ahead of "a". The last argument names
// each test after its row, so row names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Conforming,
    ::testing::Values(
        ConformCase{"first_choice", text({"b", "a"}), R"("b")"},
        ConformCase{"free_text", text(), R"("text")"},
        ConformCase{"boolean", DynamicGenerationSchema::typed(Kind::boolean), "false"},
        ConformCase{"integer_unbounded", DynamicGenerationSchema::typed(Kind::integer), "0"},
        ConformCase{"integer_minimum_above_zero",
                    DynamicGenerationSchema::typed(Kind::integer, {GenerationGuide::minimum<std::int64_t>(5)}), "5"},
        ConformCase{"integer_maximum_below_zero",
                    DynamicGenerationSchema::typed(Kind::integer, {GenerationGuide::maximum<std::int64_t>(-3)}), "-3"},
        ConformCase{"integer_range_around_zero",
                    DynamicGenerationSchema::typed(Kind::integer, {GenerationGuide::minimum<std::int64_t>(-2),
                                                                   GenerationGuide::maximum<std::int64_t>(7)}),
                    "0"},
        ConformCase{"number_minimum", DynamicGenerationSchema::typed(Kind::number, {GenerationGuide::minimum(0.5)}),
                    "0.5"},
        ConformCase{"number_maximum", DynamicGenerationSchema::typed(Kind::number, {GenerationGuide::maximum(-1.25)}),
                    "-1.25"},
        ConformCase{"array_minimum_items", DynamicGenerationSchema::array(text({"x", "y"}), 2, 5), R"(["x","x"])"},
        ConformCase{"array_without_minimum", DynamicGenerationSchema::array(text(), std::nullopt, 3), "[]"},
        ConformCase{"object_required_members_only",
                    DynamicGenerationSchema::object(
                        "Node_1", std::nullopt,
                        {Property{"b", std::nullopt, DynamicGenerationSchema::typed(Kind::boolean), false},
                         Property{"o", std::nullopt, text(), true},
                         Property{"a", std::nullopt, DynamicGenerationSchema::array(text({"k"}), 1, std::nullopt),
                                  false}}),
                    R"({"b":false,"a":["k"]})"}),
    [](const auto& info) { return std::string(info.param.name); });

Script scriptOf(const json& steps) {
  Script script;
  script.steps = steps;
  return script;
}

TEST(ScriptedFramework, StructuredCallsAnswerWithConformingContent) {
  ScriptedFramework framework(scriptOf(json::parse(R"([{"conforming":true}])")));
  // One to one elements with the single choice "q" leave ["q"] as the least value.
  const GenerationSchema schema = framework.makeGenerationSchema(DynamicGenerationSchema::array(text({"q"}), 1, 1), {});
  const auto session = framework.makeSession({}, {});
  Task task;
  const Response response = session->respond({"p"}, schema, true, {}, task);
  EXPECT_EQ(response.rawContent.jsonString(), R"(["q"])");
  EXPECT_TRUE(response.rawContent.generationId());
  EXPECT_TRUE(response.rawContent.isComplete());
  // Each call plays the script from its first step, so the stream gives the same content as the
  // respond call before it.
  const auto stream = session->streamResponse({"p"}, schema, true, {}, task);
  EXPECT_EQ(stream->next()->content, R"(["q"])");
  // The single step is used up, so the second next() finds the end of the script.
  EXPECT_FALSE(stream->next());
  // Without a schema there is nothing to conform to.
  EXPECT_THROW(session->respond({"p"}, {}, task), GenerationError);
}

TEST(ScriptedFramework, StreamStopsOnceTheTaskIsCancelled) {
  ScriptedFramework framework(scriptOf(json::parse(R"([{"text":"a"},{"text":"ab"}])")));
  const auto session = framework.makeSession({}, {});
  Task task;
  const auto stream = session->streamResponse({"p"}, {}, task);
  EXPECT_EQ(stream->next()->content, "a");
  task.cancel();
  // The task is checked before each step, so the snapshot "ab" is never played.
  EXPECT_THROW(stream->next(), CancellationError);
  // A new call with the same task fails too, at the check before its first step.
  EXPECT_THROW(session->respond({"p"}, {}, task), CancellationError);
}

TEST(ScriptedFramework, SessionRecordsPromptAndResponseAfterTheGivenTranscript) {
  ScriptedFramework framework(scriptOf(json::parse(R"([{"text":"a"},{"text":"ab"}])")));
  Transcript given;
  given.entries.emplace_back(Transcript::Instructions{"i", {}, {}});
  const auto session = framework.makeSession({}, given);
  Task task;
  session->respond({"hello"}, {}, task);
  const Transcript after = session->transcript();
  // The given instructions come first, then the prompt and one response. The two snapshots make a
  // single response entry, which holds the last text, "ab".
  ASSERT_EQ(after.entries.size(), 3u);
  EXPECT_EQ(std::get<Transcript::Prompt>(after.entries[1]).segments.at(0).content, "hello");
  EXPECT_EQ(std::get<Transcript::Response>(after.entries[2]).segments.at(0).content, "ab");
}

// A tool that looks for its own call in the session's transcript while it runs.
class LookingTool final : public Tool {
 public:
  explicit LookingTool(GenerationSchema parameters) : parameters_(std::move(parameters)) {}
  const std::string& name() const override { return name_; }
  const std::string& description() const override { return name_; }
  const GenerationSchema& parameters() const override { return parameters_; }
  std::string call(const GeneratedContent& arguments, Task&) override {
    seenArguments = arguments.jsonString();
    for (const auto& entry : session->transcript().entries) {
      const auto* turn = std::get_if<Transcript::ToolCalls>(&entry);
      if (turn == nullptr) continue;
      for (const auto& call : turn->calls) {
        // The generation id ties the arguments passed to the tool to the call recorded in the
        // transcript, so the scripted call id can be found without being passed in.
        if (call.arguments.generationId() == arguments.generationId()) foundInTranscript = call.id;
      }
    }
    return "done";
  }
  // Set after construction, since the session can only be made once the tool exists.
  std::shared_ptr<LanguageModelSession> session;
  std::string seenArguments;
  std::string foundInTranscript;

 private:
  std::string name_ = "look";
  GenerationSchema parameters_;
};

TEST(ScriptedFramework, ToolCallIsInTheTranscriptBeforeTheToolRuns) {
  // The script gives no arguments, so they are built from the tool's parameters, where the minimum
  // of 3 yields {"n":3}.
  ScriptedFramework framework(scriptOf(json::parse(R"([{"toolCalls":[{"id":"c7","name":"look"}]},{"text":"after"}])")));
  const auto parameters = framework.makeGenerationSchema(
      DynamicGenerationSchema::object(
          "Node_1", std::nullopt,
          {Property{"n", std::nullopt,
                    DynamicGenerationSchema::typed(Kind::integer, {GenerationGuide::minimum<std::int64_t>(3)}), false}}),
      {});
  const auto tool = std::make_shared<LookingTool>(parameters);
  tool->session = framework.makeSession({tool}, {});
  Task task;
  EXPECT_EQ(tool->session->respond({"p"}, {}, task).content, "after");
  // The tool wrote this on another thread. Reading it here without a lock works because respond
  // joins the tool threads before it returns.
  EXPECT_EQ(tool->foundInTranscript, "c7");
  EXPECT_EQ(tool->seenArguments, R"({"n":3})");  // arguments conform to the tool's parameters
  // The session holds the tool and the tool holds the session, so without this reset neither
  // shared pointer would ever reach zero.
  tool->session.reset();
}

// Pairs the kind named in the script with a test of the exception it must raise.
struct ErrorCase {
  const char* scripted;
  std::function<bool(std::exception_ptr)> matches;
};

template <class E>
std::function<bool(std::exception_ptr)> raises() {
  // An exception_ptr does not show its type, so the exception is thrown again and sorted by the
  // catch clauses.
  return [](std::exception_ptr thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const E&) {
      return true;
    } catch (...) {
      return false;
    }
  };
}

std::function<bool(std::exception_ptr)> generationError(GenerationError::Kind kind) {
  return [kind](std::exception_ptr thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const GenerationError& error) {
      // All generation failures share one type, so only the kind tells them apart.
      return error.kind == kind;
    } catch (...) {
      return false;
    }
  };
}

TEST(ScriptedFramework, EveryMappedErrorCanBeScripted) {
  using K = GenerationError::Kind;
  const std::vector<ErrorCase> cases = {
      {"exceededContextWindowSize", generationError(K::exceededContextWindowSize)},
      {"assetsUnavailable", generationError(K::assetsUnavailable)},
      {"guardrailViolation", generationError(K::guardrailViolation)},
      {"unsupportedGuide", generationError(K::unsupportedGuide)},
      {"unsupportedLanguageOrLocale", generationError(K::unsupportedLanguageOrLocale)},
      {"decodingFailure", generationError(K::decodingFailure)},
      {"rateLimited", generationError(K::rateLimited)},
      {"concurrentRequests", generationError(K::concurrentRequests)},
      {"refusal", generationError(K::refusal)},
      {"generationOther", generationError(K::other)},
      {"toolCall", raises<ToolCallError>()},
      {"decoding", raises<DecodingError>()},
      {"cancellation", raises<CancellationError>()},
      {"other", [](std::exception_ptr thrown) {
         try {
           std::rethrow_exception(thrown);
         } catch (const GenerationError&) {
           // GenerationError derives from runtime_error, so it must be caught first. Otherwise the
           // next clause would accept it as the plain failure expected for "other".
           return false;
         } catch (const std::runtime_error&) {
           return true;
         } catch (...) {
           return false;
         }
       }}};
  for (const auto& c : cases) {
    // The nested braces build an array of one object, such as [{"error":"refusal"}].
    ScriptedFramework framework(scriptOf(json::array({{{"error", c.scripted}}})));
    Task task;
    std::exception_ptr thrown;
    try {
      framework.makeSession({}, {})->respond({"p"}, {}, task);
    } catch (...) {
      thrown = std::current_exception();
    }
    // Stops the test when nothing was thrown, because the matchers must not rethrow a null
    // pointer.
    ASSERT_TRUE(thrown) << c.scripted;
    EXPECT_TRUE(c.matches(thrown)) << c.scripted;
  }
  Script refusing;
  // Schema refusal is a setting of the script and not a step, so it is tested outside the table.
  refusing.rejectSchemas = true;
  EXPECT_THROW(ScriptedFramework(refusing).makeGenerationSchema(text(), {}), SchemaError);
}

TEST(ScriptedFramework, AvailabilityAndContextSizeComeFromTheScenario) {
  const Script script = Script::fromJson(json::parse(R"({"availability":"modelNotReady","contextSize":123})"));
  ScriptedFramework framework(script);
  EXPECT_EQ(framework.modelAvailability(), Availability::modelNotReady);
  EXPECT_EQ(framework.modelContextSize(), 123);
}

TEST(GeneratedContent, JsonTextNestedTooDeeplyIsADecodingError) {
  // Two levels, for example, give "[[]]".
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The limit is inclusive: text at exactly the maximum depth is read and written back unchanged,
  // and one level more is refused.
  EXPECT_EQ(GeneratedContent::fromJson(nested(kMaximumJsonDepth)).jsonString(), nested(kMaximumJsonDepth));
  EXPECT_THROW(GeneratedContent::fromJson(nested(kMaximumJsonDepth + 1)), DecodingError);
  // Text far beyond the limit must end in the same catchable error.
  EXPECT_THROW(GeneratedContent::fromJson(nested(1000000)), DecodingError);
  // Content read from text has no generation id, unlike the content that a session's snapshots
  // carry.
  EXPECT_FALSE(GeneratedContent::fromJson("{}").generationId());
}

}  // namespace
}  // namespace fm::fake

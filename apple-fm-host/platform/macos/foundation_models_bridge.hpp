#pragma once

#include <memory>

#include "platform/framework.hpp"

namespace fm {

// Provided by the Swift bridge target of the macOS build, which implements
// fm::Framework over FoundationModels:
//   modelAvailability / modelContextSize   SystemLanguageModel.default .availability / .contextSize
//   isOperatingSystemAtLeast               ProcessInfo.isOperatingSystemAtLeast
//   operatingSystemVersionString           ProcessInfo.operatingSystemVersionString
//   makeGenerationSchema                   GenerationSchema(root:dependencies:), SchemaError as fm::SchemaError
//   makeSession                            LanguageModelSession(model:tools:transcript:), each fm::Tool wrapped
//                                          as a Tool whose arguments are GeneratedContent
//   respond / streamResponse               the four session calls, run in a Swift task that is
//                                          cancelled when the fm::Task is (a cancellation handler)
//   errors                                 GenerationError cases as fm::GenerationError kinds,
//                                          ToolCallError as fm::ToolCallError, DecodingError as
//                                          fm::DecodingError, CancellationError as fm::CancellationError
std::unique_ptr<Framework> makeFoundationModelsFramework();

}  // namespace fm

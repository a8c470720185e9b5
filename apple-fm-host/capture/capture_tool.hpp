#pragma once

#include <memory>
#include <set>
#include <string>

#include "capture/operation.hpp"
#include "platform/framework.hpp"

namespace applefm {

// The tool offered to the model for each requested tool. It never runs
// anything: a call parks, captures the model's tool-call turn into the
// operation and ends with an error once the generation is cancelled.
class CaptureTool final : public fm::Tool {
 public:
  CaptureTool(std::string name, std::string description, fm::GenerationSchema parameters,
              std::shared_ptr<Operation> operation, std::set<std::string> toolNames)
      : name_(std::move(name)),
        description_(std::move(description)),
        parameters_(std::move(parameters)),
        operation_(std::move(operation)),
        tool_names_(std::move(toolNames)) {}

  const std::string& name() const override { return name_; }
  const std::string& description() const override { return description_; }
  const fm::GenerationSchema& parameters() const override { return parameters_; }
  std::string call(const fm::GeneratedContent& arguments, fm::Task& task) override;

 private:
  std::string name_;
  std::string description_;
  fm::GenerationSchema parameters_;
  std::shared_ptr<Operation> operation_;
  std::set<std::string> tool_names_;
};

}  // namespace applefm

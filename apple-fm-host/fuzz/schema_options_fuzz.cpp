// A request's schema through the converter and its sampling fields through the options:
// each ends in a schema and options or in the host's own failure code.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

#include "framing/host_failure.hpp"
#include "generation/generation_options.hpp"
#include "generation/schemas.hpp"
#include "platform/errors.hpp"
#include "wire/wire_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::unique_ptr<fm::Framework> framework = fm::makeSystemFramework();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    applefm::GenerationRequest request;
    try {
        request = applefm::readRecord<applefm::GenerationRequest>(nlohmann::json::parse(text));
    } catch (const std::exception&) {
        return 0;
    }
    try {
        (void)applefm::generationOptions(request);
    } catch (const applefm::HostFailure&) {
    }
    if (request.schema) {
        try {
            (void)applefm::Schemas::buildSchema(*request.schema, *framework);
        } catch (const applefm::HostFailure&) {
        } catch (const fm::SchemaError&) {
        }
    }
    for (const applefm::WireTool& tool : request.tools) {
        try {
            (void)applefm::Schemas::buildSchema(tool.schema, *framework);
        } catch (const applefm::HostFailure&) {
        } catch (const fm::SchemaError&) {
        }
    }
    return 0;
}

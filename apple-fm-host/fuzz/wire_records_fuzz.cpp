// Every wire record decoder on any text; a decoded command writes back to JSON that
// decodes to the same JSON again.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "framing/host_failure.hpp"
#include "wire/wire_records.hpp"

namespace {

// Decodes one record type and writes it back, with no comparison. The listed exceptions are
// accepted outcomes for malformed input; an exception of another type escapes and ends the run.
template <class Record>
void decode_as(const nlohmann::json& value) {
    try {
        const Record r = applefm::readRecord<Record>(value);
        (void)applefm::toJson(r).dump();
    } catch (const applefm::WireDecodeError&) {
    } catch (const applefm::HostFailure&) {
    } catch (const nlohmann::json::exception&) {
    }
}

}  // namespace

// Tries the text as a command first, then as plain JSON for the other record types, so input that
// is no command still exercises those decoders.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const applefm::Command c = applefm::decodeCommand(text);
        const std::string once = applefm::toJson(c).dump();
        const std::string twice = applefm::toJson(applefm::decodeCommand(once)).dump();
        // Compares the two written forms, not the input, which may differ in spacing or key order.
        // The trap makes a mismatch count as a crash.
        if (once != twice) __builtin_trap();
    } catch (const applefm::WireDecodeError&) {
    } catch (const applefm::HostFailure&) {
    } catch (const nlohmann::json::exception&) {
    }
    // With exceptions off, malformed text yields a discarded value, which must be tested before
    // use.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return 0;
    decode_as<applefm::SchemaNode>(value);
    decode_as<applefm::SchemaProperty>(value);
    decode_as<applefm::WireCall>(value);
    decode_as<applefm::WireResult>(value);
    decode_as<applefm::WireMessage>(value);
    decode_as<applefm::WireTool>(value);
    decode_as<applefm::GenerationRequest>(value);
    return 0;
}

// What the helper reads back from the status directory and from tools' text: the swap and
// rollback records (which round-trip once read), times, build numbers and text files.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "install/bundle_check.h"
#include "install/install_files.h"
#include "install/iso_time.h"
#include "install/unicode_text.h"

namespace Hosting = Quillmoor::Agent::Host::Hosting;

namespace {

template <class Record, class Parse>
void round_trip(std::string_view text, Parse parse) {
    Record record;
    try {
        record = parse(text);
    } catch (const std::exception&) {
        return;
    }
    const std::string again = Hosting::HostInstallJson::Serialize(record);
    if (!(parse(again) == record)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<Hosting::HostSwapRecord>(text, [](std::string_view t) { return Hosting::HostInstallJson::ParseSwap(t); });
    round_trip<Hosting::HostRollbackRecord>(text,
                                            [](std::string_view t) { return Hosting::HostInstallJson::ParseRollback(t); });
    (void)Hosting::ParseIsoTime(text);
    (void)Hosting::ParseBuildNumber(text);
    (void)Hosting::DecodeTextFile(text);
    (void)Hosting::TrimWhiteSpace(text);
    return 0;
}

#pragma once

#include <string>

#include "platform/framework.hpp"
#include "wire/wire_records.hpp"

namespace applefm {

std::string availabilityString(fm::Availability availability);

// The hello record for this system and its default model.
Hello makeHello(const fm::Framework& framework);

}  // namespace applefm

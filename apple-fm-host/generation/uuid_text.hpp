#pragma once

#include <string>

namespace applefm {

// The text form of a freshly generated random UUID.
std::string randomUuidText();

}  // namespace applefm

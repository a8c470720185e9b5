/*
 * Returns a new random UUID as uppercase text, made with libuuid.
 */
#include "generation/uuid_text.hpp"

#include <uuid/uuid.h>

namespace applefm {

std::string randomUuidText() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // 36 characters and the terminating NUL.
  char text[37];
  uuid_unparse_upper(uuid, text);
  return text;
}

}  // namespace applefm

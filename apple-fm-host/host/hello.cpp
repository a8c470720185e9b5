/*
 * Builds the hello record from what the framework reports, turning the availability enum into the
 * text that the host compares and sends.
 */
#include "host/hello.hpp"

namespace applefm {

std::string availabilityString(fm::Availability availability) {
  switch (availability) {
    case fm::Availability::available: return "available";
    case fm::Availability::deviceNotEligible: return "deviceNotEligible";
    case fm::Availability::appleIntelligenceNotEnabled: return "appleIntelligenceNotEnabled";
    case fm::Availability::modelNotReady: return "modelNotReady";
    // Shares the return after the switch, so a value outside the listed ones also gives
    // "unavailable" and the function never ends without a result.
    case fm::Availability::unavailableOther: break;
  }
  return "unavailable";
}

Hello makeHello(const fm::Framework& framework) {
  Hello hello;
  hello.availability = availabilityString(framework.modelAvailability());
  // Older systems cannot report the context size; theirs is 4096.
  hello.contextSize = framework.isOperatingSystemAtLeast({26, 4, 0}) ? framework.modelContextSize() : 4096;
  hello.osVersion = framework.operatingSystemVersionString();
  return hello;
}

}  // namespace applefm

// Test-only build of the host that plays the script named by APPLEFM_FAKE_SCRIPT.
#include <cstdlib>
#include <fstream>

#include "host/host_main.hpp"
#include "platform/fake/scripted_framework.hpp"

int main(int argc, char** argv) {
  try {
    nlohmann::json script = nlohmann::json::object();
    if (const char* path = std::getenv("APPLEFM_FAKE_SCRIPT")) script = nlohmann::json::parse(std::ifstream(path));
    fm::fake::ScriptedFramework framework(fm::fake::Script::fromJson(script));
    // Ends here, while the framework the reader thread may reach is still alive.
    applefm::HostMain::endProcess(applefm::HostMain::main(argc, argv, framework));
  } catch (...) {
  }
  applefm::HostMain::endProcess(2);
}

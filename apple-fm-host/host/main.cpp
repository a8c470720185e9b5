#include "host/host_main.hpp"

int main(int argc, char** argv) {
  try {
    const auto framework = fm::makeSystemFramework();
    // Ends here, while the framework the reader thread may reach is still alive.
    applefm::HostMain::endProcess(applefm::HostMain::main(argc, argv, *framework));
  } catch (...) {
  }
  applefm::HostMain::endProcess(2);
}

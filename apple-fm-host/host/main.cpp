#include "host/host_main.hpp"

int main(int argc, char** argv) {
  try {
    const auto framework = fm::makeSystemFramework();
    return applefm::HostMain::main(argc, argv, *framework);
  } catch (...) {
    return 2;
  }
}

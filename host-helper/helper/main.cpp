#include <csignal>
#include <string>
#include <vector>

#include "helper/program.h"

int main(int argc, char** argv) {
    // Writes to a closed pipe or socket fail with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return Quillmoor::Agent::Host::Helper::Program::Main(args);
}

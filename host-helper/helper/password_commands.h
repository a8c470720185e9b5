// The two commands that talk to the front-end over its channel: the password prompt ("askpass")
// and the password agent parent ("agent-parent").
#pragma once

#include <string>
#include <vector>

namespace Quillmoor::Agent::Host::Helper {

struct Askpass {
    static constexpr std::size_t BufferSize = 4096;

    // Sends {"challenge": challenge}; on {"password": text} prints the text and a line feed on
    // descriptor 1 and returns 0; on {"cancelled": true} returns 1 silently; otherwise Fail().
    static int Run(const std::string& socket, const std::string& challenge);
    // "Quillmoor could not ask for the password." on standard error; 1.
    static int Fail();
};

struct AgentParent {
    static constexpr std::size_t BufferSize = 4096;
    static constexpr std::size_t CommandUnits = 512;

    // Registers "program arguments..." with the front-end, runs the program as a child (argument
    // list, no shell, SIGPIPE at its default), withdraws the registration after it exits and
    // returns its exit status (128 + signal for a signal). 2 for a program path that is not an
    // absolute path to an existing file; 1 when the registration is refused.
    static int Run(const std::string& socket, const std::string& program,
                   const std::vector<std::string>& arguments);
    // "Quillmoor could not register a password agent: " and the reason on standard error; 1.
    static int Refused(const std::string& reason);
    // The program and its arguments joined by single spaces, cut to 512 UTF-16 code units.
    static std::string CommandText(const std::string& program,
                                   const std::vector<std::string>& arguments);
};

}  // namespace Quillmoor::Agent::Host::Helper

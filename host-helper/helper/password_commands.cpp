/*
 * Runs two commands over the front-end channel, each turning replies and failures into an exit
 * status. Askpass sends a challenge and prints the password it gets back; AgentParent registers a
 * program, runs it while the channel stays open, and then unregisters it. Replies land in a
 * SecretBuffer that is wiped explicitly once it has been used. Standard output carries only the
 * password, and messages go to standard error.
 */
#include "helper/password_commands.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "core/helper_errors.h"
#include "helper/channel_client.h"
#include "helper/secret_buffer.h"
#include "helper/utf8.h"
#include "platform/child_process.h"

namespace Quillmoor::Agent::Host::Helper {

namespace {

void ErrorLine(const std::string& text) {
    std::string line = text;
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Writes everything to descriptor 1, unbuffered. A reader that has gone away counts as done.
void WriteAllToStandardOutput(const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(1, bytes, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Arrives as an error only because main ignores SIGPIPE; otherwise the signal would
            // end the process here.
            if (errno == EPIPE) return;
            throw IoError("Cannot write to standard output.");
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
}

bool IsAbsoluteExistingFile(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a file passes while a link to a directory does
    // not.
    return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &info) == 0 &&
           !S_ISDIR(info.st_mode);
}

}  // namespace

int Askpass::Fail() {
    ErrorLine("Quillmoor could not ask for the password.");
    return 1;
}

// Returns 0 only after the password line has been written, otherwise 1. The buffer is declared
// outside the try block so that the handled failures also reach the wipe at the end.
int Askpass::Run(const std::string& socket, const std::string& challenge) {
    SecretBuffer buffer(BufferSize);
    int result = 1;
    try {
        const auto client = ChannelClient::Connect(socket);
        client->Send([&](JsonObjectWriter& writer) { writer.WriteString("challenge", challenge); });
        const std::ptrdiff_t count = client->Receive(buffer.span());
        if (count < 0) {
            result = Fail();
        } else {
            const JsonReply reply = JsonReply::Parse(buffer.data(), static_cast<std::size_t>(count));
            if (const auto password = reply.StringMember("password")) {
                // Unescaping never lengthens, so the raw length plus the line feed suffices.
                SecretBuffer line(password->End - password->Begin + 1);
                const std::size_t length = reply.DecodeString(*password, line.data());
                line.data()[length] = '\n';
                WriteAllToStandardOutput(line.data(), length + 1);
                result = 0;
            } else if (reply.IsTrue("cancelled")) {
                // Cancelling is the user's choice, so it gives status 1 without the error message
                // that Fail prints.
                result = 1;
            } else {
                result = Fail();
            }
        }
    } catch (const ConnectionError&) {
        result = Fail();
    } catch (const IoError&) {
        result = Fail();
    } catch (const JsonParseError&) {
        result = Fail();
    }
    buffer.Wipe();
    return result;
}

int AgentParent::Refused(const std::string& reason) {
    ErrorLine("Quillmoor could not register a password agent: " + reason);
    return 1;
}

std::string AgentParent::CommandText(const std::string& program,
                                     const std::vector<std::string>& arguments) {
    // Arguments are joined with plain spaces and no quoting, so the text describes the command but
    // cannot be split back into it: one argument "a b" looks like two.
    std::string joined = program;
    for (const std::string& argument : arguments) {
        joined.push_back(' ');
        joined.append(argument);
    }
    return Utf8::CutToUtf16Units(joined, CommandUnits);
}

int AgentParent::Run(const std::string& socket, const std::string& program,
                     const std::vector<std::string>& arguments) {
    // Checked before connecting, so a wrong program path gives status 2 and the front-end never
    // hears of it.
    if (!IsAbsoluteExistingFile(program)) {
        ErrorLine("agent-parent needs an absolute program path.");
        return 2;
    }

    std::unique_ptr<ChannelClient> client;
    try {
        client = ChannelClient::Connect(socket);
    } catch (const ConnectionError& error) {
        return Refused(error.what());
    }

    const std::string command = CommandText(program, arguments);
    SecretBuffer buffer(BufferSize);

    // Empty means registered. Being optional, it still counts as a refusal when the front-end
    // sends an empty error text.
    std::optional<std::string> refusal;
    try {
        client->Send([&](JsonObjectWriter& writer) {
            writer.WriteString("agent", "register");
            writer.WriteString("command", command);
        });
        const std::ptrdiff_t count = client->Receive(buffer.span());
        if (count < 0) {
            refusal = "the channel closed.";
        } else {
            const JsonReply reply = JsonReply::Parse(buffer.data(), static_cast<std::size_t>(count));
            // Anything but a literal true refuses, including a missing member or a reply that is
            // not an object.
            if (!reply.IsTrue("registered")) {
                const auto error = reply.StringMember("error");
                refusal = error ? reply.DecodeString(*error) : std::string("the channel refused.");
            }
        }
    } catch (const ConnectionError& error) {
        refusal = error.what();
    } catch (const IoError& error) {
        refusal = error.what();
    } catch (const JsonParseError& error) {
        refusal = error.what();
    }
    // Done before the program starts, so the reply does not stay in memory for as long as that
    // program runs.
    buffer.Wipe();
    if (refusal) {
        client.reset();
        return Refused(*refusal);
    }

    int status = 0;
    try {
        // Blocks until the program ends. The client stays open meanwhile, since closing the
        // channel would end the registration.
        status = Infrastructure::ChildProcess::Start(program, arguments).Wait();
    } catch (const StartError& error) {
        // The registration stays until the front-end sees the channel close.
        client.reset();
        ErrorLine(error.what());
        return 1;
    }

    try {
        client->Send([](JsonObjectWriter& writer) { writer.WriteString("agent", "unregister"); });
        // Waits for an answer or the end of the stream, but does not look at the content. Failures
        // are ignored here because the program has already finished and its status is the result.
        client->Receive(buffer.span());
    } catch (const ConnectionError&) {
    } catch (const IoError&) {
    }
    buffer.Wipe();
    client.reset();
    return status;
}

}  // namespace Quillmoor::Agent::Host::Helper

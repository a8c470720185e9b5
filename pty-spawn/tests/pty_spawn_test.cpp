// tessaly-pty-spawn on a real pseudo-terminal, with its status pipe on descriptor 3.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Filled in by Spawn after the child has ended. Status holds the exit code, or 128 plus the signal
// number if a signal ended it.
struct Outcome {
    int Status = -1;
    std::string Pipe;   // bytes that came through descriptor 3
    std::string Shown;  // what the terminal showed
    std::string Out;    // the spawner's own standard output and error
};

// The defaults give the spawner what a successful start needs; a test switches off one condition
// to see how its absence is reported.
struct Options {
    bool NewSession = true;
    bool StatusPipe = true;
    std::string Path;  // PATH for the spawner; empty keeps the test's
};

// Collects bytes until end of file, a read error or five seconds of silence. The timeout applies
// to each wait, not to the whole read, and on expiry the text gathered so far is returned without
// an error.
std::string ReadAll(int descriptor) {
    std::string text;
    char chunk[256];
    for (;;) {
        pollfd fd = {descriptor, POLLIN, 0};
        if (::poll(&fd, 1, 5000) <= 0) break;
        const ssize_t n = ::read(descriptor, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // On Linux, reading a pseudo-terminal master fails with EIO once no slave descriptor is
        // open, so a negative result is a normal end here, just like zero on a pipe.
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// Runs the spawner in a forked child and gathers its results. args excludes the spawner's own
// path: args[0] is the file to start and args[1] becomes that program's argument zero.
Outcome Spawn(std::vector<std::string> args, const Options& options = {}) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);

    int status_pipe[2];
    int out[2];
    EXPECT_EQ(::pipe2(status_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    args.insert(args.begin(), PTY_SPAWN_PATH);
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so they are taken only after the insert
    // above, which may move them.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        // A new session has no controlling terminal, and its leader is allowed to acquire one.
        // O_NOCTTY on the open below keeps that from happening early, leaving the step to the
        // spawner.
        if (options.NewSession) ::setsid();
        const int terminal = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        // Codes 90 and 91 mark failures of this setup, so they can't be mistaken for the spawner's
        // 127.
        if (terminal < 0) ::_exit(90);
        ::dup2(terminal, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        if (options.StatusPipe) {
            ::dup2(status_pipe[1], 3);  // inherited without close-on-exec
        } else {
            ::close(3);
        }
        if (terminal > 3) ::close(terminal);
        if (!options.Path.empty()) ::setenv("PATH", options.Path.c_str(), 1);
        ::execv(PTY_SPAWN_PATH, argv.data());
        ::_exit(91);
    }
    ::close(status_pipe[1]);
    ::close(out[1]);
    Outcome outcome;
    // End of file needs every write end closed, which is why the parent has just dropped its own
    // copies. Both pipes are drained before waitpid so that a child blocked on a full pipe can't
    // stall the wait.
    outcome.Pipe = ReadAll(status_pipe[0]);
    outcome.Out = ReadAll(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // For example, exit 4 gives 4 and death by SIGKILL (9) gives 137.
    outcome.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.Shown = ReadAll(master);
    ::close(status_pipe[0]);
    ::close(out[0]);
    ::close(master);
    return outcome;
}

// The expected report is the raw errno as four bytes in native order: ENOENT (2) is 02 00 00 00 on
// a little-endian machine. The zeros count in the string comparison, so a shorter or longer report
// fails too.
std::string ErrnoBytes(int error) {
    std::string bytes(sizeof(std::int32_t), '\0');
    const std::int32_t value = error;
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

TEST(PtySpawn, StartsTheProgramWithTheTerminalAsControllingTerminal) {
    // Opening /dev/tty succeeds only with a controlling terminal, so text arriving there proves it
    // was acquired. With -c and no further operands, sh takes $0 from its argument zero.
    const auto outcome = Spawn({"sh", "custom-zero", "-c",
                                "echo \"zero=$0\" > /dev/tty; tty <&0 > /dev/tty; exit 4"});
    EXPECT_EQ(outcome.Pipe, "");  // closed empty by the exec
    EXPECT_EQ(outcome.Status, 4);
    EXPECT_NE(outcome.Shown.find("zero=custom-zero"), std::string::npos) << outcome.Shown;
    EXPECT_NE(outcome.Shown.find("/dev/pts/"), std::string::npos) << outcome.Shown;
    EXPECT_EQ(outcome.Out, "");
}

TEST(PtySpawn, OnlyTheFileArgumentIsInvalid) {
    // A file without an argument zero is refused, although sh itself exists.
    const auto outcome = Spawn({"sh"});
    EXPECT_EQ(outcome.Pipe, ErrnoBytes(EINVAL));
    EXPECT_EQ(outcome.Status, 127);
    EXPECT_EQ(outcome.Out, "");
}

TEST(PtySpawn, NoArgumentsAtAllIsInvalid) {
    const auto outcome = Spawn({});
    EXPECT_EQ(outcome.Pipe, ErrnoBytes(EINVAL));
    EXPECT_EQ(outcome.Status, 127);
}

TEST(PtySpawn, FileNotFoundInPath) {
    const auto outcome = Spawn({"no-such-program-anywhere", "x"});
    EXPECT_EQ(outcome.Pipe, ErrnoBytes(ENOENT));
    EXPECT_EQ(outcome.Status, 127);
    EXPECT_EQ(outcome.Out, "");
    EXPECT_EQ(outcome.Shown, "");
}

TEST(PtySpawn, FileWithoutExecutePermission) {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char dir[] = "/tmp/ptyspawn-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/plain";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is executed.
    std::ofstream(file) << "#!/bin/sh\necho hi\n";
    ::chmod(file.c_str(), 0644);
    auto outcome = Spawn({file, "plain"});
    EXPECT_EQ(outcome.Pipe, ErrnoBytes(EACCES));
    EXPECT_EQ(outcome.Status, 127);
    // Searched in PATH too.
    Options options;
    // With this directory as the whole PATH, the search can find no other candidate.
    options.Path = dir;
    outcome = Spawn({"plain", "plain"}, options);
    EXPECT_EQ(outcome.Pipe, ErrnoBytes(EACCES));
    EXPECT_EQ(outcome.Status, 127);
    ::unlink(file.c_str());
    ::rmdir(dir);
}

TEST(PtySpawn, NotASessionLeaderReportsTheIoctlError) {
    Options options;
    // A freshly forked child that skips setsid isn't a session leader, so the kernel refuses it a
    // controlling terminal with EPERM.
    options.NewSession = false;
    const auto outcome = Spawn({"sh", "sh", "-c", "echo should-not-run > /dev/tty"}, options);
    EXPECT_EQ(outcome.Pipe, ErrnoBytes(EPERM));
    EXPECT_EQ(outcome.Status, 127);
    EXPECT_EQ(outcome.Shown.find("should-not-run"), std::string::npos);
}

TEST(PtySpawn, WithoutDescriptorThreeItStillEndsWith127) {
    Options options;
    options.StatusPipe = false;
    const auto outcome = Spawn({"sh", "sh", "-c", "echo should-not-run > /dev/tty"}, options);
    // A successful start leaves the pipe empty as well, so here the exit status and the missing
    // output are what show the failure.
    EXPECT_EQ(outcome.Pipe, "");
    EXPECT_EQ(outcome.Status, 127);
    EXPECT_EQ(outcome.Shown.find("should-not-run"), std::string::npos);
}

// Under script(1) the spawner leads a session that already owns the terminal on descriptor 0:
// the program starts, reads what is typed and the status pipe (here a file) stays empty.
TEST(PtySpawn, RunThroughScriptReadsTheTypedInput) {
    if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script is not installed";
    char dir[] = "/tmp/ptyspawn-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string status = std::string(dir) + "/status";
    // The inner exec replaces script's shell, keeping the spawner as session leader. The backslash
    // before $line stops the outer shell from expanding it, and -e makes script return the
    // program's exit code.
    const std::string command = std::string("printf 'typed\\n' | /usr/bin/script -qec \"exec ") + PTY_SPAWN_PATH +
                                " sh sh -c 'read line; echo got-\\$line; exit 3' 3>" + status + "\" /dev/null";
    FILE* shell = ::popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string shown;
    char chunk[256];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, shell)) > 0;) shown.append(chunk, n);
    const int rc = ::pclose(shell);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 3) << shown;
    // The terminal may echo the typed word by itself; the got- prefix can come only from the
    // started program.
    EXPECT_NE(shown.find("got-typed"), std::string::npos) << shown;
    std::ifstream file(status, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), "");
    ::unlink(status.c_str());
    ::rmdir(dir);
}

// The spawner's ELF file names the C library as its only shared dependency.
TEST(PtySpawn, LinkedAgainstTheCLibraryAlone) {
    std::ifstream file(PTY_SPAWN_PATH, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    ASSERT_GE(bytes.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    // Headers are copied out rather than cast in place, since the byte buffer promises no
    // alignment for them.
    std::memcpy(sections.data(), bytes.data() + header.e_shoff, header.e_shnum * sizeof(Elf64_Shdr));
    std::vector<std::string> needed;
    for (const auto& section : sections) {
        if (section.sh_type != SHT_DYNAMIC) continue;
        // For a dynamic section, sh_link is the index of its string table; a DT_NEEDED entry's
        // value is an offset into that table.
        const Elf64_Shdr& strings = sections[section.sh_link];
        for (std::size_t off = 0; off + sizeof(Elf64_Dyn) <= section.sh_size; off += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            std::memcpy(&entry, bytes.data() + section.sh_offset + off, sizeof entry);
            if (entry.d_tag == DT_NEEDED)
                needed.emplace_back(bytes.data() + strings.sh_offset + entry.d_un.d_val);
        }
    }
    // A statically linked file would give zero entries and fail here, before needed[0] is touched.
    ASSERT_EQ(needed.size(), 1u);
    // rfind from position 0 tests for a prefix, so a versioned name such as libc.so.6 passes.
    EXPECT_EQ(needed[0].rfind("libc.so", 0), 0u) << needed[0];
}

}  // namespace

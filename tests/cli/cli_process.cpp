/*
 * Test harness that runs the halven-cli binary as a child process with its own config folder and,
 * when a Launch asks for them, bound files, resource limits, another user and a seccomp filter.
 * Everything for the child is built before fork; between fork and exec the child redirects its
 * standard streams to a closed pipe, /dev/null and a log file, then applies the sandbox steps.
 * CliProcess::start picks a port, launches "api --grpc-addr", waits for the child's own serving
 * line in that log, then opens a gRPC channel and Config and Listener stubs; stop or the
 * destructor ends it. Other helpers write private files, poll with deadlines, count threads and
 * descriptors through /proc, and send raw gRPC calls.
 */
#include "tests/cli/cli_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <grpcpp/generic/generic_stub.h>

// The parent's environment, which child_env copies for the child.
extern char** environ;

namespace halven::api_process::test {
namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in place and creates a folder that only its owner can use; failure
// throws.
TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "halven-cli-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// Errors are swallowed through `ec`, so the destructor never throws.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Port 0 lets the kernel choose; getsockname reads the choice back and the socket is closed, so
// the port is only known to be free at that moment.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& file, const std::string& text) {
    // halven-cli refuses files and folders that group or others may write, which a umask of 002
    // would give them: the files of a test are private whatever the umask.
    bool made = fs::create_directories(file.parent_path());
    // Only when create_directories made something is the immediate parent narrowed to 0700; an
    // existing folder keeps its mode.
    if (made) ::chmod(file.parent_path().c_str(), 0700);
    {
        // The inner scope flushes and closes the stream before the mode is set.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(file.c_str(), 0600);
}

namespace {

// Everything the child needs is built before fork: between fork and exec only plain system
// calls are made.
struct Spawn {
    // Arguments after the program path, which spawn takes from HALVEN_CLI_PATH.
    std::vector<std::string> args;
    std::vector<std::string> env;
    fs::path stderr_file;
    Launch launch;
};

// In the child: its own mount namespace, with `files` bound over the system's. Plain system
// calls only; false when any of them fails.
bool see_files(const std::vector<std::pair<fs::path, fs::path>>& files) {
    // No files means no namespace, so launches without files need no privilege.
    if (files.empty()) return true;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Without this a bind mount could reach the namespace that the machine's programs see.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // Each pair binds `file` over `seen_at`, which has to exist already for the mount to succeed.
    for (const auto& [file, seen_at] : files) {
        if (::mount(file.c_str(), seen_at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
    return true;
}

// In the child: a seccomp filter under which socket(AF_NETLINK, *, NETLINK_SOCK_DIAG) fails with
// EACCES and every other call is let through. Plain system calls only.
bool refuse_sock_diag() {
    // Offsets of the first and third system call arguments: the address family and the protocol.
    constexpr uint32_t kArg0 = offsetof(seccomp_data, args[0]), kArg2 = offsetof(seccomp_data, args[2]);
    // If the architecture is not x86-64, allow. Otherwise, if the call is not socket, jump 4 to
    // allow; if the family is not AF_NETLINK, jump 2 to allow; if the protocol is
    // NETLINK_SOCK_DIAG, skip the allow and fail with EACCES.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg2),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_SOCK_DIAG, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // No-new-privileges must be set before a filter can be installed without CAP_SYS_ADMIN; the
    // filter then holds for the child across execve.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// In the child: the limits and the user of `launch`, the user last, since only root may set
// the others.
bool become(const Launch& launch) {
    if (launch.nofile && ::setrlimit(RLIMIT_NOFILE, &*launch.nofile) != 0) return false;
    if (launch.nproc && ::setrlimit(RLIMIT_NPROC, &*launch.nproc) != 0) return false;
    if (launch.user) {
        // Supplementary groups are cleared and the group set before the user, because once setuid
        // drops root the group can no longer change; the same number serves as user and group id.
        if (::setgroups(0, nullptr) != 0 || ::setgid(*launch.user) != 0 || ::setuid(*launch.user) != 0) return false;
    }
    return true;
}

// Copies the arguments and environment so that the char pointers stay valid until execve. Returns
// the child's pid, or -1 when the pipe or fork fails.
pid_t spawn(const Spawn& s) {
    std::vector<char*> argv;
    std::string program = HALVEN_CLI_PATH;
    argv.push_back(program.data());
    std::vector<std::string> args = s.args;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = s.env;
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2];
    // O_CLOEXEC keeps these descriptors out of the program; dup2 clears the flag on the copies at
    // 0, 1 and 2, so only those reach it.
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    int err_fd = ::open(s.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = ::fork();
    // Exit codes 125, 126, 124 and 127 tell which child step failed, and reach the test through
    // wait_exit. The mount namespace comes before the user switch because it needs root.
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(null_fd, 1);
        ::dup2(err_fd, 2);
        if (!see_files(s.launch.files)) ::_exit(125);
        if (!become(s.launch)) ::_exit(126);
        if (s.launch.without_sock_diag && !refuse_sock_diag()) ::_exit(124);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The application closes the child's standard input at once; so does the test.
    ::close(in[0]);
    ::close(in[1]);
    ::close(err_fd);
    ::close(null_fd);
    return pid;
}

// Copies the parent's environment except XDG_CONFIG_HOME and NO_COLOR, then sets both, so the
// child reads its configuration from `config_home` and writes uncoloured logs.
std::vector<std::string> child_env(const fs::path& config_home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v = *e;
        if (v.rfind("XDG_CONFIG_HOME=", 0) == 0 || v.rfind("NO_COLOR=", 0) == 0) continue;
        env.emplace_back(v);
    }
    env.push_back("XDG_CONFIG_HOME=" + config_home.string());
    env.push_back("NO_COLOR=1");
    return env;
}

// Waits for `pid` up to `timeout_ms`; its exit code, 128+signal, or nullopt when still running.
std::optional<int> wait_exit(pid_t pid, int timeout_ms) {
    // Polls every 10 ms without blocking; a timeout of 0 gives a single check.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A child ended by SIGKILL (9) gives 137.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // -1 when waitpid fails, for example for a child that has already been reaped.
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

// Returns a reason to skip, or nothing. The unshare probe runs in a forked child, which then
// exits, so the test process keeps its own mount namespace.
std::optional<std::string> private_world_unavailable() {
    if (::geteuid() != 0) return "only root can start halven-cli as another user or with files of its own";
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "this machine gives a process no mount namespace of its own";
    return std::nullopt;
}

uid_t unused_user_id() {
    // Far above the ids that accounts get, and apart for each test process, since a process limit
    // counts every process of the user.
    return 200000 + static_cast<uid_t>(::getpid() % 100000);
}

// lchown changes symbolic links themselves, not their targets; the user id also serves as the
// group id.
void hand_over(const fs::path& dir, uid_t uid) {
    ::lchown(dir.c_str(), uid, uid);
    for (const auto& entry : fs::recursive_directory_iterator(dir)) ::lchown(entry.path().c_str(), uid, uid);
}

namespace {
// Counting stops at the first error, so a missing folder counts as 0.
size_t count_entries(const fs::path& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}
}  // namespace

// Each entry under /proc/<pid>/task is one thread, and each under /proc/<pid>/fd one open
// descriptor.
size_t thread_count(pid_t pid) { return count_entries("/proc/" + std::to_string(pid) + "/task"); }
size_t open_descriptors(pid_t pid) { return count_entries("/proc/" + std::to_string(pid) + "/fd"); }

// Runs the program to its end. On timeout it is killed and exit_code is -1; the standard-error
// text is read either way.
Finished run_to_exit(const std::vector<std::string>& args, const fs::path& config_home, int timeout_ms,
                     const Launch& launch) {
    Spawn s{args, child_env(config_home), config_home / "halven-cli.stderr", launch};
    fs::create_directories(config_home);
    pid_t pid = spawn(s);
    Finished f;
    std::optional<int> code = wait_exit(pid, timeout_ms);
    if (!code) {
        ::kill(pid, SIGKILL);
        wait_exit(pid, 10000);
    }
    f.exit_code = code.value_or(-1);
    f.stderr_text = read_file(s.stderr_file);
    return f;
}

CliProcess::CliProcess(fs::path config_home) : config_home_(std::move(config_home)) {}

// A process still running is ended through stop.
CliProcess::~CliProcess() {
    if (pid_ > 0) stop();
}

::testing::AssertionResult CliProcess::start() {
    fs::create_directories(config_home_);
    // The child binds this port on launch_.grpc_host; the address it actually serves on is taken
    // from its log.
    port_ = free_port();
    std::string addr = launch_.grpc_host + ":" + std::to_string(port_);
    pid_ = spawn({{"api", "--grpc-addr", addr}, child_env(config_home_), config_home_ / "halven-cli.stderr", launch_});
    if (pid_ < 0) return ::testing::AssertionFailure() << "cannot start " << HALVEN_CLI_PATH;
    // Its own word, not a probe: a probe that connects and closes at once would be a connection
    // that it has to judge and log like any other, and a gRPC channel that fails its first
    // attempt waits a second or more before it tries again.
    const std::string serving = "serving halven.cli on ";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        // A zero timeout polls once; a child that has already ended fails start with its exit code
        // and log.
        if (std::optional<int> code = wait_exit(pid_, 0)) {
            pid_ = -1;
            return ::testing::AssertionFailure() << "halven-cli ended with " << *code << ": " << stderr_text();
        }
        std::string log = stderr_text();
        if (size_t at = log.find(serving); at != std::string::npos && log.find(" (", at) != std::string::npos) {
            at += serving.size();
            bound_ = log.substr(at, log.find(" (", at) - at);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ::testing::AssertionFailure() << "halven-cli did not serve: " << stderr_text();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Connects to the address the child reported, not to `addr`.
    channel_ = grpc::CreateChannel(bound_, grpc::InsecureChannelCredentials());
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
        return ::testing::AssertionFailure() << "no gRPC connection to halven-cli: " << stderr_text();
    }
    // Both stubs share the one channel.
    config_ = halven::cli::Config::NewStub(channel_);
    listener_ = halven::cli::Listener::NewStub(channel_);
    return ::testing::AssertionSuccess();
}

// SIGKILL with no SIGTERM first, so the child gets no orderly shutdown; pid_ becomes -1, so stop
// and the destructor then do nothing.
void CliProcess::kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_exit(pid_, 10000);
    pid_ = -1;
}

// SIGTERM, up to 10 s, then SIGKILL and another wait. The result is the exit code, 128 plus the
// signal, or -1 when there is no process or no status.
int CliProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    std::optional<int> code = wait_exit(pid_, 10000);
    if (!code) {
        ::kill(pid_, SIGKILL);
        code = wait_exit(pid_, 10000);
    }
    pid_ = -1;
    return code.value_or(-1);
}

// The file is read again on each call, since the child keeps appending to it.
std::string CliProcess::stderr_text() const { return read_file(config_home_ / "halven-cli.stderr"); }

std::unique_ptr<grpc::ClientContext> call_context(int timeout_ms) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms));
    return ctx;
}

// An id missing from the reply gives a default-constructed status; a failed call is recorded by
// EXPECT_TRUE but still returns.
halven::cli::ListenerStatus listener_status(CliProcess& cli, const std::string& id) {
    halven::cli::Selector s;
    s.add_ids(id);
    halven::cli::ListenerStatusResponse now;
    grpc::Status st = cli.listener().GetStatus(call_context().get(), s, &now);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return now.listeners().count(id) ? now.listeners().at(id) : halven::cli::ListenerStatus{};
}

halven::cli::ListenerStatus set_listening(CliProcess& cli, const std::string& id, bool connected) {
    halven::cli::ListenerUpdateRequest req;
    req.add_connection_ids(id);
    req.set_connected(connected);
    halven::cli::ListenerStatusResponse out;
    // Update gets a 30 s deadline instead of the default one.
    grpc::Status st = cli.listener().Update(call_context(30000).get(), req, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out.listeners().count(id) ? out.listeners().at(id) : halven::cli::ListenerStatus{};
}

// done is checked before the deadline, so a condition that holds on the last poll still counts;
// polls come every 20 ms.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A generic stub sends `request` as raw bytes to the full method path, so malformed messages can
// be sent too.
RawReply raw_call(int port, const std::string& method, const std::string& request) {
    // A channel of its own, with no limit on the reply's size: the test, not grpc++, judges it.
    grpc::ChannelArguments args;
    // -1 removes the receive size limit.
    args.SetMaxReceiveMessageSize(-1);
    grpc::GenericStub stub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
    grpc::Slice slice(request);
    grpc::ByteBuffer sent(&slice, 1);
    grpc::ByteBuffer received;
    grpc::CompletionQueue cq;
    std::unique_ptr<grpc::ClientContext> ctx = call_context(30000);
    RawReply reply;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> call = stub.PrepareUnaryCall(ctx.get(), method, sent, &cq);
    call->StartCall();
    // Finish posts one completion, with a null tag, to `cq`.
    call->Finish(&received, &reply.status, nullptr);
    void* tag = nullptr;
    bool ok = false;
    // A queue that returns nothing, or a completion that is not ok, replaces whatever status
    // Finish left.
    if (!cq.Next(&tag, &ok) || !ok) reply.status = grpc::Status(grpc::StatusCode::UNKNOWN, "the call did not finish");
    // After Shutdown, the queue has to be drained until Next returns false before it is destroyed.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    if (!reply.status.ok()) return reply;
    std::vector<grpc::Slice> slices;
    // The reply may arrive in several slices; they are concatenated in order into `message`.
    if (!received.Dump(&slices).ok()) {
        reply.status = grpc::Status(grpc::StatusCode::UNKNOWN, "the reply cannot be read");
        return reply;
    }
    for (const grpc::Slice& s : slices) reply.message.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return reply;
}

}  // namespace halven::api_process::test

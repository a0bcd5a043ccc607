#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "halven_cli.grpc.pb.h"

namespace halven::api_process::test {

// A private folder under /tmp, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A port that was free a moment ago (bound to 127.0.0.1:0 and released).
int free_port();

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& text);

// What halven-cli is started with besides its arguments. Another user and files in place of the
// system's own need root: `private_world_unavailable()` says why they cannot be had.
struct Launch {
    std::optional<rlimit> nofile;  // RLIMIT_NOFILE
    std::optional<rlimit> nproc;   // RLIMIT_NPROC, which only binds a user other than root
    std::optional<uid_t> user;     // its user and group id, in place of the test's own
    // Files it sees in place of system files ({file, where it is seen}, "/etc/resolv.conf" say),
    // bound over them in a mount namespace of its own: the machine's files stay as they are.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> files;
    // Its socket(AF_NETLINK, ..., NETLINK_SOCK_DIAG) fails with EACCES, as under a sandbox that
    // grants no netlink, so that it has to tell whose a connection is from /proc.
    bool without_sock_diag = false;
    // The host of its --grpc-addr ("[::1]" say); the port is a free one.
    std::string grpc_host = "127.0.0.1";
};

// Why a test cannot give halven-cli another user or files of its own (not root, or no mount
// namespace here); nullopt when it can.
std::optional<std::string> private_world_unavailable();

// A user id that no account and no other test of this machine uses, for `Launch::user`.
uid_t unused_user_id();
// Gives `dir` and everything in it to `uid`, so that halven-cli run as that user may keep its
// folder there.
void hand_over(const std::filesystem::path& dir, uid_t uid);

// How many threads and open descriptors process `pid` has now.
size_t thread_count(pid_t pid);
size_t open_descriptors(pid_t pid);

// The result of running halven-cli until it ends on its own.
struct Finished {
    int exit_code = -1;  // -1 when it did not end in time (it is then killed)
    std::string stderr_text;
};
Finished run_to_exit(const std::vector<std::string>& args, const std::filesystem::path& config_home,
                     int timeout_ms = 10000, const Launch& launch = {});

// One halven-cli process, started as the application starts it ("api --grpc-addr
// 127.0.0.1:<port>", NO_COLOR=1, standard input closed) with XDG_CONFIG_HOME set to
// `config_home`.
class CliProcess {
public:
    explicit CliProcess(std::filesystem::path config_home);
    ~CliProcess();  // SIGTERM, then SIGKILL when it does not end
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    // Starts the process and waits until it says that its gRPC port is served.
    ::testing::AssertionResult start();
    // The descriptor limits (RLIMIT_NOFILE) that the next start() gives the process.
    void limit_descriptors(rlim_t soft, rlim_t hard) { launch_.nofile = rlimit{soft, hard}; }
    // Everything else the next start() gives it.
    Launch& launch() { return launch_; }
    void kill_hard();  // SIGKILL, and wait for the end
    // SIGTERM and wait; the exit code.
    int stop();

    std::filesystem::path config_folder() const { return config_home_ / "halven-cli"; }
    std::filesystem::path records_file() const { return config_folder() / "records.json"; }
    std::string stderr_text() const;
    int port() const { return port_; }
    // Where its gRPC port is bound, as it says: "127.0.0.1:<port>" or "[::1]:<port>".
    const std::string& bound() const { return bound_; }
    pid_t pid() const { return pid_; }

    halven::cli::Config::Stub& config() { return *config_; }
    halven::cli::Listener::Stub& listener() { return *listener_; }

private:
    std::filesystem::path config_home_;
    int port_ = 0;
    std::string bound_;
    pid_t pid_ = -1;
    Launch launch_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<halven::cli::Config::Stub> config_;
    std::unique_ptr<halven::cli::Listener::Stub> listener_;
};

// A context with a deadline, so a hanging call fails the test instead of stalling it.
std::unique_ptr<grpc::ClientContext> call_context(int timeout_ms = 10000);

// The listener status of record `id` as GetStatus answers it; empty, and a failure of the test,
// when the call fails.
halven::cli::ListenerStatus listener_status(CliProcess& cli, const std::string& id);
// Starts (`connected`) or stops the listener of record `id` and answers its status as Update
// gives it; empty, and a failure of the test, when the call fails.
halven::cli::ListenerStatus set_listening(CliProcess& cli, const std::string& id, bool connected);

// Whether `done` comes true within `timeout_ms`, asked every 20 ms.
bool wait_until(const std::function<bool()>& done, int timeout_ms);

// One unary call of `method` ("/halven.cli.Config/List") on the halven-cli at `port` with the
// encoded `request`: the reply message's bytes as they arrive, before any decoder reads them,
// so a test can read them as the application does (its nesting and size limits), not as grpc++.
struct RawReply {
    grpc::Status status;
    std::string message;
};
RawReply raw_call(int port, const std::string& method, const std::string& request);

}  // namespace halven::api_process::test

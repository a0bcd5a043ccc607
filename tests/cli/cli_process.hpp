#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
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

// The result of running halven-cli until it ends on its own.
struct Finished {
    int exit_code = -1;  // -1 when it did not end in time (it is then killed)
    std::string stderr_text;
};
Finished run_to_exit(const std::vector<std::string>& args, const std::filesystem::path& config_home,
                     int timeout_ms = 10000);

// One halven-cli process, started as the application starts it ("api --grpc-addr
// 127.0.0.1:<port>", NO_COLOR=1, standard input closed) with XDG_CONFIG_HOME set to
// `config_home`.
class CliProcess {
public:
    explicit CliProcess(std::filesystem::path config_home);
    ~CliProcess();  // SIGTERM, then SIGKILL when it does not end
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    // Starts the process and waits until its gRPC port accepts a connection.
    ::testing::AssertionResult start();
    // The descriptor limits (RLIMIT_NOFILE) that the next start() gives the process.
    void limit_descriptors(rlim_t soft, rlim_t hard) { nofile_ = rlimit{soft, hard}; }
    void kill_hard();  // SIGKILL, and wait for the end
    // SIGTERM and wait; the exit code.
    int stop();

    std::filesystem::path config_folder() const { return config_home_ / "halven-cli"; }
    std::filesystem::path records_file() const { return config_folder() / "records.json"; }
    std::string stderr_text() const;
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    halven::cli::Config::Stub& config() { return *config_; }
    halven::cli::Listener::Stub& listener() { return *listener_; }

private:
    std::filesystem::path config_home_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::optional<rlimit> nofile_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<halven::cli::Config::Stub> config_;
    std::unique_ptr<halven::cli::Listener::Stub> listener_;
};

// A context with a deadline, so a hanging call fails the test instead of stalling it.
std::unique_ptr<grpc::ClientContext> call_context(int timeout_ms = 10000);

// One unary call of `method` ("/halven.cli.Config/List") on the halven-cli at `port` with the
// encoded `request`: the reply message's bytes as they arrive, before any decoder reads them,
// so a test can read them as the application does (its nesting and size limits), not as grpc++.
struct RawReply {
    grpc::Status status;
    std::string message;
};
RawReply raw_call(int port, const std::string& method, const std::string& request);

}  // namespace halven::api_process::test

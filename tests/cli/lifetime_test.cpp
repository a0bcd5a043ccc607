// How long halven-cli lives. The application never stops it; when the application ends, the pipes
// it read halven-cli's output and error from lose their reading end, and halven-cli ends with
// them. Started by hand, with its output on a terminal or in a file, it runs until it is stopped.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/cli/cli_process.hpp"
#include "tests/cli/tcp_helpers.hpp"

extern char** environ;

namespace halven::api_process::test {
namespace {

enum class Out { DevNull, File, Pipe };

// One halven-cli whose standard output and error go where the case says. The test holds the
// reading end of each pipe and closes it to play the application's end.
class Spawned {
public:
    Spawned(const std::filesystem::path& home, Out out, Out err) : port_(free_port()) {
        std::filesystem::create_directories(home);
        std::string program = HALVEN_CLI_PATH;
        std::string addr = "127.0.0.1:" + std::to_string(port_);
        std::vector<std::string> args{program, "api", "--grpc-addr", addr};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v = *e;
            if (v.rfind("XDG_CONFIG_HOME=", 0) != 0) env.emplace_back(v);
        }
        env.push_back("XDG_CONFIG_HOME=" + home.string());
        env.push_back("NO_COLOR=1");
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int child_fd[2] = {open_target(out, home / "stdout", 1), open_target(err, home / "stderr", 2)};
        pid_ = ::fork();
        if (pid_ == 0) {
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(child_fd[0], 1);
            ::dup2(child_fd[1], 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(child_fd[0]);
        ::close(child_fd[1]);
    }

    ~Spawned() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_exit(10000);
        }
        for (int fd : read_ends_) {
            if (fd >= 0) ::close(fd);
        }
    }

    int port() const { return port_; }

    // Waits until the gRPC port answers a call.
    bool serving() {
        channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
        if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(15))) return false;
        config_ = halven::cli::Config::NewStub(channel_);
        listener_ = halven::cli::Listener::NewStub(channel_);
        return true;
    }

    halven::cli::Config::Stub& config() { return *config_; }
    halven::cli::Listener::Stub& listener() { return *listener_; }

    // What the application's end does to halven-cli: nobody reads its pipes any more.
    void close_read_ends() {
        for (int& fd : read_ends_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    // Its exit status (128 + signal when a signal ended it), or nullopt while it still runs.
    std::optional<int> wait_exit(int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    int open_target(Out where, const std::filesystem::path& file, int which) {
        switch (where) {
            case Out::DevNull:
                return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            case Out::File:
                return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            case Out::Pipe: {
                int p[2];
                if (::pipe2(p, O_CLOEXEC) != 0) return -1;
                read_ends_[which - 1] = p[0];
                return p[1];
            }
        }
        return -1;
    }

    int port_;
    pid_t pid_ = -1;
    int read_ends_[2] = {-1, -1};
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<halven::cli::Config::Stub> config_;
    std::unique_ptr<halven::cli::Listener::Stub> listener_;
};

// Starts a listener on a port of its own, so the test can see whether it is still served.
std::string start_listener(Spawned& cli, const EchoServer& echo, std::string* id = nullptr) {
    halven::cli::Record r, stored;
    r.mutable_conn()->set_remote_addr(echo.address());
    r.mutable_conn()->set_listen_addr(":" + std::to_string(free_port()));
    EXPECT_TRUE(cli.config().Upsert(call_context().get(), r, &stored).ok());
    if (id) *id = stored.id();
    halven::cli::ListenerUpdateRequest req;
    req.add_connection_ids(stored.id());
    req.set_connected(true);
    halven::cli::ListenerStatusResponse out;
    EXPECT_TRUE(cli.listener().Update(call_context().get(), req, &out).ok());
    const halven::cli::ListenerStatus& st = out.listeners().at(stored.id());
    EXPECT_TRUE(st.listening()) << st.last_error();
    return st.listen_addr();
}

struct Ending {
    const char* name;
    Out out;
    Out err;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class CliWhenTheApplicationEnds : public ::testing::TestWithParam<Ending> {};

TEST_P(CliWhenTheApplicationEnds, StopsItsListenersAndExitsWithZero) {
    TempDir home;
    EchoServer echo;
    Spawned cli(home.path(), GetParam().out, GetParam().err);
    ASSERT_TRUE(cli.serving());
    std::string id;
    std::string listen_addr = start_listener(cli, echo, &id);
    Socket open_tunnel = connect_to(listen_addr);
    ASSERT_TRUE(open_tunnel);
    // An open stream must not hold the end up.
    halven::cli::StatusUpdatesRequest req;
    req.set_connection_id(id);
    grpc::ClientContext stream_ctx;
    auto stream = cli.listener().StatusUpdates(&stream_ctx, req);
    stream->WaitForInitialMetadata();

    cli.close_read_ends();
    // It ends within a second; the margin is for a loaded machine.
    std::optional<int> code = cli.wait_exit(10000);
    ASSERT_TRUE(code) << "halven-cli still runs after its pipes lost their reader";
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(connect_to(listen_addr)) << "the listener's port is free again";
    EXPECT_FALSE(connect_to("127.0.0.1", cli.port())) << "the gRPC port is free again";
    EXPECT_TRUE(open_tunnel.closed_by_peer());
    if (GetParam().err == Out::File) {
        EXPECT_NE(read_file(home.path() / "stderr").find("stopping because the application that started it has ended"),
                  std::string::npos)
            << read_file(home.path() / "stderr");
    }
    stream_ctx.TryCancel();
    stream->Finish();
}

INSTANTIATE_TEST_SUITE_P(Cases, CliWhenTheApplicationEnds,
                         ::testing::Values(Ending{"BothPipesAsTheApplicationStartsIt", Out::Pipe, Out::Pipe},
                                           Ending{"StandardErrorPipe", Out::DevNull, Out::Pipe},
                                           Ending{"StandardOutputPipe", Out::Pipe, Out::File}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CliStartedByHand, KeepsRunningWithItsOutputInAFileOrOnAPipeThatIsStillRead) {
    for (auto [out, err] : {std::pair{Out::DevNull, Out::File}, std::pair{Out::Pipe, Out::Pipe}}) {
        TempDir home;
        EchoServer echo;
        Spawned cli(home.path(), out, err);
        ASSERT_TRUE(cli.serving());
        std::string listen_addr = start_listener(cli, echo);
        // Nothing happens to it here: it must simply still be there after a while.
        EXPECT_FALSE(cli.wait_exit(1500)) << "halven-cli ended on its own";
        Socket client = connect_to(listen_addr);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client.send_all("still here"));
        EXPECT_EQ(client.receive(10), "still here");
    }
}

}  // namespace
}  // namespace halven::api_process::test

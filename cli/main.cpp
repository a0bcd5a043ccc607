// halven-cli: the HALVEN API process. Started by the application as
//   halven-cli api --grpc-addr 127.0.0.1:<port>
// it serves halven.cli.Config and halven.cli.Listener over plain-text HTTP/2 until it gets
// SIGTERM, SIGINT or SIGHUP, or until the application that started it has ended. It serves the
// user it runs as and root, and closes every other user's connection unread. Its standard
// input is closed by the application at once and is never read.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include "cli/grpc_port.hpp"
#include "cli/listener_manager.hpp"
#include "cli/log.hpp"
#include "cli/own_listeners.hpp"
#include "cli/record_store.hpp"
#include "cli/services.hpp"
#include "cli/status_hub.hpp"
#include "cli/tunnel.hpp"
#include "platform/base/expected.hpp"

namespace {

constexpr const char* kUsage =
    "usage: halven-cli api --grpc-addr <host>:<port>\n"
    "\n"
    "Serves the halven.cli gRPC services (Config and Listener) without TLS on <host>:<port>,\n"
    "a loopback address such as 127.0.0.1:8800, to the user it runs as and to root only.\n"
    "Records are kept in\n"
    "${XDG_CONFIG_HOME:-~/.config}/halven-cli/records.json; gateway routes are read from\n"
    "routes.json in the same folder.\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "halven-cli: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// Whose a connection is can be told only on this machine, and the records can hold client keys,
// so the port is only ever offered to this machine. A host that does not look like loopback is
// refused before anything is looked up; GrpcPort then checks every address that the host
// resolves to.
bool is_loopback_host(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// gRPC's own messages become log lines of this process like every other one.
void log_grpc_message(gpr_log_func_args* args) {
    std::string text = std::string("grpc: ") + (args->message ? args->message : "");
    if (args->severity == GPR_LOG_SEVERITY_ERROR) {
        halven::api_process::log_error(text);
    } else {
        halven::api_process::log_info(text);
    }
}

halven::Expected<std::filesystem::path, std::string> config_folder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "halven-cli";
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return std::filesystem::path(home) / ".config" / "halven-cli";
    return halven::Unexpected(
        std::string("cannot find the config folder: neither XDG_CONFIG_HOME nor HOME is an absolute path"));
}

// The application reads this process's standard output and error through pipes and never stops
// it. When the application ends, nobody reads those pipes any more; that is the sign to end too,
// or every start of the application would leave one more process behind, its listeners still
// bound and still carrying traffic for records the user has since changed. Started by hand, with
// its output on a terminal or in a file, it runs until it is stopped.
std::vector<int> pipes_to_watch() {
    std::vector<int> fds;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) fds.push_back(fd);
    }
    return fds;
}

// Waits for a stop signal, or for a watched pipe to lose its reader (the writing end of a pipe
// reports POLLERR then); the reason, for the log line.
std::string wait_for_stop(const sigset_t& stop_signals) {
    int sfd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (sfd < 0) {
        halven::api_process::log_error(std::string("cannot watch the application's end: ") + std::strerror(errno));
        int sig = 0;
        while (sigwait(&stop_signals, &sig) != 0) {
        }
        return "on signal " + std::to_string(sig);
    }
    std::vector<pollfd> watched{{sfd, POLLIN, 0}};
    for (int fd : pipes_to_watch()) watched.push_back({fd, 0, 0});
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            std::string err = std::strerror(errno);
            ::close(sfd);
            return "after a failed wait (" + err + ")";
        }
        if (watched[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(sfd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
            ::close(sfd);
            return "on signal " + std::to_string(info.ssi_signo);
        }
        for (size_t i = 1; i < watched.size(); ++i) {
            if (watched[i].revents & (POLLERR | POLLHUP)) {
                ::close(sfd);
                return std::string("because the application that started it has ended (its ") +
                       (watched[i].fd == STDERR_FILENO ? "standard error" : "standard output") + " has no reader)";
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string grpc_addr;
    bool api = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i == 1 && arg == "api") {
            api = true;
        } else if (arg == "--grpc-addr" && i + 1 < argc) {
            grpc_addr = argv[++i];
        } else if (arg.rfind("--grpc-addr=", 0) == 0) {
            grpc_addr = std::string(arg.substr(12));
        } else {
            return usage_error("unexpected argument \"" + std::string(arg) + "\"");
        }
    }
    if (!api) return usage_error("the command \"api\" is missing");
    if (grpc_addr.empty()) return usage_error("--grpc-addr <host>:<port> is missing");
    halven::Expected<halven::api_process::HostPort, std::string> hp = halven::api_process::split_host_port(grpc_addr);
    if (!hp) return usage_error("--grpc-addr " + hp.error());
    if (!is_loopback_host(hp->host)) {
        return usage_error("--grpc-addr must be a loopback address (127.0.0.1, ::1 or localhost), not \"" + hp->host +
                           "\"");
    }

    // Signals are taken by wait_for_stop below; every thread started from here on inherits the
    // mask. A write to a pipe that lost its reader must fail, not end the process unannounced.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    gpr_set_log_function(log_grpc_message);

    halven::Expected<std::filesystem::path, std::string> found = config_folder();
    if (!found) {
        halven::api_process::log_error(found.error());
        return 1;
    }
    std::filesystem::path folder = std::move(found).value();
    auto opened_store = halven::api_process::RecordStore::open(folder);
    if (!opened_store) {
        halven::api_process::log_error("cannot start: " + opened_store.error());
        return 1;
    }
    std::unique_ptr<halven::api_process::RecordStore> store = std::move(opened_store).value();

    halven::api_process::raise_descriptor_limit();
    auto opened_port = halven::api_process::GrpcPort::open(grpc_addr);
    if (!opened_port) {
        halven::api_process::log_error(opened_port.error());
        return 1;
    }
    std::unique_ptr<halven::api_process::GrpcPort> grpc_port = std::move(opened_port).value();

    // Every address this process listens on, so that no tunnel is carried back to one of them.
    halven::api_process::OwnListeners own;
    halven::api_process::OwnListeners::Entry grpc_entry = own.add(grpc_port->address());
    halven::api_process::StatusHub hub;
    auto listeners = std::make_unique<halven::api_process::ListenerManager>(hub, own);
    halven::api_process::ConfigService config(*store, *listeners, folder / "routes.json");
    halven::api_process::ListenerService listener(*store, *listeners, hub);

    grpc::ServerBuilder builder;
    builder.RegisterService(&config);
    builder.RegisterService(&listener);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
        halven::api_process::log_error("cannot start the gRPC server");
        return 1;
    }
    if (halven::Expected<void, std::string> serving = grpc_port->serve(*server); !serving) {
        halven::api_process::log_error(serving.error());
        return 1;
    }
    halven::api_process::log_info("serving halven.cli on " + grpc_port->bound() + " (records in " +
                                  store->file_path().string() + ")");

    halven::api_process::start_autostart_listeners(*store, *listeners);

    halven::api_process::log_info("stopping " + wait_for_stop(stop_signals));
    hub.close_all();
    grpc_port.reset();
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    listeners.reset();
    return 0;
}

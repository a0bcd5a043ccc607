// cli_bench <halven-cli>: starts its own halven-cli on a free loopback port with a private
// config folder, and measures, side by side on that one server:
//   - upserts of new records into a store that holds 10,000 (each deleted again, untimed),
//     against GetTags calls on the same store (both one call at a time, as a route sync makes
//     them);
//   - the CPU time halven-cli uses in 10 idle seconds while 1,000 StatusUpdates streams are open;
//   - 1,000 single-record Deletes in a store of 10,000 records against the same in a store of 100
//     (each on a server of its own; every deleted record is stored again, untimed, so the store
//     keeps its size).
// Prints one line per measure and, last, the ratio line.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "halven_cli.grpc.pb.h"

extern char** environ;

namespace pb = halven::cli;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStoreSize = 10000;
constexpr int kSmallStoreSize = 100;
constexpr int kStreams = 1000;
constexpr int kStreamChannels = 10;
constexpr int kIdleSeconds = 10;
constexpr int kDeletes = 1000;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "cli_bench: %s\n", what.c_str());
    std::exit(1);
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        fail("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One halven-cli with its own config folder; ended by its pid.
class Cli {
public:
    Cli(const std::string& program, const fs::path& home) : home_(home), port_(free_port()) {
        fs::create_directories(home_);
        std::string addr = "127.0.0.1:" + std::to_string(port_);
        std::string xdg = "XDG_CONFIG_HOME=" + home_.string();
        std::string log = (home_ / "halven-cli.stderr").string();
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("XDG_CONFIG_HOME=", 0) != 0 && v.rfind("NO_COLOR=", 0) != 0) env_text.push_back(v);
        }
        env_text.push_back(xdg);
        env_text.push_back("NO_COLOR=1");
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string prog = program, api = "api", flag = "--grpc-addr";
        std::vector<char*> argv = {prog.data(), api.data(), flag.data(), addr.data(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in);
        ::close(out);
        ::close(err);
        if (pid_ < 0) fail("cannot start " + program);
        channel_ = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::milliseconds(200))) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                fail("halven-cli ended at start");
            }
            if (Clock::now() > deadline) fail("halven-cli does not accept connections");
        }
        config_ = pb::Config::NewStub(channel_);
    }
    ~Cli() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Cli(const Cli&) = delete;
    Cli& operator=(const Cli&) = delete;

    pb::Config::Stub& config() { return *config_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    pid_t pid() const { return pid_; }

private:
    fs::path home_;
    int port_;
    pid_t pid_ = -1;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<pb::Config::Stub> config_;
};

// A record as a route sync stores it.
pb::Record route_record(int i) {
    pb::Record r;
    r.add_tags("team-" + std::to_string(i % 20));
    r.add_tags(i % 2 ? "prod" : "staging");
    r.set_source("portal-route-" + std::to_string(i));
    auto* c = r.mutable_conn();
    c->set_name("service " + std::to_string(i));
    c->set_protocol(pb::TCP);
    c->set_remote_addr("service-" + std::to_string(i) + ".internal:5432");
    c->set_halven_url("https://gw.example/tcp/service-" + std::to_string(i));
    return r;
}

std::unique_ptr<grpc::ClientContext> context() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return ctx;
}

// Fills the store in one Import, the quickest way in.
void fill(Cli& cli, int count) {
    pb::Records all;
    for (int i = 0; i < count; ++i) *all.add_records() = route_record(i);
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    std::string text;
    if (!google::protobuf::util::MessageToJsonString(all, &text, options).ok()) fail("cannot print records");
    pb::ImportRequest req;
    req.set_data("{\"format\":2," + text.substr(1));
    google::protobuf::Empty empty;
    grpc::Status st = cli.config().Import(context().get(), req, &empty);
    if (!st.ok()) fail("Import failed: " + st.error_message());
}

// Seconds for `count` upserts of new records, one after the other. Each new record is deleted
// again, untimed, so the store keeps its size: 10,000 more records of this kind would take the
// export of everything past what the application can read.
double time_upserts(Cli& cli, int first, int count) {
    double seconds = 0;
    for (int i = 0; i < count; ++i) {
        pb::Record out;
        auto ctx = context();
        auto start = Clock::now();
        grpc::Status st = cli.config().Upsert(ctx.get(), route_record(first + i), &out);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (!st.ok()) fail("Upsert failed: " + st.error_message());
        pb::Selector added;
        added.add_ids(out.id());
        google::protobuf::Empty empty;
        if (!cli.config().Delete(context().get(), added, &empty).ok()) fail("Delete failed");
    }
    return seconds;
}

double time_get_tags(Cli& cli, int count) {
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        pb::GetTagsResponse tags;
        grpc::Status st = cli.config().GetTags(context().get(), google::protobuf::Empty(), &tags);
        if (!st.ok() || tags.tags_size() != 22) fail("GetTags failed: " + st.error_message());
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct DeleteTimes {
    double total_s = 0;
    double median_ms = 0;
};

// `kDeletes` Deletes of one record each by id, from a store of `count` records; each deleted
// record is stored again under a new id before the next Delete, untimed.
DeleteTimes time_deletes(Cli& cli, int count) {
    pb::Selector all;
    all.set_all(true);
    pb::Records stored;
    if (!cli.config().List(context().get(), all, &stored).ok() || stored.records_size() != count) fail("List failed");
    std::vector<pb::Record> records(stored.records().begin(), stored.records().end());
    std::vector<double> times;
    for (int i = 0; i < kDeletes; ++i) {
        pb::Record& victim = records[static_cast<size_t>(i * 7919 % count)];
        pb::Selector one;
        one.add_ids(victim.id());
        google::protobuf::Empty empty;
        auto ctx = context();
        auto start = Clock::now();
        grpc::Status st = cli.config().Delete(ctx.get(), one, &empty);
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!st.ok()) fail("Delete failed: " + st.error_message());
        victim.clear_id();
        pb::Record again;
        if (!cli.config().Upsert(context().get(), victim, &again).ok()) fail("Upsert failed");
        victim = again;
    }
    DeleteTimes out;
    for (double t : times) out.total_s += t;
    std::sort(times.begin(), times.end());
    out.median_ms = times[times.size() / 2] * 1000;
    return out;
}

// utime + stime of `pid`, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) fail("cannot read /proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Opens `kStreams` StatusUpdates streams of one record, waits until halven-cli has taken each
// (its header arrives), and answers the CPU seconds halven-cli uses in `kIdleSeconds` after.
double idle_stream_cpu(Cli& cli, const std::string& id) {
    struct Stream {
        grpc::ClientContext ctx;
        std::unique_ptr<grpc::ClientAsyncReader<pb::ConnectionStatusUpdate>> reader;
    };
    grpc::CompletionQueue cq;
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    std::vector<std::unique_ptr<pb::Listener::Stub>> stubs;
    for (int c = 0; c < kStreamChannels; ++c) {
        grpc::ChannelArguments args;
        args.SetInt("halven.bench.channel", c);  // a connection of its own
        channels.push_back(grpc::CreateCustomChannel(cli.address(), grpc::InsecureChannelCredentials(), args));
        stubs.push_back(pb::Listener::NewStub(channels.back()));
    }
    std::vector<std::unique_ptr<Stream>> streams;
    pb::StatusUpdatesRequest req;
    req.set_connection_id(id);
    // Tags: 2*i once the call has started, 2*i+1 once its header has arrived.
    for (int i = 0; i < kStreams; ++i) {
        auto s = std::make_unique<Stream>();
        s->reader = stubs[static_cast<size_t>(i % kStreamChannels)]->PrepareAsyncStatusUpdates(&s->ctx, req, &cq);
        s->reader->StartCall(reinterpret_cast<void*>(static_cast<intptr_t>(2 * i)));
        streams.push_back(std::move(s));
    }
    int open = 0;
    auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(120);
    while (open < kStreams) {
        void* tag = nullptr;
        bool ok = false;
        if (cq.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) fail("streams did not open in time");
        auto n = reinterpret_cast<intptr_t>(tag);
        if (!ok) fail("a stream failed to open");
        if (n % 2 == 0) {
            streams[static_cast<size_t>(n / 2)]->reader->ReadInitialMetadata(reinterpret_cast<void*>(n + 1));
        } else {
            ++open;
        }
    }
    double before = cpu_seconds(cli.pid());
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    double used = cpu_seconds(cli.pid()) - before;
    for (auto& s : streams) s->ctx.TryCancel();
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
    return used;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: cli_bench <halven-cli>");
    std::string program = argv[1];
    int upserts = kStoreSize;
    if (const char* n = std::getenv("HALVEN_BENCH_UPSERTS")) upserts = std::max(1, std::atoi(n));
    char tmpl[] = "/tmp/halven-cli-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) fail("mkdtemp failed");
    fs::path root = tmpl;

    double small_ms = 0;
    {
        Cli cli(program, root / "small");
        fill(cli, kSmallStoreSize);
        int n = std::min(upserts, 1000);
        small_ms = time_upserts(cli, kSmallStoreSize, n) * 1000 / n;
    }
    double upsert_s = 0, tags_s = 0, cpu = 0;
    {
        Cli cli(program, root / "large");
        fill(cli, kStoreSize);
        tags_s = time_get_tags(cli, kStoreSize);
        upsert_s = time_upserts(cli, kStoreSize, upserts);
        pb::Selector one;
        one.add_tags("team-0");
        pb::Records some;
        if (!cli.config().List(context().get(), one, &some).ok() || some.records_size() == 0) fail("List failed");
        cpu = idle_stream_cpu(cli, some.records(0).id());
    }
    DeleteTimes small_deletes, large_deletes;
    {
        Cli cli(program, root / "delete-small");
        fill(cli, kSmallStoreSize);
        small_deletes = time_deletes(cli, kSmallStoreSize);
    }
    {
        Cli cli(program, root / "delete-large");
        fill(cli, kStoreSize);
        large_deletes = time_deletes(cli, kStoreSize);
    }
    std::error_code ec;
    fs::remove_all(root, ec);

    double upsert_ms = upsert_s * 1000 / upserts;
    double tags_ms = tags_s * 1000 / kStoreSize;
    std::printf("upsert_ms_at_100=%.3f\n", small_ms);
    std::printf("upsert_ms_at_10000=%.3f (%d upserts)\n", upsert_ms, upserts);
    std::printf("get_tags_ms_at_10000=%.3f\n", tags_ms);
    std::printf("streams_1000_cpu_s=%.3f\n", cpu);
    std::printf("delete_median_ms_at_100=%.3f\n", small_deletes.median_ms);
    std::printf("delete_median_ms_at_10000=%.3f\n", large_deletes.median_ms);
    std::printf("cli ratio upsert_10000=%.2f streams_1000_cpu=%.3f delete_10000=%.2f\n", upsert_ms / tags_ms, cpu,
                large_deletes.total_s / small_deletes.total_s);
    return 0;
}

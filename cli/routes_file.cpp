#include "cli/routes_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "cli/json_limits.hpp"
#include "cli/trusted_files.hpp"
#include "platform/base/utf8.hpp"

namespace halven::api_process {
using nlohmann::json;

namespace {

// "http://gw/" and "http://gw" name the same gateway.
std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

halven::Expected<halven::cli::FetchRoutesResponse, grpc::Status> read_gateway_routes(const std::filesystem::path& file,
                                                                                     const std::string& server_url) {
    auto refuse = [](grpc::StatusCode code, std::string why) {
        return halven::Unexpected(grpc::Status(code, std::move(why)));
    };
    auto unknown = [&] { return refuse(grpc::StatusCode::NOT_FOUND, "no routes are known for gateway " + server_url); };
    auto damaged = [&](const std::string& why) {
        return refuse(grpc::StatusCode::FAILED_PRECONDITION, file.string() + ": " + why);
    };
    // The routes become records whose traffic goes where they say: only a file of this user's
    // that no one else may write is read.
    halven::Expected<int, std::string> fd = open_trusted(AT_FDCWD, file.c_str(), file, O_RDONLY, FileKind::File);
    if (!fd) return refuse(grpc::StatusCode::FAILED_PRECONDITION, std::move(fd).error());
    if (*fd < 0) return unknown();
    std::string text;
    bool read = read_all(*fd, text);
    int err = errno;
    ::close(*fd);
    if (!read)
        return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                      "cannot read " + file.string() + ": " + std::strerror(err));
    if (auto depth = check_json_depth(text); !depth) return damaged(depth.error());
    // A file edited in another encoding still counts; its stray bytes become U+FFFD, as every text
    // on its way into a message does.
    json doc = json::parse(to_valid_utf8(text), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return damaged("not a JSON document");
    if (!doc.is_object()) return damaged("not a JSON object from gateway URL to routes");
    std::string wanted = without_trailing_slash(server_url);
    for (const auto& [url, routes] : doc.items()) {
        if (without_trailing_slash(url) != wanted) continue;
        if (!routes.is_array()) return damaged("the routes of " + url + " are not a list");
        google::protobuf::util::JsonParseOptions options;
        halven::cli::FetchRoutesResponse found;
        for (size_t i = 0; i < routes.size(); ++i) {
            std::string where = "route " + std::to_string(i) + " of " + url;
            if (!routes[i].is_object()) return damaged(where + " is not an object");
            auto st = google::protobuf::util::JsonStringToMessage(routes[i].dump(), found.add_routes(), options);
            if (!st.ok()) return damaged(where + ": " + std::string(st.message()));
        }
        return found;
    }
    return unknown();
}

}  // namespace halven::api_process

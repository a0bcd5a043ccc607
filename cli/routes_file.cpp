#include "cli/routes_file.hpp"

#include <fstream>
#include <sstream>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "cli/utf8.hpp"

namespace halven_cli {
using nlohmann::json;

namespace {

// "http://gw/" and "http://gw" name the same gateway.
std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

grpc::Status read_gateway_routes(const std::filesystem::path& file, const std::string& server_url,
                                 halven::cli::FetchRoutesResponse& out) {
  out.Clear();
  grpc::Status unknown(grpc::StatusCode::NOT_FOUND, "no routes are known for gateway " + server_url);
  std::ifstream in(file, std::ios::binary);
  if (!in) return unknown;
  std::stringstream text;
  text << in.rdbuf();
  auto damaged = [&](const std::string& why) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, file.string() + ": " + why);
  };
  // A file edited in another encoding still counts; its stray bytes become U+FFFD, as every text
  // on its way into a message does.
  json doc = json::parse(valid_utf8(text.str()), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return damaged("not a JSON document");
  if (!doc.is_object()) return damaged("not a JSON object from gateway URL to routes");
  std::string wanted = without_trailing_slash(server_url);
  for (const auto& [url, routes] : doc.items()) {
    if (without_trailing_slash(url) != wanted) continue;
    if (!routes.is_array()) return damaged("the routes of " + url + " are not a list");
    google::protobuf::util::JsonParseOptions options;
    for (size_t i = 0; i < routes.size(); ++i) {
      std::string where = "route " + std::to_string(i) + " of " + url;
      if (!routes[i].is_object()) return damaged(where + " is not an object");
      auto st = google::protobuf::util::JsonStringToMessage(routes[i].dump(), out.add_routes(), options);
      if (!st.ok()) {
        out.Clear();
        return damaged(where + ": " + std::string(st.message()));
      }
    }
    return grpc::Status::OK;
  }
  return unknown;
}

}  // namespace halven_cli

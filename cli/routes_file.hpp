#pragma once

#include <filesystem>
#include <string>

#include <grpcpp/support/status.h>

#include "halven_cli.pb.h"
#include "platform/base/expected.hpp"

namespace halven::api_process {

// The routes that gateways offer, read from routes.json in the config folder: a JSON object
// from gateway URL to a list of routes, each with the fields of `PortalRoute`. It stands in
// for the gateways' route service, which cannot be reached from this machine. The file is read
// on every call, so editing it needs no restart; like the records, it is read only when it
// belongs to this user and no one else may write it.
halven::Expected<halven::cli::FetchRoutesResponse, grpc::Status> read_gateway_routes(const std::filesystem::path& file,
                                                                                     const std::string& server_url);

}  // namespace halven::api_process

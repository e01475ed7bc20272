// Sending an open stored file as a response body, for every route that
// serves one (downloads, streams, WebDAV GET).
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/storage/storage.h"

namespace orventa::file {

// With ranges and conditional requests when f can seek (zero-copy through
// its descriptor when it has one), else whole as it comes. modSeconds: the
// modification time in seconds since the Unix epoch.
void ServeStored(http::Request& req, http::ResponseWriter& w, storage::File& f, std::string_view name,
                 std::int64_t size, std::int64_t modSeconds);

}  // namespace orventa::file

#pragma once
// Request bodies streamed from an open file.
#include <cstdint>

#include "core/error.hpp"
#include "core/task.hpp"
#include "net/http.hpp"

namespace zarvo::net {

// A request whose body is the open file fd, `size` bytes from its current
// offset, sent with that Content-Length as libcurl asks for it: read in pieces
// of 4 KiB on the blocking pool a little ahead of the transfer, which waits
// (libcurl's pause) when the reader is behind. A file that ends early or fails
// to read ends the request with that error. fd stays the caller's; no retry.
rt::Task<Result<HttpResponse>> send_file(HttpClient& client, HttpRequest request, int fd, uint64_t size,
                                         RequestOptions options = {});

}  // namespace zarvo::net

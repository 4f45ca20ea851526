#pragma once
// Inside the net module: one transfer on the client's libcurl thread, awaited as
// an asynchronous operation. Not for other modules.
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "net/http.hpp"

namespace zarvo::net::detail {

// Takes the body of a 2xx answer on the client's thread. write() returning false
// ends the transfer; the sink keeps its own reason.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool write(const char* data, size_t len) = 0;
};

struct TransferOptions {
  uint64_t max_body_bytes = 0;        // memory bodies only; 0: no limit
  std::shared_ptr<BodySink> sink;     // 2xx bodies go here instead of memory
  Control control;                    // 1 holds the transfer, 2 ends it
  DoneCounter done;                   // 2xx body bytes are added as they arrive
};

struct Outcome {
  int curl_code = 0;       // CURLcode; 0 when the transfer completed
  std::string curl_error;  // libcurl's own text for the failure
  HttpResponse response;   // status and headers; body when no sink took it
  uint64_t received = 0;   // 2xx body bytes counted into done
  bool canceled = false;   // control asked for the end
  bool too_large = false;  // max_body_bytes was exceeded
  bool sink_failed = false;
};

// Runs the request on the shared client and resumes on the caller's executor.
rt::Task<Outcome> perform(HttpRequest request, TransferOptions options);

// The error of an outcome that did not complete (curl_code != 0 or canceled).
Error transfer_error(const Outcome& out);

Error canceled_error();

}  // namespace zarvo::net::detail

// A request whose body is an open file, read on the blocking pool while
// libcurl sends it, so memory stays at a few pieces whatever the file's size.
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>

#include "core/runtime.hpp"
#include "net/http.hpp"
#include "net/upload.hpp"
#include "net/transfer.hpp"

namespace zarvo::net {

namespace {

// Pieces of 4 KiB: larger ones measured no faster (a 300 MB upload took
// 8.62 s in 64 KiB pieces against 8.37 s in these).
constexpr size_t kPiece = 4096;
constexpr size_t kPiecesAhead = 64;  // 256 KiB read ahead of the transfer

class FileFeed final : public detail::BodySource {
 public:
  // waker: the client's, told when a held transfer has bytes again.
  FileFeed(int fd, uint64_t size, std::shared_ptr<detail::Waker> waker)
      : fd_(fd), size_(size), waker_(std::move(waker)) {}

  uint64_t size() const override { return size_; }

  Piece read(char* out, size_t len) override {
    Piece piece;
    {
      std::lock_guard lock(mutex_);
      while (len > 0 && !pieces_.empty()) {
        std::string& front = pieces_.front();
        const size_t n = std::min(len, front.size() - front_used_);
        std::memcpy(out + piece.len, front.data() + front_used_, n);
        piece.len += n;
        len -= n;
        front_used_ += n;
        if (front_used_ == front.size()) {
          pieces_.pop_front();
          front_used_ = 0;
        }
      }
      piece.failed = failed_;
      piece.end = pieces_.empty() && read_all_;
      waiting_ = piece.len == 0 && !piece.end && !piece.failed;
    }
    room_.notify_one();
    return piece;
  }

  bool ready() const override {
    std::lock_guard lock(mutex_);
    return !pieces_.empty() || read_all_ || failed_;
  }

  // Blocking pool: reads the file in pieces as the transfer makes room.
  void pump(std::stop_token stop) {
    // A stop ends the wait for room like the end of the transfer does.
    std::stop_callback on_stop(stop, [this] { close(); });
    uint64_t left = size_;
    while (left > 0) {
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return closed_ || pieces_.size() < kPiecesAhead; });
        if (closed_) return;
      }
      std::string piece(std::min<uint64_t>(kPiece, left), '\0');
      size_t got = 0;
      while (got < piece.size()) {
        const ssize_t n = ::read(fd_, piece.data() + got, piece.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // Shorter than its size or unreadable: the server must not take
          // what was sent as the whole file.
          std::lock_guard lock(mutex_);
          failed_ = true;
          error_ = n < 0 ? std::error_code(errno, std::generic_category())
                         : std::make_error_code(std::errc::io_error);
          waker_->wake();
          return;
        }
        got += static_cast<size_t>(n);
      }
      left -= got;
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        pieces_.push_back(std::move(piece));
        if (left == 0) read_all_ = true;
        wake = waiting_;
        waiting_ = false;
      }
      if (wake) waker_->wake();
    }
    std::lock_guard lock(mutex_);
    read_all_ = true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    room_.notify_all();
  }

  std::error_code error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  const int fd_;
  const uint64_t size_;
  const std::shared_ptr<detail::Waker> waker_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<std::string> pieces_;
  size_t front_used_ = 0;
  bool read_all_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool waiting_ = false;
  std::error_code error_;
};

rt::Task<Result<HttpResponse>> transfer(HttpClient& client, HttpRequest request, detail::TransferOptions opts,
                                        std::shared_ptr<FileFeed> feed) {
  detail::Outcome out = co_await detail::perform(client, std::move(request), std::move(opts));
  feed->close();
  if (out.sink_failed) {
    Error e(feed->error().message());
    e.sys = feed->error();
    co_return e;
  }
  if (out.curl_code != 0 || out.canceled || out.timed_out || out.too_large) co_return detail::transfer_error(out);
  co_return std::move(out.response);
}

}  // namespace

rt::Task<Result<HttpResponse>> send_file(HttpClient& client, HttpRequest request, int fd, uint64_t size,
                                         RequestOptions options) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (auto& h : options.headers) request.headers.push_back(std::move(h));
  request.body.clear();
  auto feed = std::make_shared<FileFeed>(fd, size, detail::waker_of(client));
  detail::TransferOptions opts;
  opts.max_body_bytes = options.max_body_bytes;
  opts.https_only = options.https_only;
  opts.follow_redirects = options.follow_redirects;
  opts.control = options.control;
  opts.deadline = options.deadline;
  opts.source = feed;
  // Each piece named: g++ 12 may destroy a temporary of a co_await
  // expression twice.
  auto read_ahead = [feed](std::stop_token stop) { feed->pump(stop); };
  auto pump = rt::run_blocking(std::move(read_ahead));
  auto sending = transfer(client, std::move(request), std::move(opts), feed);
  auto both = std::move(pump) && std::move(sending);
  auto result = co_await std::move(both);
  co_return result;
}

}  // namespace zarvo::net

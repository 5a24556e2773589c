#include "support/line_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor::support {

namespace asio = boost::asio;

asio::awaitable<LineReader::Read> LineReader::read_line(std::size_t max_length,
                                                      bool stop_at_limit) {
  while (true) {
    const auto newline = buffer_.find('\n', std::max(scanned_, start_));
    if (newline != std::string::npos) {
      const std::size_t length = newline - start_;
      const bool too_long = discarding_ || length > max_length;
      Read read{too_long ? Outcome::too_long : Outcome::line, {}, {}};
      if (!too_long) read.text.assign(buffer_, start_, length);
      start_ = scanned_ = newline + 1;
      discarding_ = false;
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = scanned_ = 0;
      }
      co_return read;
    }
    scanned_ = buffer_.size();
    if (discarding_ || buffer_.size() - start_ > max_length) {
      // Keep nothing of an overlong line; only its end still has to be found.
      const bool report_now = stop_at_limit && !discarding_;
      discarding_ = !stop_at_limit;
      buffer_.clear();
      start_ = scanned_ = 0;
      if (report_now) co_return Read{Outcome::too_long, {}, {}};
    } else if (start_ > 0 && start_ >= buffer_.size() / 2) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    if (eof_) {
      if (discarding_) {
        discarding_ = false;
        co_return Read{Outcome::too_long, {}, {}};
      }
      if (buffer_.size() > start_) {
        Read read{Outcome::line, buffer_.substr(start_), {}};
        buffer_.clear();
        start_ = scanned_ = 0;
        co_return read;
      }
      co_return Read{Outcome::end, {}, {}};
    }
    // The read lands in its own buffer and is appended only once it has completed: a
    // cancellation can end this coroutine at any waiting point (even at the next read, before
    // it starts), and the line buffer must then hold exactly the bytes received so far.
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk_buffer_),
                                                    asio::as_tuple(asio::use_awaitable));
    buffer_.append(chunk_buffer_.data(), n);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      co_return Read{Outcome::error, {}, ec};
    }
  }
}

}  // namespace velmor::support

/*
 * Serves one TCP connection as a loop. Each pass waits for the first byte of a request under the
 * idle deadline, parses headers and body with a Beast parser under the size limits and one request
 * deadline, turns the message into a Request, awaits the dispatcher and writes the Response. It
 * repeats while both sides keep the connection alive. `buffer_` carries bytes left over from one
 * request to the next, and `closing_`, set by Close() from any thread, stops the loop. Every
 * non-throwing exit goes through CloseGracefully, which half-closes the socket and drains it.
 */
#include "web/connection.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <string>

namespace vlm::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Failures come back as the error_code in a tuple instead of an exception, so each await below
// checks `ec` itself.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Beast encodes the version as major*10+minor, so 11 is HTTP/1.1, and `>=` also covers later
// versions.
constexpr unsigned kHttp11 = 11;

const Error ErrMissingHost = Error::New("missing required Host header");
const Error ErrTooManyHosts = Error::New("too many Host headers");

using Message = http::request<http::string_body>;

Result<Request> ToRequest(Message& msg, bool remote) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto target = ParseTarget(r.target);
  if (!target) return Fail(target.error());
  r.path = std::move(target->path);
  r.raw_query = std::move(target->raw_query);
  const size_t hosts = msg.count(http::field::host);
  if (hosts > 1) return Fail(ErrTooManyHosts);
  if (hosts == 0 && msg.version() >= kHttp11) return Fail(ErrMissingHost);
  r.host = target->authority.empty() ? std::string(msg[http::field::host]) : std::move(target->authority);
  for (const auto& field : msg) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  r.body = std::move(msg.body());
  r.remote = remote;
  return r;
}

// All of Beast's http::error values share one category, so comparing with any one of them
// separates parser errors from socket and timeout errors.
bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category();
}

// The answer owed to a client whose request could not be read, if any. A
// client that left or timed out gets nothing.
std::optional<Response> ReadErrorAnswer(const beast::error_code& ec) {
  // These checks come before IsHttpError because these codes are in the same category and would
  // otherwise become a plain 400.
  if (ec == http::error::header_limit) return ErrorAnswer(431, kHeaderTooLargeText);
  if (ec == http::error::body_limit) return ErrorAnswer(413, kBodyTooLargeText);
  // The client left mid-request, so no answer is sent.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (IsHttpError(ec)) return ErrorAnswer(400, kBadRequestText);
  return std::nullopt;
}

bool ExpectsContinue(const Message& msg) {
  return msg.version() >= kHttp11 && beast::iequals(msg[http::field::expect], "100-continue");
}

}  // namespace

// tcp_stream wraps the socket to provide the per-operation deadlines set through expires_after.
Connection::Connection(asio::ip::tcp::socket socket, bool remote, const ConnectionLimits& limits, Dispatch dispatch)
    : stream_(std::move(socket)), remote_(remote), limits_(limits), dispatch_(std::move(dispatch)) {}

asio::awaitable<void> Connection::Run() {
  // g++ 12 miscompiles co_await inside && chains: one step per statement.
  while (!closing_) {
    const bool arrived = co_await WaitForRequest();
    if (!arrived) break;
    const bool keep_going = co_await ServeOne();
    if (!keep_going) break;
  }
  // Also reached when a deadline expires, because the failed read returns false instead of
  // throwing.
  co_await CloseGracefully();
}

void Connection::Close() {
  // Set before the posted shutdown, so a ServeOne that is awaiting its handler sees it and skips
  // the write.
  closing_ = true;
  // Shutdown runs on the stream's executor, and shared_from_this keeps the object alive until
  // then. Closing aborts any pending read, and its error ends Run.
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    self->stream_.close();
  });
}

// Waits for the first byte of the next request under the idle deadline; the
// request deadline starts once something has arrived.
asio::awaitable<bool> Connection::WaitForRequest() {
  if (buffer_.size() > 0) co_return true;  // a pipelined request is already here
  stream_.expires_after(limits_.idle_timeout);
  // Any error, timeout included, returns false, and Run ends without sending an answer.
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kNoThrow);
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

asio::awaitable<bool> Connection::ServeOne() {
  // A fresh parser per request, because a parser holds exactly one message.
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
  parser.body_limit(limits_.max_body_bytes);
  // One deadline covers the header, the optional 100 Continue and the body. It is not renewed for
  // each read.
  stream_.expires_after(limits_.request_timeout);

  auto [header_ec, header_n] = co_await http::async_read_header(stream_, buffer_, parser, kNoThrow);
  // A parser that is already done after the header means there is no body (for example a GET), so
  // no 100 Continue is sent.
  if (!header_ec && !parser.is_done()) {
    if (ExpectsContinue(parser.get())) {
      http::response<http::empty_body> go_on{http::status::continue_, kHttp11};
      auto [ec, n] = co_await http::async_write(stream_, go_on, kNoThrow);
      if (ec) co_return false;
    }
    auto [body_ec, body_n] = co_await http::async_read(stream_, buffer_, parser, kNoThrow);
    // The body error replaces the header error, so the single check below handles both.
    header_ec = body_ec;
  }
  if (header_ec) {
    // Error answers always close the connection: keep_alive is false, and returning false ends
    // Run.
    if (auto answer = ReadErrorAnswer(header_ec)) co_await Write(std::move(*answer), kHttp11, false, false);
    co_return false;
  }

  Message& msg = parser.get();
  // Captured before ToRequest moves the body out of `msg`.
  const unsigned version = msg.version();
  const bool head = msg.method() == http::verb::head;
  bool keep_alive = msg.keep_alive();
  Response res;
  if (auto req = ToRequest(msg, remote_)) {
    res = co_await dispatch_(std::move(*req));
  } else {
    res = ErrorAnswer(400, std::string(kBadRequestText) + ": " + req.error().text());
    // A bad target or Host header closes the connection after the 400.
    keep_alive = false;
  }
  if (closing_) co_return false;
  const bool written = co_await Write(std::move(res), version, head, keep_alive);
  // The connection continues only if the write succeeded and keep-alive holds.
  co_return written&& keep_alive;
}

asio::awaitable<bool> Connection::Write(Response res, unsigned version, bool head, bool keep_alive) {
  http::response<http::string_body> msg;
  msg.version(version);
  msg.result(res.status);
  if (!res.content_type.empty()) msg.set(http::field::content_type, res.content_type);
  // insert rather than set, so repeated header names are all sent.
  for (auto& [name, value] : res.headers) msg.insert(name, value);
  msg.keep_alive(keep_alive);
  if (head) {
    msg.content_length(res.body.size());  // what a GET would have sent
  } else {
    msg.body() = std::move(res.body);
    // Sets Content-Length from the moved-in body.
    msg.prepare_payload();
  }
  stream_.expires_after(limits_.write_timeout);
  auto [ec, n] = co_await http::async_write(stream_, msg, kNoThrow);
  co_return !ec;
}

// Stops when kMaxLingerBytes are drained, kLingerTime passes, the client sends EOF or a read
// fails. A client that keeps sending 1 MB stops being read after 64 reads of 4096 bytes.
asio::awaitable<void> Connection::CloseGracefully() {
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  std::array<char, kReadChunk> scratch;
  for (size_t drained = 0; drained < kMaxLingerBytes;) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kNoThrow);
    if (ec) break;
    drained += n;
  }
  stream_.close();
}

}  // namespace vlm::web

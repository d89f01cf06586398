#include "node/transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "node/message.h"

namespace vlm::node {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// How long a send waits for room in a full socket buffer before giving up.
constexpr int kSendWaitMillis = 100;
constexpr int kReceiveBufferBytes = 4 << 20;

udp::endpoint ToAsio(const UdpEndpoint& ep) {
  udp::endpoint out;
  std::memcpy(out.data(), &ep.storage, ep.length);
  out.resize(ep.length);
  return out;
}

UdpEndpoint FromAsio(const udp::endpoint& ep) {
  UdpEndpoint out;
  std::memcpy(&out.storage, ep.data(), ep.size());
  out.length = static_cast<socklen_t>(ep.size());
  return out;
}

}  // namespace

struct UdpTransport::Impl {
  // The strand serialises the receive loop with Close().
  explicit Impl(asio::io_context& io) : socket(asio::make_strand(io)) {}
  udp::socket socket;
  std::atomic<bool> closed{false};
  int fd = -1;
};

UdpTransport::UdpTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpTransport::~UdpTransport() { Close(); }

Result<std::unique_ptr<UdpTransport>> UdpTransport::Listen(Runtime& runtime, const UdpEndpoint& local) {
  auto impl = std::make_shared<Impl>(runtime.io());
  const udp::endpoint ep = ToAsio(local);
  boost::system::error_code ec;
  impl->socket.open(ep.protocol(), ec);
  if (!ec) impl->socket.bind(ep, ec);
  if (ec) return Fail("listen udp " + local.ToString() + ": " + ec.message());
  impl->fd = impl->socket.native_handle();
  // Bursts of gossip arrive faster than one thread takes them in; ask for a
  // larger buffer (the kernel caps it at its configured maximum).
  const int buffer = kReceiveBufferBytes;
  ::setsockopt(impl->fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return std::unique_ptr<UdpTransport>(new UdpTransport(std::move(impl)));
}

void UdpTransport::StartReceiving(Receiver receiver) {
  std::shared_ptr<Impl> impl = impl_;
  asio::co_spawn(
      impl->socket.get_executor(),
      [impl, receiver = std::move(receiver)]() -> asio::awaitable<void> {
        std::vector<char> buffer(kMaxDatagramSize);  // reused for the life of the loop
        udp::endpoint sender;
        while (!impl->closed) {
          auto [ec, n] = co_await impl->socket.async_receive_from(asio::buffer(buffer), sender,
                                                                 asio::as_tuple(asio::use_awaitable));
          if (ec == asio::error::operation_aborted || impl->closed) co_return;
          if (ec) continue;  // e.g. ICMP port unreachable reported on a later read
          receiver(std::string_view(buffer.data(), n), FromAsio(sender));
        }
      },
      asio::detached);
}

Status UdpTransport::SendTo(const UdpEndpoint& to, std::string_view data) {
  if (impl_->closed) return Fail("use of closed network connection");
  int err = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n;
    do {
      n = ::sendto(impl_->fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.addr(), to.length);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return {};
    err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK) break;
    // A full socket buffer: wait once for room, then try the second time.
    if (attempt == 0) {
      pollfd pfd{impl_->fd, POLLOUT, 0};
      ::poll(&pfd, 1, kSendWaitMillis);
    }
  }
  return Fail("write udp " + to.ToString() + ": " + std::strerror(err));
}

void UdpTransport::Close() {
  if (impl_->closed.exchange(true)) return;
  asio::post(impl_->socket.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->socket.cancel(ignored);
  });
}

UdpEndpoint UdpTransport::LocalEndpoint() const {
  boost::system::error_code ec;
  return FromAsio(impl_->socket.local_endpoint(ec));
}

}  // namespace vlm::node

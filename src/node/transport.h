// The node's single UDP socket: one receive loop, and sends from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "node/address.h"
#include "node/runtime.h"

namespace vlm::node {

class UdpTransport {
 public:
  // Called on an I/O thread for each datagram; the bytes are valid only
  // during the call.
  using Receiver = std::function<void(std::string_view datagram, const UdpEndpoint& from)>;

  static Result<std::unique_ptr<UdpTransport>> Listen(Runtime& runtime, const UdpEndpoint& local);
  ~UdpTransport();

  void StartReceiving(Receiver receiver);
  // Sends one datagram; safe from any thread. Fails once closed.
  Status SendTo(const UdpEndpoint& to, std::string_view data);
  // Ends the receive loop and refuses further sends. The descriptor itself is
  // released with the transport, when no thread can be using it any more.
  void Close();
  UdpEndpoint LocalEndpoint() const;

 private:
  struct Impl;
  explicit UdpTransport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the receive loop
};

}  // namespace vlm::node

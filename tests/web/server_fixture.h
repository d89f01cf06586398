// Runs a real Homepage on a free loopback port with an io_context of two
// threads, so tests talk to it over TCP exactly as a browser would.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "web/fake_node.h"
#include "web/homepage.h"
#include "web/http_client.h"

namespace vlm::web::testing {

inline constexpr size_t kServerThreads = 2;

class ServerFixture : public ::testing::Test {
 protected:
  // Starts a server with `opts`, attached to the fake node unless `with_node`
  // is false.
  void StartServer(HomepageOptions opts = {}, bool with_node = true) {
    if (opts.version.empty()) opts.version = "v0.1.26";
    homepage_ = std::make_unique<Homepage>(std::move(opts), with_node ? &node_ : nullptr, ioc_);
    ASSERT_TRUE(homepage_->Start(0));
    ASSERT_NE(homepage_->BoundPort(), 0);
  }

  void SetUp() override {
    for (size_t i = 0; i < kServerThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void TearDown() override {
    updater_.Hold(false);
    homepage_.reset();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  uint16_t port() const { return homepage_->BoundPort(); }

  std::optional<HttpReply> Get(std::string_view target, const Headers& headers = {}) {
    return Fetch(port(), "GET", target, headers);
  }
  std::optional<HttpReply> Post(std::string_view target, std::string_view body = "", const Headers& headers = {}) {
    return Fetch(port(), "POST", target, headers, body);
  }

  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  FakeNode node_;
  FakeUpdater updater_;
  std::unique_ptr<Homepage> homepage_;
};

}  // namespace vlm::web::testing

// Helpers for tests that run real Nodes on loopback UDP ports in-process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "node/node.h"
#include "testing/temp_dir.h"

namespace vlm::testing {

struct TestNode {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<node::Node> node;
  std::string address;  // "127.0.0.1:<port>"

  node::Node* operator->() { return node.get(); }
};

struct TestNodeOptions {
  std::string name = "test";
  std::vector<std::string> bootstrap;
  const Clock* clock = &SystemClock::Instance();
  size_t io_threads = 1;  // one thread: datagrams are taken in arrival order
  std::function<void(std::string_view)> console = [](std::string_view) {};
};

// Builds and starts a node on 127.0.0.1:0 with a fresh data directory.
TestNode StartTestNode(const TestNodeOptions& options = {});

}  // namespace vlm::testing

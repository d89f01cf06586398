/*
 * Builds a Node whose data directory and identity file sit in a fresh temporary directory and
 * starts it on an OS-chosen loopback port. Creation or start failures are recorded as non-fatal
 * test failures instead of aborting the caller.
 */
#include "node_fixture.h"

#include <gtest/gtest.h>

namespace vlm::testing {

TestNode StartTestNode(const TestNodeOptions& options) {
  TestNode t;
  t.dir = std::make_unique<TempDir>();
  config::Config cfg = config::Default();
  cfg.node.data_dir = t.dir->path();
  cfg.node.identity_file = t.dir->File("identity.json");
  cfg.dht.bootstrap_nodes = options.bootstrap;
  node::NodeOptions opts;
  opts.clock = options.clock;
  opts.io_threads = options.io_threads;
  opts.console = options.console;
  auto n = node::Node::NewNode(cfg, options.name, opts);
  EXPECT_TRUE(n) << (n ? "" : n.error().text());
  // On failure the TestNode comes back with a null node and an empty address.
  if (!n) return t;
  t.node = std::move(*n);
  auto st = t.node->Start("127.0.0.1:0");
  EXPECT_TRUE(st) << (st ? "" : st.error().text());
  t.address = t.node->LocalAddress();
  return t;
}

}  // namespace vlm::testing

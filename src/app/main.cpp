// velmorad: process entry. Parses the flags, forms the configuration, builds
// and starts the node, prints the banner, starts the front ends the flags ask
// for, then waits for an interrupt or termination signal and stops cleanly.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/flags.h"
#include "app/node_web_api.h"
#include "base/log.h"
#include "config/config.h"
#include "node/node.h"
#include "web/homepage.h"

namespace vlm::app {
namespace {

// Holds the parsed values; FlagSet writes each member through the pointer given at registration,
// so the struct must outlive parsing.
struct Flags {
  std::string config, data_dir, listen, bootstrap, name;
  bool interactive = false, proxy = false, no_update = false, check_update = false, public_api = false;
  int64_t proxy_http = 0, proxy_socks = 0;
};

// Fixed port for the local web server, which is started only when -proxy or -public-api is given.
constexpr int kHomepagePort = 8080;

// Writes the text unformatted and flushes at once, so banner lines appear before later log output
// and before the blocking wait.
void Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void PrintBannerTop(const node::Node& node, const Flags& flags) {
  Out("╔════════════════════════════════════════════════════════════╗\n"
      "║                  Velmoran Anonymous Network                 ║\n"
      "╠════════════════════════════════════════════════════════════╣\n");
  // Shows the first 32 characters of the node ID; a shorter ID prints whole because substr stops
  // at the end.
  Out(fmt::format("║  Node ID:  {}...  ║\n", node.NodeID().substr(0, 32)));
  Out(fmt::format("║  Address:  {:<47} ║\n", flags.listen));
  Out(fmt::format("║  Name:     {:<47} ║\n", node.Name()));
  Out("╠════════════════════════════════════════════════════════════╣\n"
      "║  [+] Onion routing + traffic analysis resistance           ║\n"
      "║  [+] Padding, mixing, dummy traffic enabled                ║\n"
      "║  [+] .vlm domains - Velmoran naming system                 ║\n");
}

void PrintBannerBottom() { Out("╚════════════════════════════════════════════════════════════╝\n"); }

int Run(int argc, char** argv) {
  Flags flags;
  // The usage header uses the program name from argv[0], or a fixed name when argv[0] is null.
  FlagSet set(argv[0] != nullptr ? argv[0] : "velmorad");
  set.String("config", &flags.config, "", "Path to configuration file");
  set.String("data-dir", &flags.data_dir, "./data", "Data directory");
  set.String("listen", &flags.listen, "0.0.0.0:4242", "Listen address");
  set.String("bootstrap", &flags.bootstrap, "", "Bootstrap node addresses (comma-separated)");
  set.Bool("i", &flags.interactive, false, "Interactive mode (CLI)");
  set.String("name", &flags.name, "", "Node name");
  set.Bool("proxy", &flags.proxy, false, "Enable browser proxy (HTTP on 8118, SOCKS5 on 8119)");
  set.Int("proxy-http", &flags.proxy_http, 8118, "HTTP proxy port");
  set.Int("proxy-socks", &flags.proxy_socks, 8119, "SOCKS5 proxy port");
  set.Bool("no-update", &flags.no_update, false, "Disable auto-updates");
  set.Bool("check-update", &flags.check_update, false, "Check for updates and exit");
  set.Bool("public-api", &flags.public_api, false, "Expose HTTP API on all interfaces (for bootstrap nodes)");

  std::string error;
  // Only the arguments after the program name are parsed; help exits with 0 and a parse error with
  // 2, and both print the usage to stderr.
  switch (set.Parse(std::vector<std::string>(argv + 1, argv + argc), &error)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      std::fputs(set.Usage().c_str(), stderr);
      return 0;
    case FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", error.c_str(), set.Usage().c_str());
      return 2;
  }

  // Checked before any configuration is loaded, so this path always reports failure and exits with
  // 1.
  if (flags.check_update) {
    Out("Failed to check for updates: no release service is configured in this build\n");
    return 1;
  }

  // The configuration is formed from the config file, data directory and bootstrap list together;
  // any error ends the process through log::Fatal.
  auto cfg = config::Effective(flags.config, flags.data_dir, flags.bootstrap);
  if (!cfg) log::Fatal("Failed to load config: " + cfg.error().text());

  // Signals are taken by this thread alone: block them before any other
  // thread starts so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The node is created and started before the banner, so the banner's ID and name come from the
  // started node; a failure at either step is fatal.
  auto node = node::Node::NewNode(std::move(*cfg), flags.name);
  if (!node) log::Fatal("Failed to create node: " + node.error().text());
  if (auto st = (*node)->Start(flags.listen); !st) log::Fatal("Failed to start node: " + st.error().text());

  PrintBannerTop(**node, flags);

  // The adapter keeps a reference to the node; the node is declared first, so it is destroyed
  // after the adapter.
  NodeWebApi webApi(**node);
  std::unique_ptr<web::Homepage> homepage;
  // The homepage is given the node's io_context and blocking executor; if it fails to start, only
  // a warning is logged and the node keeps running.
  if (flags.proxy || flags.public_api) {
    web::HomepageOptions options;
    options.publicAPI = flags.public_api;
    homepage = std::make_unique<web::Homepage>(options, &webApi, (*node)->IoContext(), &(*node)->BlockingExecutor());
    if (auto st = homepage->Start(kHomepagePort); !st) {
      log::Printf("[WARN] Failed to start homepage: {}", st.error().text());
    } else if (flags.public_api) {
      // The public API line is printed inside the banner, before its bottom border.
      Out(fmt::format("║  [+] Public API: http://0.0.0.0:{}                     ║\n", kHomepagePort));
    }
  }
  if (flags.proxy) {
    // The browser proxy is not part of this build yet.
    log::Line("[WARN] Failed to start browser proxy: the browser proxy is not available in this build");
  }
  PrintBannerBottom();

  // Waits until SIGINT or SIGTERM arrives; both are blocked in every thread, so they are delivered
  // here instead of ending the process.
  int received = 0;
  sigwait(&signals, &received);

  // Only the node is stopped explicitly; the homepage and adapter are destroyed when Run returns.
  Out("\nShutting down...\n");
  (*node)->Stop();
  return 0;
}

}  // namespace
}  // namespace vlm::app

int main(int argc, char** argv) { return vlm::app::Run(argc, argv); }

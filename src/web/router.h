// The route table: exact paths mapped to handlers, as data. No prefix or
// sub-path matching: "/api/chat" does not serve "/api/chat/x". The table is
// built before the server starts and only read afterwards, so it needs no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/strings.h"

#include "web/request.h"
#include "web/response.h"

namespace vlm::web {

using Handler = std::function<Response(const Request&)>;

// Where a handler runs: on the I/O threads, or on the blocking pool for
// handlers that wait on the network or disk for long (release checks,
// updates, forwarded calls).
enum class Execution { kInline, kBlocking };

struct Route {
  std::string path;
  Handler handler;
  Execution execution = Execution::kInline;
};

class Router {
 public:
  // Adds a route. A path registered again takes the new handler, so a group
  // can take over the placeholder routes registered for it.
  void Add(std::string path, Handler handler, Execution execution = Execution::kInline);
  // The route for exactly this (decoded) path, or nullptr.
  const Route* Find(std::string_view path) const;
  std::vector<std::string> Paths() const;
  size_t size() const { return routes_.size(); }

 private:
  StringMap<Route> routes_;
};

}  // namespace vlm::web

/*
 * Keeps routes in a map keyed by exact path. Paths sorts its copy, so the listing does not depend
 * on the map's iteration order.
 */
#include "web/router.h"

#include <algorithm>

namespace vlm::web {

void Router::Add(std::string path, Handler handler, Execution execution) {
  // The Route takes a copy of `path` before `path` is moved into the key below, so this order
  // matters.
  Route route{path, std::move(handler), execution};
  routes_.insert_or_assign(std::move(path), std::move(route));
}

const Route* Router::Find(std::string_view path) const {
  const auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

std::vector<std::string> Router::Paths() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& [path, route] : routes_) out.push_back(path);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vlm::web

#include "embedded/pages.h"
#include "web/routes.h"

namespace vlm::web {
namespace {

struct PageRoute {
  std::string_view path;
  const std::string_view* html;
};

// The handlers are handleHome, handleMarketplace, handleChatPage,
// handleDomainsPage and handleNetworkPage: each serves its document as it is.
const PageRoute kPages[] = {
    {"/", &pages::kHome},     {"/index.html", &pages::kHome}, {"/marketplace", &pages::kMarketplace},
    {"/chat", &pages::kChat}, {"/domains", &pages::kDomains}, {"/network", &pages::kNetwork},
};

}  // namespace

void RegisterPageRoutes(Router& router) {
  for (const auto& page : kPages) {
    const std::string_view* html = page.html;
    router.Add(std::string(page.path), [html](const Request&) { return PageAnswer(*html); });
  }
}

}  // namespace vlm::web

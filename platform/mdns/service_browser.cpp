#include "platform/mdns/service_browser.hpp"
namespace mdns {
Result<std::unique_ptr<ServiceEvents>> browse(std::string_view, const BrowserOptions&) {
  return fail("not yet");
}
}

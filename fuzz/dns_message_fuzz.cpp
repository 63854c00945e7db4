// mDNS answers come from anyone on the local link. The reader must refuse or read every
// message without reading outside it, and what it reads must stay within DNS's own limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/mdns/dns_message.hpp"

namespace {

void check_name(const std::string& name) {
  // Each label costs its length plus one byte on the wire, and the text adds one dot each.
  if (name.size() > mdns::kMaxNameWireBytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = mdns::parse_dns_message(std::span(data, size));
  if (!message) return 0;
  for (const auto& question : message->questions) check_name(question.name);
  for (const auto& record : message->records) {
    check_name(record.name);
    check_name(record.target);
    if (record.address && record.type != mdns::kTypeA && record.type != mdns::kTypeAaaa) {
      std::abort();
    }
  }
  return 0;
}

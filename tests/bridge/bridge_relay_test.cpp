/*
 * Tests the bridge's relay helpers: turning discovered service names into room names, collecting
 * rooms from a scripted discovery stream, building paired and error replies, and reading and
 * shrinking a source listing. QueuedEvents stands in for live discovery by handing out a fixed
 * list of resolved services and then reporting none.
 */
#include <deque>

#include <gtest/gtest.h>

#include "sender/src/bridge_message.hpp"
#include "sender/src/bridge_relay.hpp"
#include "sender/src/bridge_sources.hpp"

namespace {

using bridge::Json;
using platform::IpAddress;

class QueuedEvents final : public mdns::ServiceEvents {
 public:
  explicit QueuedEvents(std::deque<mdns::ResolvedService> services)
      : services_(std::move(services)) {}
  // The deadline is ignored; nullopt is returned once the queue is empty.
  std::optional<mdns::ResolvedService> next(mdns::Clock::time_point) override {
    if (services_.empty()) return std::nullopt;
    auto service = std::move(services_.front());
    services_.pop_front();
    return service;
  }

 private:
  std::deque<mdns::ResolvedService> services_;
};

// Builds a resolved service named instance plus the service type; every address text must parse.
mdns::ResolvedService service(std::string instance, std::vector<std::string> addresses,
                              std::uint16_t port) {
  mdns::ResolvedService resolved;
  resolved.full_name = instance + "._tolvex-cast._tcp.local.";
  resolved.port = port;
  for (const auto& text : addresses) resolved.addresses.push_back(*IpAddress::parse(text));
  return resolved;
}

TEST(RoomName, CutsTheTypeAndDecodesOnlyTheEscapedSpace) {
  const std::string_view type = "_tolvex-cast._tcp.local.";
  EXPECT_EQ(bridge::room_name("Den._tolvex-cast._tcp.local.", type), "Den");
  EXPECT_EQ(bridge::room_name("Den._tolvex-cast._tcp.local._tolvex-cast._tcp.local.", type),
            "Den._tolvex-cast._tcp.local");
  // In DNS names "\\032" is the decimal escape of a space and is decoded. "\\.", "\\\\" and the
  // incomplete "\\03" stay as written. The type is cut once from the end, a name of another type
  // is returned unchanged, and a bare type leaves an empty name.
  EXPECT_EQ(bridge::room_name("Living\\032Room\\032\\0322._tolvex-cast._tcp.local.", type),
            "Living Room  2");
  EXPECT_EQ(bridge::room_name("A\\.B\\\\C\\03", type), "A\\.B\\\\C\\03");
  EXPECT_EQ(bridge::room_name("other._http._tcp.local.", type), "other._http._tcp.local.");
  EXPECT_EQ(bridge::room_name("._tolvex-cast._tcp.local.", type), "");
}

TEST(CollectRooms, FirstNameWinsPerAddressIpv4OnlyStableSortByBytes) {
  QueuedEvents events({
      service("b", {"10.0.0.1"}, 1),
      service("B", {"10.0.0.2"}, 1),
      service("Twin", {"10.0.0.3", "fe80::1", "10.0.0.4"}, 9),
      service("Copy", {"10.0.0.3"}, 9),
      service("a", {"10.0.0.5", "10.0.0.5"}, 1),
      service("Twin", {"10.0.0.9"}, 9),
  });
  const auto rooms = bridge::collect_rooms(events, bridge::kServiceType,
                                           mdns::Clock::now() + std::chrono::seconds(5));
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& room : rooms) seen.emplace_back(room.name, room.destination.to_string());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"B", "10.0.0.2:1"},
                      {"Twin", "10.0.0.3:9"},
                      {"Twin", "10.0.0.4:9"},
                      {"Twin", "10.0.0.9:9"},
                      {"a", "10.0.0.5:1"},
                      {"b", "10.0.0.1:1"},
                  }));
}

TEST(Replies, PairedReplyAndSignalingErrors) {
  webrtc_source::PairingGrant grant;
  grant.token = "pt";
  grant.max_width = 1280;
  grant.h264_profiles = {"42e01f"};
  // Limits missing from the grant come out as null, the H.264 profiles are not part of the reply,
  // and keys appear in sorted order.
  EXPECT_EQ(bridge::serialize(bridge::paired_reply(grant)),
            R"({"max_fps":null,"max_height":null,"max_width":1280,"token":"pt","type":"paired"})");
  // The status field appears only when the error carries one.
  EXPECT_EQ(bridge::serialize(bridge::signaling_error(Error::http_status("trust refused", 404))),
            R"({"reason":"trust refused","status":404,"type":"error"})");
  EXPECT_EQ(bridge::serialize(bridge::signaling_error(Error{"connection refused", {}})),
            R"({"reason":"connection refused","type":"error"})");
}

TEST(Listing, ReadAndLimit) {
  EXPECT_EQ(bridge::read_listing("[]").error().message,
            "source helper output missing displays array");
  EXPECT_EQ(bridge::read_listing(R"({"displays":[]})").error().message,
            "source helper output missing windows array");
  // A stray "type" member of the helper's output is overwritten with "sources".
  auto listing = bridge::read_listing(R"({"displays":[],"windows":[],"type":7})");
  ASSERT_TRUE(listing);
  EXPECT_EQ((*listing)["type"], "sources");

  // Non-object entries and thumbnails of other types are handled; the count is exact.
  Json big = {{"displays", {{{"thumbnail", std::string(50, 'd')}}}},
              {"windows", {1, {{"thumbnail", 0}}, {{"thumbnail", std::string(50, 'w')}}}},
              {"type", "sources"}};
  const auto full = bridge::serialize(big).size();
  // Under a limit of full size minus 40, replacing the 50-character window thumbnail (52 bytes
  // with quotes) by null saves 48 bytes, enough on its own, so one thumbnail is dropped. The
  // non-object entry 1 is skipped.
  auto dropped = bridge::limit_listing_size(big, full - 40);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 1u);
  EXPECT_TRUE(big["windows"][2]["thumbnail"].is_null());
  // A thumbnail shorter than null grows when it is dropped, so the next one goes too.
  dropped = bridge::limit_listing_size(big, bridge::serialize(big).size() - 1);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 2u);
  EXPECT_TRUE(big["windows"][1]["thumbnail"].is_null());
  EXPECT_TRUE(big["displays"][0]["thumbnail"].is_null());
  // When nothing is left to drop, the error reports the listing's current size.
  dropped = bridge::limit_listing_size(big, 10);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message,
            "source listing too large: " + std::to_string(bridge::serialize(big).size()) +
                " bytes");
  Json no_windows = {{"displays", Json::array()}};
  EXPECT_EQ(bridge::limit_listing_size(no_windows, 1).error().message,
            "source listing missing windows array");
}

}  // namespace

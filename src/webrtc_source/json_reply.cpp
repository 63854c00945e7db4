/*
 * Reads the receiver's JSON reply bodies into PairingGrant, TrustGrant and AnswerResponse. Each
 * reader first runs parse_strict, whose parser callback tracks the open containers and throws on a
 * second copy of a listed top-level key. members_of then maps the root object or array onto the
 * declared member list as pointers, and small helpers check the type of each value. Every failure
 * becomes a Result error that names a member or a type but holds no text from the body.
 */
#include "src/webrtc_source/json_reply.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

namespace webrtc_source {
namespace {

using nlohmann::json;

// One member of a record: its name and, for the array form, whether it may be left out.
struct Member {
  // In the object form, the member is found by this name; in the array form, its place in the
  // member list is its index.
  std::string_view name;
  // Checked for both forms. In the array form, the number of required members is also the shortest
  // length allowed.
  bool required;
};

// Thrown out of the parser callback so the parse stops at the repeat and the name reaches the
// catch below.
struct DuplicateMember {
  std::string name;
};

// Parses the body, refusing a listed member given twice in the top-level object.
Result<json> parse_strict(std::string_view body, std::span<const Member> listed) {
  std::vector<json::parse_event_t> open;  // containers open around the current token
  std::vector<std::string> seen;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        open.push_back(event);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        // A depth of one with an object outermost means the key belongs to the top-level object.
        // Keys in nested objects, or in objects inside a top-level array, are not checked for
        // repeats.
        if (open.size() == 1 && open.front() == json::parse_event_t::object_start) {
          const auto& name = parsed.get_ref<const std::string&>();
          const auto is_listed = [&](const Member& member) { return member.name == name; };
          // Unlisted keys may repeat freely; only listed names are remembered and compared.
          if (std::none_of(listed.begin(), listed.end(), is_listed)) break;
          if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            throw DuplicateMember{name};
          }
          seen.push_back(name);
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    // Returning true keeps every value, so the callback only watches and never filters the parsed
    // result.
    return true;
  };
  try {
    // Parsing the iterator range takes the whole body as one value, so anything other than white
    // space after it is a parse error.
    return json::parse(body.begin(), body.end(), watch);
  } catch (const DuplicateMember& duplicate) {
    return fail("duplicate field \"" + duplicate.name + "\"");
  } catch (const json::exception& error) {
    // Keep the position and the reason; drop the library's tag and the quoted input.
    std::string text = error.what();
    // The library tag ends at the first "] " when the text starts with "[json.". Everything from
    // "; last read:" on is cut, because that part repeats input bytes that could belong to a
    // token.
    if (const auto tag_end = text.find("] ");
        text.starts_with("[json.") && tag_end != std::string::npos) {
      text.erase(0, tag_end + 2);
    }
    if (const auto quoted = text.find("; last read:"); quoted != std::string::npos) {
      text.erase(quoted);
    }
    return fail(text);
  }
}

// The member values of a record in declared order; nullptr where absent.
template <std::size_t N>
Result<std::array<const json*, N>> members_of(const json& root, std::string_view record,
                                             const std::array<Member, N>& members) {
  // Value-initialised, so every member that is not found stays nullptr.
  std::array<const json*, N> values{};
  if (root.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      const auto found = root.find(members[i].name);
      if (found != root.end()) values[i] = &*found;
    }
  } else if (root.is_array()) {
    // For PairingGrant, one of five members is required, so arrays of 1 to 5 elements pass. A
    // two-element array fills token and max_width and leaves the rest nullptr.
    const std::size_t required = static_cast<std::size_t>(
        std::count_if(members.begin(), members.end(), [](const Member& m) { return m.required; }));
    if (root.size() < required || root.size() > N) {
      return fail("invalid length " + std::to_string(root.size()) + ", expected " +
                  std::string(record) + " with " + std::to_string(required) + " to " +
                  std::to_string(N) + " elements");
    }
    // A JSON null element still gives a non-null pointer; the typed helpers decide whether null is
    // allowed.
    for (std::size_t i = 0; i < root.size(); ++i) values[i] = &root[i];
  } else {
    return fail("invalid type: expected " + std::string(record) + " as a JSON object");
  }
  // In the object form, this is the only check that the required members are present.
  for (std::size_t i = 0; i < N; ++i) {
    if (members[i].required && values[i] == nullptr) {
      return fail("missing field \"" + std::string(members[i].name) + "\"");
    }
  }
  return values;
}

// Returns the unexpected value itself, so callers can return it from any Result type.
std::unexpected<Error> wrong_type(std::string_view name, std::string_view expected) {
  return fail("invalid type for \"" + std::string(name) + "\": expected " + std::string(expected));
}

// The pointer is dereferenced unchecked. Callers pass only required members, which members_of has
// already refused when absent.
Result<std::string> string_member(const json* value, std::string_view name) {
  if (!value->is_string()) return wrong_type(name, "a string");
  return value->get<std::string>();
}

template <class Unsigned>
std::optional<Unsigned> unsigned_value(const json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;  // negatives and fractions included
  const auto number = value.get<std::uint64_t>();
  // For uint32_t, 4294967296 passes the unsigned check but is above the maximum, so it gives
  // nullopt instead of wrapping to 0.
  if (number > std::numeric_limits<Unsigned>::max()) return std::nullopt;
  return static_cast<Unsigned>(number);
}

Result<std::optional<std::uint32_t>> optional_u32(const json* value, std::string_view name) {
  // An absent member and an explicit null both give an empty optional, meaning no limit.
  if (value == nullptr || value->is_null()) return std::optional<std::uint32_t>{};
  const auto number = unsigned_value<std::uint32_t>(*value);
  if (!number) return wrong_type(name, "an unsigned 32-bit integer or null");
  return number;
}

}  // namespace

Result<PairingGrant> read_pairing_grant(std::string_view body) {
  static constexpr std::array<Member, 5> members{{{"token", true},
                                                  {"max_width", false},
                                                  {"max_height", false},
                                                  {"max_fps", false},
                                                  {"h264_profiles", false}}};
  auto root = parse_strict(body, members);
  if (!root) return std::unexpected(root.error());
  auto values = members_of(*root, "PairingGrant", members);
  if (!values) return std::unexpected(values.error());
  const auto& v = *values;

  PairingGrant grant;
  auto token = string_member(v[0], "token");
  if (!token) return std::unexpected(token.error());
  grant.token = std::move(*token);
  // The pointers line up with members 1 to 3, so v[i + 1] and members[i + 1].name pair each value
  // with its own name in errors.
  std::optional<std::uint32_t>* limits[] = {&grant.max_width, &grant.max_height, &grant.max_fps};
  for (std::size_t i = 0; i < 3; ++i) {
    auto limit = optional_u32(v[i + 1], members[i + 1].name);
    if (!limit) return std::unexpected(limit.error());
    *limits[i] = *limit;
  }
  // An absent member leaves h264_profiles empty. An explicit null is refused because it is not an
  // array, and one non-string element refuses the whole reply.
  if (const json* profiles = v[4]) {
    if (!profiles->is_array()) return wrong_type("h264_profiles", "an array of strings");
    for (const auto& profile : *profiles) {
      if (!profile.is_string()) return wrong_type("h264_profiles", "an array of strings");
      grant.h264_profiles.push_back(profile.get<std::string>());
    }
  }
  return grant;
}

Result<TrustGrant> read_trust_grant(std::string_view body) {
  static constexpr std::array<Member, 2> members{{{"trust_token", true},
                                                  {"expires_in_seconds", true}}};
  auto root = parse_strict(body, members);
  if (!root) return std::unexpected(root.error());
  auto values = members_of(*root, "TrustGrant", members);
  if (!values) return std::unexpected(values.error());

  TrustGrant grant;
  auto token = string_member((*values)[0], "trust_token");
  if (!token) return std::unexpected(token.error());
  grant.trust_token = std::move(*token);
  // members_of has already refused a missing expires_in_seconds, so the pointer is non-null here.
  // Null, negative and fractional values fail the unsigned check.
  const auto expires = unsigned_value<std::uint64_t>(*(*values)[1]);
  if (!expires) return wrong_type("expires_in_seconds", "an unsigned 64-bit integer");
  grant.expires_in_seconds = *expires;
  return grant;
}

Result<AnswerResponse> read_answer_response(std::string_view body) {
  static constexpr std::array<Member, 2> members{{{"sdp", true}, {"session_id", false}}};
  auto root = parse_strict(body, members);
  if (!root) return std::unexpected(root.error());
  auto values = members_of(*root, "AnswerResponse", members);
  if (!values) return std::unexpected(values.error());

  AnswerResponse answer;
  auto sdp = string_member((*values)[0], "sdp");
  if (!sdp) return std::unexpected(sdp.error());
  answer.sdp = std::move(*sdp);
  // Absent or null leaves session_id empty, and send_live then sends no stop notice. Any other
  // non-string value refuses the reply.
  if (const json* session = (*values)[1]; session != nullptr && !session->is_null()) {
    if (!session->is_string()) return wrong_type("session_id", "a string or null");
    answer.session_id = session->get<std::string>();
  }
  return answer;
}

}  // namespace webrtc_source

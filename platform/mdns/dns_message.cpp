/*
 * Reads DNS messages as mDNS carries them and writes mDNS queries. A private Reader walks the
 * bytes with one offset, checking bounds on every fixed-width read and following compressed names.
 * parse_dns_message reads the header, then each question, then every answer, authority and
 * additional record, passing the record data to read_rdata, which checks it against its stated
 * length. Any short read or malformed name fails the whole message. build_query writes a header
 * and length-prefixed labels under the same 255-byte name limit the reader enforces.
 */
#include "platform/mdns/dns_message.hpp"

#include <algorithm>

namespace mdns {

namespace {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t offset() const { return offset_; }
  void seek(std::size_t offset) { offset_ = offset; }

  Result<std::uint8_t> u8() {
    if (offset_ + 1 > bytes_.size()) return fail("DNS message cut short");
    return bytes_[offset_++];
  }
  Result<std::uint16_t> u16() {
    if (offset_ + 2 > bytes_.size()) return fail("DNS message cut short");
    // Big-endian, as DNS sends it: 01 02 reads as 258.
    const auto value = static_cast<std::uint16_t>(bytes_[offset_] << 8 | bytes_[offset_ + 1]);
    offset_ += 2;
    return value;
  }
  Result<std::uint32_t> u32() {
    auto high = u16();
    if (!high) return std::unexpected(high.error());
    auto low = u16();
    if (!low) return std::unexpected(low.error());
    return std::uint32_t{*high} << 16 | *low;
  }
  Result<std::span<const std::uint8_t>> take(std::size_t count) {
    // Compared with what remains rather than added to the offset, so a huge count cannot wrap
    // around.
    if (count > bytes_.size() - offset_) return fail("DNS message cut short");
    auto taken = bytes_.subspan(offset_, count);
    offset_ += count;
    return taken;
  }

  // A possibly compressed name starting here. Every pointer must point before the label that
  // holds it, so no chain can loop; the jump count and the name length are capped too.
  Result<std::string> name() {
    std::string text;
    std::size_t wire_bytes = 1;  // the root label
    std::size_t jumps = 0;
    std::size_t at = offset_;
    std::optional<std::size_t> resume;  // where reading goes on after the first pointer
    for (;;) {
      if (at >= bytes_.size()) return fail("DNS name cut short");
      const std::uint8_t length = bytes_[at];
      if ((length & 0xC0) == 0xC0) {
        if (at + 2 > bytes_.size()) return fail("DNS name cut short");
        // A pointer carries 14 bits of message offset: C0 0C points to 12.
        const std::size_t target = std::size_t{length & 0x3Fu} << 8 | bytes_[at + 1];
        if (target >= at) return fail("DNS name pointer does not point backwards");
        // The jump cap bounds how many pointers one name follows, and the length cap below how
        // many label bytes it takes.
        if (++jumps > kMaxPointerJumps) return fail("DNS name has too many pointers");
        // Only the first pointer decides where the reader goes on: just past its two bytes, not
        // past the name it points to.
        if (!resume) resume = at + 2;
        at = target;
        continue;
      }
      if ((length & 0xC0) != 0) return fail("DNS name has an unknown label type");
      if (length == 0) {
        // Example: 01 'a' 00 at offset 12 leaves the offset at 15 and gives "a."; a root-only name
        // gives ".".
        offset_ = resume.value_or(at + 1);
        if (text.empty()) text.push_back('.');
        return text;
      }
      if (at + 1 + length > bytes_.size()) return fail("DNS name cut short");
      // Labels reached through pointers count too, so compression cannot assemble a name over 255
      // wire bytes.
      wire_bytes += 1 + std::size_t{length};
      if (wire_bytes > kMaxNameWireBytes) return fail("DNS name too long");
      text.append(reinterpret_cast<const char*>(bytes_.data() + at + 1), length);
      text += '.';
      at += 1 + std::size_t{length};
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

Result<void> read_rdata(Reader& reader, DnsRecord& record, std::size_t length) {
  // The caller has checked that length bytes remain, so end lies inside the message.
  const std::size_t end = reader.offset() + length;
  auto check_end = [&]() -> Result<void> {
    if (reader.offset() != end) return fail("DNS record data has the wrong length");
    return {};
  };
  switch (record.type) {
    case kTypeA:
    case kTypeAaaa: {
      const std::size_t size = record.type == kTypeA ? 4 : 16;
      if (length != size) return fail("DNS address record has the wrong length");
      auto bytes = reader.take(size);
      if (!bytes) return std::unexpected(bytes.error());
      platform::IpAddress address;
      address.family =
          record.type == kTypeA ? platform::IpAddress::Family::v4 : platform::IpAddress::Family::v6;
      std::copy(bytes->begin(), bytes->end(), address.bytes.begin());
      record.address = address;
      return {};
    }
    case kTypePtr: {
      auto target = reader.name();
      if (!target) return std::unexpected(target.error());
      record.target = std::move(*target);
      // The name's wire bytes here must fill the record exactly; a compressed name counts only two
      // bytes for its pointer.
      return check_end();
    }
    case kTypeSrv: {
      // Seven is the smallest possible: three 16-bit fields and a root label.
      if (length < 7) return fail("DNS service record too short");
      for (int skipped = 0; skipped < 2; ++skipped) {  // priority and weight
        if (auto field = reader.u16(); !field) return std::unexpected(field.error());
      }
      auto port = reader.u16();
      if (!port) return std::unexpected(port.error());
      record.port = *port;
      auto target = reader.name();
      if (!target) return std::unexpected(target.error());
      record.target = std::move(*target);
      return check_end();
    }
    case kTypeTxt: {
      // A run of length-prefixed strings; empty data gives no strings, and a string running past
      // the record's end fails.
      while (reader.offset() < end) {
        auto size = reader.u8();
        if (!size) return std::unexpected(size.error());
        if (reader.offset() + *size > end) return fail("DNS text record overruns its data");
        auto text = reader.take(*size);
        if (!text) return std::unexpected(text.error());
        record.texts.emplace_back(reinterpret_cast<const char*>(text->data()), text->size());
      }
      return {};
    }
    default: {
      auto skipped = reader.take(length);
      if (!skipped) return std::unexpected(skipped.error());
      return {};
    }
  }
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

Result<DnsMessage> parse_dns_message(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  DnsMessage message;
  // Question, answer, authority and additional counts, in header order.
  std::uint16_t counts[4] = {};
  for (auto* field : {&message.id, &message.flags, &counts[0], &counts[1], &counts[2],
                      &counts[3]}) {
    auto value = reader.u16();
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    DnsQuestion question;
    auto name = reader.name();
    if (!name) return std::unexpected(name.error());
    question.name = std::move(*name);
    auto type = reader.u16();
    // klass is read only when type succeeded; otherwise it carries type's error, so one check
    // covers both.
    auto klass = type ? reader.u16() : type;
    if (!klass) return std::unexpected(klass.error());
    question.type = *type;
    question.klass = *klass & 0x7FFF;
    message.questions.push_back(std::move(question));
  }
  // Summed in size_t: three counts of 65535 would overflow 16 bits.
  const std::size_t record_count = std::size_t{counts[1]} + counts[2] + counts[3];
  for (std::size_t i = 0; i < record_count; ++i) {
    DnsRecord record;
    auto name = reader.name();
    if (!name) return std::unexpected(name.error());
    record.name = std::move(*name);
    auto type = reader.u16();
    if (!type) return std::unexpected(type.error());
    auto klass = reader.u16();
    if (!klass) return std::unexpected(klass.error());
    auto ttl = reader.u32();
    if (!ttl) return std::unexpected(ttl.error());
    auto length = reader.u16();
    if (!length) return std::unexpected(length.error());
    // Checked here so read_rdata can count on its end lying within the bytes.
    if (*length > bytes.size() - reader.offset()) return fail("DNS record data cut short");
    record.type = *type;
    record.klass = *klass & 0x7FFF;
    record.ttl = *ttl;
    if (auto read = read_rdata(reader, record, *length); !read) {
      return std::unexpected(read.error());
    }
    message.records.push_back(std::move(record));
  }
  return message;
}

Result<std::vector<std::uint8_t>> build_query(
    std::span<const std::pair<std::string, std::uint16_t>> questions) {
  // The count has to fit the 16-bit header field.
  if (questions.size() > 0xFFFF) return fail("too many DNS questions");
  std::vector<std::uint8_t> out;
  put_u16(out, 0);  // mDNS queries carry id 0
  put_u16(out, 0);
  put_u16(out, static_cast<std::uint16_t>(questions.size()));
  for (int i = 0; i < 3; ++i) put_u16(out, 0);
  for (const auto& [name, type] : questions) {
    std::size_t wire_bytes = 1;
    std::string_view rest = name;
    // One trailing dot is dropped, so "a.local." and "a.local" write the same bytes; "a..local"
    // gives an empty label and fails.
    if (rest.ends_with('.')) rest.remove_suffix(1);
    while (!rest.empty()) {
      const std::size_t dot = rest.find('.');
      const std::string_view label = rest.substr(0, dot);
      // Longer labels would set the length byte's top bits, which mark pointers.
      if (label.empty() || label.size() > 63) return fail("invalid DNS name: " + name);
      // Same count as the reader: "_x._tcp.local" is 1 + 3 + 5 + 6 = 15 wire bytes.
      wire_bytes += 1 + label.size();
      if (wire_bytes > kMaxNameWireBytes) return fail("DNS name too long: " + name);
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    out.push_back(0);
    put_u16(out, type);
    put_u16(out, 1);  // IN
  }
  return out;
}

std::string fold_name(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    // Only A to Z change; every other byte, including non-ASCII ones, stays as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

}  // namespace mdns

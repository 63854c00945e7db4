/*
 * Runs the controlling side of ICE as a clock-free state machine. Callers feed it STUN messages
 * through handle_stun and instants through handle_timeout, ask next_timeout when to call again,
 * and drain poll_transmit and poll_event. Candidate pairs in pairs_ are only ever appended, so
 * transactions_ refer to them by index. The agent goes from checking to nominating on a pair's
 * first successful check, and to connected once the check carrying USE-CANDIDATE succeeds. It
 * closes when consent is not refreshed within consent_timeout.
 */
#include "rtc/ice.hpp"

#include <algorithm>

#include "rtc/random.hpp"

namespace rtc::ice {
namespace {

// Type preference 110 (peer-reflexive), local preference 65535 and 255 for component 1, placed as
// in the RFC 8445 priority formula. Every check sends this as its PRIORITY.
constexpr std::uint32_t peer_reflexive_priority = (110u << 24) | (65535u << 8) | 255u;

stun::TransactionId random_transaction() { return random_value<stun::TransactionId>(); }

std::string random_ice_chars(std::size_t count) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // 256 is a multiple of 64, so the modulo picks each of the 64 characters equally often.
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(alphabet[random_value<std::uint8_t>() % 64]);
  return out;
}

}  // namespace

Credentials Credentials::random() { return {random_ice_chars(8), random_ice_chars(24)}; }

std::uint32_t host_priority(std::uint16_t local_preference) {
  // Type preference 126 for host candidates; a local preference of 65535 gives 0x7EFFFFFF.
  return (126u << 24) | (std::uint32_t(local_preference) << 8) | 255u;
}

Agent::Agent(Credentials local, Timing timing)
    : local_(std::move(local)), timing_(timing), tie_breaker_(random_value<std::uint64_t>()) {}

void Agent::set_local_candidate(platform::SocketAddress address, std::uint32_t priority) {
  local_address_ = address;
  local_priority_ = priority;
}

void Agent::set_remote_credentials(Credentials remote) { remote_ = std::move(remote); }

// Returns the index of the pair with this remote address, appending one if none matches. An
// existing pair keeps the priority it was first given.
std::size_t Agent::pair_for(const platform::SocketAddress& remote, std::uint32_t priority) {
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].remote == remote) return i;
  pairs_.push_back(Pair{remote, priority});
  return pairs_.size() - 1;
}

void Agent::add_remote_candidate(platform::SocketAddress address, std::uint32_t priority) {
  // Candidates of the other address family are skipped, but only once the local candidate is set.
  // Port 0 and unspecified addresses are always skipped.
  if (local_address_ && local_address_->ip.family != address.ip.family) return;
  if (address.port == 0 || address.ip.is_unspecified()) return;
  pair_for(address, priority);
}

Duration Agent::next_consent_delay() {
  // Uniform in [0.8, 1.2] of the interval, so that peers do not fall into step.
  auto spread = double(random_value<std::uint16_t>()) / 65535.0 * 0.4 + 0.8;
  // With the default 5 s interval, consent checks go out between 4 and 6 s apart.
  return std::chrono::duration_cast<Duration>(timing_.consent_interval * spread);
}

// Nothing happens until remote credentials are known, because USERNAME and MESSAGE-INTEGRITY need
// them. next_send starts at now, so the handle_timeout call at the end sends the first copy at
// once.
void Agent::start_check(Instant now, std::size_t pair, bool nominate, bool consent) {
  if (!remote_) return;
  auto id = random_transaction();
  stun::Builder builder(stun::Method::binding, stun::Class::request, id);
  builder.add_string(stun::attr::username, remote_->ufrag + ":" + local_.ufrag)
      .add_u32(stun::attr::priority, peer_reflexive_priority)
      .add_u64(stun::attr::ice_controlling, tie_breaker_);
  if (nominate) builder.add(stun::attr::use_candidate, {});
  Transaction t{
      pair, nominate, consent, 0, now, timing_.initial_rto, builder.finish(remote_->password)};
  // Consent checks leave the selected pair's state alone.
  if (!consent) pairs_[pair].state = PairState::in_progress;
  transactions_.emplace(id, std::move(t));
  handle_timeout(now);
}

void Agent::handle_stun(Instant now, const platform::SocketAddress& source,
                        std::span<const std::uint8_t> datagram, const stun::Message& message) {
  if (message.method != stun::Method::binding) return;
  if (message.cls == stun::Class::request)
    handle_request(now, source, datagram, message);
  else if (message.cls == stun::Class::success || message.cls == stun::Class::error)
    handle_response(now, source, datagram, message);
}

void Agent::handle_request(Instant now, const platform::SocketAddress& source,
                           std::span<const std::uint8_t> datagram, const stun::Message& message) {
  if (state_ == State::closed) return;
  // A request that fails the FINGERPRINT check gets no answer at all.
  if (!stun::check_fingerprint(datagram, message)) return;
  auto username = message.username();
  auto expected_prefix = local_.ufrag + ":";
  // USERNAME must be "local ufrag:remote ufrag". Before remote credentials arrive, only the local
  // part is checked.
  bool user_ok = username && username->starts_with(expected_prefix) &&
                 (!remote_ || username->substr(expected_prefix.size()) == remote_->ufrag);
  if (!user_ok || !stun::check_integrity(datagram, message, local_.password)) {
    // 401 answers carry no integrity: we cannot prove ourselves to an unknown sender.
    if (!message.integrity_offset || !username) {
      // A request with no MESSAGE-INTEGRITY or no USERNAME gets 400.
      transmits_.push_back(
          {source, stun::Builder(stun::Method::binding, stun::Class::error, message.transaction)
                       .add_error(400, "Bad Request")
                       .finish(std::nullopt)});
    } else {
      // Both attributes are present but the name or the integrity is wrong, so the answer is 401.
      transmits_.push_back(
          {source, stun::Builder(stun::Method::binding, stun::Class::error, message.transaction)
                       .add_error(401, "Unauthorized")
                       .finish(std::nullopt)});
    }
    return;
  }
  // The peer also claims the controlling role. While our tie-breaker is not smaller, it only gets
  // a 487 and no pair is touched.
  if (auto theirs = message.ice_controlling(); theirs && tie_breaker_ >= *theirs) {
    transmits_.push_back(
        {source, stun::Builder(stun::Method::binding, stun::Class::error, message.transaction)
                     .add_error(487, "Role Conflict")
                     .finish(local_.password)});
    return;
  }
  transmits_.push_back(
      {source, stun::Builder(stun::Method::binding, stun::Class::success, message.transaction)
                   .add_xor_address(source)
                   .finish(local_.password)});
  // The success answer goes out for either address family, but a source of the other family never
  // becomes a pair.
  if (local_address_ && source.ip.family != local_address_->ip.family) return;
  // A check from an address we did not know is a peer-reflexive candidate; either way it
  // triggers a check of its own on that pair.
  auto index = pair_for(source, message.priority().value_or(peer_reflexive_priority));
  auto& pair = pairs_[index];
  // Only a waiting or failed pair, and only while checking, becomes a triggered check. Pulling
  // next_check_ to now makes the next handle_timeout pick it first.
  if (state_ == State::checking &&
      (pair.state == PairState::waiting || pair.state == PairState::failed)) {
    pair.state = PairState::waiting;
    pair.triggered = true;
    if (!next_check_ || *next_check_ > now) next_check_ = now;
  }
}

void Agent::handle_response(Instant now, const platform::SocketAddress& source,
                            std::span<const std::uint8_t> datagram, const stun::Message& message) {
  auto it = transactions_.find(message.transaction);
  // Unknown transactions and answers that fail integrity with the remote password are dropped and
  // their transaction keeps running. FINGERPRINT is checked only when the answer carries one.
  if (it == transactions_.end() || !remote_) return;
  if (!stun::check_integrity(datagram, message, remote_->password)) return;
  if (message.fingerprint_offset && !stun::check_fingerprint(datagram, message)) return;
  Transaction transaction = std::move(it->second);
  transactions_.erase(it);
  auto& pair = pairs_[transaction.pair];
  // Checks must be symmetric: the answer comes from where the check went.
  if (source != pair.remote) {
    if (!transaction.consent) pair.state = PairState::failed;
    return;
  }
  // Error answers, 487 among them, fail an ordinary check's pair. A consent check that fails
  // changes nothing here, since loss of consent comes only from consent_timeout.
  if (message.cls == stun::Class::error) {
    if (!transaction.consent) pair.state = PairState::failed;
    return;
  }
  if (transaction.consent) {
    last_consent_ = now;
    return;
  }
  pair.state = PairState::succeeded;
  // The first pair to succeed is the one nominated: the same pair is checked again with
  // USE-CANDIDATE. An ordinary success that arrives while nominating only marks its pair
  // succeeded.
  if (state_ == State::checking) {
    state_ = State::nominating;
    start_check(now, transaction.pair, true, false);
  } else if (state_ == State::nominating && transaction.nominate) {
    state_ = State::connected;
    selected_ = transaction.pair;
    last_consent_ = now;
    next_consent_ = now + next_consent_delay();
    next_check_.reset();
    events_.push_back(AgentEvent::connected);
  }
}

void Agent::handle_timeout(Instant now) {
  if (state_ == State::closed) return;
  // Retransmissions and transaction failures.
  for (auto it = transactions_.begin(); it != transactions_.end();) {
    auto& t = it->second;
    if (t.next_send > now) {
      ++it;
      continue;
    }
    if (t.transmissions >= timing_.max_transmissions) {
      if (!t.consent) {
        pairs_[t.pair].state = PairState::failed;
        // A lost nomination sends the agent back to checking, so the remaining waiting pairs get
        // tried.
        if (t.nominate && state_ == State::nominating) state_ = State::checking;
      }
      it = transactions_.erase(it);
      continue;
    }
    transmits_.push_back({pairs_[t.pair].remote, t.bytes});
    ++t.transmissions;
    t.next_send = now + t.rto;
    // With the defaults of 250 ms and 7 transmissions, copies go out at 0, 0.25, 0.75, 1.75, 3.75,
    // 6.75 and 9.75 s, and the transaction fails at 12.75 s.
    t.rto = std::min<Duration>(t.rto * 2, std::chrono::seconds(3));
    ++it;
  }
  if (state_ == State::checking && remote_) {
    if (!next_check_) next_check_ = now;
    if (*next_check_ <= now) {
      // Triggered checks first, then by higher remote priority (RFC 8445 6.1.2.3), the earlier
      // pair among equals. Pairs keep their places: transactions refer to them by index.
      const auto rank = [](const Pair& p) {
        return std::pair{p.triggered, std::uint64_t{p.remote_priority}};
      };
      auto pick = pairs_.end();
      for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        if (it->state == PairState::waiting && (pick == pairs_.end() || rank(*it) > rank(*pick)))
          pick = it;
      }
      if (pick != pairs_.end()) {
        pick->triggered = false;
        // next_check_ moves past now before start_check re-enters handle_timeout. Otherwise the
        // nested call would start a check on another waiting pair.
        next_check_ = now + timing_.pacing;
        start_check(now, std::size_t(pick - pairs_.begin()), false, false);
      } else {
        // With no waiting pair, no check is scheduled until a triggered check sets next_check_
        // again.
        next_check_.reset();
      }
    }
  }
  if (state_ == State::connected) {
    // Consent is lost once no consent or nomination check has succeeded for consent_timeout. The
    // agent then stops for good, and clearing transactions means nothing is resent.
    if (now - last_consent_ >= timing_.consent_timeout) {
      state_ = State::closed;
      selected_.reset();
      transactions_.clear();
      next_consent_.reset();
      events_.push_back(AgentEvent::consent_lost);
      return;
    }
    if (next_consent_ && *next_consent_ <= now) {
      // Advanced before start_check for the same reason as next_check_: the nested handle_timeout
      // would otherwise start another consent check.
      next_consent_ = now + next_consent_delay();
      start_check(now, *selected_, false, true);
    }
  }
}

std::optional<Instant> Agent::next_timeout() const {
  std::optional<Instant> next;
  auto consider = [&](std::optional<Instant> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  if (state_ == State::closed) return std::nullopt;
  for (const auto& [id, t] : transactions_) consider(t.next_send);
  // next_check_ is first set by handle_timeout or by a triggered check. Until either has run, no
  // check instant is reported.
  if (state_ == State::checking && remote_ &&
      std::any_of(pairs_.begin(), pairs_.end(),
                  [](const Pair& p) { return p.state == PairState::waiting; }))
    consider(next_check_);
  if (state_ == State::connected) {
    consider(next_consent_);
    // The consent deadline is reported too, so the caller wakes in time for consent_lost.
    consider(last_consent_ + timing_.consent_timeout);
  }
  return next;
}

std::optional<StunTransmit> Agent::poll_transmit() {
  // transmits_ and events_ are FIFO queues, drained one entry per call.
  if (transmits_.empty()) return std::nullopt;
  auto out = std::move(transmits_.front());
  transmits_.pop_front();
  return out;
}

std::optional<AgentEvent> Agent::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto out = events_.front();
  events_.pop_front();
  return out;
}

bool Agent::is_peer_address(const platform::SocketAddress& address) const {
  // Pairs are made only from signaled candidates and from authenticated checks.
  return std::any_of(pairs_.begin(), pairs_.end(),
                     [&](const Pair& pair) { return pair.remote == address; });
}

// selected_ is cleared when consent is lost, so this returns none from then on.
std::optional<platform::SocketAddress> Agent::selected() const {
  if (!selected_) return std::nullopt;
  return pairs_[*selected_].remote;
}

}  // namespace rtc::ice

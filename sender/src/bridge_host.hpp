#pragma once

#include <memory>
#include <span>
#include <string>

#include "sender/src/bridge_message.hpp"
#include "sender/src/bridge_native.hpp"
#include "sender/src/bridge_relay.hpp"
#include "sender/src/bridge_sources.hpp"
#include "sender/src/trust_store.hpp"
#include "src/error.hpp"

namespace bridge {

// Reads and answers requests one at a time until the input ends, a request cannot be read or a
// reply cannot be written; then stops a running native share.
Result<void> serve(ByteReader& input, const std::shared_ptr<SharedOutput>& output,
                   Signaling& signaling, NativeLauncher& launcher, SourceLister& lister,
                   const trust_store::TrustStore& trust);

// The reply to one parsed request, with the request's "id" copied in.
Json answer(const Json& request, std::unique_ptr<NativeShare>& current, Signaling& signaling,
            NativeLauncher& launcher, SourceLister& lister,
            const std::shared_ptr<SharedOutput>& output, const trust_store::TrustStore& trust);

// Host mode of the program: sets up its collaborators and serves the standard streams.
Result<void> run_host();

}  // namespace bridge

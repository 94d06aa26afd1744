// The process-wide default transport: the one the agent's network set-up
// installs, looked up at each request so that a transport installed after a
// client was made still applies.
//
//   http::SetDefaultTransport(my_transport);               // start-up thread
//   http::Client c(http::DefaultTransportRef());            // follows it
//
// Safe from any thread.
#pragma once

#include <memory>

#include "platform/http/http.h"

namespace zq::platform::http {

// The installed transport, or nullptr (curl's defaults).
std::shared_ptr<const Transport> DefaultTransport();
// Installs a transport (nullptr: curl's defaults again); returns the previous.
std::shared_ptr<const Transport> SetDefaultTransport(std::shared_ptr<const Transport> t);

// A transport that applies whatever DefaultTransport() is at request time.
std::shared_ptr<const Transport> DefaultTransportRef();

}  // namespace zq::platform::http

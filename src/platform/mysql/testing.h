// A switch for tests of the clear-text password rule, which otherwise need a
// server on another host: with it on, loopback addresses count as remote.
// Never used outside tests.
#pragma once

namespace zq::platform::mysql {

void TreatLoopbackAsRemoteForTest(bool on);

}  // namespace zq::platform::mysql

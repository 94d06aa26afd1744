// The host's tags: every part of the agent that knows tags for the host (the
// `host-tags` option, the cloud provider's instance tags, the schemas of the
// size collector) is a tag source; the syncer cleans and merges their latest
// tags and, once a minute, sends the merged set to the service when it
// differs from the last set sent.
//
//   auto syncer = tags::NewSyncer(hostID, ticker->Subscribe("TagSyncer"), client, "merge");
//   auto q = syncer->AddSource("HostTags");
//   q->Send(payload);   // waits while the previous payload is not taken yet
//   q->Close();         // no more updates
//
// A source sends whole payloads; each replaces the source's earlier tags
// (only the additions count). Closing its queue after a payload with tags
// keeps those tags for the rest of the process and the name taken; closing
// it without tags (or without ever sending) removes the source, and its name
// may be registered again. Registering a name that is taken ends the
// process (status 1).
//
// Mode "merge" adds the merged set to whatever tags the host has; "mirror"
// makes the host's tags exactly that set (removals "*"), and sends nothing
// while a registered source has not delivered yet.
//
// Threads: AddSource from any task. The syncer runs one task for the sync
// loop and one per source; the loop ends when the subscription's tick stream
// ends (the global ticker stops), a source task when its queue is closed.
// Destroying the syncer ends them all and waits for them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api-client/client.h"
#include "api-client/records.h"
#include "base/sync.h"
#include "core/polytick/ticker.h"

namespace zq::agents::tags {

using TagQueue = base::Chan<api_client::TagsPayload>;

class Syncer {
 public:
  virtual ~Syncer() = default;
  // The sending end of the source's queue (capacity 1); the source closes it.
  virtual std::shared_ptr<TagQueue> AddSource(const std::string& name) = 0;
};

// Sets the subscription's rhythm to every 60th tick, starting the sync loop
// on its own task, and returns at once. `client` must outlive the syncer.
// `mode` is "merge" or "mirror" (the start-up rejects any other value).
std::unique_ptr<Syncer> NewSyncer(uint64_t hostID, std::shared_ptr<core::polytick::Subscriber> subs,
                                  api_client::Client& client, std::string mode);

// Every character but the ASCII letters and digits and . , : _ # - becomes
// one '_' in keys and values (a UTF-8 code point is one character, each byte
// of an invalid sequence one too); tags whose cleaned key is empty are
// dropped; of several values for one cleaned key the greatest (byte-wise)
// survives. The result is in no particular order.
std::vector<api_client::Tag> cleanupTagNameValue(const std::vector<api_client::Tag>& tags);

// For tests: how many ticks the sync loop has finished with, the registered
// sources (true while open, false once retired with tags) and each source's
// cleaned tags.
uint64_t SyncsForTest(Syncer& syncer);
std::map<std::string, bool> SourcesForTest(Syncer& syncer);
std::map<std::string, std::vector<api_client::Tag>> TagsForTest(Syncer& syncer);

}  // namespace zq::agents::tags

// One executed statement as a query-event source hands it to the query
// metrics and the sample capture: a read-only view, also the filter chain's
// `Event`.
//
//   base::Chan<query::EventRef> events(1024);       // made by the source's launcher
//   events.TrySend(std::make_shared<const MyEvent>(...));
//   while (auto e = events.Receive()) { if ((*e)->IsBlacklisted()) continue; ... }
//
// Events are shared by reference and never change after the source sent
// them; a consumer keeps nothing of one beyond its processing (a query
// sample copies what it needs). Any thread may read an event.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/queryagent/filter/filter.h"

namespace zq::agents::queryagent::query {

class QueryEvent : public filter::Event {
 public:
  // Action: the kind of client command, never empty; its first byte picks
  // the family kind of the query metrics ('q', 'p', 'e', 'f', 'c').
  virtual uint64_t AffectedRows() const = 0;
  // The client program; empty when the source has none.
  virtual std::string_view ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  // Empty when the source has none.
  virtual std::string_view ConnectionId() const = 0;
  // The digest text; empty when there is none.
  virtual std::string_view Digest() const = 0;
  // The digest was cut; the statement-history source also says so when the
  // server cut the text.
  virtual bool DigestIsTruncated() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  // True: every consumer ignores the event.
  virtual bool IsBlacklisted() const = 0;
  virtual base::Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual uint64_t SentRows() const = 0;
  // At least one second (above 999,999,999 ns) for both sources.
  virtual bool SlowQueryFlag() const = 0;
  // Why Text is empty ("sensitive-data"); empty otherwise.
  virtual std::string_view TextEmptyReason() const = 0;
  // The verb as the digester found it.
  virtual std::string_view Verb() const = 0;
  // Of the filter view: Database, Duration, Error, IsCursorOp, Origin (host
  // and port, an IPv6 host in brackets), QueryID (0: no identifier), Tags,
  // Text, TextIsEmpty, Timestamp, User, Warnings.
};

using EventRef = std::shared_ptr<const QueryEvent>;

// An optional extension: internal data copied into the query sample's
// `Internal` (never sent to the service).
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual const std::map<std::string, std::vector<uint8_t>>& Internal() const = 0;
};

}  // namespace zq::agents::queryagent::query

// A table-driven source of query events for tests and benchmarks: every
// operation of a `QueryEvent` is a plain field, so a test writes its cases
// as designated initialisers and plays them onto a queue.
//
//   std::vector<tests::QueryEventData> cases = {
//       {.action = "query", .queryId = 7, .digest = "select ?", .text = "select 1"},
//       {.action = "query", .error = "1064", .text = "selec"},
//   };
//   base::Chan<query::EventRef> events(16);
//   tests::Play(cases, events, /*close=*/true);
//
// A FakeQueryEvent also has the `QueryEventInternal` extension (empty unless
// `internal` is filled). Events are immutable once sent; safe to read from
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/queryagent/query/query.h"
#include "base/sync.h"

namespace zq::tests {

// Every operation of a QueryEvent as a plain field, for designated
// initialisers.
struct QueryEventData {
  std::string action = "query";
  uint64_t affectedRows = 0;
  std::string applicationName{};
  bool badIndexFlag = false;
  std::string connectionId{};
  std::string database{};
  std::string digest{};
  bool digestIsTruncated = false;
  base::Duration duration{0};
  std::string error{};
  uint64_t examinedRows = 0;
  bool isBlacklisted = false;
  bool isCursorOp = false;
  base::Duration lockTime{0};
  bool noIndexFlag = false;
  std::string origin{};
  uint64_t queryId = 0;
  uint64_t sentRows = 0;
  std::vector<core::digest::Tag> tags{};
  std::string text{};
  std::string textEmptyReason{};
  base::WallTime timestamp{};
  std::string user{};
  std::string verb{};
  uint32_t warnings = 0;

  std::map<std::string, std::vector<uint8_t>> internal{};  // the QueryEventInternal extension
};

class FakeQueryEvent : public agents::queryagent::query::QueryEvent,
                       public agents::queryagent::query::QueryEventInternal {
 public:
  explicit FakeQueryEvent(QueryEventData data) : d(std::move(data)) {}

  std::string_view Action() const override { return d.action; }
  uint64_t AffectedRows() const override { return d.affectedRows; }
  std::string_view ApplicationName() const override { return d.applicationName; }
  bool BadIndexFlag() const override { return d.badIndexFlag; }
  std::string_view ConnectionId() const override { return d.connectionId; }
  std::string_view Database() const override { return d.database; }
  std::string_view Digest() const override { return d.digest; }
  bool DigestIsTruncated() const override { return d.digestIsTruncated; }
  base::Duration Duration() const override { return d.duration; }
  std::string_view Error() const override { return d.error; }
  uint64_t ExaminedRows() const override { return d.examinedRows; }
  bool IsBlacklisted() const override { return d.isBlacklisted; }
  bool IsCursorOp() const override { return d.isCursorOp; }
  base::Duration LockTime() const override { return d.lockTime; }
  bool NoIndexFlag() const override { return d.noIndexFlag; }
  std::string_view Origin() const override { return d.origin; }
  uint64_t QueryID() const override { return d.queryId; }
  uint64_t SentRows() const override { return d.sentRows; }
  // Both sources of the system: at least one second.
  bool SlowQueryFlag() const override { return d.duration > base::Duration(999999999); }
  const std::vector<core::digest::Tag>& Tags() const override { return d.tags; }
  std::string_view Text() const override { return d.text; }
  std::string_view TextEmptyReason() const override { return d.textEmptyReason; }
  bool TextIsEmpty() const override { return d.text.empty(); }
  base::WallTime Timestamp() const override { return d.timestamp; }
  std::string_view User() const override { return d.user; }
  std::string_view Verb() const override { return d.verb; }
  uint32_t Warnings() const override { return d.warnings; }
  const std::map<std::string, std::vector<uint8_t>>& Internal() const override { return d.internal; }

  QueryEventData d;
};

// Sends a copy of each case, in order, waiting for room; closes the queue
// afterwards when `close`.
inline void Play(const std::vector<QueryEventData>& cases, base::Chan<agents::queryagent::query::EventRef>& out,
                 bool close) {
  for (const auto& c : cases) out.Send(std::make_shared<const FakeQueryEvent>(c));
  if (close) out.Close();
}

}  // namespace zq::tests

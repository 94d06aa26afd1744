/*
 * Tails a slow log through the RDS API by alternating two calls: a listing that picks the newest
 * file, and downloads that continue from a marker. The loop in Run owns all state and moves lines
 * to the parser before it looks at a reset. The listing is repeated only when something hints at a
 * change: an error, a read without progress, a reset or a skip. Binary data is met first with
 * smaller requests, then with growing jumps of the marker, and at last by giving the file up until
 * the list changes.
 */
#include "agents/aws/slowlog/slowlog.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "log/log.h"

namespace zq::agents::aws::slowlog {
namespace {

using namespace std::chrono_literals;
namespace paws = platform::aws;

constexpr auto kListingWindow = 6h;
// A listing that reaches this count is refused, because a full page cannot be told from one that
// was cut off.
constexpr int kMaxRecords = 10;
constexpr size_t kHashNames = 3;
// Halving stops here: 10000 goes to 5000, 2500, 1250 and 625, after which bytes are skipped
// instead.
constexpr int kLinesFloor = 625;
constexpr int kReducedReadsToRestore = 20;
constexpr int64_t kSkipStep = 1024;
constexpr auto kPoll = 5s;
// Added to the ordinary poll wait, so a throttled call is followed by 30 s of silence.
constexpr auto kThrottled = 25s;
constexpr auto kListingRetry = 60s;
constexpr auto kFreshFileRetry = 5s;
constexpr auto kFresh = 180s;

// A marker taken apart.
struct fileIndex {
  // For the marker "7:18" the identifier is "7" and the offset 18.
  std::string fileID;
  int64_t markerIdx = 0;
};

struct Listing {
  // No digest: the names of up to three newest files joined by "|", compared as text to notice a
  // rotation.
  std::string hash;
  std::string newest;
  int64_t last_written = 0;  // Unix seconds
};

struct Portion {
  std::string text;
  bool pending = false;
};

// "prefix" + the error's text + " (extra)" for each extra text.
base::Error wrapError(std::string_view prefix, const std::string& text, std::initializer_list<std::string> extra = {}) {
  std::string t = std::string(prefix) + text;
  for (const auto& e : extra) t += " (" + e + ")";
  return base::Error(t);
}

bool Contains(const base::Error& e, std::string_view what) { return e.text().find(what) != std::string::npos; }

std::string TimeText(int64_t unix_seconds) { return base::FormatTime(base::FromUnixNano(unix_seconds * 1'000'000'000)); }

// Used by one thread, so its state has no lock. The channels, the stop signal, the client and the
// clock are held by reference and must outlive Run.
class Tailer {
 public:
  Tailer(Feed feed, paws::RdsClient& rds, const std::string& instance, int n, const std::string& expected,
         const std::string& filter, base::Clock& clock)
      : feed_(feed), rds_(rds), instance_(instance), n_(n), expected_(expected), filter_(filter), clock_(clock),
        lines_per_request_(n) {}

  void Run();

 private:
  base::Result<Listing> getSlowlogFilenameHash();
  std::optional<Listing> getSlowlogFilenameHashWithRetry();
  base::Result<Portion> getSlowLogFromRDS();

  // True when stopped.
  bool Wait(base::Duration d) { return feed_.stop.WaitFor(d, clock_); }
  // False when stopped before the batch was taken.
  bool Send(base::LineBatch batch);
  // The flush marker, alone in its batch.
  bool SendFlush() {
    base::LineBatch b;
    b.Add("");
    return Send(std::move(b));
  }
  // Every non-empty line of a portion, in full batches and a last one.
  bool SendLines(std::string_view text);
  // These four go back together: Run reads a line count below n_ as "reduced" and a step above
  // kSkipStep as "bytes were skipped".
  void ResetBinaryState() {
    lines_per_request_ = n_;
    reduced_reads_ = 0;
    skip_step_ = kSkipStep;
    skip_calls_ = 0;
  }

  Feed feed_;
  paws::RdsClient& rds_;
  const std::string instance_;
  const int n_;
  const std::string expected_;
  const std::string filter_;
  base::Clock& clock_;

  bool need_listing_ = true;
  bool first_pass_ = true;
  bool listing_logged_ = false;
  std::string current_file_;
  std::string list_hash_;
  std::string marker_;
  int lines_per_request_;
  int reduced_reads_ = 0;
  int64_t skip_step_ = kSkipStep;
  int skip_calls_ = 0;
  // The position after the latest download and the one after the round before it; comparing them
  // shows whether the log has grown.
  fileIndex current_, previous_;
};

bool Tailer::Send(base::LineBatch batch) { return base::SendUnlessFired(feed_.lines, std::move(batch), feed_.stop); }

bool Tailer::SendLines(std::string_view text) {
  base::LineBatch batch;
  bool sent = true;
  ForEachLine(text, [&](std::string_view line) {
    // The iteration cannot be broken off, so once a send was stopped the remaining lines are
    // passed over.
    if (!sent) return;
    batch.Add(line);
    if (batch.Full()) sent = Send(batch.Take());
  });
  return sent && (batch.empty() || Send(batch.Take()));
}

base::Result<Listing> Tailer::getSlowlogFilenameHash() {
  paws::DescribeDBLogFilesInput in;
  in.DBInstanceIdentifier = instance_;
  in.FilenameContains = filter_;
  auto since = std::chrono::duration_cast<std::chrono::seconds>((clock_.Now() - kListingWindow).time_since_epoch());
  // The API takes milliseconds since the epoch, the duration here is in seconds.
  in.FileLastWritten = since.count() * 1000;
  in.MaxRecords = kMaxRecords;
  auto r = rds_.DescribeDBLogFiles(in);
  if (!r.ok()) return r.error();
  auto files = std::move(r->DescribeDBLogFiles);
  if (files.empty()) return base::Error("DescribeDBLogFiles returned no files");
  if (files.size() >= static_cast<size_t>(kMaxRecords)) return base::Error("DescribeDBLogFiles returned too many files");

  // Two stable sorts, the lesser key first: files written at the same moment stay ordered by name
  // length, so the plain log comes before its ".1" copy.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.LogFileName.size() < b.LogFileName.size(); });
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.LastWritten > b.LastWritten; });
  if (!listing_logged_) {
    listing_logged_ = true;
    for (size_t i = 0; i < files.size(); ++i) {
      log::Printf("getSlowlogFilenameHash[%d] = %q lastWritten=%v", i, files[i].LogFileName,
                  TimeText(files[i].LastWritten / 1000));
    }
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < files.size() && i < kHashNames; ++i) names.push_back(files[i].LogFileName);
  return Listing{base::Join(names, "|"), files[0].LogFileName, files[0].LastWritten / 1000};
}

// Returns a usable listing, or nothing once stopped. The expected file is taken at once. Another
// newest file must first be seen fresh, under 180 s old; after that the next usable listing is
// accepted whatever its newest file is.
std::optional<Listing> Tailer::getSlowlogFilenameHashWithRetry() {
  int attempts = 0;
  for (;;) {
    auto r = getSlowlogFilenameHash();
    if (r.ok() && !r->newest.empty() && !r->hash.empty() && (r->newest == expected_ || attempts > 0)) return *r;
    base::Duration wait = kListingRetry;
    const std::string written = r.ok() ? TimeText(r->last_written) : "";
    if (!r.ok()) {
      log::Warnf("error getting slowlog filename (retry in %v): %s", wait, r.error());
    } else if (r->newest.empty()) {
      log::Warnf("slowlog filename is blank; retrying in %v", wait);
    } else if (r->newest != expected_) {
      auto age = clock_.Now() - base::FromUnixNano(r->last_written * 1'000'000'000);
      // A write time ahead of the local clock gives a negative age and does not count as fresh.
      if (age >= base::Duration(0) && age < kFresh) {
        wait = kFreshFileRetry;
        log::Warnf("slowlog filename is %q (fileLastWritten=%v) and expected %q; list=%q; retrying in %v (and perhaps "
                   "keeping it as it's fresh)",
                   r->newest, written, expected_, r->hash, wait);
        ++attempts;
      } else {
        log::Warnf("slowlog filename is %q (fileLastWritten=%v) and expected %q; list=%q; retrying in %v", r->newest,
                   written, expected_, r->hash, wait);
      }
    } else {
      log::Warnf("hashFileName is blank; slowlog=%q (fileLastWritten=%v); retrying in %v", r->newest, written, wait);
    }
    if (Wait(wait)) return std::nullopt;
  }
}

// Fetches one portion and moves current_ and marker_ on. marker_ is assigned last, so after any
// failure the same position can be asked for again, perhaps with fewer lines.
base::Result<Portion> Tailer::getSlowLogFromRDS() {
  constexpr std::string_view kFailed = "DownloadDBLogFilePortion failed: ";
  paws::DownloadDBLogFilePortionInput in;
  in.DBInstanceIdentifier = instance_;
  in.LogFileName = current_file_;
  if (!marker_.empty()) {
    in.Marker = marker_;
    in.NumberOfLines = lines_per_request_;
  } else {
    // Without a marker the service answers from the end of the file, so one line is enough to
    // learn the current offset without replaying old entries.
    in.NumberOfLines = 1;
  }
  auto r = rds_.DownloadDBLogFilePortion(in);
  if (!r.ok()) return wrapError(kFailed, r.error().text());
  if (!r->LogFileData) return wrapError(kFailed, "LogFileData is nil");
  if (!r->AdditionalDataPending) return wrapError(kFailed, "AdditionalDataPending is nil");
  if (!r->Marker) return wrapError(kFailed, "Marker is nil");
  std::string received = *r->Marker;
  std::vector<std::string> parts = base::Split(received, ":");
  if (parts.size() != 2) return wrapError(kFailed, base::Sprintf("Marker format not recognized (%q)", received));
  auto offset = base::ParseInt(parts[1], 10, 64);
  if (!offset.ok()) return wrapError(kFailed, "ParseInt " + offset.error().text(), {received});
  current_ = {parts[0], *offset};

  Portion p{std::move(*r->LogFileData), *r->AdditionalDataPending};
  bool truncated = std::string_view(p.text).ends_with(kTruncationNotice);
  if (truncated) {
    p.text.resize(p.text.size() - kTruncationNotice.size());
    size_t last = p.text.rfind('\n');
    // Without a complete line before the cut there is nothing to fall back to, and the text and
    // the service's marker are kept as received.
    if (last != std::string::npos && last > 0) {
      p.text.resize(last);  // drop the partial last line
      // The service's offset lies beyond the dropped line, so the next start is computed from the
      // previous one. From offset 18, a kept "aaaa" gives 18 + 4 + 1 = 23, the 1 being its
      // newline. This needs a known start in the same file.
      if (current_.fileID == previous_.fileID && previous_.markerIdx > 0) {
        int64_t adjusted = previous_.markerIdx + static_cast<int64_t>(p.text.size()) + 1;
        log::Debugf("adjusted marker %v -> %v", received, adjusted);
        current_.markerIdx = adjusted;
        received = current_.fileID + ":" + std::to_string(adjusted);
      }
    }
  }
  log::Debugf("AdditionalDataPending=%v LogFileData=%v Marker:[%v -> %v] truncated=%v", p.pending, p.text.size(),
              marker_, received, truncated);
  marker_ = received;
  return p;
}

// One round is an optional listing, one download, and then the handling of an error, of new lines
// or of no progress. It leaves when a wait or send reports the stop.
void Tailer::Run() {
  while (!feed_.stop.Fired()) {
    if (need_listing_) {
      auto listing = getSlowlogFilenameHashWithRetry();
      if (!listing) return;
      bool unchanged = listing->hash == list_hash_;
      if (unchanged) {
        // An empty marker with an unchanged list means the file was given up; reading it again
        // would meet the same data, so only a new list helps.
        if (marker_.empty()) {
          log::Printf("waiting for rotation: lastLogFileName=%q fileLastWritten=%v list=%q; retry in %v",
                      listing->newest, TimeText(listing->last_written), listing->hash, base::Duration(kListingRetry));
          if (Wait(kListingRetry)) return;
          continue;
        }
      } else {
        // A tailer already following a log must miss nothing, so it reads the new file from its
        // start. With an empty marker, as at start or after a reset, it begins at the end.
        if (!marker_.empty()) {
          log::Printf("Slow log rotated, list changed from %q to %q", list_hash_, listing->hash);
          marker_ = "0";
        }
        if (!SendFlush()) return;
        list_hash_ = listing->hash;
      }
      if (listing->newest != current_file_) {
        if (!current_file_.empty()) {
          log::Printf("Slow log rotated, filename changed from %q to %q", current_file_, listing->newest);
        }
        if (unchanged) log::Warnf("Unexpected: list is still %q", list_hash_);
        current_file_ = listing->newest;
      }
      need_listing_ = false;
    }
    if (first_pass_) {
      first_pass_ = false;
      log::Printf("first pass, file=%q list=%q", current_file_, list_hash_);
    }

    auto portion = getSlowLogFromRDS();
    if (!portion.ok() && !Contains(portion.error(), "contains binary data")) {
      log::Warnln("Slow log reading error:", portion.error());
      if (Contains(portion.error(), "Throttl") && Wait(kThrottled)) return;
      ResetBinaryState();
      need_listing_ = true;
      if (Wait(kPoll)) return;
      continue;
    }
    if (!portion.ok()) {
      ++skip_calls_;
      // Retried at once, without a wait: a smaller request may stop short of the binary data.
      if (lines_per_request_ > kLinesFloor) {
        lines_per_request_ = std::max(lines_per_request_ / 2, kLinesFloor);
        continue;
      }
      // The first bound keeps the doubling below from overflowing. A marker without an offset,
      // empty or "0", cannot be advanced, which leads to giving the file up.
      if (skip_step_ <= std::numeric_limits<int64_t>::max() / 2 && incrementMarker(marker_, skip_step_)) {
        log::Warnf("Slow log reading error [markerAws=%s] will skip %d bytes: %s", marker_, skip_step_,
                   portion.error());
        skip_step_ *= 2;
      } else {
        marker_.clear();
        log::Warnf("Slow log reading error, skipping file: %s", portion.error());
        ResetBinaryState();
      }
      // The bytes passed over may have cut an entry in two, so the parser is told to end the
      // pending one.
      if (!SendFlush()) return;
      need_listing_ = true;
      if (Wait(kPoll)) return;
      continue;
    }

    if (lines_per_request_ < n_) {
      // An untouched step means smaller requests alone got through; the full size returns after
      // twenty good reads, as the data may still be near.
      if (skip_step_ == kSkipStep) {
        if (++reduced_reads_ >= kReducedReadsToRestore) {
          log::Printf("binary data disappeared; resetting read parameters");
          ResetBinaryState();
        }
      } else {
        // The steps double from 1024, so their sum is the next step less the first: after 1024 and
        // 2048 the step is 4096 and 3072 bytes were skipped.
        log::Printf("successfully skipped binary data; skipped %d bytes with %d API calls", skip_step_ - kSkipStep,
                    skip_calls_);
        ResetBinaryState();
      }
    }
    // A different file identifier counts as progress even at a lower offset, since offsets of two
    // files do not compare.
    bool progress = !(current_.fileID == previous_.fileID && current_.markerIdx <= previous_.markerIdx);
    if (progress) {
      if (!SendLines(portion->text)) return;
      if (auto r = feed_.reset.TryReceive(); r && *r) {
        log::Printf("resetting read pointer (was %q @ %q) list=%q", marker_, current_file_, list_hash_);
        marker_.clear();
        current_file_.clear();
        list_hash_.clear();
        need_listing_ = true;
        // Leaves previous_ as it was. Otherwise the re-read of the last line would end at the same
        // offset, count as no progress and be dropped.
        continue;
      }
      // With more data pending the next portion is fetched at once.
      if (!portion->pending && Wait(kPoll)) return;
    } else {
      // A standstill can be a quiet log or a rotated one; the listing tells which.
      need_listing_ = true;
      if (Wait(kPoll)) return;
    }
    previous_ = current_;
  }
}

}  // namespace

// The marker is rewritten after all checks have passed: "7:18" plus 1024 becomes "7:1042", while
// "0" has no colon and is refused.
bool incrementMarker(std::string& marker, int64_t n) {
  std::vector<std::string> parts = base::Split(marker, ":");
  if (parts.size() != 2) return false;
  auto v = base::ParseInt(parts[1], 10, 64);
  if (!v.ok()) return false;
  int64_t sum;
  if (__builtin_add_overflow(*v, n, &sum)) return false;
  marker = parts[0] + ":" + std::to_string(sum);
  return true;
}

void FetchSlowLogFromRDS(Feed feed, platform::aws::RdsClient& rds, const std::string& instance,
                         int lines_per_request, const std::string& expected_file, const std::string& filter,
                         base::Clock& clock) {
  rds.SetMaxAttempts(1);  // the tailer's own waits are its only pacing: no retry storms
  Tailer(feed, rds, instance, lines_per_request, expected_file, filter, clock).Run();
}

}  // namespace zq::agents::aws::slowlog

// One parse of a busy server's InnoDB monitor text: about 1 MB, 5,000
// transactions of which a third wait for a lock, a deadlock (new at
// every parse, so its statements are digested each time) and a foreign-key
// section. The bar is 5 ms per parse.
//
//   build/bench/innodbstatus/bench_innodbstatus
#include <benchmark/benchmark.h>

#include <string>

#include "agents/zq-mysql-metrics/innodb_status.h"
#include "base/text.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

// Builds one large monitor text in memory and times the parser over it. Each part of the text is
// framed by a title between two dashed rules of the title's own length, and the parts are joined
// into a single string before timing starts. The loop then parses that same string again and
// again, each time with new parser memory, and checks a few results so that a parse which went
// wrong is not reported as a fast one.
std::string section(const std::string& title, const std::string& body) {
  const std::string rule(title.size(), '-');
  return rule + "\n" + title + "\n" + rule + "\n" + body;
}

// Holds no clock or random value, so each call gives the same text and timings of separate runs
// stay comparable.
std::string busyText() {
  std::string t = "\n=====================================\n2024-03-01 10:00:00 0x7f2a INNODB MONITOR OUTPUT\n"
                  "=====================================\nPer second averages calculated from the last 5 seconds\n";
  t += section("BACKGROUND THREAD", "srv_master_thread loops: 1 srv_active, 0 srv_shutdown, 9 srv_idle\n");
  t += section("SEMAPHORES", "OS WAIT ARRAY INFO: reservation count 12\nOS WAIT ARRAY INFO: signal count 12\n");
  // The tuple dump agrees with the INSERT above it: InnoDB stores a signed integer with its sign
  // bit flipped, so customer_id 99 (hex 63) appears as 80000063 and id 7 as 80000007.
  t += section("LATEST FOREIGN KEY ERROR",
               "2024-03-01 09:58:00 0x7f2a Transaction:\nTRANSACTION 5120, ACTIVE 0 sec inserting\n"
               "MySQL thread id 12, OS thread handle 140, query id 300 localhost app update\n"
               "INSERT INTO orders (id, customer_id) VALUES (7, 99)\n"
               "Foreign key constraint fails for table `shop`.`orders`:\n,\n"
               "  CONSTRAINT `orders_ibfk_1` FOREIGN KEY (`customer_id`) REFERENCES `customers` (`id`)\n"
               "DATA TUPLE: 2 fields;\n 0: len 4; hex 80000063; asc    c;;\n 1: len 4; hex 80000007; asc     ;;\n");
  std::string deadlock = "2024-03-01 09:59:00 0x7f2a\n";
  // Both transactions hold and wait for a lock on the same page of accounts. For n = 1 the block
  // names transaction 5131, thread 15 and row id 1; for n = 2 it is 5132, 16 and 2.
  for (int n = 1; n <= 2; ++n) {
    deadlock += base::Sprintf(
        "*** (%d) TRANSACTION:\nTRANSACTION %d, ACTIVE 5 sec starting index read\nmysql tables in use 1, locked 1\n"
        "LOCK WAIT 3 lock struct(s), heap size 1136, 2 row lock(s)\n"
        "MySQL thread id %d, OS thread handle 140, query id 320 localhost app updating\n"
        "UPDATE accounts SET balance = balance - 10 WHERE id = %d\n*** (%d) HOLDS THE LOCK(S):\n"
        "RECORD LOCKS space id 6 page no 3 n bits 72 index PRIMARY of table `shop`.`accounts` lock_mode X\n"
        "*** (%d) WAITING FOR THIS LOCK TO BE GRANTED:\n"
        "RECORD LOCKS space id 6 page no 3 n bits 72 index PRIMARY of table `shop`.`accounts` lock_mode X waiting\n",
        n, 5130 + n, 14 + n, n, n, n);
  }
  // The rollback line comes after both transaction blocks and names the second as the victim.
  t += section("LATEST DETECTED DEADLOCK", deadlock + "*** WE ROLL BACK TRANSACTION (2)\n");
  std::string trx = "Trx id counter 90000\nPurge done for trx's n:o < 89990 undo n:o < 0 state: running but idle\n"
                    "History list length 12\nLIST OF TRANSACTIONS FOR EACH SESSION:\n";
  // The remainder of i by 3 picks the shape of a transaction. 0 gives an idle one (1,667 of them),
  // 1 an active one with a line on how long it has waited (1,667), and 2 an active one without
  // that line (1,666). Together they make the 5,000 that the benchmark checks for.
  for (int i = 0; i < 5000; ++i) {
    if (i % 3 == 0) {
      // Idle ids start at 421000000, well clear of the active ones, which run from 80001 to 84999,
      // so no id occurs twice in the list.
      trx += base::Sprintf("---TRANSACTION %d, not started\n0 lock struct(s), heap size 1136, 0 row lock(s)\n",
                           421000000 + i);
      continue;
    }
    // Thread ids are 100 + i, so they differ from each other and from threads 12, 15 and 16 of the
    // sections above. For i = 4 this is transaction 80004, active 4 sec, thread 104, client
    // 10.0.0.4.
    trx += base::Sprintf(
        "---TRANSACTION %d, ACTIVE %d sec starting index read\n"
        "LOCK WAIT 2 lock struct(s), heap size 1136, 1 row lock(s)\n"
        "MySQL thread id %d, OS thread handle 140000000%d, query id %d 10.0.0.%d app updating\n"
        "UPDATE accounts SET balance = 0 WHERE id = %d\n",
        80000 + i, i % 50, 100 + i, i, 9000 + i, i % 250, i);
    // The wait is i % 9 seconds, so it runs from 0 to 8: i = 4 has waited 4 seconds, i = 10 only
    // 1.
    if (i % 3 == 1) {
      trx += base::Sprintf(
          "------- TRX HAS BEEN WAITING %d SEC FOR THIS LOCK TO BE GRANTED:\n", i % 9);
    }
  }
  t += section("TRANSACTIONS", trx);
  t += section("FILE I/O",
               "I/O thread 0 state: waiting for completed aio requests (insert buffer thread)\n"
               "Pending normal aio reads: [0, 0, 0, 0] , aio writes: [0, 0, 0, 0] ,\n"
               " ibuf aio reads:, log i/o's:, sync i/o's:\nPending flushes (fsync) log: 0; buffer pool: 0\n"
               "600 OS file reads, 1200 OS file writes, 300 OS fsyncs\n");
  t += section("LOG", "Log sequence number 2600000\nLog flushed up to   2600000\nLast checkpoint at  2599990\n"
                      "0 pending log writes, 0 pending chkp writes\n30 log i/o's done, 0.00 log i/o's/second\n");
  t += section("BUFFER POOL AND MEMORY", "Buffer pool size   8191\nPending reads      0\n"
                                         "Pending writes: LRU 0, flush list 0, single page 0\n");
  t += section("ROW OPERATIONS", "0 queries inside InnoDB, 0 queries in queue\n0 read views open inside InnoDB\n");
  return t + "----------------------------\nEND OF INNODB MONITOR OUTPUT\n============================\n";
}

void BM_ParseBusyText(benchmark::State& state) {
  // Logging is off so that messages from the parser cost no time in the loop.
  log::SetLevel(log::kDisabled);
  const std::string text = busyText();
  // Plain arithmetic on the thread id (0, 1 or 2) takes the place of a real lookup, so no database
  // time is measured. The parser gets a pointer to this object, which therefore has to outlive the
  // loop.
  const threadSleepReader sleep = [](uint64_t id) { return static_cast<int64_t>(id % 3); };
  for (auto _ : state) {
    innodbMemory memory;  // the deadlock is new every time
    innodbParse p = parseShowEngineInnodbStatus(
        {.flavour = innodbFlavour::kMySQL, .firstRun = false, .now = 1, .sleep = &sleep, .memory = &memory}, text);
    // trx.count has to cover the idle transactions too, so a parser that stopped early or skipped
    // a shape would fail here.
    if (p.err || p.events.size() != 1 || p.figures["trx.count"] != 5000) state.SkipWithError("the parse failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseBusyText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics

BENCHMARK_MAIN();

// Runs the Go test peer (main.go beside this file, built into the build tree
// by CMake) as a child process of a test.
//
//   auto r = gobpeer::Run({"check", "mad"}, stream);   // stdin in, stdout/stderr/status out
//   EXPECT_EQ(r.status, 0) << r.err;
//
//   gobpeer::Process p({"capture", path});            // a peer that keeps running
//   p.WriteStdin(line); std::string got = p.ReadLine(5s);
//
// A Process owns its child: the destructor kills and reaps it. Use from the
// test's thread only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zq::tests::peers::gobpeer {

// The peer program's path.
const char* Path();

struct Outcome {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the peer to its end with `input` on its standard input.
Outcome Run(const std::vector<std::string>& args, const std::string& input = "");

class Process {
 public:
  explicit Process(const std::vector<std::string>& args);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool WriteStdin(const std::string& data);
  void CloseStdin();
  // The next line of standard output without its newline, or "" when none
  // came within the timeout or the output ended.
  std::string ReadLine(std::chrono::milliseconds timeout);
  // Waits for the exit (killing the child after the timeout); the status, or
  // -1. Standard error is collected in err().
  int Wait(std::chrono::milliseconds timeout);
  const std::string& err() const { return err_; }

 private:
  friend Outcome Run(const std::vector<std::string>& args, const std::string& input);
  void DrainStderr(int timeout_ms);

  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int errfd_ = -1;
  std::string outbuf_;
  std::string err_;
  int status_ = -1;
};

}  // namespace zq::tests::peers::gobpeer

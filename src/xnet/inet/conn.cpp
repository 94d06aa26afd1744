#include "xnet/inet/conn.h"

namespace zq::xnet::inet {

base::Error EOFError() { return base::Error("EOF", kErrEOF); }

base::Error ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = c.Read(buf.subspan(got));
    got += *r;
    if (got >= buf.size()) return base::Error();
    if (!r.ok()) {
      if (IsEOF(r.error()) && got > 0) return base::Error("unexpected EOF", kErrUnexpectedEOF);
      return r.error();
    }
  }
  return base::Error();
}

base::Error WriteAll(Conn& c, std::span<const uint8_t> data) {
  auto r = c.Write(data);
  if (!r.ok()) return r.error();
  if (*r != data.size()) return base::Error("short write");
  return base::Error();
}

}  // namespace zq::xnet::inet

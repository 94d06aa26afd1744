/*
 * Sorts errors into the cases callers react to, by kind, code or type name. No rows and a closed
 * pool have no type of their own here, so their fixed texts are compared whole.
 */
#include "platform/mysql/errors.h"

namespace zq::platform::mysql {

bool IsServerError(const base::Error& err, int number) { return IsServerError(err) && err.code() == number; }
bool IsNoTls(const base::Error& err) { return err && err.TypeName() == kNoTlsType; }
bool IsCertificateFailure(const base::Error& err) { return err && err.TypeName() == kCertificateType; }
bool IsNoRows(const base::Error& err) { return err && err.kind() == base::ErrorKind::kOther && err.text() == kNoRowsText; }
bool IsPoolClosed(const base::Error& err) {
  return err && err.kind() == base::ErrorKind::kOther && err.text() == kPoolClosedText;
}

// Only 2006 and 2013 count, and not from the server itself.
bool IsBrokenConnection(const base::Error& err) {
  return err && err.kind() != base::ErrorKind::kServer &&
         (err.code() == kErrServerGone || err.code() == kErrServerLost);
}

}  // namespace zq::platform::mysql

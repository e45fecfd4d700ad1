/*
 * Checks TakeOpenSSLErrors against OpenSSL's per-thread error queue: two errors are queued, PEM
 * first and EVP second, and each OpenSSLErrors choice must keep the oldest, the newest or both in
 * its text while emptying the queue.
 */
#include "base/openssl_errors.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zorvex::base {
namespace {

using ::testing::HasSubstr;

// Two errors a failed key read can leave: the oldest from PEM, the newest from EVP.
void QueueTwo() {
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
}

TEST(TakeOpenSSLErrorsTest, KeepsTheAskedErrorsAndEmptiesTheQueue) {
  struct Case {
    OpenSSLErrors which;
    bool pem;
    bool evp;
  };
  for (const Case& c :
       {Case{OpenSSLErrors::kOldest, true, false}, Case{OpenSSLErrors::kNewest, false, true},
        Case{OpenSSLErrors::kAll, true, true}}) {
    SCOPED_TRACE(static_cast<int>(c.which));
    QueueTwo();
    const std::string text = TakeOpenSSLErrors(c.which);
    EXPECT_EQ(text.find("no start line") != std::string::npos, c.pem) << text;
    EXPECT_EQ(text.find("bad decrypt") != std::string::npos, c.evp) << text;
    EXPECT_EQ(ERR_peek_error(), 0u) << "the queue was left filled";
  }
  QueueTwo();
  // With no argument, the PEM text is followed by "; " so more follows it, and a second call on
  // the emptied queue gives an empty string.
  EXPECT_THAT(TakeOpenSSLErrors(), HasSubstr("no start line; "));
  EXPECT_EQ(TakeOpenSSLErrors(), "");
}

}  // namespace
}  // namespace zorvex::base

/*
 * Checks how UnixGssClient turns what gss_init_sec_context returns into a token, a completed login
 * or a GssClientException. The fixture tests run against the real library with a cache path that
 * holds no ticket, while the table test passes scriptedInit to the client's constructor. That
 * function has the library's signature and so no room for a context argument, which is why the
 * script reaches it through the global gInitScript. The pointer has to be set before start() and
 * stay valid until the client is gone, so the tests here cannot run side by side in one process.
 */
#include "master/gss_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "master/master_exceptions.h"
#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

// Points the library at a credentials cache that does not exist, so that no ticket can be found
// whatever the machine holds.
class GssClientWithoutTicketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("KRB5CCNAME");
    // The value is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    savedCache_ = old ? old : "";
    // An unset variable and an empty one both save as "". This flag tells them apart, so that
    // TearDown removes the variable in the first case and sets it to "" again in the second.
    hadCache_ = old != nullptr;
    ::setenv("KRB5CCNAME", "FILE:/nonexistent/qar-no-such-ccache", 1);
  }
  void TearDown() override {
    if (hadCache_) {
      ::setenv("KRB5CCNAME", savedCache_.c_str(), 1);
    } else {
      ::unsetenv("KRB5CCNAME");
    }
  }

 private:
  std::string savedCache_;
  bool hadCache_ = false;
};

TEST_F(GssClientWithoutTicketTest, StartFailsWithTheLibraryTexts) {
  UnixGssClient client("testmaster");
  try {
    client.start();
    FAIL() << "a context was started without credentials";
  } catch (const GssClientException& e) {
    std::string message = e.what();
    // A search from position 0 backwards can match only at the start, so this is a prefix test: 0
    // on a match, npos otherwise.
    EXPECT_EQ(message.rfind("gss_init_sec_context failed: ", 0), 0u) << message;
    // The words after the prefix come from the installed library and vary with it, so only their
    // presence is checked.
    EXPECT_GT(message.size(), std::string("gss_init_sec_context failed: ").size()) << message;
    EXPECT_EQ(e.status(), 22);
  }
}

TEST_F(GssClientWithoutTicketTest, FinishWithoutStartIsRefused) {
  // start() is left out, so finish() meets a client that has no exchange to continue.
  UnixGssClient client("testmaster");
  EXPECT_THROW(client.finish({1, 2, 3}), GssClientException);
}

// A scripted stand-in for gss_init_sec_context: each call takes the next outcome and records what
// the initiator asked for.
struct InitOutcome {
  OM_uint32 major;
  // Empty means that the output buffer is left untouched, as when the library has nothing to send.
  std::string outputToken;
  bool throws = false;  // a library that breaks the C convention and throws
};
struct InitScript {
  // One entry for each expected call. A call too many makes at() throw and leaves `calls` one past
  // the size, which the comparison after the run reports.
  std::vector<InitOutcome> outcomes;
  size_t calls = 0;
  std::vector<std::optional<std::string>> inputs;  // nullopt: no input token
  std::vector<OM_uint32> requestedFlags;
  // Starts true and is and-ed with each call's check, so a single deviating call turns it false
  // for good.
  bool defaultsUsed = true;
};
InitScript* gInitScript = nullptr;

OM_uint32 scriptedInit(OM_uint32* minorStatus, gss_cred_id_t credentials, gss_ctx_id_t* context,
                       gss_name_t target, gss_OID mechanism, OM_uint32 requestedFlags,
                       OM_uint32 time, gss_channel_bindings_t bindings, gss_buffer_t inputToken,
                       gss_OID* actualMechanism, gss_buffer_t outputToken, OM_uint32* grantedFlags,
                       OM_uint32* validity) {
  InitScript& script = *gInitScript;
  *minorStatus = 0;
  // The context handle is expected to be empty on the second call too: this function never stores
  // one, so the client's handle keeps its initial value.
  script.defaultsUsed = script.defaultsUsed && credentials == GSS_C_NO_CREDENTIAL &&
                        context != nullptr && *context == GSS_C_NO_CONTEXT &&
                        target != GSS_C_NO_NAME && mechanism == GSS_C_NO_OID && time == 0 &&
                        bindings == GSS_C_NO_CHANNEL_BINDINGS && actualMechanism == nullptr &&
                        grantedFlags == nullptr && validity == nullptr;
  script.requestedFlags.push_back(requestedFlags);
  // The pointer is compared, not the length: an empty buffer would be recorded as "" and so stay
  // distinct from no buffer at all.
  if (inputToken == GSS_C_NO_BUFFER) {
    script.inputs.push_back(std::nullopt);
  } else {
    script.inputs.push_back(
        std::string(static_cast<const char*>(inputToken->value), inputToken->length));
  }
  // The counter moves before the outcome is acted on, so a call that throws is counted as well.
  const InitOutcome& outcome = script.outcomes.at(script.calls++);
  if (outcome.throws) {
    throw std::runtime_error("library blew up");
  }
  if (!outcome.outputToken.empty()) {
    // The copy is allocated with malloc and passes to the caller, as a token from the library
    // would. The length leaves out the terminating zero that strdup adds.
    outputToken->value = ::strdup(outcome.outputToken.c_str());
    outputToken->length = outcome.outputToken.size();
  }
  return outcome.major;
}

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(UnixGssClientTest, EveryOutcomeOfTheLibrary) {
  const std::string failed = "gss_init_sec_context failed: ";
  struct Case {
    const char* name;
    InitOutcome first;
    std::optional<InitOutcome> second;  // none: start is expected to fail
    std::string expected;               // empty: the login completes; otherwise the start of the message
  };
  // GSS_S_DUPLICATE_TOKEN and GSS_S_OLD_TOKEN are supplementary bits, not errors, so those rows
  // expect the messages about the state of the exchange rather than the failure prefix.
  const std::vector<Case> cases = {
      {"mutual authentication in one exchange", {GSS_S_CONTINUE_NEEDED, "first"}, InitOutcome{GSS_S_COMPLETE, ""}, ""},
      {"complete at once", {GSS_S_COMPLETE, "first"}, std::nullopt, "gss_init_sec_context succeeded without waiting for mutual authentication"},
      {"supplementary bits alone at once", {GSS_S_DUPLICATE_TOKEN, "first"}, std::nullopt, "gss_init_sec_context succeeded without waiting for mutual authentication"},
      {"first step fails", {GSS_S_FAILURE, ""}, std::nullopt, failed},
      {"master's token leaves more to do", {GSS_S_CONTINUE_NEEDED, "first"}, InitOutcome{GSS_S_CONTINUE_NEEDED, "third"}, "gss_init_sec_context thinks there's more authentication to do"},
      {"supplementary bits after the master's token", {GSS_S_CONTINUE_NEEDED, "first"}, InitOutcome{GSS_S_OLD_TOKEN, ""}, "gss_init_sec_context thinks there's more authentication to do"},
      {"a second token", {GSS_S_CONTINUE_NEEDED, "first"}, InitOutcome{GSS_S_COMPLETE, "third"}, "gss_init_sec_context gave us a second token"},
      {"master's token refused", {GSS_S_CONTINUE_NEEDED, "first"}, InitOutcome{GSS_S_DEFECTIVE_TOKEN, ""}, failed},
      {"library throws on the first step", {GSS_S_FAILURE, "", true}, std::nullopt, "GSSAPI initiator failed\n  caused by: library blew up"},
      {"library throws on the master's token", {GSS_S_CONTINUE_NEEDED, "first"}, InitOutcome{GSS_S_COMPLETE, "", true}, "GSSAPI initiator failed\n  caused by: library blew up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitScript script;
    script.outcomes.push_back(c.first);
    if (c.second) script.outcomes.push_back(*c.second);
    gInitScript = &script;
    std::string error;
    {
      // The inner block ends the client's life while gInitScript still points at the script.
      UnixGssClient client("testmaster", &scriptedInit);
      try {
        // When start() throws, control leaves for the handler and finish() is not reached, which
        // is why the failing first steps have no second outcome.
        EXPECT_EQ(client.start(), bytesOf(c.first.outputToken));
        client.finish(bytesOf("master"));
      } catch (const GssClientException& e) {
        error = e.what();
        EXPECT_EQ(e.status(), 22);
      }
    }
    gInitScript = nullptr;
    if (c.expected.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
      if (c.expected == failed) {
        EXPECT_GT(error.size(), failed.size());
      }
    }
    // The master's token is handed over exactly when start succeeded.
    ASSERT_EQ(script.calls, script.outcomes.size());
    // The assertion above leaves the test on a mismatch, and each case has at least one outcome,
    // so front() and back() have an element to read.
    EXPECT_EQ(script.inputs.front(), std::nullopt);
    if (script.calls == 2) {
      EXPECT_EQ(script.inputs.back(), std::optional<std::string>("master"));
    }
    for (OM_uint32 flags : script.requestedFlags) {
      EXPECT_EQ(flags, 0x22u);
    }
    EXPECT_TRUE(script.defaultsUsed);
  }
}

}  // namespace

}  // namespace qar
